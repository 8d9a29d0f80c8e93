// End-to-end tests of serialtap: the real binary, run on the simulated board, reading the
// simulated USB serial device behind /dev/ttyACM0. Every test works in a tmpfs of its own
// for its log files, gone with the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cases.h"
#include "simboard.h"
#include "support.h"

namespace {

using namespace std::string_literals;
using cases::operator<<;
using simboard::PortNode;
using simboard::Program;
using simboard::RunOptions;
using simboard::SerialDevice;
using simboard::SimBoard;

constexpr std::size_t kPieceMax = 1023;
// 65536 failed opens each followed by a sleep: seconds, not the usual moment; this only
// stops a program that never gives up from hanging the suite.
constexpr simboard::Millis kGiveUpDeadline{120000};

const std::string& program() {
  static const std::string path = simboard::programPath("serialtap", PROGRAM_DIR);
  return path;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// `count` numbered lines of some length, as a chatty device sends them.
std::string numberedLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "line " + std::to_string(i) + " of the device's boot messages, padded a little\n";
  }
  return text;
}

// Left in a log before a run, to show that the run truncated it.
const std::string kStaleLog = "text left by an earlier run, longer than what this run writes into it\n";

// Work in `dir` until the end of the scope; the program inherits the working directory.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) {
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) != nullptr) previous_ = buffer;
    entered_ = chdir(dir.c_str()) == 0;
  }
  ~WorkingDirectory() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) std::perror("chdir back");
  }
  bool entered() const { return entered_; }

 private:
  std::string previous_;
  bool entered_ = false;
};

// True once `pid` is stopped by a signal, false at the deadline.
bool waitStopped(pid_t pid) {
  return simboard::waitFor([pid] {
    const std::optional<simboard::ProcessStat> stat = simboard::processStat(pid);
    return stat && stat->state == 'T';
  });
}

// True once `pid` waits in a write to descriptor `fd`, false at the deadline.
bool waitBlockedWriting(pid_t pid, int fd) {
  const std::vector<long> writes = simboard::systemCalls("write");
  return simboard::waitFor([&] {
    const std::optional<simboard::BlockedCall> call = simboard::blockedCall(pid);
    return call && std::find(writes.begin(), writes.end(), call->number) != writes.end() &&
           call->firstArgument == static_cast<unsigned long>(fd);
  });
}

// Everything a pipe holds now, without waiting.
std::string drain(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// End the port's input as an unplugged USB device does: a read waiting on it finds the end of
// the file. A pty instead fails a read that waits when its master closes (EIO, and fgets then
// drops a partial piece), so the program is held stopped across the hang-up: its waiting read
// starts again afterwards and finds the end of the file.
bool unplugUnderAWaitingRead(Program& prog, SerialDevice& dev) {
  if (!dev.waitConsumed(prog) || !prog.waitBlockedIn({"read"})) return false;
  prog.signal(SIGSTOP);
  if (!waitStopped(prog.pid())) return false;
  dev.hangUp();
  prog.signal(SIGCONT);
  return true;
}

// Send `text` in slices the port's buffers always take at once, each after the program has
// read all before it: a program that ends early then fails the wait, where one long send
// would block for good on a port nobody reads.
bool sendInSlices(SerialDevice& dev, Program& prog, const std::string& text) {
  constexpr std::size_t kSlice = 2048;
  for (std::size_t at = 0; at < text.size(); at += kSlice) {
    if (at > 0 && !dev.waitConsumed(prog)) return false;
    dev.send(std::string_view(text).substr(at, kSlice));
  }
  return true;
}

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
  std::optional<std::string> log;
};

class SerialtapTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.mounted()) << scratch_.error();
    dir_ = scratch_.dir();
    log_ = scratch_.file("run.log");
  }

  std::string inDir(const std::string& name) const { return dir_ + "/" + name; }

  // A board whose port node is `node`. The timer slack of 1 us keeps the program's
  // 65536 sleeps of 1 us short when the port never opens.
  static std::unique_ptr<SimBoard> makeBoard(PortNode node = PortNode::Present) {
    return SimBoard::Builder().port(node).timerSlack(1000).build();
  }

  // Run serialtap with `args` (default: the test's log) on a present port, send `text` once
  // the port is raw, and, when `hangUp`, unplug the device once the program has read it all
  // and waits for more.
  Outcome copyThrough(const std::string& text, bool hangUp = false, std::optional<std::vector<std::string>> args = {},
                      const RunOptions& options = {}) {
    Outcome outcome;
    auto board = makeBoard();
    if (!board) return outcome;
    std::vector<std::string> argv{program()};
    if (args) {
      argv.insert(argv.end(), args->begin(), args->end());
    } else {
      argv.push_back(log_);
    }
    Program prog = board->run(argv, options);
    SerialDevice dev = board->serial();
    if (!dev.waitRaw()) {
      ADD_FAILURE() << "the program never put the port in raw mode; stderr: " << prog.err();
      return outcome;
    }
    if (!sendInSlices(dev, prog, text)) {
      ADD_FAILURE() << "the program stopped reading; stderr: " << prog.err();
      return outcome;
    }
    if (hangUp) {
      EXPECT_TRUE(unplugUnderAWaitingRead(prog, dev)) << "the program did not wait for more";
    }
    outcome.status = prog.waitExit();
    outcome.out = prog.out();
    outcome.err = prog.err();
    outcome.log = simboard::fileText(log_);
    return outcome;
  }

  simboard::ScratchTmpfs scratch_{"64m"};
  std::string dir_;
  std::string log_;
};

// --- the command line ---

struct LogArgumentCase {
  const char* name;
  std::vector<std::string> args;  // paths relative to the test's directory, where the program runs
  const char* logFile;            // the argument that must receive the copy, or nullptr
};
const LogArgumentCase kLogArguments[] = {
    {"no argument", {}, nullptr},
    {"a log path", {"run.log"}, "run.log"},
    {"a second argument", {"first.log", "second.log"}, "first.log"},
    {"a path that starts with a hyphen", {"-v"}, "-v"},
};

class SerialtapLogArgument : public SerialtapTest, public testing::WithParamInterface<LogArgumentCase> {};

TEST_P(SerialtapLogArgument, FirstArgumentIsTheLogPathWhateverItLooksLike) {
  const LogArgumentCase& c = GetParam();
  const std::string session = "boot: ok\r\nsecond line\nVESK: done\n";
  WorkingDirectory here(dir_);
  ASSERT_TRUE(here.entered());
  for (const std::string& arg : c.args) writeFile(inDir(arg), kStaleLog);

  const Outcome o = copyThrough(session, false, c.args);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, session);
  EXPECT_EQ(o.err, c.logFile != nullptr ? "Opening "s + c.logFile + "\n" : "");
  for (const std::string& arg : c.args) {
    // The log gets the same bytes as standard output; further arguments stay untouched.
    EXPECT_EQ(simboard::fileText(inDir(arg)), arg == c.logFile ? session : kStaleLog) << arg;
  }
  std::error_code ignored;
  for (const std::string& arg : c.args) std::filesystem::remove(inDir(arg), ignored);
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "the program made a file it was not asked for";
}

INSTANTIATE_TEST_SUITE_P(Arguments, SerialtapLogArgument, testing::ValuesIn(kLogArguments),
                         cases::testName<LogArgumentCase>);

struct UnopenableLogCase {
  const char* name;
  const char* path;        // relative to the test's directory, which holds "locked" (mode 0555)
  bool withoutPrivileges;  // root's capabilities would write into a read-only directory
  const char* cause;
};
const UnopenableLogCase kUnopenableLogs[] = {
    {"an empty path", "", false, "No such file or directory"},
    {"a missing directory", "missing/run.log", false, "No such file or directory"},
    {"a directory", ".", false, "Is a directory"},
    {"a directory without write permission", "locked/run.log", true, "Permission denied"},
};

class SerialtapUnopenableLog : public SerialtapTest, public testing::WithParamInterface<UnopenableLogCase> {};

