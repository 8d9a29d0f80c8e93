// startwatch: print "START" for every start signal on one GPIO input line.
// A start signal is a falling edge after which the line still reads low 1 ms later.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rpi.h"

namespace {

constexpr int kDefaultPin = 26;
constexpr long kLastPin = 53;
constexpr useconds_t kRecheckMicros = 1000;

constexpr char kClassPath[] = "/sys/class/gpio";
constexpr char kChipPrefix[] = "gpiochip";
constexpr char kSocChipLabel[] = "pinctrl-bcm";  // the SoC's own pin controller
constexpr char kExportPath[] = "/sys/class/gpio/export";
constexpr char kDirectionPathFormat[] = "/sys/class/gpio/gpio%d/direction";
constexpr char kEdgePathFormat[] = "/sys/class/gpio/gpio%d/edge";
constexpr char kValuePathFormat[] = "/sys/class/gpio/gpio%d/value";

// Write `text` to the existing file `path` in one write. -1 only when the open fails.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): path, then text, as every caller writes it.
int write_file(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return -1;
  // A write the kernel refuses (an exported line, say) still lets the step succeed.
  if (write(fd, text, std::strlen(text)) < 0) {
  }
  close(fd);
  return 0;
}

// Export sysfs line `pin` as an input that reports falling edges. -1 at the first step that failed.
int export_gpio(int pin) {
  char path[512];
  char value[128];

  // NOLINTBEGIN(cert-err33-c): every text fits its buffer.

  std::snprintf(value, sizeof value - 1, "%d", pin);
  if (write_file(kExportPath, value) != 0) return -1;

  std::snprintf(path, sizeof path - 1, kDirectionPathFormat, pin);
  std::snprintf(value, sizeof value - 1, "in");
  if (write_file(path, value) != 0) return -1;

  std::snprintf(path, sizeof path - 1, kEdgePathFormat, pin);
  std::snprintf(value, sizeof value - 1, "falling");
  if (write_file(path, value) != 0) return -1;
  // NOLINTEND(cert-err33-c)
  return 0;
}

// Read at most `size` - 1 bytes of `path` into `text`, terminated; false when it cannot be read.
bool read_text(const char* path, char* text, std::size_t size) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  const ssize_t got = read(fd, text, size - 1);
  close(fd);
  if (got < 0) return false;
  text[got] = '\0';
  return true;
}

// The sysfs number of the SoC's first GPIO line: the base of the gpiochip whose label names
// the SoC's pin controller (512 on kernels 6.6 and later), or 0 when there is none.
int sysfs_base() {
  DIR* gpioClass = opendir(kClassPath);
  if (gpioClass == nullptr) return 0;
  int base = 0;
  while (const dirent* entry = readdir(gpioClass)) {
    if (std::strncmp(entry->d_name, kChipPrefix, sizeof kChipPrefix - 1) != 0) continue;
    char path[512];
    char text[128];
    // NOLINTNEXTLINE(cert-err33-c): the text always fits its buffer.
    std::snprintf(path, sizeof path - 1, "%s/%s/label", kClassPath, entry->d_name);
    if (!read_text(path, text, sizeof text) || std::strncmp(text, kSocChipLabel, sizeof kSocChipLabel - 1) != 0) {
      continue;
    }
    // NOLINTNEXTLINE(cert-err33-c): the text always fits its buffer.
    std::snprintf(path, sizeof path - 1, "%s/%s/base", kClassPath, entry->d_name);
    if (read_text(path, text, sizeof text)) base = static_cast<int>(std::strtol(text, nullptr, 10));
    break;
  }
  closedir(gpioClass);
  return base;
}

// The pin named by `text`, converted as atoi converts; -1 for a number outside 0 to 53.
int parse_pin(const char* text) {
  errno = 0;
  const long pin = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || pin < 0 || pin > kLastPin) return -1;
  return static_cast<int>(pin);
}

// Read the value file from its start; false when the read failed or gave no byte.
bool read_value(int fd, char (&buffer)[8]) {
  lseek(fd, 0, SEEK_SET);
  errno = 0;
  return read(fd, buffer, sizeof buffer) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Precise sleeps: the default 50 us timer slack would stretch each 1 ms wait.
  prctl(PR_SET_TIMERSLACK, 1UL);

  // The pin must be known good before it reaches the registers or sysfs.
  const int pin = argc <= 1 ? kDefaultPin : parse_pin(argv[1]);
  if (pin < 0) {
    // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
    std::fprintf(stderr, "Invalid GPIO pin \"%s\": expected a number from 0 to %ld\n", argv[1], kLastPin);
    return 1;
  }

  if (gpioInitialise() != 0) {
    // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
    std::fputs("Unable to initialize GPIO! Are you running as root?\n", stderr);
    return 1;
  }
  gpioSetPullUpDown(static_cast<std::uint32_t>(pin), PI_PUD_UP);

  // The registers know the SoC's number; sysfs may count the SoC's lines from a base.
  const int line = sysfs_base() + pin;
  if (export_gpio(line) != 0) {
    std::perror("Unable to export GPIO");
    return 1;
  }

  char path[256];
  // NOLINTNEXTLINE(cert-err33-c): the text always fits its buffer.
  std::snprintf(path, sizeof path - 1, kValuePathFormat, line);
  const int valueFd = open(path, O_RDONLY);
  if (valueFd < 0) {
    // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
    std::fprintf(stderr, "Failed, gpio %d not exported.\n", line);
    return 1;
  }

  pollfd edge = {valueFd, POLLPRI, 0};
  char value[8];

  // Consume the pending notification, so a line already low at start gives no START.
  read_value(valueFd, value);

  for (;;) {
    poll(&edge, 1, -1);
    read_value(valueFd, value);
    usleep(kRecheckMicros);
    // Decide only on a read that answered: a stale buffer must never give a START.
    if (!read_value(valueFd, value)) {
      // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
      std::fprintf(stderr, "Lost gpio %d: its value file no longer reads (%s)\n", line,
                   errno != 0 ? std::strerror(errno) : "no data");
      return 1;
    }
    if (value[0] == '0') {
      // A START that cannot be written (a full disk) must not pass unnoticed.
      if (std::fputs("START\n", stdout) == EOF || std::fflush(stdout) == EOF) {
        std::perror("Unable to write START");
        return 1;
      }
      usleep(kRecheckMicros);
    }
  }
}
