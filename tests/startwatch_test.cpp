// End-to-end tests of startwatch: the real binary on the simulated board.
//
// Every scenario is driven by the program's own steps as the board sees them: its reads of the
// value file, its sleep in poll, its output. The board's read-keyed reactions stage what the line
// does between two reads of a wake. A case that expects nothing is closed by a clean start signal,
// whose START can only be collected after anything the program wrote before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "simboard.h"
#include "support.h"

namespace {

using cases::operator<<;
using simboard::DevMem;
using simboard::Millis;
using simboard::OpenRecord;
using simboard::Program;
using simboard::SimBoard;
using simboard::WriteRecord;

constexpr int kDefaultPin = 26;

// How long an idle program is watched for any sign of activity. A check, never a bound on speed:
// a slow machine can only make it miss a fault, not fail a correct program.
constexpr Millis kIdleWatch{300};

std::string programPath() { return simboard::programPath("startwatch", PROGRAM_DIR); }

std::string lineDir(int pin) { return "gpio" + std::to_string(pin); }

// Standard output after `n` start signals.
std::string startLines(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "START\n";
  return text;
}

// The kernel adds O_LARGEFILE to every open by a 64-bit process, and the file system sees it;
// the C library's constant is 0 there, so the kernel's value is named here.
#if defined(__arm__) || defined(__aarch64__)
constexpr int kKernelLargeFile = 0400000;
#else
constexpr int kKernelLargeFile = 0100000;
#endif

// Open flags as the program passed them.
int plainFlags(int flags) { return flags & ~kKernelLargeFile; }

std::string describe(const std::vector<WriteRecord>& writes) {
  std::ostringstream text;
  for (const WriteRecord& w : writes) text << "  " << w.path << " <- \"" << w.data << "\" (" << w.error << ")\n";
  return text.str();
}

std::string describe(const std::vector<OpenRecord>& opens) {
  std::ostringstream text;
  for (const OpenRecord& o : opens) {
    text << "  " << o.path << " flags 0" << std::oct << o.flags << std::dec << " (" << o.error << ")\n";
  }
  return text.str();
}

// One board and the watcher running on it, for as long as a test lasts.
class Startwatch : public testing::Test {
 protected:
  static SimBoard::Builder pi3() { return SimBoard::Builder().board("pi3"); }

  // Build the board and start the watcher with `args` after the program's name.
  void start(SimBoard::Builder builder, std::vector<std::string> args = {}) {
    board_ = builder.build();
    ASSERT_NE(board_, nullptr);
    args.insert(args.begin(), programPath());
    program_.emplace(board_->run(args));
  }

  // Start the watcher on the board and wait until it sleeps in poll after its first read of
  // the value file.
  void watch(std::vector<std::string> args = {}, const simboard::RunOptions& options = {}, int pin = kDefaultPin) {
    args.insert(args.begin(), programPath());
    simboard::StartedWatcher started = simboard::startWatcher(*board_, args, pin, options);
    program_.emplace(std::move(started.program));
    ASSERT_TRUE(started.asleep) << "stderr: " << program_->err();
  }

  // Build the board, then watch().
  void startWatching(SimBoard::Builder builder, std::vector<std::string> args = {}, int pin = kDefaultPin) {
    board_ = builder.build();
    ASSERT_NE(board_, nullptr);
    ASSERT_NO_FATAL_FAILURE(watch(std::move(args), {}, pin));
  }

  // Wait until the watcher has read the value file `total` times in all and sleeps in poll again.
  bool sleepsAfterReads(int total, int pin = kDefaultPin) { return simboard::waitAsleep(*board_, pin, total); }

