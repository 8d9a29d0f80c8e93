// A simulated Raspberry Pi board for running the real programs unmodified.
//
// The calling process first enters a private mount namespace (enterPrivateNamespace). A
// SimBoard then stands in for the board's platform interfaces at their fixed paths, for as
// long as it lives:
//   /proc/cpuinfo     the text of a board preset, a given text, or absent
//   /dev              a private tmpfs: null, zero, random, urandom, tty, fd, std*, pts (own instance), ptmx
//   /dev/mem          a sparse 4 GiB regular file (physical address = file offset), absent, or a FIFO
//   /sys/class/gpio   a FUSE file system that answers as the kernel's legacy sysfs GPIO class
//   /dev/ttyACM0      the slave of a pty whose master is the simulated USB serial device
// Every wait takes a deadline, so a misbehaving program fails a test instead of hanging it.
// One board at a time: the next may be built once the last is destroyed.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simboard {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Deadline of every wait unless a call says otherwise.
constexpr Millis kDeadline{10000};

// Enter a private mount namespace: directly as root, else inside a user namespace that maps
// the caller to root. Returns an empty string on success, else why it was impossible.
// Call once, before any thread starts.
std::string enterPrivateNamespace();

// Whether Builder::cpuinfoAbsent() can work here: it needs open_tree(2), which an emulator
// such as qemu-user 7.2 may lack.
bool cpuinfoCanBeAbsent();

// A board as "/proc/cpuinfo" describes it.
struct BoardPreset {
  const char* name;         // "pi1", "pi3", ... as the command line names it
  const char* description;  // for people
  const char* cpuinfo;      // the file's text
  const char* chipLabel;    // label of the SoC's GPIO chip in sysfs
  int ngpio;                // lines of that chip
};
const std::vector<BoardPreset>& boardPresets();
// The preset called `name`, or nullptr.
const BoardPreset* findPreset(std::string_view name);

enum class DevMem { Present, Absent, Unmappable };
enum class PortNode { Present, Later, Never, Unopenable };

// One write call to a sysfs file: path below /sys/class/gpio ("export", "gpio26/edge"),
// the exact bytes, and the error it was answered with (0 when accepted).
struct WriteRecord {
  std::string path;
  std::string data;
  int error;
};

// One open of a sysfs file: path below /sys/class/gpio, open flags as the file system sees them
// (the kernel adds O_LARGEFILE for a 64-bit opener), error (0 when opened).
struct OpenRecord {
  std::string path;
  int flags;
  int error;
};

// One read of a sysfs file: path below /sys/class/gpio, offset, bytes returned, error, and when
// the file system took the request.
struct ReadRecord {
  std::string path;
  std::int64_t offset;
  std::string data;
  int error;
  Clock::time_point at;
};

// A line's sysfs state. Lines are numbered by their offset on the SoC's chip (the SoC's
// GPIO number); sysfs names them base + offset.
struct LineState {
  bool exported;
  std::string direction;  // "in" or "out"
  std::string edge;       // "none", "rising", "falling" or "both"
  int level;              // 0 or 1
};

struct OutputLine {
  std::string text;  // without its newline
  Clock::time_point at;
};

struct RunOptions {
  bool newSession = false;         // setsid() before exec
  bool withoutPrivileges = false;  // drop every capability: modes and owners apply to root too
  bool useEmulator = true;         // put the emulator prefix (if any) before the command
  std::string stdoutPath;          // when set, standard output goes to this file, not a pipe
  // When set, standard input or output is a copy of this descriptor (the caller's own pipe,
  // say), not /dev/null or the board's pipe.
  int stdinFd = -1;
  int stdoutFd = -1;
  std::vector<int> closedStreams;  // standard descriptors (0, 1, 2) the program starts with closed
};

// A command started on the board. Its standard input is /dev/null; standard output and
// error are collected. Destroying it kills the process.
class Program {
 public:
  Program(Program&&) noexcept;
  Program& operator=(Program&&) noexcept;
  ~Program();

  pid_t pid() const;
  bool running();
  // Exit status, or 128 + signal number; nullopt when it did not end before the deadline.
  std::optional<int> waitExit(Millis deadline = kDeadline);
  void signal(int sig);

  std::string out();   // standard output so far
  std::string err();   // standard error so far
  std::vector<OutputLine> lines();  // complete lines of standard output so far
  // Wait until standard output holds at least `n` complete lines.
  bool waitForLines(std::size_t n, Millis deadline = kDeadline);
  // Wait until standard error contains `text`.
  bool waitForErr(std::string_view text, Millis deadline = kDeadline);

  std::string maps();  // its /proc/PID/maps
  // Wait until its main thread is blocked in one of these system calls ("read", "poll",
  // "nanosleep": each stands for its family, e.g. ppoll and clock_nanosleep).
  bool waitBlockedIn(std::initializer_list<std::string_view> calls, Millis deadline = kDeadline);
  // Bytes it has read through read(2) and its kin (/proc/PID/io rchar).
  std::uint64_t bytesRead();
  // Its user + system CPU time in clock ticks, and its context switches of both kinds (any
  // wake-up counts one).
  std::uint64_t cpuTicks();
  std::uint64_t contextSwitches();