TEST_P(SerialtapUnopenableLog, EndsTheRunBeforeThePortIsTouched) {
  const UnopenableLogCase& c = GetParam();
  ASSERT_EQ(mkdir(inDir("locked").c_str(), 0555), 0) << std::strerror(errno);
  const std::string path = *c.path == '\0' ? "" : inDir(c.path);
  auto board = makeBoard();
  ASSERT_TRUE(board);
  SerialDevice dev = board->serial();
  const termios before = dev.settings();
  RunOptions options;
  options.withoutPrivileges = c.withoutPrivileges;
  Program prog = board->run({program(), path}, options);
  EXPECT_EQ(prog.waitExit(), 1);
  EXPECT_EQ(prog.err(), "Opening " + path + "\nCouldn't open log: " + c.cause + "\n");
  EXPECT_EQ(prog.out(), "");
  const termios after = dev.settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the port was set up";
  EXPECT_EQ(after.c_iflag, before.c_iflag) << "the port was set up";
}

INSTANTIATE_TEST_SUITE_P(Arguments, SerialtapUnopenableLog, testing::ValuesIn(kUnopenableLogs),
                         cases::testName<UnopenableLogCase>);

// --- the port ---

struct SerialtapPort : SerialtapTest {};

TEST_F(SerialtapPort, NodeCreatedDuringTheWaitIsOpenedWithoutAMessage) {
  // The default timer slack: the wait for the node lasts longer than with 1 us.
  auto board = SimBoard::Builder().port(PortNode::Later).build();
  ASSERT_TRUE(board);
  Program prog = board->run({program(), log_});
  SerialDevice dev = board->serial();
  ASSERT_TRUE(prog.waitBlockedIn({"nanosleep"})) << "the program is not waiting for the node";
  dev.create();
  ASSERT_TRUE(dev.waitRaw()) << prog.err();
  const std::string session = "late boot\nVESK: done\n";
  dev.send(session);
  EXPECT_EQ(prog.waitExit(), 0);
  EXPECT_EQ(prog.out(), session);
  EXPECT_EQ(simboard::fileText(log_), session);
  EXPECT_EQ(prog.err(), "Opening " + log_ + "\n");
}

struct NeverOpenedCase {
  const char* name;
  PortNode node;
  bool withoutPrivileges;  // root's capabilities would open a node of mode 000
  const char* cause;
};
const NeverOpenedCase kNeverOpened[] = {
    {"a node that is never created", PortNode::Never, false, "No such file or directory"},
    {"a node that may not be opened", PortNode::Unopenable, true, "Permission denied"},
};

class SerialtapNeverOpened : public SerialtapTest, public testing::WithParamInterface<NeverOpenedCase> {};

TEST_P(SerialtapNeverOpened, FailsAfter65536TriesWithTheLastCause) {
  const NeverOpenedCase& c = GetParam();
  writeFile(log_, kStaleLog);
  auto board = makeBoard(c.node);
  ASSERT_TRUE(board);
  RunOptions options;
  options.withoutPrivileges = c.withoutPrivileges;
  Program prog = board->run({program(), log_}, options);
  EXPECT_EQ(prog.waitExit(kGiveUpDeadline), 1);
  EXPECT_EQ(prog.err(), "Opening " + log_ + "\nUnable to open after 65536 tries\nCouldn't open!: " + c.cause + "\n");
  EXPECT_EQ(prog.out(), "");
  EXPECT_EQ(simboard::fileText(log_), "") << "the log was not truncated";
}

INSTANTIATE_TEST_SUITE_P(Port, SerialtapNeverOpened, testing::ValuesIn(kNeverOpened), cases::testName<NeverOpenedCase>);

TEST_F(SerialtapPort, PortIsSetRawWithOneStopBitNoFlowControlAndItsOwnSpeed) {
  auto board = makeBoard();
  ASSERT_TRUE(board);
  SerialDevice dev = board->serial();
  // Leave the port cooked at a speed of its own, with two stop bits and RTS/CTS, as another
  // user of the device might have left it.
  {
    const int fd = open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    termios preset{};
    ASSERT_EQ(tcgetattr(fd, &preset), 0);
    preset.c_cflag |= CSTOPB | CRTSCTS;
    preset.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    cfsetispeed(&preset, B115200);
    cfsetospeed(&preset, B115200);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &preset), 0);
    close(fd);
  }
  const termios before = dev.settings();
  ASSERT_EQ(before.c_cflag & (CSTOPB | CRTSCTS), CSTOPB | CRTSCTS) << "the port did not keep the preset";
  ASSERT_NE(before.c_lflag & ICANON, 0u);

  Program prog = board->run({program(), log_});
  ASSERT_TRUE(dev.waitRaw()) << prog.err();
  const termios raw = dev.settings();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(raw.c_cflag & (CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(raw.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  EXPECT_EQ(cfgetispeed(&raw), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&raw), static_cast<speed_t>(B115200));
  dev.hangUp();
  EXPECT_EQ(prog.waitExit(), 1);
}

TEST_F(SerialtapPort, CarriageReturnsPassUnchangedAndOnlyALineFeedEndsAPiece) {
  // Were a carriage return turned into a line feed, "VESK: not first" would end the run.
  const std::string session = "boot\r\nnoise\rVESK: not first\r\nVESK: done\r\n";
  const Outcome o = copyThrough(session);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, session);
  EXPECT_EQ(o.log, session);
}

