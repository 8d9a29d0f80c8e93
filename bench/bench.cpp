// bench: the real programs on the simulated board, measured against the floor the watcher must
// wait by design and against the tool a user would otherwise reach for, all in one run.
// Prints one Markdown table, headed by the machine it ran on.
//
//   bench [--programs DIR] [--arm-dir DIR] [--baseline DIR] [--out FILE]
//
// --programs: where startwatch and serialtap are (default: the build tree);
// --arm-dir: a cross build whose programs are measured stripped ("not built" when absent);
// --baseline: an earlier build whose programs' peak RSS the current ones must not exceed;
// --out: also write the table to FILE.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simboard.h"

extern char** environ;

namespace {

using simboard::Clock;
using simboard::Millis;
using simboard::PortNode;
using simboard::Program;
using simboard::SimBoard;

constexpr int kPin = 26;
constexpr int kEdges = 1000;
constexpr std::chrono::seconds kIdleWatch{10};
constexpr std::size_t kCopyBytes = std::size_t{100} << 20;  // 100 MiB
constexpr int kCopyRounds = 5;                               // each program, alternately
constexpr int kWaitSamples = 100;
constexpr int kStartSamples = 50;
constexpr double kRecheckFloorMs = 1.0;
constexpr int kBoardReads = 2000;
// The targets, each checked against its figure in the table.
constexpr double kLatencyMedianTarget = 1.08;  // x the floor
constexpr double kLatencyP99Target = 1.5;      // x the floor
constexpr double kThroughputTarget80 = 0.90;   // x cat, 80-byte lines
constexpr double kThroughputTarget1023 = 0.95; // x cat, 1023-byte lines
constexpr double kWriteCallsTarget = 2.0;      // x cat's: two outputs
constexpr std::uint64_t kPeakRssTargetKb = 1536;  // about 1.5 MiB, without an earlier build to compare
constexpr std::uint64_t kOwnMemoryNoiseKb = 8;     // what two runs of one program's own memory differ by
constexpr char kMarkerLine[] = "VESK: end of the bench\n";
// A run that has not finished by then has hung: the bench says so instead of waiting on.
constexpr Millis kRunDeadline{120000};

using Seconds = std::chrono::duration<double>;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

std::string readText(const std::string& path) { return simboard::fileText(path).value_or(""); }

// Peak resident set of a running process, in KiB.
std::uint64_t peakRssKb(pid_t pid) { return simboard::procNumber(pid, "status", "VmHWM:"); }

// A process's memory: its peak RSS, most of which is the C library's pages shared with every
// program (how many of them are mapped varies from run to run), and its own memory (anonymous
// RSS: stack, data, buffers, heap), which does not.
struct Memory {
  std::uint64_t peakKb;
  std::uint64_t ownKb;
};
Memory memoryOf(pid_t pid) { return {peakRssKb(pid), simboard::procNumber(pid, "status", "RssAnon:")}; }
Memory maxOf(Memory a, Memory b) { return {std::max(a.peakKb, b.peakKb), std::max(a.ownKb, b.ownKb)}; }

// Read and write system calls a process has made so far.
struct IoCalls {
  std::uint64_t reads;
  std::uint64_t writes;
};
IoCalls ioCalls(pid_t pid) {
  return {simboard::procNumber(pid, "io", "syscr:"), simboard::procNumber(pid, "io", "syscw:")};
}
std::uint64_t readWriteCalls(pid_t pid) {
  const IoCalls calls = ioCalls(pid);
  return calls.reads + calls.writes;
}

// Check `condition` every few microseconds without a system call in between, so that a short
// interval is measured to a few microseconds (a sleep would add the timer slack). Holds a core.
bool spinUntil(const std::function<bool()>& condition, Millis deadline = simboard::kDeadline) {
  const auto until = Clock::now() + deadline;
  while (!condition()) {
    const auto now = Clock::now();
    if (now >= until) return false;
    while (Clock::now() - now < std::chrono::microseconds(5)) {
    }
  }
  return true;
}

// Check `condition` with short sleeps, for intervals of a tenth of a second and more.
bool pollUntil(const std::function<bool()>& condition, Millis deadline = kRunDeadline) {
  const auto until = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

double millisOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double microsOf(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The sample at quantile `q` (nearest rank) of `samples`.
double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
}
double median(const std::vector<double>& samples) { return quantile(samples, 0.5); }

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  char text[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// --- the machine ---

struct Machine {
  long cpus;
  std::string cpuModel;
  std::string kernel;
  std::string date;
  std::string load;  // the load average over the last minute as the bench starts
};

// Read before the namespace is entered: a board puts its own /proc/cpuinfo in place.
Machine describeMachine() {
  Machine machine{sysconf(_SC_NPROCESSORS_ONLN), "unknown", "", "", ""};
  std::istringstream cpuinfo(readText("/proc/cpuinfo"));
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
      machine.cpuModel = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname names{};
  if (uname(&names) == 0) machine.kernel = std::string(names.sysname) + " " + names.release + " " + names.machine;
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  machine.date = date;
  std::istringstream loadavg(readText("/proc/loadavg"));
  loadavg >> machine.load;
  return machine;
}

// --- startwatch ---

struct WatcherFigures {
  std::vector<double> latencyMs;
  std::vector<double> boardReadMicros;  // one read of the value file through the board's FUSE
  std::vector<double> boardPollMicros;  // one poll of it that finds it ready
  // Each wake in three steps, from the board's read times: edge to the first read, first to
  // second read (the pause), second read to START on the pipe.
  std::vector<double> toFirstReadMicros;
  std::vector<double> pauseMicros;
  std::vector<double> toStartMicros;
  std::uint64_t idleWakeups;
  std::uint64_t idleCalls;
  std::uint64_t idleTicks;
  Memory memory;
  std::vector<double> startMs;
};

// Clean edges on a watcher asleep in poll: each from the fall() call to its START on the pipe.
// Then the same watcher, asleep again, watched for a while; then fresh starts until asleep.
// With `full` false only the peak RSS after the edges is measured.
WatcherFigures measureWatcher(const std::string& program, bool full = true) {
  WatcherFigures figures{};
  auto board = SimBoard::Builder().board("pi3").build();
  if (!board) fail("cannot build a board");
  {
    Program watcher = board->run({program});
    if (!board->waitUntil([&] { return board->reads(kPin) == 1 && board->asleepInPoll(kPin); })) {
      fail("startwatch never went to sleep in poll: " + watcher.err());
    }
    std::vector<Clock::time_point> falls;
    for (int edge = 0; edge < kEdges; ++edge) {
      const int readsBefore = board->reads(kPin);
      if (board->line(kPin)->level == 0) board->rise(kPin);  // no wake: only falls are reported
      const auto fell = Clock::now();
      falls.push_back(fell);
      board->fall(kPin);
      if (!watcher.waitForLines(static_cast<std::size_t>(edge) + 1)) fail("no START for edge " + std::to_string(edge));
      figures.latencyMs.push_back(millisOf(watcher.lines()[static_cast<std::size_t>(edge)].at - fell));
      if (!board->waitUntil([&] { return board->reads(kPin) == readsBefore + 2 && board->asleepInPoll(kPin); })) {
        fail("startwatch did not go back to sleep after edge " + std::to_string(edge));
      }
    }
    if (watcher.lines().size() != static_cast<std::size_t>(kEdges)) fail("more START lines than edges");
    const std::vector<simboard::OutputLine> starts = watcher.lines();
    std::vector<Clock::time_point> reads;
    const std::string valuePath = "gpio" + std::to_string(board->chipBase() + kPin) + "/value";
    for (const simboard::ReadRecord& read : board->readLog()) {
      if (read.path == valuePath) reads.push_back(read.at);
    }
    if (reads.size() != 1 + 2 * static_cast<std::size_t>(kEdges)) fail("not two reads of the value file a wake");
    for (std::size_t edge = 0; edge < static_cast<std::size_t>(kEdges); ++edge) {
      figures.toFirstReadMicros.push_back(microsOf(reads[1 + 2 * edge] - falls[edge]));
      figures.pauseMicros.push_back(microsOf(reads[2 + 2 * edge] - reads[1 + 2 * edge]));
      figures.toStartMicros.push_back(microsOf(starts[edge].at - reads[2 + 2 * edge]));
    }

    if (!watcher.waitBlockedIn({"poll"})) fail("startwatch is not blocked in poll");
    figures.memory = memoryOf(watcher.pid());
    if (!full) return figures;
    const std::uint64_t switches = watcher.contextSwitches();
    const std::uint64_t calls = readWriteCalls(watcher.pid());
    const std::uint64_t ticks = watcher.cpuTicks();
    std::this_thread::sleep_for(kIdleWatch);
    if (!watcher.running()) fail("startwatch ended while idle: " + watcher.err());
    figures.idleWakeups = watcher.contextSwitches() - switches;
    figures.idleCalls = readWriteCalls(watcher.pid()) - calls;
    figures.idleTicks = watcher.cpuTicks() - ticks;
  }
  // The board's own share of a wake: a read of the value file from its start, as the watcher
  // reads it, timed from this process once the watcher is gone.
  {
    const std::string value = "/sys/class/gpio/gpio" + std::to_string(board->chipBase() + kPin) + "/value";
    const int fd = open(value.c_str(), O_RDONLY);
    if (fd < 0) fail("cannot open " + value + ": " + std::strerror(errno));
    char text[8];
    for (int read = 0; read < kBoardReads; ++read) {
      const auto started = Clock::now();
      lseek(fd, 0, SEEK_SET);
      if (::read(fd, text, sizeof text) <= 0) fail("cannot read " + value);
      figures.boardReadMicros.push_back(microsOf(Clock::now() - started));
    }
    close(fd);
    // A woken poll asks the file system again for what is ready; a fresh descriptor is ready.
    for (int poll = 0; poll < kBoardReads; ++poll) {
      const int fresh = open(value.c_str(), O_RDONLY);
      if (fresh < 0) fail("cannot open " + value + ": " + std::strerror(errno));
      pollfd ready = {fresh, POLLPRI, 0};
      const auto started = Clock::now();
      if (::poll(&ready, 1, 0) != 1) fail("a fresh descriptor of " + value + " is not ready");
      figures.boardPollMicros.push_back(microsOf(Clock::now() - started));
      close(fresh);
    }
  }
  // Start-up: from the start of the command to its first sleep in poll. The line stays
  // exported from the first run, as on a board where the watcher is started again.
  for (int sample = 0; sample < kStartSamples; ++sample) {
    const int sleepsBefore = board->pollSleeps(kPin);
    const auto started = Clock::now();
    Program watcher = board->run({program});
    if (!spinUntil([&] { return board->pollSleeps(kPin) > sleepsBefore; })) fail("startwatch did not start: " + watcher.err());
    figures.startMs.push_back(millisOf(Clock::now() - started));
  }
  return figures;
}

// --- serialtap against cat ---

// A private tmpfs for the copies, so the disk is not what is measured.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
    if (mount("bench", path_.c_str(), "tmpfs", 0, "size=1g,mode=0700") != 0) {
      fail("mounting a tmpfs on " + path_ + ": " + std::strerror(errno));
    }
  }
  ~ScratchDir() {
    umount2(path_.c_str(), MNT_DETACH);
    rmdir(path_.c_str());
  }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// `count` numbered lines of `length` bytes each, the newline included.
std::string numberedLines(std::size_t length, std::size_t count) {
  std::string text;
  text.reserve(length * count);
  char number[32];
  for (std::size_t line = 0; line < count; ++line) {
    const int digits = std::snprintf(number, sizeof number, "line %07zu ", line);
    std::string one(number, static_cast<std::size_t>(digits));
    one.resize(length - 1, static_cast<char>('a' + line % 26));
    one += '\n';
    text += one;
  }
  return text;
}

std::size_t countLines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

simboard::RunOptions toFile(const std::string& path) {
  simboard::RunOptions options;
  options.stdoutPath = path;
  return options;
}

// Lines of `sent` missing from `got`: 0 when it arrived whole and in order.
std::size_t linesLost(const std::string& sent, const std::string& got) {
  if (got == sent) return 0;
  const std::size_t arrived = countLines(got);
  const std::size_t total = countLines(sent);
  return arrived >= total ? 1 : total - arrived;  // at least one line is damaged
}

struct CopyRun {
  double seconds;
  std::size_t lost;      // of standard output (serialtap) or the output file (cat)
  std::size_t lostLog;   // serialtap only
  Memory memory;
  IoCalls calls;
};

void makeRaw(const char* port) {
  const int fd = open(port, O_RDWR | O_NOCTTY);
  if (fd < 0) fail(std::string("opening ") + port + ": " + std::strerror(errno));
  termios settings{};
  tcgetattr(fd, &settings);
  cfmakeraw(&settings);
  tcsetattr(fd, TCSANOW, &settings);
  close(fd);
}

// cat of the board's pty into a file: the port set raw as serialtap sets it, then the same bytes.
CopyRun runCat(const ScratchDir& scratch, const std::string& text) {
  auto board = SimBoard::Builder().withoutSysfs().port(PortNode::Present).build();
  if (!board) fail("cannot build a board");
  makeRaw("/dev/ttyACM0");
  const std::string out = scratch.file("cat.out");
  Program cat = board->run({"cat", "/dev/ttyACM0"}, toFile(out));
  if (!cat.waitBlockedIn({"read"})) fail("cat did not start reading: " + cat.err());
  auto device = board->serial();
  const auto started = Clock::now();
  if (!device.send(text, kRunDeadline)) fail("cat stopped reading");
  const auto size = [&] {
    struct stat st {};
    return stat(out.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  };
  if (!pollUntil([&] { return size() >= text.size(); })) fail("cat never wrote everything");
  CopyRun run{Seconds(Clock::now() - started).count(), linesLost(text, readText(out)), 0, memoryOf(cat.pid()),
              ioCalls(cat.pid())};
  unlink(out.c_str());
  return run;
}

// serialtap with a log and standard output into a file, until the marker ends it.
CopyRun runSerialtap(const ScratchDir& scratch, const std::string& program, const std::string& lines) {
  auto board = SimBoard::Builder().withoutSysfs().port(PortNode::Present).build();
  if (!board) fail("cannot build a board");
  const std::string out = scratch.file("serialtap.out");
  const std::string log = scratch.file("serialtap.log");
  Program tap = board->run({program, log}, toFile(out));
  auto device = board->serial();
  if (!device.waitRaw() || !tap.waitBlockedIn({"read"})) fail("serialtap did not start reading: " + tap.err());
  const auto started = Clock::now();
  if (!device.send(lines, kRunDeadline)) fail("serialtap stopped reading: " + tap.err());
  // It has copied all but the last few KiB.
  const Memory memory = memoryOf(tap.pid());
  const IoCalls calls = ioCalls(tap.pid());
  if (!device.send(kMarkerLine)) fail("serialtap stopped reading: " + tap.err());
  if (!pollUntil([&] { return !tap.running(); })) fail("serialtap did not end at the marker");
  const double seconds = Seconds(Clock::now() - started).count();
  if (tap.waitExit() != 0) fail("serialtap ended with status " + std::to_string(tap.waitExit().value_or(-1)) + ": " + tap.err());
  const std::string sent = lines + kMarkerLine;
  CopyRun run{seconds, linesLost(sent, readText(out)), linesLost(sent, readText(log)), memory, calls};
  unlink(out.c_str());
  unlink(log.c_str());
  return run;
}

struct Throughput {
  std::size_t lineLength;
  std::size_t lines;
  double bytes;
  std::vector<double> tapSeconds;
  std::vector<double> catSeconds;
  std::size_t lost = 0;
  std::size_t lostLog = 0;
  std::size_t catLost = 0;
  Memory memory{0, 0};
  IoCalls tapCalls{};
  IoCalls catCalls{};
};

Throughput measureThroughput(const ScratchDir& scratch, const std::string& program, std::size_t lineLength) {
  Throughput figures{lineLength, kCopyBytes / lineLength, 0, {}, {}};
  const std::string lines = numberedLines(lineLength, figures.lines);
  const std::string all = lines + kMarkerLine;
  figures.bytes = static_cast<double>(all.size());
  figures.lines += 1;  // the marker line
  for (int round = 0; round < kCopyRounds; ++round) {
    // Alternate which goes first, so neither always meets a warmer machine.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        const CopyRun cat = runCat(scratch, all);
        figures.catSeconds.push_back(cat.seconds);
        figures.catLost = std::max(figures.catLost, cat.lost);
        figures.catCalls = cat.calls;
      } else {
        const CopyRun tap = runSerialtap(scratch, program, lines);
        figures.tapSeconds.push_back(tap.seconds);
        figures.lost = std::max(figures.lost, tap.lost);
        figures.lostLog = std::max(figures.lostLog, tap.lostLog);
        figures.memory = maxOf(figures.memory, tap.memory);
        figures.tapCalls = tap.calls;
      }
    }
  }
  return figures;
}

// --- serialtap waiting for its port ---

struct WaitFigures {
  std::vector<double> openMicros;
  double failedSeconds;
  double failedSecondsTightSlack;
  unsigned long slackNs;
  std::vector<double> startMs;
};

// True when one of `pid`'s descriptors is open on `slave`.
bool holdsPort(pid_t pid, const std::string& slave) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(fds)) {
    char target[256];
    const ssize_t length = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == slave) found = true;
  }
  closedir(fds);
  return found;
}

