// startwatch: print "START" for every start signal on one GPIO input line.
// A start signal is a falling edge after which the line still reads low 1 ms later.
//
// Two roads lead to the line. On Pi 1 to Pi 4 the register layer switches on its pull-up and the
// kernel's sysfs GPIO class reports its edges. The kernel's GPIO character device serves a Pi 5,
// whose pins the registers do not reach (the line request's bias is its pull-up), and a kernel
// built without the sysfs class. Both roads make the same decision on every wake.
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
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
// The kernel wakes a sleeper some tens of microseconds late; the re-check's pause sleeps to this
// much short of its end and waits out the rest on the clock.
constexpr long kWakeMarginNanos = 50000;

constexpr char kNullPath[] = "/dev/null";
constexpr char kChipPrefix[] = "gpiochip";  // a chip's entry in sysfs, and its device in /dev

// The sysfs road.
constexpr char kClassPath[] = "/sys/class/gpio";
constexpr char kExportPath[] = "/sys/class/gpio/export";
constexpr char kDirectionPathFormat[] = "/sys/class/gpio/gpio%d/direction";
constexpr char kEdgePathFormat[] = "/sys/class/gpio/gpio%d/edge";
constexpr char kValuePathFormat[] = "/sys/class/gpio/gpio%d/value";

// The character device road.
constexpr char kDevPath[] = "/dev";
constexpr char kConsumer[] = "startwatch";
constexpr std::uint64_t kRequestFlags =
    GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING | GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
constexpr std::size_t kEventsPerRead = 16;  // the kernel's queue for one line, by default

// The label of the chip that holds the SoC's GPIO lines.
struct ChipLabel {
  const char* text;
  bool prefix;  // any label that starts with `text`
};
constexpr ChipLabel kSocLabel = {"pinctrl-bcm", true};   // pinctrl-bcm2835, pinctrl-bcm2711
constexpr ChipLabel kRp1Label = {"pinctrl-rp1", false};  // a Pi 5's pins, on its RP1

enum class Road { Sysfs, Chardev };

// The watched line as the wait loop reaches it.
struct Watched {
  Road road;
  int fd;         // the value file, or the line request
  int number;     // as messages name it: the sysfs number, or the offset on the chip
  char value[8];  // the value file's read buffer, never cleared between reads
};

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the label read, then the one wanted.
bool has_label(const char* label, const ChipLabel& wanted) {
  const std::size_t length = std::strlen(wanted.text);
  return std::strncmp(label, wanted.text, length) == 0 && (wanted.prefix || label[length] == '\0');
}

// Write `text` to the existing file `path` in one write. -1, with errno, when the open fails
// or the kernel refuses the write.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): path, then text, as every caller writes it.
int write_file(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return -1;
  const bool written = write(fd, text, std::strlen(text)) >= 0;
  const int cause = errno;
  close(fd);
  errno = cause;
  return written ? 0 : -1;
}

// Export sysfs line `pin` as an input that reports falling edges. -1, with errno, at the first
// step that failed.
int export_gpio(int pin) {
  char path[512];
  char value[128];

  // NOLINTBEGIN(cert-err33-c): every text fits its buffer.

  std::snprintf(value, sizeof value - 1, "%d", pin);
  // EBUSY: the line is exported already (by an earlier run, say), which is fine to watch.
  if (write_file(kExportPath, value) != 0 && errno != EBUSY) return -1;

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
    if (!read_text(path, text, sizeof text) || !has_label(text, kSocLabel)) continue;
    // NOLINTNEXTLINE(cert-err33-c): the text always fits its buffer.
    std::snprintf(path, sizeof path - 1, "%s/%s/base", kClassPath, entry->d_name);
    if (read_text(path, text, sizeof text)) base = static_cast<int>(std::strtol(text, nullptr, 10));
    break;
  }
  closedir(gpioClass);
  return base;
}

// The pin named by `text`, converted as atoi converts; -1 for a text without digits (an option
// such as "--help" must not mean GPIO 0) or a number outside 0 to 53.
int parse_pin(const char* text) {
  char* digitsEnd = nullptr;
  errno = 0;
  const long pin = std::strtol(text, &digitsEnd, 10);
  if (digitsEnd == text || errno == ERANGE || pin < 0 || pin > kLastPin) return -1;
  return static_cast<int>(pin);
}

// Put "/dev/null" on each standard descriptor that is closed, so no file opened later takes
// its number and receives what is meant for that stream.
void open_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower ones are open, so this open takes `fd`.
    const int null = open(kNullPath, O_RDWR);
    if (null > STDERR_FILENO) close(null);
  }
}

// Read the value file from its start; false when the read failed or gave no byte.
bool read_value(int fd, char (&buffer)[8]) {
  lseek(fd, 0, SEEK_SET);
  errno = 0;
  return read(fd, buffer, sizeof buffer) > 0;
}