// --- pieces and the end marker ---

struct SerialtapPieces : SerialtapTest {};

struct MarkerCase {
  const char* name;
  std::string marker;
};
const MarkerCase kMarkers[] = {
    {"the marker alone", "VESK:\n"},
    {"the marker with text", "VESK: shutdown complete\r\n"},
};

class SerialtapMarker : public SerialtapTest, public testing::WithParamInterface<MarkerCase> {};

TEST_P(SerialtapMarker, LineIsCopiedAndNothingAfterIt) {
  const MarkerCase& c = GetParam();
  const Outcome o = copyThrough("before\n" + c.marker + "after\nVESK: again\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "before\n" + c.marker);
  EXPECT_EQ(o.log, "before\n" + c.marker);
  EXPECT_EQ(o.err, "Opening " + log_ + "\n");
}

INSTANTIATE_TEST_SUITE_P(Pieces, SerialtapMarker, testing::ValuesIn(kMarkers), cases::testName<MarkerCase>);

struct LookalikeCase {
  const char* name;
  std::string sent;
  std::string copied;  // what reaches standard output and the log
};
const LookalikeCase kLookalikes[] = {
    {"a leading blank", " VESK: x\n", " VESK: x\n"},
    {"lower case", "vesk: x\n", "vesk: x\n"},
    {"mixed case", "Vesk: x\n", "Vesk: x\n"},
    {"the marker word without its colon", "VESK\n", "VESK\n"},
    {"the marker later in the line", "log VESK: x\n", "log VESK: x\n"},
    {"a piece shorter than the marker", "VES\n", "VES\n"},
    {"an empty line", "\n", "\n"},
    {"a NUL among the first five bytes", "VESK\0: x\n"s, "VESK"},
    {"a NUL first", "\0VESK: x\n"s, ""},
};

class SerialtapLookalike : public SerialtapTest, public testing::WithParamInterface<LookalikeCase> {};

TEST_P(SerialtapLookalike, PieceThatOnlyResemblesTheMarkerDoesNotEndTheRun) {
  const LookalikeCase& c = GetParam();
  const std::string stop = "VESK: stop\n";
  const Outcome o = copyThrough(c.sent + stop);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, c.copied + stop);
  EXPECT_EQ(o.log, c.copied + stop);
}

INSTANTIATE_TEST_SUITE_P(Pieces, SerialtapLookalike, testing::ValuesIn(kLookalikes), cases::testName<LookalikeCase>);

TEST_F(SerialtapPieces, LongLineIsCopiedWholeInPieces) {
  std::string longLine;
  for (int i = 0; longLine.size() < 3 * kPieceMax + 100; ++i) longLine += std::to_string(i) + ",";
  longLine += "\n";
  const std::string session = longLine + "VESK: done\n";
  const Outcome o = copyThrough(session);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, session);
  EXPECT_EQ(o.log, session);
}

struct MarkerInsideCase {
  const char* name;
  std::size_t before;  // characters of the line before "VESK:"
  bool ends;           // "VESK:" then starts a piece
};
const MarkerInsideCase kMarkersInside[] = {
    {"after one full piece", kPieceMax, true},
    {"after two full pieces", 2 * kPieceMax, true},
    {"one byte before a piece ends", kPieceMax - 1, false},
    {"one byte into the second piece", kPieceMax + 1, false},
};

class SerialtapMarkerInside : public SerialtapTest, public testing::WithParamInterface<MarkerInsideCase> {};

