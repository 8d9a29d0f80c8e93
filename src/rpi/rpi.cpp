#include "rpi.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint32_t kPinCount = 54;
constexpr std::uint32_t kModeMax = 7;

// Peripheral area of each board family, and the blocks' offsets and lengths within it.
constexpr std::uint32_t kArmv6PeriphBase = 0x20000000;
constexpr std::uint32_t kArmv7PeriphBase = 0x3F000000;
constexpr std::uint32_t kBcm2711PeriphBase = 0xFE000000;
constexpr std::uint32_t kGpioOffset = 0x200000;
constexpr std::uint32_t kGpioLength = 0xB4;
constexpr std::uint32_t kBcm2711GpioLength = 0xF4;  // up to its pull control words
constexpr std::uint32_t kSystOffset = 0x3000;
constexpr std::uint32_t kSystLength = 0x1C;
constexpr std::uint32_t kClkOffset = 0x101000;
constexpr std::uint32_t kClkLength = 0xA8;

// Word indices within the GPIO block.
constexpr std::uint32_t kGpfsel0 = 0;
constexpr std::uint32_t kGpset0 = 7;
constexpr std::uint32_t kGpclr0 = 10;
constexpr std::uint32_t kGplev0 = 13;
constexpr std::uint32_t kGppud = 37;
constexpr std::uint32_t kGppudclk0 = 38;
// BCM2711: 2 bits per pin, 16 pins a word, and up and down the other way round.
constexpr std::uint32_t kPupPdnCntrl0 = 57;
constexpr std::uint32_t kBcm2711PullField[] = {0 /* off */, 2 /* down */, 1 /* up */};
// Word index within the system timer block.
constexpr std::uint32_t kSystClo = 1;

constexpr std::uint32_t kPullSettleMicros = 20;

// The processor field of a revision code (bits 12-15).
constexpr std::uint32_t kRevisionProcessorShift = 12;
constexpr std::uint32_t kBcm2835 = 0;
constexpr std::uint32_t kBcm2836 = 1;
constexpr std::uint32_t kBcm2837 = 2;
constexpr std::uint32_t kBcm2711 = 3;
constexpr std::uint32_t kBcm2712 = 4;

constexpr char kCpuinfoPath[] = "/proc/cpuinfo";
constexpr char kMemPath[] = "/dev/mem";

volatile std::uint32_t* const kMapFailed = static_cast<volatile std::uint32_t*>(MAP_FAILED);

int piModel = 1;
std::uint32_t piPeriphBase = kArmv6PeriphBase;
volatile std::uint32_t* gpioReg = kMapFailed;
volatile std::uint32_t* systReg = kMapFailed;
volatile std::uint32_t* clkReg = kMapFailed;
bool bcm2711Pulls = false;  // this board's pull control is the BCM2711's

volatile std::uint32_t* initMapMem(int fd, std::uint32_t addr, std::uint32_t len) {
  return static_cast<volatile std::uint32_t*>(mmap(nullptr, len, PROT_READ | PROT_WRITE | PROT_EXEC,
                                                   MAP_SHARED | MAP_LOCKED, fd, static_cast<off_t>(addr)));
}

// True once the last gpioInitialise() has mapped all three blocks.
bool mapped() { return gpioReg != kMapFailed && systReg != kMapFailed && clkReg != kMapFailed; }

bool pinUsable(std::uint32_t pin) { return pin < kPinCount && mapped(); }

std::uint32_t bank(std::uint32_t pin) { return pin >> 5; }
std::uint32_t bit(std::uint32_t pin) { return 1u << (pin & 31); }

}  // namespace

std::uint32_t gpioHardwareRevision() {
  static std::uint32_t rev = 0;
  int revisionDigits = 4;

  if (rev != 0) return rev;
  piModel = 0;

  std::FILE* cpuinfo = std::fopen(kCpuinfoPath, "r");
  if (cpuinfo == nullptr) return rev;

  char line[512];
  while (std::fgets(line, sizeof line, cpuinfo) != nullptr) {
    if (piModel == 0 && strncasecmp("model name", line, 10) == 0) {
      if (std::strstr(line, "ARMv6") != nullptr) {
        piModel = 1;
        revisionDigits = 4;
        piPeriphBase = kArmv6PeriphBase;
      } else if (std::strstr(line, "ARMv7") != nullptr) {
        piModel = 2;
        revisionDigits = 6;
        piPeriphBase = kArmv7PeriphBase;
      }
    }
    if (strncasecmp("revision", line, 8) == 0) {
      // The code is the last revisionDigits characters before the newline. The line holds
      // at least the 8 prefix characters, so the window never starts before the line.
      const std::size_t length = std::strlen(line);
      char after = 0;
      // NOLINTNEXTLINE(cert-err34-c): at most 6 hex digits cannot overflow; no digits leave rev as it was.
      if (std::sscanf(line + length - (revisionDigits + 1), "%x%c", &rev, &after) == 2 && after != '\n') {
        rev = 0;
      }
    }
  }
  // NOLINTNEXTLINE(cert-err33-c): closing a stream that was only read loses nothing.
  std::fclose(cpuinfo);
  return rev;
}