// Hand sysfs line `pin` to the kernel as a falling-edge input and open its value file. Reports
// its failure and returns false.
bool export_line(int pin, Watched& line) {
  // The registers know the SoC's number; sysfs may count the SoC's lines from a base.
  line.road = Road::Sysfs;
  line.number = sysfs_base() + pin;
  if (export_gpio(line.number) != 0) {
    std::perror("Unable to export GPIO");
    return false;
  }
  char path[256];
  // NOLINTNEXTLINE(cert-err33-c): the text always fits its buffer.
  std::snprintf(path, sizeof path - 1, kValuePathFormat, line.number);
  line.fd = open(path, O_RDONLY);
  if (line.fd < 0) {
    // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
    std::fprintf(stderr, "Failed, gpio %d not exported.\n", line.number);
    return false;
  }
  return true;
}

// Open the GPIO chip labelled as `wanted` into `chip`, its device path into `path`. -1 when no
// chip has that label; then `path` names the first chip that could not be opened, if any, and
// errno says why.
int open_chip(const ChipLabel& wanted, char (&path)[512], gpiochip_info& chip) {
  path[0] = '\0';
  DIR* dev = opendir(kDevPath);
  if (dev == nullptr) return -1;
  int found = -1;
  int refusal = 0;
  char candidate[512];
  while (const dirent* entry = readdir(dev)) {
    if (std::strncmp(entry->d_name, kChipPrefix, sizeof kChipPrefix - 1) != 0) continue;
    // NOLINTNEXTLINE(cert-err33-c): a device name always fits the buffer.
    std::snprintf(candidate, sizeof candidate - 1, "%s/%s", kDevPath, entry->d_name);
    const int fd = open(candidate, O_RDWR);
    if (fd < 0) {
      if (refusal == 0) {
        refusal = errno;
        std::memcpy(path, candidate, sizeof path);
      }
      continue;
    }
    if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &chip) == 0 && has_label(chip.label, wanted)) {
      std::memcpy(path, candidate, sizeof path);
      found = fd;
      break;
    }
    close(fd);
  }
  closedir(dev);
  errno = refusal;
  return found;
}

// Request GPIO `pin` of the SoC's chip as a falling-edge input with its pull-up, from the chip
// labelled `wanted`. Reports its failure and returns false.
bool request_line(int pin, const ChipLabel& wanted, Watched& line) {
  line.road = Road::Chardev;
  line.number = pin;
  char path[512];
  gpiochip_info chip{};
  const int chipFd = open_chip(wanted, path, chip);
  // NOLINTBEGIN(cert-err33-c): a message that cannot be written has nowhere else to go.
  if (chipFd < 0) {
    if (path[0] == '\0') {
      std::fprintf(stderr, "No GPIO chip labelled %s%s\n", wanted.text, wanted.prefix ? "*" : "");
    } else {
      std::fprintf(stderr, "Unable to open GPIO chip %s: %s%s\n", path, std::strerror(errno),
                   errno == EACCES ? " (on Raspberry Pi OS the gpio group grants access)" : "");
    }
    return false;
  }
  if (static_cast<std::uint32_t>(pin) >= chip.lines) {
    std::fprintf(stderr, "GPIO %d is not on %s: %s has %u lines\n", pin, path, chip.label, chip.lines);
    close(chipFd);
    return false;
  }

  gpio_v2_line_request request{};
  request.offsets[0] = static_cast<std::uint32_t>(pin);
  request.num_lines = 1;
  std::memcpy(request.consumer, kConsumer, sizeof kConsumer);
  request.config.flags = kRequestFlags;
  const bool granted = ioctl(chipFd, GPIO_V2_GET_LINE_IOCTL, &request) == 0;
  const int cause = errno;
  if (!granted && cause == EBUSY) {
    gpio_v2_line_info info{};
    info.offset = static_cast<std::uint32_t>(pin);
    const bool named = ioctl(chipFd, GPIO_V2_GET_LINEINFO_IOCTL, &info) == 0 && info.consumer[0] != '\0';
    std::fprintf(stderr, "GPIO %d of %s is in use by %s%s%s\n", pin, path, named ? "\"" : "",
                 named ? info.consumer : "another consumer", named ? "\"" : "");
  } else if (!granted) {
    std::fprintf(stderr, "Unable to request GPIO %d of %s: %s\n", pin, path, std::strerror(cause));
  }
  // NOLINTEND(cert-err33-c)
  close(chipFd);
  if (!granted) return false;
  // Reads must end when the queue is empty, so a wake takes every event it holds and no more.
  line.fd = request.fd;
  fcntl(line.fd, F_SETFL, fcntl(line.fd, F_GETFL) | O_NONBLOCK);
  return true;
}

