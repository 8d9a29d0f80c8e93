// The bench's measurements (measure.h).
#include "measure.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <thread>

#include "simboard.h"
#include "support.h"

// Runs startwatch, serialtap and cat as real processes against boards built by SimBoard, and times
// them from outside through pipes, output files, terminal settings and /proc. Each measurement
// first waits until the program is blocked or asleep, then takes the start time, provokes the
// event and waits for its visible effect, so start-up is kept out of the figures unless it is what
// is measured. The copies share the tmpfs that scratch() mounts on first use, so main must have
// entered its private mount namespace by then. The process counters come from /proc and have to be
// read while the program is still alive. The board, copy and wait measurements end the process
// through fail when a step goes wrong, whereas strippedSize returns the reason as text.
extern char** environ;

namespace bench {

using simboard::Clock;
using simboard::Millis;
using simboard::PortNode;
using simboard::Program;
using simboard::SimBoard;

namespace {

// Sent after the numbered lines to make serialtap exit. Those lines begin with "line ", so none of
// them can end a run early.
constexpr char kMarkerLine[] = "VESK: end of the bench\n";
// A run that has not finished by then has hung: the bench says so instead of waiting on.
constexpr Millis kRunDeadline{120000};
// Looks at a copy's progress: intervals of a tenth of a second and more.
constexpr std::chrono::microseconds kCopyLook{50};

using Seconds = std::chrono::duration<double>;

// A file that cannot be read counts as empty; for a copy's output, linesLost then reports every
// sent line as missing.
std::string readText(const std::string& path) { return simboard::fileText(path).value_or(""); }

// VmHWM is a high-water mark since the process started, while RssAnon is the value at this
// instant, so the moment of the call matters for the second one.
Memory memoryOf(pid_t pid) {
  return {simboard::procNumber(pid, "status", "VmHWM:"), simboard::procNumber(pid, "status", "RssAnon:")};
}
// Takes each field's maximum on its own, so the result may join the peak of one run with the own
// memory of another.
Memory maxOf(Memory a, Memory b) { return {std::max(a.peakKb, b.peakKb), std::max(a.ownKb, b.ownKb)}; }

// syscr and syscw count from the start of the process, so the calls made while starting up are
// included.
IoCalls ioCalls(pid_t pid) {
  return {simboard::procNumber(pid, "io", "syscr:"), simboard::procNumber(pid, "io", "syscw:")};
}
// Only the difference between two of these sums is used, which removes the calls made before the
// idle watch.
std::uint64_t readWriteCalls(pid_t pid) {
  const IoCalls calls = ioCalls(pid);
  return calls.reads + calls.writes;
}

double millisOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double microsOf(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A tmpfs for the copies, so the disk is not what is measured.
const simboard::ScratchTmpfs& scratch() {
  // A function-local static mounts on the first call, which comes from a copy and so after main
  // has changed its namespace. At namespace scope it would mount before main runs.
  static const simboard::ScratchTmpfs tmpfs("1g");
  if (!tmpfs.mounted()) fail(tmpfs.error());
  return tmpfs;
}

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

// Counts newlines, so an unfinished last line is not counted.
std::size_t countLines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

simboard::RunOptions toFile(const std::string& path) {
  simboard::RunOptions options;
  options.stdoutPath = path;
  return options;
}

// Lines of `sent` missing from `got`: 0 when it arrived whole and in order.
std::size_t linesLost(const std::string& sent, const std::string& got) {
  // Any difference gives at least 1, even when the number of lines agrees. With 5 lines sent, 3
  // arrived gives 2, and 5 arrived with one byte changed gives 1.
  if (got == sent) return 0;
  const std::size_t arrived = countLines(got);
  const std::size_t total = countLines(sent);
  return arrived >= total ? 1 : total - arrived;  // at least one line is damaged
}

// The result of one run. `memory` and `calls` are snapshots taken while the program was still
// running, after the numbered lines had been sent.
struct CopyRun {
  double seconds;
  std::size_t lost;      // of standard output (serialtap) or the output file (cat)
  std::size_t lostLog;   // serialtap only
  Memory memory;
  IoCalls calls;
};

// Terminal settings belong to the terminal and not to the descriptor, so they still hold for cat
// after the close. Without raw mode the line discipline would edit, translate and echo the bytes,
// and the copy would not match what was sent. O_NOCTTY keeps the port from becoming the bench's
// controlling terminal.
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
CopyRun runCat(const std::string& text) {
  auto board = SimBoard::Builder().withoutSysfs().port(PortNode::Present).build();
  if (!board) fail("cannot build a board");
  makeRaw("/dev/ttyACM0");
  const std::string out = scratch().file("cat.out");
  Program cat = board->run({"cat", "/dev/ttyACM0"}, toFile(out));
  // The clock starts only once cat is blocked in read, so its start-up is not part of the copy
  // time.
  if (!cat.waitBlockedIn({"read"})) fail("cat did not start reading: " + cat.err());
  auto device = board->serial();
  const auto started = Clock::now();
  if (!device.send(text, kRunDeadline)) fail("cat stopped reading");
  // cat has no marker to end it, so the size of its output file tells when the copy is complete. A
  // failed stat counts as 0 and the wait goes on.
  const auto size = [&] {
    struct stat st {};
    return stat(out.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  };
  if (!simboard::waitFor([&] { return size() >= text.size(); }, kRunDeadline, kCopyLook)) fail("cat never wrote everything");
  // Braced initialisers are evaluated from left to right: the time is taken first, so reading the
  // file back and comparing it is not timed. cat is still running here, which memoryOf and ioCalls
  // need.
  CopyRun run{Seconds(Clock::now() - started).count(), linesLost(text, readText(out)), 0, memoryOf(cat.pid()),
              ioCalls(cat.pid())};
  unlink(out.c_str());
  return run;
}

// serialtap with a log and standard output into a file, until the marker ends it.
CopyRun runSerialtap(const std::string& program, const std::string& lines) {
  auto board = SimBoard::Builder().withoutSysfs().port(PortNode::Present).build();
  if (!board) fail("cannot build a board");
  const std::string out = scratch().file("serialtap.out");
  const std::string log = scratch().file("serialtap.log");
  Program tap = board->run({program, log}, toFile(out));
  auto device = board->serial();
  // Bytes sent before the port is raw would pass through the line discipline, so both conditions
  // must hold before the clock starts.
  if (!device.waitRaw() || !tap.waitBlockedIn({"read"})) fail("serialtap did not start reading: " + tap.err());
  const auto started = Clock::now();
  if (!device.send(lines, kRunDeadline)) fail("serialtap stopped reading: " + tap.err());
  // It has copied all but the last few KiB.
  const Memory memory = memoryOf(tap.pid());
  // Taken before the marker is sent, because serialtap exits on it and its /proc figures go with
  // it. The last few calls are therefore not counted.
  const IoCalls calls = ioCalls(tap.pid());
  if (!device.send(kMarkerLine)) fail("serialtap stopped reading: " + tap.err());
  // The timed part ends with the exit of the process, so it includes whatever serialtap does after
  // reading the marker.
  if (!simboard::waitFor([&] { return !tap.running(); }, kRunDeadline, kCopyLook)) fail("serialtap did not end at the marker");
  const double seconds = Seconds(Clock::now() - started).count();
  // waitExit yields an optional: an empty one also compares unequal to 0 and is reported as status
  // -1.
  if (tap.waitExit() != 0) fail("serialtap ended with status " + std::to_string(tap.waitExit().value_or(-1)) + ": " + tap.err());
  // The marker line itself is expected in both outputs, so it belongs to the text they are
  // compared with.
  const std::string sent = lines + kMarkerLine;
  CopyRun run{seconds, linesLost(sent, readText(out)), linesLost(sent, readText(log)), memory, calls};
  unlink(out.c_str());
  unlink(log.c_str());
  return run;
}

// Times a whole run of serialtap on a port that never appears, from its start to its exit.
// measureWait passes 0 for the figure with the default timer slack.
double failedAttemptsSeconds(const std::string& program, unsigned long slackNs) {
  auto board = SimBoard::Builder().withoutSysfs().port(PortNode::Never).timerSlack(slackNs).build();
  if (!board) fail("cannot build a board");
  const auto started = Clock::now();
  Program tap = board->run({program});
  const std::optional<int> status = tap.waitExit(kRunDeadline);
  const std::string gaveUp = "Unable to open after " + std::to_string(kOpenTries) + " tries";
  // Both the status and the message with the number of tries are required. Otherwise a run that
  // ended early for another reason would pass as a very fast series of attempts.
  if (status != 1 || tap.err().find(gaveUp) == std::string::npos) {
    fail("serialtap did not end with \"" + gaveUp + "\": " + tap.err());
  }
  return Seconds(Clock::now() - started).count();
}

}  // namespace

// std::exit still runs the destructors of statics such as the scratch tmpfs, which abort would not
// do.
void fail(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

Machine describeMachine() {
  // These values stand in the report when a source cannot be read or has no matching line, as on
  // processors whose cpuinfo has no "model name".
  Machine machine{sysconf(_SC_NPROCESSORS_ONLN), "unknown", "", "", ""};
  std::istringstream cpuinfo(readText("/proc/cpuinfo"));
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
      // Skips the colon and the space after it. The entry is repeated for each processor, so the
      // first one is enough.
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
  // Extraction stops at the first space, which leaves the one-minute average.
  loadavg >> machine.load;
  return machine;
}

// Value initialisation sets the counters to zero and leaves the vectors empty, so the early return
// for `full` false hands back zeros for what was not measured. The board outlives the inner block,
// while the watcher ends with it; the later parts rely on both.
WatcherFigures measureWatcher(const std::string& program, bool full) {
  WatcherFigures figures{};
  auto board = SimBoard::Builder().board("pi3").build();
  if (!board) fail("cannot build a board");
  {
    simboard::StartedWatcher started = simboard::startWatcher(*board, {program}, kPin);
    Program& watcher = started.program;
    // Exactly one read of the value file is expected before the first sleep. The index arithmetic
    // on the read log further down starts from this one.
    if (!started.asleep || board->reads(kPin) != 1) fail("startwatch never went to sleep in poll: " + watcher.err());
    std::vector<Clock::time_point> falls;
    for (int edge = 0; edge < kEdges; ++edge) {
      const int readsBefore = board->reads(kPin);
      // A falling edge needs a high line, and the previous pass left it low.
      if (board->line(kPin)->level == 0) board->rise(kPin);  // no wake: only falls are reported
      // Taken before the board is told to fall, so the latency includes the board's own work in
      // delivering the edge.
      const auto fell = Clock::now();
      falls.push_back(fell);
      board->fall(kPin);
      // Edge 0 waits for one line, edge 1 for two, and so on; the newest START is then at index
      // `edge`.
      if (!watcher.waitForLines(static_cast<std::size_t>(edge) + 1)) fail("no START for edge " + std::to_string(edge));
      figures.latencyMs.push_back(millisOf(watcher.lines()[static_cast<std::size_t>(edge)].at - fell));
      // The next edge must find the watcher asleep, or its latency would contain the rest of this
      // wake. The read count must also have grown by exactly two, which rules out an additional
      // wake in between.
      if (!simboard::waitAsleep(*board, kPin, readsBefore + 2) || board->reads(kPin) != readsBefore + 2) {
        fail("startwatch did not go back to sleep after edge " + std::to_string(edge));
      }
    }
    if (watcher.lines().size() != static_cast<std::size_t>(kEdges)) fail("more START lines than edges");
    const std::vector<simboard::OutputLine> starts = watcher.lines();
    std::vector<Clock::time_point> reads;
    // sysfs numbers a line by its chip's base plus its offset on the chip, so kPin alone would not
    // match the logged path.
    const std::string valuePath = "gpio" + std::to_string(board->chipBase() + kPin) + "/value";
    for (const simboard::ReadRecord& read : board->readLog()) {
      if (read.path == valuePath) reads.push_back(read.at);
    }
    // One read at start-up and two for each edge: 1 + 2 * 1000 = 2001. The loop below indexes
    // without further checks and depends on this count.
    if (reads.size() != 1 + 2 * static_cast<std::size_t>(kEdges)) fail("not two reads of the value file a wake");
    for (std::size_t edge = 0; edge < static_cast<std::size_t>(kEdges); ++edge) {
      // Edge 0 owns reads[1] and reads[2], edge 999 owns reads[1999] and reads[2000]; reads[0] is
      // the one from start-up. The three steps of an edge add up to its latency.
      figures.toFirstReadMicros.push_back(microsOf(reads[1 + 2 * edge] - falls[edge]));
      figures.pauseMicros.push_back(microsOf(reads[2 + 2 * edge] - reads[1 + 2 * edge]));
      figures.toStartMicros.push_back(microsOf(starts[edge].at - reads[2 + 2 * edge]));
    }

    if (!watcher.waitBlockedIn({"poll"})) fail("startwatch is not blocked in poll");
    figures.memory = memoryOf(watcher.pid());
    if (!full) return figures;
    // The counters run from the start of the process, so they are noted here and subtracted after
    // the sleep. The watcher must already be back in poll, or the end of the last wake would be
    // counted as idle activity.
    const std::uint64_t switches = watcher.contextSwitches();
    const std::uint64_t calls = readWriteCalls(watcher.pid());
    const std::uint64_t ticks = watcher.cpuTicks();
    std::this_thread::sleep_for(kIdleWatch);
    // Checked before the second reading, since an ended process has no counters left to compare.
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
      // Without the seek the second read would start at the end of the value and return 0, which
      // counts as a failure here. The seek is part of the timed step.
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
      // A timeout of 0 makes poll return at once, so only the readiness query is timed and not a
      // wait. Opening and closing the descriptor stay outside the measured time.
      if (::poll(&ready, 1, 0) != 1) fail("a fresh descriptor of " + value + " is not ready");
      figures.boardPollMicros.push_back(microsOf(Clock::now() - started));
      close(fresh);
    }
  }
  // Start-up: from the start of the command to its first sleep in poll. The line stays
  // exported from the first run, as on a board where the watcher is started again.
  for (int sample = 0; sample < kStartSamples; ++sample) {
    // The board's count carries over from earlier runs, so a start is recognised by its growth and
    // not by its value.
    const int sleepsBefore = board->pollSleeps(kPin);
    const auto started = Clock::now();
    Program watcher = board->run({program});
    if (!simboard::spinFor([&] { return board->pollSleeps(kPin) > sleepsBefore; })) fail("startwatch did not start: " + watcher.err());
    figures.startMs.push_back(millisOf(Clock::now() - started));
  }
  return figures;
}

Throughput measureThroughput(const std::string& program, const CopyCase& copy) {
  // The division drops the remainder: 80-byte lines give 1310720 lines, while 1023-byte lines give
  // 102500 and leave out 100 bytes.
  Throughput figures{copy, kCopyBytes / copy.lineLength, 0, {}, {}};
  const std::string lines = numberedLines(copy.lineLength, figures.lines);
  // cat receives the marker inside its text, whereas runSerialtap sends it separately. Both copy
  // the same bytes, so one byte count serves both rates.
  const std::string all = lines + kMarkerLine;
  figures.bytes = static_cast<double>(all.size());
  // Has to come after numberedLines, which takes the count without the marker.
  figures.lines += 1;  // the marker line
  for (int round = 0; round < kCopyRounds; ++round) {
    // Alternate which goes first, so neither always meets a warmer machine.
    for (int turn = 0; turn < 2; ++turn) {
      // Round 0 runs cat first, round 1 serialtap first, and so on.
      if ((turn == 0) == (round % 2 == 0)) {
        const CopyRun cat = runCat(all);
        figures.catSeconds.push_back(cat.seconds);
        // Losses keep the worst round, so one bad round cannot be hidden by later ones. The call
        // counts are simply those of the last round.
        figures.catLost = std::max(figures.catLost, cat.lost);
        figures.catCalls = cat.calls;
      } else {
        const CopyRun tap = runSerialtap(program, lines);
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

// A single run, where measureThroughput keeps the maximum of several rounds. runSerialtap's time
// and losses are dropped.
Memory measureCopyMemory(const std::string& program, std::size_t lineLength) {
  return runSerialtap(program, numberedLines(lineLength, kCopyBytes / lineLength)).memory;
}

WaitFigures measureWait(const std::string& program) {
  WaitFigures figures{};
  // This is the bench's own slack, which child processes inherit and which delays their short
  // sleeps.
  figures.slackNs = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  for (int sample = 0; sample < kWaitSamples; ++sample) {
    auto board = SimBoard::Builder().withoutSysfs().port(PortNode::Later).build();
    if (!board) fail("cannot build a board");
    Program tap = board->run({program});
    // Being blocked in nanosleep shows that serialtap has found no port yet and is between two
    // tries.
    if (!tap.waitBlockedIn({"nanosleep"})) fail("serialtap is not waiting for its port: " + tap.err());
    auto device = board->serial();
    const auto created = Clock::now();
    device.create();
    char slave[256];
    // readlink does not terminate the string, so the returned length is used. The link's target is
    // needed because a process's open descriptors are listed under the resolved path and not under
    // /dev/ttyACM0.
    const ssize_t length = readlink("/dev/ttyACM0", slave, sizeof slave - 1);
    if (length <= 0) fail("the port node did not appear");
    const std::string slavePath(slave, static_cast<std::size_t>(length));
    // Watches serialtap's descriptors from outside. The figure runs from just before the node is
    // created, so it includes the creation and the readlink.
    if (!simboard::spinFor([&] { return simboard::descriptorOn(tap.pid(), slavePath) >= 0; })) {
      fail("serialtap never opened the port");
    }
    figures.openMicros.push_back(microsOf(Clock::now() - created));
  }
  figures.failedSeconds = failedAttemptsSeconds(program, 0);
  figures.failedSecondsTightSlack = failedAttemptsSeconds(program, kTightSlackNs);

  // Start-up: from the start of the command, with a log, to the port in raw mode.
  const std::string log = scratch().file("start.log");
  for (int sample = 0; sample < kStartSamples; ++sample) {
    auto board = SimBoard::Builder().withoutSysfs().port(PortNode::Present).build();
    if (!board) fail("cannot build a board");
    auto device = board->serial();
    const auto started = Clock::now();
    Program tap = board->run({program, log});
    // A cleared ICANON is the visible sign that serialtap has put the port in raw mode. The board
    // is new for each sample, so the flag cannot be left over from the run before.
    if (!simboard::spinFor([&] { return (device.settings().c_lflag & ICANON) == 0; })) fail("serialtap did not start: " + tap.err());
    figures.startMs.push_back(millisOf(Clock::now() - started));
  }
  unlink(log.c_str());
  return figures;
}

std::string strippedSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "not built";
  char copy[] = "/tmp/bench-strip.XXXXXX";
  const int fd = mkstemp(copy);
  if (fd < 0) return "no temporary file";
  // Only the unique name that mkstemp reserved is needed; strip opens the file itself.
  close(fd);
  const char* argv[] = {"arm-linux-gnueabihf-strip", "-o", copy, path.c_str(), nullptr};
  pid_t pid = -1;
  int status = -1;
  // The order matters: waitpid runs only if the spawn succeeded, and the exit status is looked at
  // only after a normal exit. The cast is needed because the parameter takes pointers to non-const
  // char.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    unlink(copy);
    return "arm-linux-gnueabihf-strip failed";
  }
  // Overwrites the size of the unstripped file in `st`, and has to happen before the copy is
  // removed.
  stat(copy, &st);
  unlink(copy);
  return std::to_string(static_cast<long long>(st.st_size)) + " bytes";
}

}  // namespace bench