double failedAttemptsSeconds(const std::string& program, unsigned long slackNs) {
  auto board = SimBoard::Builder().withoutSysfs().port(PortNode::Never).timerSlack(slackNs).build();
  if (!board) fail("cannot build a board");
  const auto started = Clock::now();
  Program tap = board->run({program});
  const std::optional<int> status = tap.waitExit(kRunDeadline);
  if (status != 1 || tap.err().find("Unable to open after 65536 tries") == std::string::npos) {
    fail("serialtap did not give up after 65536 tries: " + tap.err());
  }
  return Seconds(Clock::now() - started).count();
}

WaitFigures measureWait(const std::string& program, const ScratchDir& scratch) {
  WaitFigures figures{};
  figures.slackNs = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  for (int sample = 0; sample < kWaitSamples; ++sample) {
    auto board = SimBoard::Builder().withoutSysfs().port(PortNode::Later).build();
    if (!board) fail("cannot build a board");
    Program tap = board->run({program});
    if (!tap.waitBlockedIn({"nanosleep"})) fail("serialtap is not waiting for its port: " + tap.err());
    auto device = board->serial();
    const auto created = Clock::now();
    device.create();
    char slave[256];
    const ssize_t length = readlink("/dev/ttyACM0", slave, sizeof slave - 1);
    if (length <= 0) fail("the port node did not appear");
    const std::string slavePath(slave, static_cast<std::size_t>(length));
    if (!spinUntil([&] { return holdsPort(tap.pid(), slavePath); })) fail("serialtap never opened the port");
    figures.openMicros.push_back(microsOf(Clock::now() - created));
  }
  figures.failedSeconds = failedAttemptsSeconds(program, 0);
  figures.failedSecondsTightSlack = failedAttemptsSeconds(program, 1000);

  // Start-up: from the start of the command, with a log, to the port in raw mode.
  const std::string log = scratch.file("start.log");
  for (int sample = 0; sample < kStartSamples; ++sample) {
    auto board = SimBoard::Builder().withoutSysfs().port(PortNode::Present).build();
    if (!board) fail("cannot build a board");
    auto device = board->serial();
    const auto started = Clock::now();
    Program tap = board->run({program, log});
    if (!spinUntil([&] { return (device.settings().c_lflag & ICANON) == 0; })) fail("serialtap did not start: " + tap.err());
    figures.startMs.push_back(millisOf(Clock::now() - started));
  }
  unlink(log.c_str());
  return figures;
}