// Take every queued edge event; false, with errno, when the request no longer reads.
bool take_events(int fd) {
  gpio_v2_line_event events[kEventsPerRead];
  for (;;) {
    const ssize_t got = read(fd, events, sizeof events);
    if (got < 0) return errno == EAGAIN;
    if (static_cast<std::size_t>(got) < sizeof events) return true;
  }
}

long monotonic_nanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000L + now.tv_nsec;
}

// Pause at least `micros`, and hardly more: a START comes as soon after its fall as the
// re-check allows, at the cost of at most the wake margin in CPU time per wake.
void pause_precisely(useconds_t micros) {
  const long end = monotonic_nanos() + static_cast<long>(micros) * 1000L;
  const timespec sleep = {0, static_cast<long>(micros) * 1000L - kWakeMarginNanos};
  nanosleep(&sleep, nullptr);
  while (monotonic_nanos() < end) {
  }
}

// Take what woke `poll` (`revents`): the sysfs notification, or every queued event, so that one
// wake makes one decision. False, with errno, when the line is gone.
bool take_wake(Watched& line, short revents) {
  if (line.road == Road::Sysfs) {
    // Only re-arms the notification: what it reads is not examined.
    read_value(line.fd, line.value);
    return true;
  }
  if (!take_events(line.fd)) return false;
  // The request hangs up when its chip goes away, even where a read still answers.
  if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    errno = ENODEV;
    return false;
  }
  return true;
}

// Whether the line reads low now, taking note of the edges before, as a read of the value file
// does. False, with errno (0 for a read of no byte), when the line no longer reads.
bool read_low(Watched& line, bool& low) {
  if (line.road == Road::Sysfs) {
    if (!read_value(line.fd, line.value)) return false;
    low = line.value[0] == '0';
    return true;
  }
  gpio_v2_line_values values{};
  values.mask = 1;
  if (!take_events(line.fd) || ioctl(line.fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0) return false;
  low = (values.bits & 1) == 0;
  return true;
}

// The line went away while it was watched: a decision now could only rest on a stale level.
int report_lost(const Watched& line) {
  // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
  std::fprintf(stderr, "Lost gpio %d: its %s no longer reads (%s)\n", line.number,
               line.road == Road::Sysfs ? "value file" : "line request", errno != 0 ? std::strerror(errno) : "no data");
  return 1;
}

// Wait for edges without end and print START for each start signal. Returns only on a failure,
// with the exit status.
int watch(Watched& line) {
  // sysfs flags an edge as priority data; a line request queues it as an event to read.
  pollfd edge = {line.fd, static_cast<short>(line.road == Road::Sysfs ? POLLPRI : POLLIN), 0};

  // Take what is pending before the first wait, so a line already low at start gives no START.
  if (!take_wake(line, 0)) return report_lost(line);

  for (;;) {
    poll(&edge, 1, -1);
    if (!take_wake(line, edge.revents)) return report_lost(line);
    pause_precisely(kRecheckMicros);
    // Decide only on a read that answered: a stale level must never give a START.
    bool low = false;
    if (!read_low(line, low)) return report_lost(line);
    if (low) {
      // A START that cannot be written (a full disk) must not pass unnoticed.
      if (std::fputs("START\n", stdout) == EOF || std::fflush(stdout) == EOF) {
        std::perror("Unable to write START");
        return 1;
      }
      usleep(kRecheckMicros);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_streams();
  // Precise sleeps: the default 50 us timer slack would stretch each 1 ms wait.
  prctl(PR_SET_TIMERSLACK, 1UL);

  // The pin must be known good before it reaches the registers, sysfs or a chip.
  const int pin = argc <= 1 ? kDefaultPin : parse_pin(argv[1]);
  if (pin < 0) {
    // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
    std::fprintf(stderr, "Invalid GPIO pin \"%s\": expected a number from 0 to %ld\n", argv[1], kLastPin);
    return 1;
  }

  // A Pi 5's pins are the RP1's: only its GPIO chip reaches them, and "/dev/mem" stays shut.
  const bool pi5 = gpioHardwareIsBcm2712();
  if (!pi5) {
    if (gpioInitialise() != 0) {
      // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
      std::fputs("Unable to initialize GPIO! Are you running as root?\n", stderr);
      return 1;
    }
    gpioSetPullUpDown(static_cast<std::uint32_t>(pin), PI_PUD_UP);
  }

  // The character device serves where the kernel has no sysfs GPIO class.
  Watched line{};
  const bool sysfs = !pi5 && (access(kExportPath, F_OK) == 0 || errno != ENOENT);
  if (!(sysfs ? export_line(pin, line) : request_line(pin, pi5 ? kRp1Label : kSocLabel, line))) return 1;
  return watch(line);
}
