// The simulated board answers as the kernel does: these tests do real file operations on
// its /sys/class/gpio and its serial device, from inside the suite's private namespace.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "cases.h"
#include "simboard.h"
#include "support.h"

namespace {

using cases::operator<<;
using simboard::Millis;
using simboard::SimBoard;

// Ends in a slash so that relative names such as "export" or "gpio26/edge" can be appended as they
// are.
constexpr char kClass[] = "/sys/class/gpio/";

// One write of `text` to a sysfs file: 0 when accepted, else the error it was answered with.
int writeAttr(const std::string& name, const std::string& text) {
  // A file that does not exist is answered here, by open, not by write: this is where the ENOENT
  // for gpio26/value on a line that is not exported comes from.
  const int fd = open((kClass + name).c_str(), O_WRONLY);
  if (fd < 0) return errno;
  // errno is saved before close, which could overwrite it. Any count that is not negative passes
  // as accepted, so a short write is not told apart from a full one.
  const int error = write(fd, text.data(), text.size()) < 0 ? errno : 0;
  close(fd);
  return error;
}

// A file that cannot be read gives the same "" as an empty one, so callers compare with the full
// expected text, newline included.
std::string readAttr(const std::string& name) { return simboard::fileText(kClass + name).value_or(""); }

// The events a poll of `fd` reports at once (0 when it would sleep).
short pollNow(int fd) {
  // Only POLLPRI is asked for. poll reports POLLERR whether requested or not, which is why callers
  // expect POLLPRI | POLLERR.
  pollfd entry = {fd, POLLPRI, 0};
  // The time-out of 0 makes poll return at once. A failed poll returns -1 and so also gives 0
  // here.
  return ::poll(&entry, 1, 0) == 1 ? entry.revents : 0;
}

// Seeks to `offset` and does a single read. With the two-byte value "1\n", offset 0 gives both
// bytes, offset 1 only the newline and offset 2 an empty string for end of file; a failed read
// gives "error", so it cannot be confused with end of file.
std::string readFrom(int fd, off_t offset) {
  char buffer[16];
  lseek(fd, offset, SEEK_SET);
  const ssize_t got = read(fd, buffer, sizeof buffer);
  return got < 0 ? "error" : std::string(buffer, static_cast<std::size_t>(got));
}

// Gives each test a fresh pi3 board, so no export or edge setting carries over to the next. Tests
// that need other builder options use plain TEST and build their own board. A fatal failure in
// SetUp makes googletest skip the test body, so the bodies may use board_ without a null check.
class SysfsClass : public testing::Test {
 protected:
  void SetUp() override {
    board_ = SimBoard::Builder().board("pi3").build();
    ASSERT_NE(board_, nullptr);
  }
  std::unique_ptr<SimBoard> board_;
};

// One write and the answer expected for it; `error` is 0 when the write must be accepted, else the
// errno value writeAttr must return.
struct WriteCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> before;  // accepted writes that set the scene
  std::string file;
  std::string text;
  int error;
};

// The pi3 chip starts at 0 and has 54 lines, so 53 is the last valid number and 54 the first
// refused. A trailing newline changes neither an accepted export nor a refused one. An output line
// refuses edge "falling" but accepts "none", since only the former needs an interrupt.
const WriteCase kWrites[] = {
    {"export of a number", {}, "export", "26", 0},
    {"export with a trailing newline", {}, "export", "26\n", 0},
    {"export of an exported line", {{"export", "26"}}, "export", "26", EBUSY},
    {"export of an exported line with newline", {{"export", "26"}}, "export", "26\n", EBUSY},
    {"export of a number with no chip", {}, "export", "54", EINVAL},
    {"export of a word", {}, "export", "abc", EINVAL},
    {"export of a negative number", {}, "export", "-1", EINVAL},
    {"unexport of a line not exported", {}, "unexport", "27", EINVAL},
    {"unexport of an exported line", {{"export", "27"}}, "unexport", "27", 0},
    {"direction with an unknown word", {{"export", "26"}}, "gpio26/direction", "sideways", EINVAL},
    {"direction out while edge is falling",
     {{"export", "26"}, {"gpio26/edge", "falling"}}, "gpio26/direction", "out", 0},
    {"edge with an unknown word", {{"export", "26"}}, "gpio26/edge", "sometimes", EINVAL},
    {"edge falling on an output", {{"export", "26"}, {"gpio26/direction", "out"}}, "gpio26/edge", "falling", EIO},
    {"edge none on an output", {{"export", "26"}, {"gpio26/direction", "out"}}, "gpio26/edge", "none", 0},
    {"the same edge twice", {{"export", "26"}, {"gpio26/edge", "falling"}}, "gpio26/edge", "falling", 0},
    {"value of an input", {{"export", "26"}}, "gpio26/value", "1", EPERM},
    {"value of a line not exported", {}, "gpio26/value", "1", ENOENT},
};