// --- the ARM programs' sizes ---

// Size of `path` once stripped (into a copy), or why there is none.
std::string strippedSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "not built";
  char copy[] = "/tmp/bench-strip.XXXXXX";
  const int fd = mkstemp(copy);
  if (fd < 0) return "no temporary file";
  close(fd);
  const char* argv[] = {"arm-linux-gnueabihf-strip", "-o", copy, path.c_str(), nullptr};
  pid_t pid = -1;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    unlink(copy);
    return "arm-linux-gnueabihf-strip failed";
  }
  stat(copy, &st);
  unlink(copy);
  return format("%lld bytes", static_cast<long long>(st.st_size));
}

// --- the table ---

struct Row {
  std::string what;
  std::string figure;
  std::string against;
  std::string ratio;
  std::string target;
  std::string met;  // "yes", "NO", or empty where there is no target
};

// The targets not met, for the summary on standard error.
struct Verdict {
  std::vector<std::string> missed;
  bool lost = false;
  // Name a target and whether `met`, for the table.
  std::string check(bool met, const std::string& what) {
    if (!met) missed.push_back(what);
    return met ? "yes" : "NO";
  }
};

void throughputRows(const Throughput& t, double target, std::vector<Row>& rows, std::string& notes, Verdict& verdict) {
  const double tapRate = t.bytes / median(t.tapSeconds) / 1e6;
  const double catRate = t.bytes / median(t.catSeconds) / 1e6;
  const double ratio = tapRate / catRate;
  const double mebibytes = t.bytes / (1 << 20);
  const double tapReads = static_cast<double>(t.tapCalls.reads);
  const double tapWrites = static_cast<double>(t.tapCalls.writes) / mebibytes;
  const double catWrites = static_cast<double>(t.catCalls.writes) / mebibytes;
  if (ratio < target) {
    notes += format("\nWith %zu-byte lines serialtap reads the port %.0f bytes a call and cat %.0f bytes a call.\n",
                    t.lineLength, t.bytes / std::max(tapReads, 1.0),
                    t.bytes / static_cast<double>(std::max<std::uint64_t>(t.catCalls.reads, 1)));
  }
  verdict.lost |= t.lost != 0 || t.lostLog != 0 || t.catLost != 0;
  rows.push_back({format("serialtap: 100 MiB of %zu-byte lines to a file and a log (median of %d)", t.lineLength, kCopyRounds),
                  format("%.0f MB/s", tapRate), format("cat of the same pty into a file: %.0f MB/s", catRate),
                  format("%.2f x cat", ratio), format(">= %.2f x", target),
                  verdict.check(ratio >= target, format("serialtap with %zu-byte lines", t.lineLength))});
  rows.push_back({format("serialtap: lines lost of %zu (output, log)", t.lines), format("%zu, %zu", t.lost, t.lostLog),
                  format("cat: %zu", t.catLost), "", "0, 0", t.lost == 0 && t.lostLog == 0 ? "yes" : "NO: LOST LINES"});
  rows.push_back({"serialtap: read, write calls per MiB", format("%.0f, %.0f", tapReads / mebibytes, tapWrites),
                  format("cat: %.0f, %.0f", static_cast<double>(t.catCalls.reads) / mebibytes, catWrites),
                  format("writes %.2f x cat", tapWrites / catWrites), format("writes <= %.1f x", kWriteCallsTarget),
                  verdict.check(tapWrites <= kWriteCallsTarget * catWrites,
                                format("serialtap's write calls with %zu-byte lines", t.lineLength))});
}

