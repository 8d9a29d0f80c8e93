// serialtap: copy the text a USB serial device sends on /dev/ttyACM0 to standard output
// and an optional log, until the first line that begins with "VESK:".
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kPortPath[] = "/dev/ttyACM0";
constexpr int kOpenAttempts = 65536;
constexpr useconds_t kRetryMicros = 1;
constexpr int kLineBufferSize = 1024;
constexpr char kEndMarker[] = "VESK:";
constexpr std::size_t kEndMarkerLength = sizeof kEndMarker - 1;
// The port stream's buffer: a tty reports a 1 KiB block, which would make a read, and a
// flush of both outputs, every 1 KiB of a fast device's text.
constexpr std::size_t kPortBufferSize = 65536;

// True when the port stream already holds the whole next piece, so the next fgets
// returns without waiting on the device. Reads glibc's buffer pointers, as gnulib's
// freadahead does.
bool next_piece_buffered(std::FILE* port) {
  const char* next = port->_IO_read_ptr;
  const std::size_t pending = static_cast<std::size_t>(port->_IO_read_end - next);
  const std::size_t pieceMax = kLineBufferSize - 1;
  return pending >= pieceMax || (pending > 0 && std::memchr(next, '\n', pending) != nullptr);
}

// Write `piece` to `stream` as text, flushing it when asked. False when the stream failed.
bool copy_piece(std::FILE* stream, const char* piece, bool flush) {
  if (std::fputs(piece, stream) == EOF) return false;
  return !flush || std::fflush(stream) != EOF;
}

// Only the first failed write of a run is reported; any of them fails the run.
void report_write_failure(bool& failed, const char* what) {
  if (!failed) std::perror(what);
  failed = true;
}

}  // namespace

int main(int argc, char** argv) {
  // Open the log first, so a bad path fails before the device is touched.
  std::FILE* log = nullptr;
  if (argc > 1) {
    // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
    std::fprintf(stderr, "Opening %s\n", argv[1]);
    log = std::fopen(argv[1], "wb");
    if (log == nullptr) {
      std::perror("Couldn't open log");
      return 1;
    }
  }

  // Wait for the device node. O_NOCTTY: a session leader must not adopt the port as its
  // controlling terminal, or the device's hang-up would kill it with SIGHUP.
  static char portBuffer[kPortBufferSize];
  std::FILE* port = nullptr;
  int attempts = 0;
  int openError = 0;
  while (attempts < kOpenAttempts) {
    const int fd = open(kPortPath, O_RDONLY | O_NOCTTY);
    if (fd >= 0) {
      port = fdopen(fd, "rb");
      if (port != nullptr) {
        // Refused, the stream keeps its own buffer and only copies in smaller blocks.
        static_cast<void>(std::setvbuf(port, portBuffer, _IOFBF, sizeof portBuffer));
        break;
      }
      close(fd);
    }
    openError = errno;  // before the sleep, which may change it
    usleep(kRetryMicros);
    ++attempts;
  }
  if (port == nullptr) {
    // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
    std::fprintf(stderr, "Unable to open after %d tries\n", attempts);
    errno = openError;
    std::perror("Couldn't open!");
    return 1;
  }

  // Raw mode, one stop bit, no RTS/CTS, modem lines ignored, receiver on; speed untouched.
  // Settings that cannot be read are not written back, so the line keeps its speed.
  const int portFd = fileno(port);
  termios settings{};
  if (tcgetattr(portFd, &settings) == 0) {
    cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
    settings.c_cflag |= CLOCAL | CREAD;
    tcsetattr(portFd, TCSANOW, &settings);
  }

  // Copy piece by piece. Everything copied is flushed before the next read may wait on the
  // device, so a stop by signal loses nothing; a failed write is reported once and fails the run.
  char line[kLineBufferSize];
  bool writeFailed = false;
  for (;;) {
    std::memset(line, 0, sizeof line);
    if (std::fgets(line, sizeof line, port) == nullptr) return 1;

    const bool atMarker = std::strncmp(line, kEndMarker, kEndMarkerLength) == 0;
    const bool flush = atMarker || !next_piece_buffered(port);
    if (!copy_piece(stdout, line, flush)) report_write_failure(writeFailed, "Couldn't write output");
    if (log != nullptr && !copy_piece(log, line, flush)) {
      // The log keeps what it holds; standard output goes on alone.
      report_write_failure(writeFailed, "Couldn't write log");
      log = nullptr;
    }
    if (atMarker) return writeFailed ? 1 : 0;
  }
}