TEST_P(SerialtapMarkerInside, EachPieceOfALongLineIsTestedForTheMarkerOnItsOwn) {
  const MarkerInsideCase& c = GetParam();
  const std::string stop = "VESK: stop\n";
  const std::string line = std::string(c.before, 'x') + "VESK: inside\n";
  const std::string copied = c.ends ? line : line + stop;
  const Outcome o = copyThrough(line + stop);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, copied);
  EXPECT_EQ(o.log, copied);
}

INSTANTIATE_TEST_SUITE_P(Pieces, SerialtapMarkerInside, testing::ValuesIn(kMarkersInside),
                         cases::testName<MarkerInsideCase>);

TEST_F(SerialtapPieces, NulByteEndsTheWrittenTextOfItsPiece) {
  const Outcome o = copyThrough("abc\0def\n"s + "next\n" + "VESK: done\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "abcnext\nVESK: done\n");
  EXPECT_EQ(o.log, "abcnext\nVESK: done\n");
}

// `first` is sent and read; standard output and the log must then hold `shown` while the
// program waits for more, and still after a stop. In a second run `rest` follows, and the
// run ends at the marker with `copied`: where the marker counts shows where the pieces were cut.
struct WrittenOutCase {
  const char* name;
  std::string first;
  std::string shown;
  std::string rest;
  std::string copied;
};
const std::string kA1022(kPieceMax - 1, 'a');
const std::string kA1023(kPieceMax, 'a');
const std::string kA1024(kPieceMax + 1, 'a');
const std::string kInside = "VESK: not at a piece start\n";
const std::string kStop = "VESK: stop\n";
const WrittenOutCase kWrittenOut[] = {
    {"1022 bytes without a line feed", kA1022, kA1022, kInside + kStop, kA1022 + kInside + kStop},
    {"1023 bytes without a line feed", kA1023, kA1023, "VESK: at a piece start\nnever copied\n",
     kA1023 + "VESK: at a piece start\n"},
    {"1024 bytes without a line feed", kA1024, kA1024, kInside + kStop, kA1024 + kInside + kStop},
    {"a NUL first", "\0dropped"s, "", " up to the line feed\n" + kStop, kStop},
    {"a NUL in the middle", "kept\0dropped"s, "kept", " up to the line feed\nnext\n" + kStop, "keptnext\n" + kStop},
    // Byte 1022 is the last of a full piece: what follows it starts the next and is written.
    {"a NUL at byte 1022", kA1022 + "\0"s + "next piece", kA1022 + "next piece", "\n" + kStop,
     kA1022 + "next piece\n" + kStop},
    {"carriage returns only", "one\rtwo\r", "one\rtwo\r", "VESK: not at a piece start\rthree\n" + kStop,
     "one\rtwo\rVESK: not at a piece start\rthree\n" + kStop},
    {"a prompt", "boot ok\nlogin: ", "boot ok\nlogin: ", "root\n" + kStop, "boot ok\nlogin: root\n" + kStop},
    {"the marker cut by the reads", "line\nVE", "line\nVE", "SK: split\nnever copied\n", "line\nVESK: split\n"},
};

class SerialtapWrittenOut : public SerialtapTest, public testing::WithParamInterface<WrittenOutCase> {};

TEST_P(SerialtapWrittenOut, EverythingReadIsWrittenOutAtOnceAndPiecesAreCutAsALineBufferCutsThem) {
  const WrittenOutCase& c = GetParam();
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped while it waits" : "going on to the marker");
    auto board = makeBoard();
    ASSERT_TRUE(board);
    Program prog = board->run({program(), log_});
    SerialDevice dev = board->serial();
    ASSERT_TRUE(dev.waitRaw()) << prog.err();
    dev.send(c.first);
    ASSERT_TRUE(dev.waitConsumed(prog));
    ASSERT_TRUE(prog.waitBlockedIn({"read"}));
    EXPECT_EQ(prog.out(), c.shown);
    EXPECT_EQ(simboard::fileText(log_), c.shown);
    if (stopped) {
      prog.signal(SIGTERM);
      EXPECT_EQ(prog.waitExit(), 128 + SIGTERM);
      EXPECT_EQ(prog.out(), c.shown);
      EXPECT_EQ(simboard::fileText(log_), c.shown);
    } else {
      dev.send(c.rest);
      EXPECT_EQ(prog.waitExit(), 0);
      EXPECT_EQ(prog.out(), c.copied);
      EXPECT_EQ(simboard::fileText(log_), c.copied);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, SerialtapWrittenOut, testing::ValuesIn(kWrittenOut), cases::testName<WrittenOutCase>);

struct LastPieceCase {
  const char* name;
  std::string last;
  int status;
};
const LastPieceCase kLastPieces[] = {
    {"a prompt", "login: ", 1},
    {"the marker", "VESK: bye", 0},
};

class SerialtapLastPiece : public SerialtapTest, public testing::WithParamInterface<LastPieceCase> {};

TEST_P(SerialtapLastPiece, WithoutALineFeedIsCopiedAndTestedWhenTheInputEnds) {
  const LastPieceCase& c = GetParam();
  const Outcome o = copyThrough("first\n" + c.last, true);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.out, "first\n" + c.last);
  EXPECT_EQ(o.log, "first\n" + c.last);
}

INSTANTIATE_TEST_SUITE_P(Pieces, SerialtapLastPiece, testing::ValuesIn(kLastPieces), cases::testName<LastPieceCase>);

struct ReadErrorCase {
  const char* name;
  std::string sent;
  int status;
};
const ReadErrorCase kReadErrors[] = {
    {"an unfinished marker piece", "line\nVESK: PASS", 0},
    {"an unfinished piece", "line\nlogin: ", 1},
};

class SerialtapReadError : public SerialtapTest, public testing::WithParamInterface<ReadErrorCase> {};

// A pty whose master closes fails the waiting read with EIO, after what was sent is read.
TEST_P(SerialtapReadError, EndsTheInputAfterTheUnfinishedPieceIsCopiedAndTested) {
  const ReadErrorCase& c = GetParam();
  auto board = makeBoard();
  ASSERT_TRUE(board);
  Program prog = board->run({program(), log_});
  SerialDevice dev = board->serial();
  ASSERT_TRUE(dev.waitRaw()) << prog.err();
  dev.send(c.sent);
  ASSERT_TRUE(dev.waitConsumed(prog));
  ASSERT_TRUE(prog.waitBlockedIn({"read"}));
  dev.close();
  EXPECT_EQ(prog.waitExit(), c.status);
  EXPECT_EQ(prog.out(), c.sent);
  EXPECT_EQ(simboard::fileText(log_), c.sent);
  EXPECT_EQ(prog.err(), "Opening " + log_ + "\n");
}

INSTANTIATE_TEST_SUITE_P(Pieces, SerialtapReadError, testing::ValuesIn(kReadErrors), cases::testName<ReadErrorCase>);

TEST_F(SerialtapPieces, HangUpEndsTheRunWithStatusOneAndEveryLineCopied) {
  const std::string session = numberedLines(300);
  const Outcome o = copyThrough(session, true);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, session);
  EXPECT_EQ(o.log, session);
  EXPECT_EQ(o.err, "Opening " + log_ + "\n");
}