  struct State;
  explicit Program(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// The simulated USB serial device behind "/dev/ttyACM0".
class SerialDevice {
 public:
  // Make the node appear now (PortNode::Later).
  void create();
  // The port's settings as the program left them, read through the master.
  termios settings();
  // Wait until the program has put the port in raw mode.
  bool waitRaw(Millis deadline = kDeadline);
  // Send bytes to the program: false (and a message) when the tty has not taken them all
  // by the deadline, as when the program stopped reading.
  bool send(std::string_view bytes, Millis deadline = kDeadline);
  // Wait until `program` has read everything sent since the port went raw.
  bool waitConsumed(Program& program, Millis deadline = kDeadline);
  // Unplug: the tty is hung up (what the program has not read yet is lost, as on a real
  // unplug), its reads end with end of input, and the node goes away.
  void hangUp();
  // Close the device's side alone, as a pty's master closes: once the program has read what
  // was sent, its reads fail with EIO.
  void close();

  struct State;
  explicit SerialDevice(State* state) : state_(state) {}

 private:
  State* state_;
};

class SimBoard {
 public:
  class Builder {
   public:
    Builder();
    // cpuinfo and GPIO chip of a preset ("pi1", "pi3", "nomodel", ...; see boardPresets()).
    Builder& board(std::string_view preset);
    Builder& cpuinfoText(std::string text);
    Builder& cpuinfoAbsent();
    Builder& devMem(DevMem state);
    // No sysfs GPIO class at all: "/sys/class/gpio" does not exist.
    Builder& withoutSysfs();
    // The chip's first sysfs number: 0 as on older kernels, 512 as on kernels 6.6 and later.
    Builder& chipBase(int base);
    Builder& chipLabel(std::string label);
    Builder& ngpio(int lines);
    // Another gpiochip entry, listed before the SoC's own (a firmware GPIO expander, say).
    Builder& extraChip(int base, std::string label, int lines);
    // No gpiochip entry in /sys/class/gpio (the lines are still there).
    Builder& withoutChipEntry();
    // Writing "export" is refused with EACCES, as for a user without the right.
    Builder& exportDenied();
    // Level of every line before the program runs (1: pulled up, idle high).
    Builder& initialLevel(int level);
    Builder& port(PortNode node);
    // The child's timer slack in nanoseconds (0: left as it is).
    Builder& timerSlack(unsigned long nanoseconds);
    // Words put before every command, e.g. {"qemu-arm", "-L", "/usr/arm-linux-gnueabihf"}.
    // By default taken from the SIMBOARD_EMULATOR environment variable (split at blanks).
    Builder& emulator(std::vector<std::string> prefix);
    // Mount everything; nullptr, with the reason on standard error, when it cannot.
    std::unique_ptr<SimBoard> build();

    struct Config;

   private:
    std::shared_ptr<Config> config_;
  };

  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;
  ~SimBoard();

  // Start `argv` (argv[0] found as execvp finds it) on this board.
  Program run(std::vector<std::string> argv, RunOptions options = {});

  // --- GPIO lines, by SoC offset ---
  int chipBase() const;
  int ngpio() const;
  // Set a line's input level; a change is an edge, reported as the line's edge setting says.
  void setLevel(int line, int level);
  void fall(int line) { setLevel(line, 0); }
  void rise(int line) { setLevel(line, 1); }
  // A press of a button on a line that is high: it falls, and rises again after the program's
  // 2nd read of the value file since the fall (the read that wakes it and the re-check).
  void press(int line) {
    afterRead(line, 2, [this, line] { rise(line); });
    fall(line);
  }
  // After the `k`th read of the line's value file since its last edge, run `action`
  // (from the file system's thread, once the read's answer is fixed).
  void afterRead(int line, int k, std::function<void()> action);
  // After the `k`th write call to `path` (below /sys/class/gpio, e.g. "gpio26/edge"), run
  // `action`, from the file system's thread, once the write's answer is fixed.
  void afterWrite(std::string path, int k, std::function<void()> action);
  // Answer every later write call to `path` (below /sys/class/gpio, e.g. "gpio26/edge") with
  // `error`, changing nothing, as a kernel refuses one (EIO or EBUSY for an edge whose interrupt
  // cannot be had, say). An error of 0 lets the writes through again.
  void refuseWrites(std::string path, int error);
  // Unexport the line as another process writing "unexport" would.
  void unexport(int line);
  std::optional<LineState> line(int line);
  // Reads of the line's value file since its last edge, and in all.
  int readsSinceEdge(int line);
  int reads(int line);
  // Polls on the line's value file that found nothing to report (the caller went to sleep).
  int pollSleeps(int line);
  // Edges reported on the line so far.
  int edges(int line);
  // True when a poll on the line's value file is asleep: it found nothing, no edge has woken it
  // and nothing was read since, and its thread has taken that answer and sleeps in the kernel's
  // poll wait (its /proc wait channel).
  bool asleepInPoll(int line);

  std::vector<WriteRecord> writes();
  std::vector<OpenRecord> opens();
  std::vector<ReadRecord> readLog();

  // Wait until `condition` holds, or the deadline passes (false). It is checked again at once
  // on every change of the GPIO lines (levels, exports, settings), their logs, poll state and
  // reads, and at least once a millisecond for what the board cannot signal (a program's
  // output, /proc, the serial device).
  bool waitUntil(const std::function<bool()>& condition, Millis deadline = kDeadline);

  // --- the fake /dev/mem, by physical address ---
  std::uint32_t word(std::uint64_t physicalAddress);
  void setWord(std::uint64_t physicalAddress, std::uint32_t value);

  SerialDevice serial();

  struct State;

 private:
  explicit SimBoard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The whole content of a file, or nullopt when it cannot be opened.
std::optional<std::string> fileText(const std::string& path);

// Path of a program under test: $SIMBOARD_PROGRAM_DIR/name when that is set, else `fallbackDir`/name.
std::string programPath(std::string_view name, std::string_view fallbackDir);

}  // namespace simboard
