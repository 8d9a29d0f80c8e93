// serialtap: copy the text a USB serial device sends on /dev/ttyACM0 to standard output
// and an optional log, until the first line that begins with "VESK:".
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kPortPath[] = "/dev/ttyACM0";
constexpr char kNullPath[] = "/dev/null";
constexpr int kOpenAttempts = 65536;
constexpr useconds_t kRetryMicros = 1;
// A piece is what one read into a 1024-byte line buffer gives: a line, or 1023 bytes of it.
constexpr std::size_t kPieceMax = 1023;
constexpr char kEndMarker[] = "VESK:";
constexpr std::size_t kEndMarkerLength = sizeof kEndMarker - 1;
// What the tty holds is taken up to this: a few of its reads, so a fast device costs few
// writes a MiB.
constexpr std::size_t kInputSize = 16384;
constexpr mode_t kLogMode = 0666;  // as fopen creates a file, less the umask

// What came from the port, compacted in place to the text that is written out.
char input[kInputSize];

// The piece being read: its bytes so far, whether a NUL has ended its text, and how far its
// first bytes match the end marker (it is the marker piece once all of them do).
struct Piece {
  std::size_t length;
  bool textEnded;
  std::size_t markerMatched;
  bool markerFailed;
};

constexpr Piece kNewPiece = {0, false, 0, false};

bool is_marker(const Piece& piece) { return piece.markerMatched == kEndMarkerLength; }

// What one pass over the input found: the text to write out, moved to the input's start, and
// whether the marker piece is complete (nothing after it is copied).
struct Scan {
  std::size_t textLength;
  bool markerDone;
};

// Cut `size` bytes of input into pieces, going on with `piece`; keep of each piece its text up
// to its first NUL, so the copy stays text, and stop after the marker piece.
Scan scan_input(char* data, std::size_t size, Piece& piece) {
  std::size_t text = 0;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t room = kPieceMax - piece.length;
    std::size_t end = size - at < room ? size : at + room;
    bool complete = end - at == room;
    if (const void* lineFeed = std::memchr(data + at, '\n', end - at)) {
      end = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - data) + 1;
      complete = true;
    }
    // The marker test needs the piece's first bytes only, however the reads cut them.
    for (std::size_t i = at; i < end && !piece.markerFailed && piece.markerMatched < kEndMarkerLength; ++i) {
      if (data[i] == kEndMarker[piece.markerMatched]) {
        ++piece.markerMatched;
      } else {
        piece.markerFailed = true;
      }
    }
    std::size_t textEnd = at;
    if (!piece.textEnded) {
      const void* nul = std::memchr(data + at, '\0', end - at);
      piece.textEnded = nul != nullptr;
      textEnd = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : end;
    }
    if (text != at) std::memmove(data + text, data + at, textEnd - at);
    text += textEnd - at;
    piece.length += end - at;
    at = end;
    if (complete) {
      if (is_marker(piece)) return {text, true};
      piece = kNewPiece;
    }
  }
  return {text, false};
}

// Read what the port holds, waiting for the first byte only: what has arrived meanwhile is
// taken too, up to `size`, so a fast device costs fewer writes. 0 at the end of the input and
// when a read failed, which ends it alike (EIO, as when a pty's master closes).
std::size_t read_input(int port, char* data, std::size_t size) {
  std::size_t filled = 0;
  for (;;) {
    const ssize_t got = read(port, data + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return filled;
    filled += static_cast<std::size_t>(got);
    int pending = 0;
    if (filled == size || ioctl(port, FIONREAD, &pending) != 0 || pending <= 0) return filled;
  }
}

// One destination of the copy; `fd` is -1 when there is none or once it has failed.
struct Output {
  int fd;
  const char* failure;
};

// Write all `size` bytes; false, with errno, when a write failed.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = EIO;
      return false;
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Only the first failed write of a run is reported; any of them fails the run. A failed
// destination keeps what it holds, and the copy goes on to the other.
void copy_to(Output& output, const char* data, std::size_t size, bool& failed) {
  if (output.fd < 0 || size == 0 || write_all(output.fd, data, size)) return;
  if (!failed) std::perror(output.failure);
  failed = true;
  output.fd = -1;
}

// Put /dev/null on each of descriptors 0 to 2 that is closed, so no file opened later takes
// one of them: the log would get the copy twice, or the messages. False when that failed.
bool fill_standard_descriptors() {
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor, which is `fd`: those below it are open.
    const int null = open(kNullPath, O_RDWR);
    if (null != fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!fill_standard_descriptors()) return 1;
  // A reader of standard output that goes away (head -n1) then fails a write instead of ending
  // the program, and the log goes on to the marker.
  static_cast<void>(signal(SIGPIPE, SIG_IGN));

  // Open the log first, so a bad path fails before the device is touched.
  Output log = {-1, "Couldn't write log"};
  if (argc > 1) {
    // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
    std::fprintf(stderr, "Opening %s\n", argv[1]);
    const int logFd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, kLogMode);
    if (logFd < 0) {
      std::perror("Couldn't open log");
      return 1;
    }
    log.fd = logFd;
  }

  // Wait for the device node. O_NOCTTY: a session leader must not adopt the port as its
  // controlling terminal, or the device's hang-up would kill it with SIGHUP.
  int port = -1;
  int attempts = 0;
  int openError = 0;
  while (attempts < kOpenAttempts) {
    port = open(kPortPath, O_RDONLY | O_NOCTTY);
    if (port >= 0) break;
    openError = errno;  // before the sleep, which may change it
    usleep(kRetryMicros);
    ++attempts;
  }
  if (port < 0) {
    // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go.
    std::fprintf(stderr, "Unable to open after %d tries\n", attempts);
    errno = openError;
    std::perror("Couldn't open!");
    return 1;
  }

  // Raw mode, one stop bit, no RTS/CTS, modem lines ignored, receiver on; speed untouched.
  // Settings that cannot be read are not written back, so the line keeps its speed.
  termios settings{};
  if (tcgetattr(port, &settings) == 0) {
    cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
    settings.c_cflag |= CLOCAL | CREAD;
    tcsetattr(port, TCSANOW, &settings);
  }

  // Copy what each read brings, finished pieces and the start of the next alike, before the
  // next read may wait on the device: a prompt shows at once and a stop loses nothing read.
  // The log goes first, so a stalled reader of standard output never holds it back.
  Output out = {STDOUT_FILENO, "Couldn't write output"};
  Piece piece = kNewPiece;
  bool writeFailed = false;
  for (;;) {
    const std::size_t got = read_input(port, input, sizeof input);
    if (got == 0) break;
    const Scan scan = scan_input(input, got, piece);
    copy_to(log, input, scan.textLength, writeFailed);
    copy_to(out, input, scan.textLength, writeFailed);
    if (scan.markerDone) return writeFailed ? 1 : 0;
  }
  // The last piece, cut short by the end of the input, is tested like any other.
  return is_marker(piece) && !writeFailed ? 0 : 1;
}