// --- copies that survive a stop, a controlling terminal that is never taken, failed writes ---

struct SerialtapDelivery : SerialtapTest {};

TEST_F(SerialtapDelivery, CopiedLinesReachAPipeAndTheLogWhileTheProgramWaits) {
  auto board = makeBoard();
  ASSERT_TRUE(board);
  Program prog = board->run({program(), log_});
  SerialDevice dev = board->serial();
  ASSERT_TRUE(dev.waitRaw()) << prog.err();
  // Lines and the start of the next one arrive in one read: all of it must go out before the
  // program waits for more.
  const std::string text = numberedLines(3) + "prompt> ";
  dev.send(text);
  ASSERT_TRUE(dev.waitConsumed(prog));
  ASSERT_TRUE(prog.waitBlockedIn({"read"}));
  EXPECT_EQ(simboard::fileText(log_), text);
  EXPECT_EQ(prog.out(), text);
  EXPECT_TRUE(prog.running());
}

TEST_F(SerialtapDelivery, SigtermLosesNoCopiedLine) {
  auto board = makeBoard();
  ASSERT_TRUE(board);
  Program prog = board->run({program(), log_});
  SerialDevice dev = board->serial();
  ASSERT_TRUE(dev.waitRaw()) << prog.err();
  const std::string lines = numberedLines(20);
  dev.send(lines);
  ASSERT_TRUE(dev.waitConsumed(prog));
  ASSERT_TRUE(prog.waitBlockedIn({"read"}));
  prog.signal(SIGTERM);
  EXPECT_EQ(prog.waitExit(), 128 + SIGTERM);
  EXPECT_EQ(prog.out(), lines);
  EXPECT_EQ(simboard::fileText(log_), lines);
}