class SysfsWrite : public SysfsClass, public testing::WithParamInterface<WriteCase> {};

TEST_P(SysfsWrite, IsAnsweredWithTheKernelsErrorCode) {
  const WriteCase& c = GetParam();
  // The scene is set with ASSERT, so a preparation step that fails stops the case before its own
  // write could be judged in the wrong state.
  for (const auto& [file, text] : c.before) ASSERT_EQ(writeAttr(file, text), 0) << file << " " << text;
  EXPECT_EQ(writeAttr(c.file, c.text), c.error) << std::strerror(c.error);
}

INSTANTIATE_TEST_SUITE_P(Attributes, SysfsWrite, testing::ValuesIn(kWrites), cases::testName<WriteCase>);

TEST_F(SysfsClass, ANewExportIsAnInputWithoutEdgesAndItsValueIsTwoBytes) {
  ASSERT_EQ(writeAttr("export", "26"), 0);
  EXPECT_EQ(readAttr("gpio26/direction"), "in\n");
  EXPECT_EQ(readAttr("gpio26/edge"), "none\n");
  EXPECT_EQ(readAttr("gpio26/value"), "1\n");
  // The edge setting is still "none" here: it governs what poll reports, not the level, so the
  // value file must follow the line all the same.
  board_->fall(26);
  EXPECT_EQ(readAttr("gpio26/value"), "0\n");
  EXPECT_EQ(readAttr("gpiochip0/base"), "0\n");
  EXPECT_EQ(readAttr("gpiochip0/label"), "pinctrl-bcm2835\n");
  EXPECT_EQ(readAttr("gpiochip0/ngpio"), "54\n");
}

TEST_F(SysfsClass, LogsEveryWriteCallWithItsExactBytes) {
  ASSERT_EQ(writeAttr("export", "26"), 0);
  ASSERT_EQ(writeAttr("export", "26\n"), EBUSY);
  // The log keeps refused writes beside accepted ones, one record per call, with the newline
  // preserved. Two records show that the EBUSY answer did not drop the second.
  const auto writes = board_->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].path, "export");
  EXPECT_EQ(writes[0].data, "26");
  EXPECT_EQ(writes[0].error, 0);
  EXPECT_EQ(writes[1].data, "26\n");
  EXPECT_EQ(writes[1].error, EBUSY);
}

TEST_F(SysfsClass, ARefusedWriteChangesNothingUntilTheRefusalIsLifted) {
  ASSERT_EQ(writeAttr("export", "26"), 0);
  // The refusal applies to this one path and lasts until it is set again with error 0, as further
  // down.
  board_->refuseWrites("gpio26/edge", EBUSY);
  EXPECT_EQ(writeAttr("gpio26/edge", "falling"), EBUSY);
  EXPECT_EQ(readAttr("gpio26/edge"), "none\n");
  // A write refused by this setting is logged like any other, with the error it was given.
  EXPECT_EQ(board_->writes().back().error, EBUSY);
  EXPECT_EQ(writeAttr("gpio26/direction", "in"), 0) << "only that file refuses";
  board_->refuseWrites("gpio26/edge", 0);
  EXPECT_EQ(writeAttr("gpio26/edge", "falling"), 0);
  EXPECT_EQ(readAttr("gpio26/edge"), "falling\n");
}

TEST(SysfsNumbering, NamesLinesFromTheChipsBase) {
  // With base 512 and 54 lines the valid sysfs numbers are 512 to 565: pin 26 becomes 512 + 26 =
  // 538, and 566 = 512 + 54 is the first one past the end.
  auto board = SimBoard::Builder().board("pi3").chipBase(512).build();
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(writeAttr("export", "26"), EINVAL);  // below the chip: no such line
  ASSERT_EQ(writeAttr("export", "538"), 0);
  EXPECT_EQ(readAttr("gpio538/direction"), "in\n");
  EXPECT_EQ(readAttr("gpiochip512/base"), "512\n");
  EXPECT_EQ(writeAttr("export", "566"), EINVAL);  // past ngpio
  // The board's own methods take the pin's offset in the chip, 26, and not its sysfs number 538.
  EXPECT_TRUE(board->line(26)->exported);
}