  // A clean start signal on a watcher asleep in poll: the line rises if it is low, which must not
  // wake the watcher, then falls. Waits for its START and for the watcher's next sleep.
  void cleanStartSignal(std::size_t startsBefore, int pin = kDefaultPin) {
    const int readsBefore = board_->reads(pin);
    if (board_->line(pin)->level == 0) {
      board_->rise(pin);
      ASSERT_TRUE(board_->asleepInPoll(pin)) << "a rising edge woke the watcher";
    }
    board_->fall(pin);
    ASSERT_TRUE(program_->waitForLines(startsBefore + 1)) << "stderr: " << program_->err();
    ASSERT_TRUE(sleepsAfterReads(readsBefore + 2, pin));
    EXPECT_EQ(board_->reads(pin), readsBefore + 2);
    EXPECT_EQ(program_->out(), startLines(startsBefore + 1));
    EXPECT_TRUE(program_->running());
  }

  // Check that the watcher, asleep in poll, stays there for a while without a system call or a
  // processor tick: any wake-up would count a context switch.
  void expectIdle() {
    ASSERT_TRUE(program_->waitBlockedIn({"poll"}));
    const std::uint64_t ticks = program_->cpuTicks();
    const std::uint64_t switches = program_->contextSwitches();
    std::this_thread::sleep_for(kIdleWatch);
    EXPECT_TRUE(program_->running());
    EXPECT_EQ(program_->contextSwitches(), switches);
    EXPECT_EQ(program_->cpuTicks(), ticks);
  }

  // Write `text` to the sysfs file `path` in one write, as another process would.
  static void writeSysfs(const std::string& path, const std::string& text) {
    const int fd = open(("/sys/class/gpio/" + path).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << std::strerror(errno);
    close(fd);
  }

  // The program is destroyed (killed) before its board.
  std::unique_ptr<SimBoard> board_;
  std::optional<Program> program_;
};

// --- The command line and the sysfs conversation ---

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int pin;
};

class StartwatchCommandLine : public Startwatch, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(StartwatchCommandLine, ExportsTheLineAsAFallingEdgeInputAndReadsItsValueOnceBeforeWaiting) {
  const CommandLineCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startWatching(pi3(), c.args, c.pin));
  const std::string dir = lineDir(c.pin);

  // One write per text, each without a newline, in this order and nothing else.
  const std::vector<WriteRecord> writes = board_->writes();
  const std::vector<WriteRecord> expected = {
      {"export", std::to_string(c.pin), 0}, {dir + "/direction", "in", 0}, {dir + "/edge", "falling", 0}};
  ASSERT_EQ(writes.size(), expected.size()) << describe(writes);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(writes[i].path, expected[i].path) << describe(writes);
    EXPECT_EQ(writes[i].data, expected[i].data) << describe(writes);
    EXPECT_EQ(writes[i].error, 0) << describe(writes);
  }

  // The SoC chip's label and base read first (for the line's sysfs number), then the three
  // attributes opened write-only and the value file read-only, each once.
  const std::vector<OpenRecord> opens = board_->opens();
  const std::vector<std::pair<std::string, int>> expectedOpens = {
      {"gpiochip0/label", O_RDONLY}, {"gpiochip0/base", O_RDONLY}, {"export", O_WRONLY},
      {dir + "/direction", O_WRONLY}, {dir + "/edge", O_WRONLY},  {dir + "/value", O_RDONLY}};
  ASSERT_EQ(opens.size(), expectedOpens.size()) << describe(opens);
  for (std::size_t i = 0; i < expectedOpens.size(); ++i) {
    EXPECT_EQ(opens[i].path, expectedOpens[i].first) << describe(opens);
    EXPECT_EQ(plainFlags(opens[i].flags), expectedOpens[i].second) << describe(opens);
    EXPECT_EQ(opens[i].error, 0) << describe(opens);
  }

  // The pending notification is taken by one read from the start before the first poll.
  std::vector<simboard::ReadRecord> reads = board_->readLog();
  reads.erase(std::remove_if(reads.begin(), reads.end(),
                             [&](const simboard::ReadRecord& r) { return r.path != dir + "/value"; }),
              reads.end());
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].path, dir + "/value");
  EXPECT_EQ(reads[0].offset, 0);
  EXPECT_EQ(reads[0].data, "1\n");
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(program_->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Args, StartwatchCommandLine,
    testing::Values(CommandLineCase{"NoArgumentWatchesPin26", {}, 26},
                    CommandLineCase{"APinNumber", {"17"}, 17},
                    CommandLineCase{"TheLastPin", {"53"}, 53},
                    CommandLineCase{"DigitsFollowedByLettersGiveTheirNumber", {"17abc"}, 17},
                    CommandLineCase{"ADecimalPointEndsTheNumber", {"26.9"}, 26},
                    CommandLineCase{"LeadingBlanksAndSignAreSkipped", {" +12"}, 12},
                    CommandLineCase{"ALeadingZeroIsStillDecimal", {"017"}, 17},
                    CommandLineCase{"ASecondArgumentIsIgnored", {"17", "5"}, 17}),
    cases::testName<CommandLineCase>);