TEST_F(SerialtapDelivery, SessionLeaderEndsWithStatusOneWhenTheDeviceHangsUp) {
  auto board = makeBoard();
  ASSERT_TRUE(board);
  RunOptions options;
  options.newSession = true;
  Program prog = board->run({program(), log_}, options);
  SerialDevice dev = board->serial();
  ASSERT_TRUE(dev.waitRaw()) << prog.err();
  dev.send("one\ntwo\n");
  ASSERT_TRUE(dev.waitConsumed(prog));
  ASSERT_TRUE(prog.waitBlockedIn({"read"}));
  dev.hangUp();
  EXPECT_EQ(prog.waitExit(), 1) << "128 + " << SIGHUP << " means the port became its controlling terminal";
  EXPECT_EQ(prog.out(), "one\ntwo\n");
  EXPECT_EQ(simboard::fileText(log_), "one\ntwo\n");
}

struct FailedWriteCase {
  const char* name;
  bool logOnFullDisk;  // else standard output goes to a file on the full disk
  const char* message;
};
const FailedWriteCase kFailedWrites[] = {
    {"the log", true, "Couldn't write log: No space left on device\n"},
    {"standard output", false, "Couldn't write output: No space left on device\n"},
};

class SerialtapFailedWrite : public SerialtapTest, public testing::WithParamInterface<FailedWriteCase> {};

TEST_P(SerialtapFailedWrite, IsReportedOnceAndFailsTheRunWhileCopyingGoesOn) {
  const FailedWriteCase& c = GetParam();
  const std::string session = numberedLines(400) + "VESK: done\n";
  simboard::ScratchTmpfs full("8k");
  ASSERT_TRUE(full.mounted()) << full.error();
  const std::string onDisk = full.file("copy");
  const std::string log = c.logOnFullDisk ? onDisk : log_;
  RunOptions options;
  if (!c.logOnFullDisk) options.stdoutPath = onDisk;
  const Outcome o = copyThrough(session, false, std::vector<std::string>{log}, options);

  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Opening " + log + "\n" + c.message);
  // The stream that did not fail has everything; the other keeps what fitted.
  const std::string complete = c.logOnFullDisk ? o.out : simboard::fileText(log).value_or("");
  const std::string cut = simboard::fileText(onDisk).value_or("");
  EXPECT_EQ(complete, session);
  EXPECT_LT(cut.size(), session.size());
  EXPECT_TRUE(startsWith(session, cut)) << "what fitted is not the start of the copy";
}

INSTANTIATE_TEST_SUITE_P(Delivery, SerialtapFailedWrite, testing::ValuesIn(kFailedWrites),
                         cases::testName<FailedWriteCase>);

TEST_F(SerialtapDelivery, ReaderOfStandardOutputThatGoesAwayLeavesTheLogComplete) {
  int toHead[2];
  ASSERT_EQ(pipe2(toHead, O_CLOEXEC), 0) << std::strerror(errno);
  auto board = makeBoard();
  ASSERT_TRUE(board);
  RunOptions tapOptions;
  tapOptions.stdoutFd = toHead[1];
  Program tap = board->run({program(), log_}, tapOptions);
  RunOptions headOptions;
  headOptions.stdinFd = toHead[0];
  headOptions.useEmulator = false;
  Program head = board->run({"head", "-n1"}, headOptions);
  close(toHead[0]);
  close(toHead[1]);
  SerialDevice dev = board->serial();
  ASSERT_TRUE(dev.waitRaw()) << tap.err();
  dev.send("first line\n");
  EXPECT_EQ(head.waitExit(), 0);
  EXPECT_EQ(head.out(), "first line\n");
  // Nobody reads standard output any more: the next write to it fails.
  const std::string rest = numberedLines(5) + "VESK: done\n";
  dev.send(rest);
  EXPECT_EQ(tap.waitExit(), 1) << "128 + " << SIGPIPE << " means SIGPIPE ended it";
  EXPECT_EQ(tap.err(), "Opening " + log_ + "\nCouldn't write output: Broken pipe\n");
  EXPECT_EQ(simboard::fileText(log_), "first line\n" + rest);
}