TEST(SysfsNumbering, CanLeaveTheChipEntryOut) {
  auto board = SimBoard::Builder().board("pi3").withoutChipEntry().build();
  ASSERT_NE(board, nullptr);
  struct stat st {};
  EXPECT_NE(stat("/sys/class/gpio/gpiochip0", &st), 0);
  EXPECT_EQ(writeAttr("export", "26"), 0);
}

TEST_F(SysfsClass, PollReportsAnEdgeUntilTheFileIsReadFromItsStart) {
  ASSERT_EQ(writeAttr("export", "26"), 0);
  ASSERT_EQ(writeAttr("gpio26/edge", "falling"), 0);
  const int fd = open("/sys/class/gpio/gpio26/value", O_RDONLY);
  ASSERT_GE(fd, 0);

  // Because a new descriptor starts out ready, a watcher must read the value once before its first
  // poll, or that poll returns without any edge.
  EXPECT_EQ(pollNow(fd), POLLPRI | POLLERR) << "a fresh open is ready at once";
  EXPECT_EQ(readFrom(fd, 0), "1\n");
  EXPECT_EQ(pollNow(fd), 0) << "a read from offset 0 re-arms it";

  board_->fall(26);
  EXPECT_EQ(pollNow(fd), POLLPRI | POLLERR);
  EXPECT_EQ(pollNow(fd), POLLPRI | POLLERR) << "it stays ready until read";
  // This read starts at offset 1 and so returns only the newline; the pending edge must survive
  // it.
  EXPECT_EQ(readFrom(fd, 1), "\n");
  EXPECT_EQ(pollNow(fd), POLLPRI | POLLERR) << "a read past the start does not re-arm it";
  // Offset 2 is the end of "1\n". The read returns no bytes and still clears the pending edge,
  // unlike the one from offset 1.
  EXPECT_EQ(readFrom(fd, 2), "");
  EXPECT_EQ(pollNow(fd), 0) << "a read at the end re-arms it";

  board_->rise(26);
  EXPECT_EQ(pollNow(fd), 0) << "a rising edge is not reported with edge falling";
  close(fd);
}

TEST_F(SysfsClass, EdgesBeforeAReadCoalesceAndEachOpenFileKeepsItsOwnState) {
  ASSERT_EQ(writeAttr("export", "26"), 0);
  ASSERT_EQ(writeAttr("gpio26/edge", "both"), 0);
  const int first = open("/sys/class/gpio/gpio26/value", O_RDONLY);
  const int second = open("/sys/class/gpio/gpio26/value", O_RDONLY);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // Both descriptors take their initial readiness first, so what poll reports later can come only
  // from the edges below.
  readFrom(first, 0);
  readFrom(second, 0);

  board_->fall(26);
  board_->rise(26);
  EXPECT_EQ(pollNow(first), POLLPRI | POLLERR);
  // The line fell and rose before this read, so the reader sees 1 and never the low level in
  // between. The board's own count still holds both edges.
  EXPECT_EQ(readFrom(first, 0), "1\n");
  EXPECT_EQ(pollNow(first), 0) << "two edges before a read give one wake";
  EXPECT_EQ(pollNow(second), POLLPRI | POLLERR) << "the other file has not read yet";
  EXPECT_EQ(board_->edges(26), 2);
  close(first);
  close(second);
}