// A pin the SoC does not have must reach neither the registers nor sysfs.
struct InvalidPinCase {
  const char* name;
  const char* arg;
};

class StartwatchInvalidPin : public Startwatch, public testing::WithParamInterface<InvalidPinCase> {};

TEST_P(StartwatchInvalidPin, IsRefusedBeforeDevMemOrSysfsIsTouched) {
  const char* arg = GetParam().arg;
  const std::string refusal = std::string("Invalid GPIO pin \"") + arg + "\": expected a number from 0 to 53\n";

  ASSERT_NO_FATAL_FAILURE(start(pi3(), {arg}));
  EXPECT_EQ(program_->waitExit(), 1);
  EXPECT_EQ(program_->err(), refusal);
  EXPECT_EQ(program_->out(), "");
  EXPECT_TRUE(board_->opens().empty()) << describe(board_->opens());

  // Where "/dev/mem" cannot be opened, opening it would have added the layer's own line.
  program_.reset();
  board_.reset();  // one board at a time: a board's /dev has no /dev/fuse for the next one
  ASSERT_NO_FATAL_FAILURE(start(pi3().devMem(DevMem::Absent), {arg}));
  EXPECT_EQ(program_->waitExit(), 1);
  EXPECT_EQ(program_->err(), refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Args, StartwatchInvalidPin,
    testing::Values(InvalidPinCase{"Negative", "-1"},
                    InvalidPinCase{"OnePastTheLastPin", "54"},
                    InvalidPinCase{"FarPastTheLastPin", "1000"},
                    // 2^32 + 26: pin 26 to a conversion that truncates to an int.
                    InvalidPinCase{"WrappingToAValidPinInAnInt", "4294967322"},
                    InvalidPinCase{"OverflowingEveryInteger", "99999999999999999999"},
                    InvalidPinCase{"OverflowingNegative", "-99999999999999999999"},
                    // A text that names no number must not mean GPIO 0, someone's output perhaps.
                    InvalidPinCase{"ALongOption", "--help"},
                    InvalidPinCase{"AShortOption", "-h"},
                    InvalidPinCase{"Letters", "abc"},
                    InvalidPinCase{"Empty", ""},
                    InvalidPinCase{"ABlank", " "},
                    InvalidPinCase{"ASignAlone", "+"},
                    InvalidPinCase{"ABlankBetweenSignAndDigits", "- 5"}),
    cases::testName<InvalidPinCase>);

// --- Start-up of the register layer ---

struct MappingCase {
  const char* name;  // the board preset
  std::uint64_t periphBase;
};

class StartwatchMapping : public Startwatch, public testing::WithParamInterface<MappingCase> {};

TEST_P(StartwatchMapping, MapsTheThreeBlocksSharedFromDevMemWhereTheBoardSays) {
  ASSERT_NO_FATAL_FAILURE(startWatching(SimBoard::Builder().board(GetParam().name)));

  const std::vector<simboard::Mapping> mappings = simboard::mappingsOf(program_->pid(), "/dev/mem");

  // System timer, clock manager and GPIO block, by address; each fits in one page.
  const std::uint64_t base = GetParam().periphBase;
  const std::vector<std::uint64_t> offsets = {base + 0x3000, base + 0x101000, base + 0x200000};
  ASSERT_EQ(mappings.size(), offsets.size()) << program_->maps();
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    EXPECT_EQ(mappings[i].offset, offsets[i]) << program_->maps();
    EXPECT_EQ(mappings[i].size, 0x1000u) << program_->maps();
    EXPECT_EQ(mappings[i].perms.substr(0, 2), "rw") << program_->maps();
    EXPECT_EQ(mappings[i].perms.substr(3, 1), "s") << program_->maps();
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, StartwatchMapping,
                         testing::Values(MappingCase{"pi1", 0x20000000}, MappingCase{"pi3", 0x3F000000}),
                         cases::testName<MappingCase>);

// --- Start signals ---

// What the line does right after one of the watcher's reads of a wake.
enum class Move { None, Rise, RiseAndFall };

struct WakeCase {
  const char* name;
  int afterRead;    // the read of the wake after which the line moves
  Move move;
  std::size_t starts;
  int wakeReads;    // reads of the value file the whole episode takes
};

class StartwatchWake : public Startwatch, public testing::WithParamInterface<WakeCase> {};

TEST_P(StartwatchWake, DecidesOnTheSecondReadOfEachWake) {
  const WakeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startWatching(pi3()));
  const int pin = kDefaultPin;
  if (c.move != Move::None) {
    SimBoard* board = board_.get();
    const Move move = c.move;
    board_->afterRead(pin, c.afterRead, [board, move] {
      board->rise(pin);
      if (move == Move::RiseAndFall) board->fall(pin);
    });
  }

  board_->fall(pin);
  if (c.starts > 0) {
    ASSERT_TRUE(program_->waitForLines(c.starts)) << "stderr: " << program_->err();
  }
  ASSERT_TRUE(sleepsAfterReads(1 + c.wakeReads));
  EXPECT_EQ(board_->reads(pin), 1 + c.wakeReads);
  EXPECT_TRUE(program_->running());

  // The next clean start signal gives exactly one more.
  ASSERT_NO_FATAL_FAILURE(cleanStartSignal(c.starts));
  EXPECT_EQ(program_->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Staged, StartwatchWake,
    testing::Values(
        // The line is then held low: nothing more until it falls again.
        WakeCase{"ACleanFallGivesOneStart", 0, Move::None, 1, 2},
        WakeCase{"AFallThatReadsHighAtTheSecondReadGivesNothing", 1, Move::Rise, 0, 2},
        WakeCase{"AFallDuringThePauseGivesNoExtraWake", 1, Move::RiseAndFall, 1, 2},
        WakeCase{"AFallAfterTheSecondReadGivesASecondStart", 2, Move::RiseAndFall, 2, 4},
        WakeCase{"ARiseAfterTheSecondReadGivesNoWake", 2, Move::Rise, 1, 2}),
    cases::testName<WakeCase>);

// The board moves lines by reads, not by time, so only the read times show the pause; a slow
// machine can only lengthen it.
TEST_F(Startwatch, WaitsAtLeastOneMillisecondBetweenTheTwoReadsOfAWake) {
  constexpr std::size_t kWakes = 20;
  ASSERT_NO_FATAL_FAILURE(startWatching(pi3()));
  for (std::size_t wake = 0; wake < kWakes; ++wake) ASSERT_NO_FATAL_FAILURE(cleanStartSignal(wake));
  std::vector<simboard::ReadRecord> reads;
  for (const simboard::ReadRecord& read : board_->readLog()) {
    if (read.path == lineDir(kDefaultPin) + "/value") reads.push_back(read);
  }
  ASSERT_EQ(reads.size(), 1 + 2 * kWakes);
  for (std::size_t wake = 0; wake < kWakes; ++wake) {
    const auto pause = reads[2 + 2 * wake].at - reads[1 + 2 * wake].at;
    EXPECT_GE(pause, std::chrono::milliseconds(1))
        << "wake " << wake << ": " << std::chrono::duration_cast<std::chrono::microseconds>(pause).count() << " us";
  }
}

TEST_F(Startwatch, ALineLowAtStartGivesNoStartUntilItRisesAndFallsAgain) {
  ASSERT_NO_FATAL_FAILURE(startWatching(pi3().initialLevel(0)));
  EXPECT_EQ(board_->reads(kDefaultPin), 1);
  ASSERT_NO_FATAL_FAILURE(cleanStartSignal(0));
}

// --- Start-up failures ---

struct RegisterFailureCase {
  const char* name;
  DevMem devMem;
  const char* layerLine;
};

class StartwatchRegisterFailure : public Startwatch, public testing::WithParamInterface<RegisterFailureCase> {};

TEST_P(StartwatchRegisterFailure, EndsWithStatusOneBeforeAnySysfsStep) {
  ASSERT_NO_FATAL_FAILURE(start(pi3().devMem(GetParam().devMem)));
  EXPECT_EQ(program_->waitExit(), 1);
  EXPECT_EQ(program_->err(), std::string(GetParam().layerLine) + "Unable to initialize GPIO! Are you running as root?\n");
  EXPECT_EQ(program_->out(), "");
  EXPECT_TRUE(board_->opens().empty()) << describe(board_->opens());
}

INSTANTIATE_TEST_SUITE_P(
    DevMem, StartwatchRegisterFailure,
    testing::Values(
        RegisterFailureCase{"DevMemMissing", DevMem::Absent, "This program needs root privileges.  Try using sudo\n"},
        RegisterFailureCase{"DevMemUnmappable", DevMem::Unmappable, "Bad, mmap failed\n"}),
    cases::testName<RegisterFailureCase>);

struct ExportFailureCase {
  const char* name;
  SimBoard::Builder& (*board)(SimBoard::Builder&);
  const char* message;
};

class StartwatchExportFailure : public Startwatch, public testing::WithParamInterface<ExportFailureCase> {};

TEST_P(StartwatchExportFailure, IsReportedWithTheSystemsTextAndStatusOne) {
  SimBoard::Builder builder = pi3();
  GetParam().board(builder);
  ASSERT_NO_FATAL_FAILURE(start(builder));
  EXPECT_EQ(program_->waitExit(), 1);
  EXPECT_EQ(program_->err(), GetParam().message);
  EXPECT_EQ(program_->out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sysfs, StartwatchExportFailure,
    testing::Values(ExportFailureCase{"ExportRefused", [](SimBoard::Builder& b) -> SimBoard::Builder& {
                                        return b.exportDenied();
                                      },
                                      "Unable to export GPIO: Permission denied\n"},
                    // The kernel refuses the export of a number that no chip owns with EINVAL.
                    ExportFailureCase{"ALineTheChipDoesNotHave", [](SimBoard::Builder& b) -> SimBoard::Builder& {
                                        return b.ngpio(kDefaultPin);
                                      },
                                      "Unable to export GPIO: Invalid argument\n"}),
    cases::testName<ExportFailureCase>);

// A write the kernel refuses leaves the line unable to report edges: the watcher would wait for
// ever. Only the export of a line already exported is no failure.
struct RefusedWriteCase {
  const char* name;
  const char* path;
  int error;
  const char* message;
};

class StartwatchRefusedWrite : public Startwatch, public testing::WithParamInterface<RefusedWriteCase> {};

TEST_P(StartwatchRefusedWrite, EndsWithItsCauseAndStatusOneBeforeTheNextStep) {
  const RefusedWriteCase& c = GetParam();
  board_ = pi3().build();
  ASSERT_NE(board_, nullptr);
  board_->refuseWrites(c.path, c.error);
  program_.emplace(board_->run({programPath()}));
  EXPECT_EQ(program_->waitExit(), 1);
  EXPECT_EQ(program_->err(), std::string("Unable to export GPIO: ") + c.message + "\n");
  EXPECT_EQ(program_->out(), "");

  // The refused write is the last: no later step, and the value file is never opened.
  const std::vector<WriteRecord> writes = board_->writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().path, c.path) << describe(writes);
  EXPECT_EQ(writes.back().error, c.error) << describe(writes);
  for (const OpenRecord& o : board_->opens()) EXPECT_NE(o.path, "gpio26/value") << describe(board_->opens());
}

INSTANTIATE_TEST_SUITE_P(
    Sysfs, StartwatchRefusedWrite,
    testing::Values(RefusedWriteCase{"EdgeWithItsInterruptTaken", "gpio26/edge", EBUSY, "Device or resource busy"},
                    RefusedWriteCase{"EdgeOnALineThatCannotInterrupt", "gpio26/edge", EIO, "Input/output error"},
                    RefusedWriteCase{"Direction", "gpio26/direction", EINVAL, "Invalid argument"},
                    RefusedWriteCase{"ExportOtherThanBusy", "export", EIO, "Input/output error"}),
    cases::testName<RefusedWriteCase>);

TEST_F(Startwatch, AnAlreadyExportedLineRunsNormally) {
  board_ = pi3().build();
  ASSERT_NE(board_, nullptr);
  ASSERT_NO_FATAL_FAILURE(writeSysfs("export", "26"));
  ASSERT_NO_FATAL_FAILURE(watch());

  // The kernel refuses the second export; direction and edge are written all the same.
  const std::vector<WriteRecord> writes = board_->writes();
  ASSERT_EQ(writes.size(), 4u) << describe(writes);
  EXPECT_EQ(writes[1].path, "export") << describe(writes);
  EXPECT_EQ(writes[1].error, EBUSY) << describe(writes);
  EXPECT_EQ(writes[2].path, "gpio26/direction") << describe(writes);
  EXPECT_EQ(writes[2].error, 0) << describe(writes);
  EXPECT_EQ(writes[3].path, "gpio26/edge") << describe(writes);
  EXPECT_EQ(writes[3].error, 0) << describe(writes);
  ASSERT_NO_FATAL_FAILURE(cleanStartSignal(0));
  EXPECT_EQ(program_->err(), "");
}

TEST_F(Startwatch, AStartThatCannotBeWrittenEndsItWithStatusOne) {
  // Standard output is a file on a file system with no room left.
  simboard::ScratchTmpfs full("4k");
  ASSERT_TRUE(full.mounted()) << full.error();
  ASSERT_TRUE(full.fill());

  board_ = pi3().build();
  ASSERT_NE(board_, nullptr);
  simboard::RunOptions options;
  options.stdoutPath = full.file("out");
  ASSERT_NO_FATAL_FAILURE(watch({}, options));
  board_->fall(kDefaultPin);
  EXPECT_EQ(program_->waitExit(), 1);
  EXPECT_EQ(program_->err(), "Unable to write START: No space left on device\n");
}

TEST_F(Startwatch, AValueFileThatDoesNotAppearIsReportedWithStatusOne) {
  board_ = pi3().build();
  ASSERT_NE(board_, nullptr);
  // Someone else unexports the line right after the program set its edge.
  SimBoard* board = board_.get();
  board_->afterWrite("gpio26/edge", 1, [board] { board->unexport(kDefaultPin); });
  program_.emplace(board_->run({programPath()}));
  EXPECT_EQ(program_->waitExit(), 1);
  EXPECT_EQ(program_->err(), "Failed, gpio 26 not exported.\n");
  EXPECT_EQ(program_->out(), "");
}

// --- Standard streams closed at start ---

struct ClosedStreamsCase {
  const char* name;
  std::vector<int> closed;
};

class StartwatchClosedStreams : public Startwatch, public testing::WithParamInterface<ClosedStreamsCase> {};

// A file the program opens must not take a closed stream's number: START would go into it, or
// its messages.
TEST_P(StartwatchClosedStreams, PutsDevNullOnThemSoNoFileTakesTheirNumber) {
  const ClosedStreamsCase& c = GetParam();
  board_ = pi3().build();
  ASSERT_NE(board_, nullptr);
  simboard::RunOptions options;
  options.closedStreams = c.closed;
  ASSERT_NO_FATAL_FAILURE(watch({}, options));

  const pid_t pid = program_->pid();
  for (const int fd : c.closed) EXPECT_EQ(simboard::descriptorTarget(pid, fd), "/dev/null") << "descriptor " << fd;
  EXPECT_GT(simboard::descriptorOn(pid, "/sys/class/gpio/gpio26/value"), 2);

  // A start signal is decided and written without a failure, wherever standard output goes.
  board_->fall(kDefaultPin);
  const bool stdoutClosed = std::find(c.closed.begin(), c.closed.end(), 1) != c.closed.end();
  if (!stdoutClosed) {
    ASSERT_TRUE(program_->waitForLines(1)) << "stderr: " << program_->err();
  }
  ASSERT_TRUE(sleepsAfterReads(3)) << "stderr: " << program_->err();
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(program_->out(), stdoutClosed ? "" : startLines(1));
  EXPECT_EQ(program_->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, StartwatchClosedStreams,
    testing::Values(ClosedStreamsCase{"StandardInput", {0}}, ClosedStreamsCase{"StandardOutput", {1}},
                    ClosedStreamsCase{"StandardError", {2}}, ClosedStreamsCase{"AllThree", {0, 1, 2}}),
    cases::testName<ClosedStreamsCase>);

// --- A line taken away by someone else ---

TEST_F(Startwatch, ALineUnexportedBetweenTheReadsOfAWakeEndsItWithoutStart) {
  ASSERT_NO_FATAL_FAILURE(startWatching(pi3()));
  SimBoard* board = board_.get();
  board_->afterRead(kDefaultPin, 1, [board] { board->unexport(kDefaultPin); });
  board_->fall(kDefaultPin);
  EXPECT_EQ(program_->waitExit(), 1);
  EXPECT_EQ(program_->err(), "Lost gpio 26: its value file no longer reads (No such device)\n");
  EXPECT_EQ(program_->out(), "");
}

TEST_F(Startwatch, ALineUnexportedWhileItSleepsInPollLeavesItAsleep) {
  ASSERT_NO_FATAL_FAILURE(startWatching(pi3()));
  board_->unexport(kDefaultPin);
  ASSERT_FALSE(board_->line(kDefaultPin)->exported);
  // The kernel does not wake a poll for that, and the watcher does not look by itself.
  ASSERT_NO_FATAL_FAILURE(expectIdle());
  EXPECT_EQ(board_->reads(kDefaultPin), 1);
  EXPECT_EQ(program_->err(), "");
  EXPECT_EQ(program_->out(), "");
}

// --- Idle cost ---

TEST_F(Startwatch, WaitsWithoutSystemCallsOrProcessorTimeBeforeAndAfterAStart) {
  ASSERT_NO_FATAL_FAILURE(startWatching(pi3()));
  {
    SCOPED_TRACE("before the first start signal");
    ASSERT_NO_FATAL_FAILURE(expectIdle());
  }
  ASSERT_NO_FATAL_FAILURE(cleanStartSignal(0));
  {
    SCOPED_TRACE("after a start signal");
    ASSERT_NO_FATAL_FAILURE(expectIdle());
  }
  EXPECT_TRUE(board_->asleepInPoll(kDefaultPin));
}

}  // namespace