// Peak RSS of an earlier build's programs, measured as the current ones are.
struct Baseline {
  bool given = false;
  Memory startwatch{0, 0};
  Memory serialtap{0, 0};
};

std::string table(const Machine& machine, const WatcherFigures& w, const std::vector<Throughput>& copies,
                  const WaitFigures& wait, const Baseline& baseline, const std::string& armDir, Verdict& verdict) {
  std::vector<Row> rows;
  std::string notes;
  const double medianMs = median(w.latencyMs);
  const double p99Ms = quantile(w.latencyMs, 0.99);
  const double boardReadMs = median(w.boardReadMicros) / 1000;
  const double boardPollMs = median(w.boardPollMicros) / 1000;
  rows.push_back({format("startwatch: edge to START, median of %d clean edges", kEdges), format("%.3f ms", medianMs),
                  "1 ms floor (the re-check)", format("%.3f x", medianMs / kRecheckFloorMs),
                  format("<= %.2f x", kLatencyMedianTarget),
                  verdict.check(medianMs <= kLatencyMedianTarget * kRecheckFloorMs, "startwatch's median latency")});
  rows.push_back({"startwatch: edge to START, p99", format("%.3f ms", p99Ms), "1 ms floor",
                  format("%.3f x", p99Ms / kRecheckFloorMs), format("<= %.2f x", kLatencyP99Target),
                  verdict.check(p99Ms <= kLatencyP99Target * kRecheckFloorMs, "startwatch's p99 latency")});
  rows.push_back({"startwatch: edge to START, max", format("%.3f ms", quantile(w.latencyMs, 1.0)), "", "", "", ""});
  rows.push_back({format("board's share: a read, a poll of the value file through FUSE, medians of %d", kBoardReads),
                  format("%.3f ms, %.3f ms", boardReadMs, boardPollMs), "a wake polls once and reads twice",
                  format("watcher's own: %.3f ms", medianMs - kRecheckFloorMs - 2 * boardReadMs - boardPollMs), "", ""});
  rows.push_back({"startwatch: a wake in steps, medians: edge to 1st read, 1st to 2nd read, 2nd read to START",
                  format("%.0f us, %.0f us, %.0f us", median(w.toFirstReadMicros), median(w.pauseMicros),
                         median(w.toStartMicros)),
                  "from the board's read times", "", "", ""});
  const bool quiet = w.idleWakeups == 0 && w.idleCalls == 0 && w.idleTicks == 0;
  rows.push_back({format("startwatch: idle %llds in poll: wake-ups, read/write calls, CPU ticks",
                         static_cast<long long>(kIdleWatch.count())),
                  format("%llu, %llu, %llu", static_cast<unsigned long long>(w.idleWakeups),
                         static_cast<unsigned long long>(w.idleCalls), static_cast<unsigned long long>(w.idleTicks)),
                  "", "", "0, 0, 0", verdict.check(quiet, "startwatch idle")});
  for (const Throughput& t : copies) {
    throughputRows(t, t.lineLength == 80 ? kThroughputTarget80 : kThroughputTarget1023, rows, notes, verdict);
  }
  rows.push_back({format("serialtap: node appears to port open, median / max of %d", kWaitSamples),
                  format("%.0f us / %.0f us", median(wait.openMicros), quantile(wait.openMicros, 1.0)),
                  format("timer slack %lu us", wait.slackNs / 1000), "", "", ""});
  rows.push_back({"serialtap: 65536 failed open attempts",
                  format("%.2f s (%.1f us each)", wait.failedSeconds, wait.failedSeconds * 1e6 / 65536),
                  format("default timer slack %lu us", wait.slackNs / 1000),
                  format("slack 1 us: %.2f s", wait.failedSecondsTightSlack), "", ""});
  rows.push_back({format("start-up to waiting, median of %d: startwatch, serialtap", kStartSamples),
                  format("%.2f ms, %.2f ms", median(w.startMs), median(wait.startMs)),
                  "to its first sleep in poll; to the port in raw mode", "", "", ""});
  Memory tap{0, 0};
  for (const Throughput& t : copies) tap = maxOf(tap, t.memory);
  const auto kib = [](std::uint64_t a, std::uint64_t b) {
    return format("%llu KiB, %llu KiB", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  };
  if (baseline.given) {
    rows.push_back({"peak RSS after 1000 edges, while copying: startwatch, serialtap", kib(w.memory.peakKb, tap.peakKb),
                    "the earlier build: " + kib(baseline.startwatch.peakKb, baseline.serialtap.peakKb), "",
                    "shared C library pages vary by run", ""});
    rows.push_back({"own memory (anonymous RSS) then: startwatch, serialtap", kib(w.memory.ownKb, tap.ownKb),
                    "the earlier build: " + kib(baseline.startwatch.ownKb, baseline.serialtap.ownKb), "",
                    format("<= the earlier build's + %llu KiB", static_cast<unsigned long long>(kOwnMemoryNoiseKb)),
                    verdict.check(w.memory.ownKb <= baseline.startwatch.ownKb + kOwnMemoryNoiseKb &&
                                      tap.ownKb <= baseline.serialtap.ownKb + kOwnMemoryNoiseKb,
                                  "own memory no higher than the earlier build's")});
  } else {
    rows.push_back({"peak RSS after 1000 edges, while copying: startwatch, serialtap", kib(w.memory.peakKb, tap.peakKb),
                    "no earlier build given", "", format("<= %llu KiB each", static_cast<unsigned long long>(kPeakRssTargetKb)),
                    verdict.check(w.memory.peakKb <= kPeakRssTargetKb && tap.peakKb <= kPeakRssTargetKb, "peak RSS")});
    rows.push_back({"own memory (anonymous RSS) then: startwatch, serialtap", kib(w.memory.ownKb, tap.ownKb), "", "", "", ""});
  }
  rows.push_back({"ARM binaries, stripped: startwatch, serialtap",
                  strippedSize(armDir + "/startwatch") + ", " + strippedSize(armDir + "/serialtap"),
                  "the cross build, through arm-linux-gnueabihf-strip", "", "", ""});

  std::string text = format("Measured on %ld x %s, %s, %s (Release build), load average %s at the start.\n\n",
                            machine.cpus, machine.cpuModel.c_str(), machine.kernel.c_str(), machine.date.c_str(),
                            machine.load.c_str());
  text += "| Measure | Figure | Against | Ratio | Target | Met |\n|---|---|---|---|---|---|\n";
  for (const Row& row : rows) {
    text += "| " + row.what + " | " + row.figure + " | " + row.against + " | " + row.ratio + " | " + row.target + " | " +
            row.met + " |\n";
  }
  text += verdict.missed.empty() ? "\nEvery target is met.\n"
                                 : format("\n%zu of the targets are not met.\n", verdict.missed.size());
  return text + notes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string programDir = PROGRAM_DIR;
  std::string armDir = "build/arm";
  std::string outPath;
  std::string baselineDir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--programs") {
      programDir = argv[i + 1];
    } else if (option == "--arm-dir") {
      armDir = argv[i + 1];
    } else if (option == "--out") {
      outPath = argv[i + 1];
    } else if (option == "--baseline") {
      baselineDir = argv[i + 1];
    } else {
      fail("unknown option " + option +
           " (usage: bench [--programs DIR] [--arm-dir DIR] [--baseline DIR] [--out FILE])");
    }
  }
  if (argc % 2 == 0) fail("an option without its value");

  const Machine machine = describeMachine();
  const std::string why = simboard::enterPrivateNamespace();
  if (!why.empty()) fail("cannot enter a private mount namespace: " + why);
  const std::string startwatch = simboard::programPath("startwatch", programDir);
  const std::string serialtap = simboard::programPath("serialtap", programDir);

  std::fprintf(stderr, "bench: startwatch, %d edges and %llds idle\n", kEdges, static_cast<long long>(kIdleWatch.count()));
  const WatcherFigures watcher = measureWatcher(startwatch);
  ScratchDir scratch;
  std::vector<Throughput> copies;
  for (const std::size_t length : {std::size_t{80}, std::size_t{1023}}) {
    std::fprintf(stderr, "bench: serialtap and cat, %zu-byte lines\n", length);
    copies.push_back(measureThroughput(scratch, serialtap, length));
  }
  std::fprintf(stderr, "bench: serialtap waiting for its port\n");
  const WaitFigures wait = measureWait(serialtap, scratch);
  Baseline baseline;
  if (!baselineDir.empty()) {
    std::fprintf(stderr, "bench: the earlier build's peak RSS\n");
    baseline.given = true;
    baseline.startwatch = measureWatcher(simboard::programPath("startwatch", baselineDir), false).memory;
    baseline.serialtap =
        runSerialtap(scratch, simboard::programPath("serialtap", baselineDir), numberedLines(80, kCopyBytes / 80)).memory;
  }

  Verdict verdict;
  const std::string text = table(machine, watcher, copies, wait, baseline, armDir, verdict);
  std::fputs(text.c_str(), stdout);
  if (!outPath.empty()) {
    std::ofstream out(outPath, std::ios::binary);
    out << text;
    if (!out) fail("cannot write " + outPath);
  }
  for (const std::string& missed : verdict.missed) std::fprintf(stderr, "bench: target not met: %s\n", missed.c_str());
  if (verdict.lost) {
    std::fprintf(stderr, "bench: lines were lost\n");
    return 1;
  }
  return 0;
}