TEST_F(SysfsClass, ASleepingPollWakesOnAnEdge) {
  ASSERT_EQ(writeAttr("export", "26"), 0);
  ASSERT_EQ(writeAttr("gpio26/edge", "falling"), 0);
  const int fd = open("/sys/class/gpio/gpio26/value", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Without this read the poll in the thread would find the fresh open ready and return before it
  // ever slept.
  readFrom(fd, 0);
  short revents = 0;
  std::thread sleeper([&] {
    pollfd entry = {fd, POLLPRI, 0};
    // The 10 s limit keeps a lost wake-up from hanging the test: revents then stays 0 and the
    // comparison after the join fails.
    if (::poll(&entry, 1, 10000) == 1) revents = entry.revents;
  });
  // The edge may come only once the thread sleeps; earlier, poll would find it already pending and
  // no wake-up would be tested.
  ASSERT_TRUE(board_->waitUntil([&] { return board_->asleepInPoll(26); }));
  board_->fall(26);
  // The join also makes it sound to read `revents`, which the thread writes without a lock.
  sleeper.join();
  EXPECT_EQ(revents, POLLPRI | POLLERR);
  close(fd);
}

// A press is what a watcher must take for one start signal: low at the read that wakes it and
// at its re-check, high again after that.
TEST_F(SysfsClass, APressFallsAndRisesAgainAfterTheSecondReadSinceTheFall) {
  ASSERT_EQ(writeAttr("export", "26"), 0);
  ASSERT_EQ(writeAttr("gpio26/edge", "falling"), 0);
  const int fd = open("/sys/class/gpio/gpio26/value", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readFrom(fd, 0), "1\n");
  board_->press(26);
  EXPECT_EQ(board_->edges(26), 1);
  EXPECT_EQ(readFrom(fd, 0), "0\n");
  EXPECT_EQ(readFrom(fd, 0), "0\n") << "released before the re-check";
  // Waits for the release instead of checking the level at once, so the test does not rely on it
  // being complete when the second read returns.
  EXPECT_TRUE(board_->waitUntil([&] { return board_->line(26)->level == 1; })) << "never released";
  EXPECT_EQ(readFrom(fd, 0), "1\n");
  EXPECT_EQ(board_->edges(26), 1) << "the release is a rising edge, not reported with edge falling";
  close(fd);
}

TEST_F(SysfsClass, UnexportMakesAnOpenValueFileFailButKeepsItsSeek) {
  ASSERT_EQ(writeAttr("export", "26"), 0);
  const int fd = open("/sys/class/gpio/gpio26/value", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Takes the initial readiness, so that the readiness found after the unexport is due to the
  // unexport.
  readFrom(fd, 0);
  ASSERT_EQ(writeAttr("unexport", "26"), 0);

  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  char buffer[8];
  EXPECT_EQ(read(fd, buffer, sizeof buffer), -1);
  // The descriptor that was already open gets ENODEV, while a new open of the same path below gets
  // ENOENT because the directory is gone.
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(pollNow(fd), POLLPRI | POLLERR) << "every later poll returns at once";
  struct stat st {};
  EXPECT_NE(stat("/sys/class/gpio/gpio26", &st), 0) << "the line's directory is gone";
  EXPECT_EQ(open("/sys/class/gpio/gpio26/value", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  close(fd);
}

TEST_F(SysfsClass, UnexportDoesNotWakeAPollAlreadyAsleep) {
  ASSERT_EQ(writeAttr("export", "26"), 0);
  ASSERT_EQ(writeAttr("gpio26/edge", "falling"), 0);
  const int fd = open("/sys/class/gpio/gpio26/value", O_RDONLY);
  ASSERT_GE(fd, 0);
  readFrom(fd, 0);
  // Short, because the test passes only by sleeping the whole of it.
  constexpr Millis kTimeout{300};
  Millis slept{0};
  std::thread sleeper([&] {
    pollfd entry = {fd, POLLPRI, 0};
    const auto start = simboard::Clock::now();
    ::poll(&entry, 1, static_cast<int>(kTimeout.count()));
    // The cast drops the fraction of a millisecond: 300.4 ms counts as 300 and passes, 299.9 ms as
    // 299 and fails.
    slept = std::chrono::duration_cast<Millis>(simboard::Clock::now() - start);
  });
  ASSERT_TRUE(board_->waitUntil([&] { return board_->asleepInPoll(26); }));
  board_->unexport(26);
  sleeper.join();
  // Only a wake-up could end it before its time-out; at the time-out the kernel looks once
  // more and then finds the stale file, so the result itself is no evidence.
  EXPECT_GE(slept.count(), kTimeout.count());
  close(fd);
}

TEST(SerialDevice, HangUpEndsABlockedRead) {
  auto board = SimBoard::Builder().port(simboard::PortNode::Present).build();
  ASSERT_NE(board, nullptr);
  // O_NOCTTY keeps the port from becoming the test's controlling terminal, where a hang-up would
  // also raise SIGHUP.
  const int port = open("/dev/ttyACM0", O_RDONLY | O_NOCTTY);
  ASSERT_GE(port, 0);
  auto device = board->serial();
  device.send("x");
  // Starts at 1, a value the loop cannot end with, since it stops only at 0 (end of input) or -1
  // (error).
  ssize_t result = 1;
  std::thread reader([&] {
    char byte;
    while ((result = read(port, &byte, 1)) > 0) {
    }
  });
  device.hangUp();
  reader.join();
  EXPECT_EQ(result, 0) << "a hang-up ends the read as end of input, as a USB unplug does";
  close(port);
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link left at this path would be
  // noticed.
  EXPECT_NE(lstat("/dev/ttyACM0", &st), 0) << "the unplugged device's node is gone";
}

struct PortNodeCase {
  const char* name;
  simboard::PortNode node;
  bool exists;
};
// An unopenable node still counts as existing, since the test checks F_OK, which asks for presence
// and not for permission. "later" is absent at first and appears with create().
const PortNodeCase kPortNodes[] = {{"present", simboard::PortNode::Present, true},
                                   {"later", simboard::PortNode::Later, false},
                                   {"never", simboard::PortNode::Never, false},
                                   {"unopenable", simboard::PortNode::Unopenable, true}};

class SerialDeviceNode : public testing::TestWithParam<PortNodeCase> {};

TEST_P(SerialDeviceNode, IsThereAsTheBuilderSays) {
  const PortNodeCase& c = GetParam();
  auto board = SimBoard::Builder().port(c.node).build();
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(access("/dev/ttyACM0", F_OK) == 0, c.exists);
  if (c.node == simboard::PortNode::Later) {
    board->serial().create();
    EXPECT_EQ(access("/dev/ttyACM0", F_OK), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, SerialDeviceNode, testing::ValuesIn(kPortNodes), cases::testName<PortNodeCase>);

TEST(Board, PutsItsFakesAtTheFixedPaths) {
  auto board = SimBoard::Builder().board("pi1").build();
  ASSERT_NE(board, nullptr);
  EXPECT_NE(simboard::fileText("/proc/cpuinfo").value_or("").find("ARMv6-compatible"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat("/dev/mem", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // 2^32 bytes is 4 GiB. The shift is done in 64 bits because it would overflow an int.
  EXPECT_EQ(st.st_size, std::int64_t{1} << 32);
  // st_blocks counts units of 512 bytes, so fewer than 64 means less than 32 KiB really allocated
  // for the 4 GiB file.
  EXPECT_LT(st.st_blocks, 64) << "sparse";
  // Word 37 from 0x20200000 lies 4 * 37 = 148 bytes in, at 0x20200094. setWord and word take byte
  // addresses, hence the factor 4.
  board->setWord(0x20200000 + 4 * 37, 2);
  EXPECT_EQ(board->word(0x20200000 + 4 * 37), 2u);
  EXPECT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(Board, CanLeaveCpuinfoAndDevMemOutOrMakeDevMemUnmappable) {
  {
    // The inner block destroys this board before the next is built; two boards must not be alive
    // at once.
    auto board = SimBoard::Builder().cpuinfoAbsent().devMem(simboard::DevMem::Absent).build();
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(open("/proc/cpuinfo", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(open("/dev/mem", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  auto board = SimBoard::Builder().devMem(simboard::DevMem::Unmappable).build();
  ASSERT_NE(board, nullptr);
  struct stat st {};
  ASSERT_EQ(stat("/dev/mem", &st), 0);
  // A FIFO can be found and opened but not mapped, so a program gets past open and fails at mmap.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A scenario written with the board fails when the program under test misbehaves: the same
// staged glitch passes the real watcher and catches one that skips its re-check.
testing::AssertionResult glitchGivesNoStart(const std::string& program) {
  auto board = SimBoard::Builder().board("pi3").build();
  if (!board) return testing::AssertionFailure() << "no board";
  simboard::StartedWatcher started = simboard::startWatcher(*board, {program}, 26);
  simboard::Program& watcher = started.program;
  if (!started.asleep) return testing::AssertionFailure() << "never waited for an edge: " << watcher.err();
  // The line is back high before the re-check 1 ms later.
  board->afterRead(26, 1, [&] { board->rise(26); });
  // The reaction to the read is registered before the fall, since the watcher may wake and read as
  // soon as the line drops.
  board->fall(26);
  // The edge woke it (a read at least); it is asleep again once it has decided.
  if (!simboard::waitAsleep(*board, 26, 2)) {
    return testing::AssertionFailure() << "never went back to sleep";
  }
  // Checked only after the watcher sleeps again, when a START from this wake would already have
  // been written. The 2 reads awaited above are the one at start-up and the one on waking, so a
  // watcher that skips its re-check gets here too.
  if (!watcher.lines().empty()) return testing::AssertionFailure() << "a glitch gave \"" << watcher.out() << "\"";
  return testing::AssertionSuccess();
}

TEST(Scenario, FailsForAWatcherThatSkipsItsRecheck) {
  // The real watcher must pass first, which shows that the staged glitch is one a correct program
  // ignores.
  EXPECT_TRUE(glitchGivesNoStart(simboard::programPath("startwatch", PROGRAM_DIR)));
  // It must fail by its START, not by failing to start.
  const testing::AssertionResult broken =
      glitchGivesNoStart(simboard::programPath("tests/startwatch_without_recheck", PROGRAM_DIR));
  // A failure alone is not enough: a missing board or a watcher that never slept would fail as
  // well, so the message is searched for the text given only when output appeared.
  EXPECT_FALSE(broken);
  EXPECT_NE(std::string(broken.message()).find("a glitch gave"), std::string::npos) << broken.message();
}

}  // namespace