namespace {

// Newer boards are told apart by the SoC their revision code names, not by the processor
// family: a Pi 4 reads ARMv7 with a 32-bit kernel and nothing at all with a 64-bit one.
std::uint32_t socOf(std::uint32_t revision) {
  if (piModel == 1 || revision == 0) return kBcm2835;  // ARMv6 boards are all BCM2835
  return (revision >> kRevisionProcessorShift) & 0xF;
}

// False when the board's GPIO is not reached through these registers.
bool choosePeripheralBase(std::uint32_t revision) {
  bcm2711Pulls = false;
  switch (socOf(revision)) {
    case kBcm2836:
    case kBcm2837:
      piPeriphBase = kArmv7PeriphBase;
      return true;
    case kBcm2711:
      piPeriphBase = kBcm2711PeriphBase;
      bcm2711Pulls = true;
      return true;
    case kBcm2712:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool gpioHardwareIsBcm2712() { return socOf(gpioHardwareRevision()) == kBcm2712; }

int gpioInitialise() {
  if (!choosePeripheralBase(gpioHardwareRevision())) {
    // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
    std::fputs("This board's GPIO (BCM2712, Raspberry Pi 5) is not supported\n", stderr);
    return -1;
  }

  const int fd = open(kMemPath, O_RDWR | O_SYNC);
  if (fd < 0) {
    // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
    std::fputs("This program needs root privileges.  Try using sudo\n", stderr);
    return -1;
  }
  gpioReg = initMapMem(fd, piPeriphBase + kGpioOffset, bcm2711Pulls ? kBcm2711GpioLength : kGpioLength);
  systReg = initMapMem(fd, piPeriphBase + kSystOffset, kSystLength);
  clkReg = initMapMem(fd, piPeriphBase + kClkOffset, kClkLength);
  close(fd);

  if (gpioReg == kMapFailed || systReg == kMapFailed || clkReg == kMapFailed) {
    // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
    std::fputs("Bad, mmap failed\n", stderr);
    return -1;
  }
  return 0;
}

void gpioSetPullUpDown(std::uint32_t pin, std::uint32_t pud) {
  if (!pinUsable(pin) || pud > PI_PUD_UP) return;
  if (bcm2711Pulls) {
    const std::uint32_t word = kPupPdnCntrl0 + pin / 16;
    const std::uint32_t shift = (pin % 16) * 2;
    gpioReg[word] = (gpioReg[word] & ~(3u << shift)) | (kBcm2711PullField[pud] << shift);
    return;
  }
  const std::uint32_t clockWord = kGppudclk0 + bank(pin);
  gpioReg[kGppud] = pud;
  usleep(kPullSettleMicros);
  gpioReg[clockWord] = bit(pin);
  usleep(kPullSettleMicros);
  gpioReg[kGppud] = 0;
  gpioReg[clockWord] = 0;
}

void gpioSetMode(std::uint32_t pin, std::uint32_t mode) {
  if (!pinUsable(pin) || mode > kModeMax) return;
  const std::uint32_t word = kGpfsel0 + pin / 10;
  const std::uint32_t shift = (pin % 10) * 3;
  gpioReg[word] = (gpioReg[word] & ~(7u << shift)) | (mode << shift);
}

int gpioGetMode(std::uint32_t pin) {
  if (!pinUsable(pin)) return 0;
  const std::uint32_t shift = (pin % 10) * 3;
  return static_cast<int>((gpioReg[kGpfsel0 + pin / 10] >> shift) & 7u);
}

int gpioRead(std::uint32_t pin) {
  if (!pinUsable(pin)) return 0;
  return (gpioReg[kGplev0 + bank(pin)] & bit(pin)) != 0 ? 1 : 0;
}

void gpioWrite(std::uint32_t pin, std::uint32_t level) {
  if (!pinUsable(pin)) return;
  gpioReg[(level == 0 ? kGpclr0 : kGpset0) + bank(pin)] = bit(pin);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the layer's published signature.
void gpioTrigger(std::uint32_t pin, std::uint32_t pulseLen, std::uint32_t level) {
  if (!pinUsable(pin)) return;
  const std::uint32_t start = (level == 0 ? kGpclr0 : kGpset0) + bank(pin);
  const std::uint32_t end = (level == 0 ? kGpset0 : kGpclr0) + bank(pin);
  gpioReg[start] = bit(pin);
  usleep(pulseLen);
  gpioReg[end] = bit(pin);
}

std::uint32_t gpioReadBank1() { return mapped() ? gpioReg[kGplev0] : 0; }
std::uint32_t gpioReadBank2() { return mapped() ? gpioReg[kGplev0 + 1] : 0; }

void gpioClearBank1(std::uint32_t bits) {
  if (mapped()) gpioReg[kGpclr0] = bits;
}
void gpioClearBank2(std::uint32_t bits) {
  if (mapped()) gpioReg[kGpclr0 + 1] = bits;
}
void gpioSetBank1(std::uint32_t bits) {
  if (mapped()) gpioReg[kGpset0] = bits;
}
void gpioSetBank2(std::uint32_t bits) {
  if (mapped()) gpioReg[kGpset0 + 1] = bits;
}

std::uint32_t gpioTick() { return mapped() ? systReg[kSystClo] : 0; }