TEST_F(SerialtapDelivery, StalledStandardOutputNeverHoldsBackTheLog) {
  int stalled[2];
  ASSERT_EQ(pipe2(stalled, O_CLOEXEC), 0) << std::strerror(errno);
  // The smallest pipe, so that the port easily holds what standard output cannot take.
  const int pipeSize = fcntl(stalled[0], F_SETPIPE_SZ, 4096);
  ASSERT_GT(pipeSize, 0) << std::strerror(errno);
  auto board = makeBoard();
  ASSERT_TRUE(board);
  RunOptions options;
  options.stdoutFd = stalled[1];
  Program prog = board->run({program(), log_}, options);
  close(stalled[1]);
  SerialDevice dev = board->serial();
  ASSERT_TRUE(dev.waitRaw()) << prog.err();
  const std::uint64_t readBefore = prog.bytesRead();
  // More than the pipe holds, less than the pipe and the port together.
  const std::string session = numberedLines(pipeSize * 4 / static_cast<int>(numberedLines(1).size()));
  ASSERT_TRUE(dev.send(session));
  ASSERT_TRUE(waitBlockedWriting(prog.pid(), STDOUT_FILENO)) << "standard output never filled up";
  const std::size_t read = static_cast<std::size_t>(prog.bytesRead() - readBefore);
  ASSERT_GT(read, static_cast<std::size_t>(pipeSize));
  EXPECT_EQ(simboard::fileText(log_), session.substr(0, read)) << "the log waits for standard output";
  prog.signal(SIGTERM);
  EXPECT_EQ(prog.waitExit(), 128 + SIGTERM);
  EXPECT_EQ(simboard::fileText(log_), session.substr(0, read)) << "the stop lost text that was read";
  const std::string shown = drain(stalled[0]);
  close(stalled[0]);
  EXPECT_LT(shown.size(), read);
  EXPECT_TRUE(startsWith(session, shown)) << "standard output is not the start of the copy";
}

const std::string kShortSession = "boot\nVESK: done\n";

struct ClosedDescriptorsCase {
  const char* name;
  std::vector<int> closed;  // the standard descriptors it starts with closed
  PortNode node;            // Never: the messages of the failed wait come after the log is open
  int status;
  std::string log;
};
const ClosedDescriptorsCase kClosedDescriptors[] = {
    {"standard output closed", {1}, PortNode::Present, 0, kShortSession},
    {"standard error closed", {2}, PortNode::Never, 1, ""},
    {"both closed", {1, 2}, PortNode::Present, 0, kShortSession},
};

class SerialtapClosedDescriptors : public SerialtapTest, public testing::WithParamInterface<ClosedDescriptorsCase> {};

TEST_P(SerialtapClosedDescriptors, AreNeitherTheLogNorWhereItsMessagesGo) {
  const ClosedDescriptorsCase& c = GetParam();
  auto board = makeBoard(c.node);
  ASSERT_TRUE(board);
  RunOptions options;
  options.closedStreams = c.closed;
  Program prog = board->run({program(), log_}, options);
  if (c.node == PortNode::Present) {
    SerialDevice dev = board->serial();
    ASSERT_TRUE(dev.waitRaw()) << prog.err();
    dev.send(kShortSession);
  }
  EXPECT_EQ(prog.waitExit(kGiveUpDeadline), c.status);
  EXPECT_EQ(simboard::fileText(log_), c.log);
  const auto isClosed = [&c](int fd) { return std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end(); };
  if (!isClosed(1)) {
    EXPECT_EQ(prog.out(), "");
  }
  if (!isClosed(2)) {
    EXPECT_EQ(prog.err(), "Opening " + log_ + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Delivery, SerialtapClosedDescriptors, testing::ValuesIn(kClosedDescriptors),
                         cases::testName<ClosedDescriptorsCase>);

}  // namespace
