// Tests of the register layer on the simulated board. Each case's "/proc/cpuinfo" and a sparse
// "/dev/mem" (byte offset = physical address) stand at the fixed paths the layer opens.
//
// The layer keeps a found revision, and its mapped blocks, for the life of its process, so
// every case calls it in a forked child that starts from the layer's initial state and sends
// its observations back through a pipe (rpi_harness.h); the parent asserts and inspects the
// fake "/dev/mem".
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "cases.h"
#include "rpi.h"
#include "rpi_harness.h"
#include "simboard.h"

namespace {

using namespace rpitest;

// The tests compare these with the child's whole standard error, so a repeated message or an extra
// line fails as well.
constexpr char kRootMessage[] = "This program needs root privileges.  Try using sudo\n";
constexpr char kMmapMessage[] = "Bad, mmap failed\n";

// --- the cpuinfo texts of the tables ---

constexpr char kArmv6Model[] = "ARMv6-compatible processor rev 7 (v6l)";
constexpr char kArmv7Model[] = "ARMv7 Processor rev 4 (v7l)";

// One processor's lines as the kernel prints them.
std::string processor(int number, const std::string& model) {
  // Only the number and the model name vary; the other lines stay the same even for an ARMv6
  // model. Each block has a "CPU revision" line, so a scan that looked for that word anywhere in a
  // line could take its 4 for the board's code.
  return "processor\t: " + std::to_string(number) + "\nmodel name\t: " + model +
         "\nBogoMIPS\t: 38.40\nFeatures\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt \n"
         "CPU implementer\t: 0x41\nCPU architecture: 7\nCPU variant\t: 0x0\nCPU part\t: 0xd03\nCPU revision\t: 4\n\n";
}

std::string processors(int count, const std::string& model) {
  std::string text;
  for (int number = 0; number < count; ++number) text += processor(number, model);
  return text;
}

// The board's lines after the processors, around the revision line `revision`.
std::string boardLines(const std::string& revision) {
  // `revision` is a whole line with its newline, so a case can put a blank before the line end or
  // spoil a digit.
  return "Hardware\t: BCM2835\n" + revision + "Serial\t\t: 00000000c0ffee42\nModel\t\t: Raspberry Pi\n";
}

// Built at program start in order of definition, so these two have to stay above the tables that
// copy them.
const std::string kArmv6Cpuinfo = processor(0, kArmv6Model) + boardLines("Revision\t: 000e\n");
const std::string kArmv7Cpuinfo = processors(4, kArmv7Model) + boardLines("Revision\t: a02082\n");

using cases::operator<<;

// =======================================================================================
// Board scan and start-up

struct ScanCase {
  const char* name;
  std::optional<std::string> cpuinfo;  // absent when empty
  // What gpioHardwareRevision() must return; 0 stands for no revision found.
  std::uint32_t revision;
  std::uint32_t base;
};

// The block offsets are the same as on the older SoCs, so the GPIO block lies at 0xFE200000 here.
constexpr std::uint32_t kBcm2711Base = 0xFE000000;

// Two things are decided per text. The digits read depend on the model line: six after an ARMv7
// line, otherwise the last four, so 900092 gives 0x0092. With "1234" on ARMv7 the last six
// characters are ": 1234", which is no number. The base follows the processor field unless the
// model line says ARMv6: 0xc03114 has 3 in bits 12-15, and so does the four-digit reading 0x3114,
// so both map the BCM2711 blocks.
const std::vector<ScanCase> kScanCases = {
    {"armv6_model_line_and_four_digits", kArmv6Cpuinfo, 0x000e, kArmv6Base},
    {"armv7_model_line_and_six_digits", kArmv7Cpuinfo, 0xa02082, kArmv7Base},
    {"only_the_first_model_line_naming_a_family_counts",
     processor(0, kArmv7Model) + processor(1, kArmv6Model) + processor(2, kArmv6Model) +
         boardLines("Revision\t: a01041\n"),
     0xa01041, kArmv7Base},
    {"a_model_line_naming_neither_family_leaves_the_next_one_to_decide",
     processor(0, "Cortex-A53") + processor(1, kArmv7Model) + boardLines("Revision\t: a02082\n"), 0xa02082,
     kArmv7Base},
    {"prefixes_match_in_capitals",
     "processor\t: 0\nMODEL NAME\t: ARMv7 Processor rev 4 (v7l)\n\nHardware\t: BCM2835\nREVISION\t: a02082\n",
     0xa02082, kArmv7Base},
    {"a_family_in_lower_case_names_no_family",
     processor(0, "armv7 processor rev 4 (v7l)") + boardLines("Revision\t: 900092\n"), 0x0092, kArmv6Base},
    {"no_model_line_reads_four_digits",
     "Processor\t: ARMv6-compatible processor rev 7 (v6l)\nBogoMIPS\t: 697.95\n\nHardware\t: BCM2835\n"
     "Revision\t: 900092\nSerial\t\t: 00000000c0ffee42\n",
     0x0092, kArmv6Base},
    {"armv6_reads_only_the_last_four_of_six_digits", processor(0, kArmv6Model) + boardLines("Revision\t: 9000c1\n"),
     0x00c1, kArmv6Base},
    {"armv7_with_four_digits_reads_no_number", processors(4, kArmv7Model) + boardLines("Revision\t: 1234\n"), 0,
     kArmv7Base},
    {"a_non_hex_digit_in_the_window_gives_no_revision", processor(0, kArmv6Model) + boardLines("Revision\t: 00z1\n"),
     0, kArmv6Base},
    {"a_blank_before_the_newline_gives_no_revision", processor(0, kArmv6Model) + boardLines("Revision\t: 000e \n"), 0,
     kArmv6Base},
    {"a_last_line_without_newline_is_read", processor(0, kArmv6Model) + "Hardware\t: BCM2835\nRevision\t: 000e",
     0x000e, kArmv6Base},
    {"a_revision_line_before_the_model_line_is_read_with_four_digits",
     "Revision\t: a02082\n" + processors(4, kArmv7Model), 0x2082, kArmv7Base},
    {"a_missing_cpuinfo_maps_from_the_armv6_base", std::nullopt, 0, kArmv6Base},
    // Newer SoCs, told apart by the processor field of the revision code (bits 12-15).
    {"pi4_with_a_32_bit_kernel_maps_the_bcm2711_blocks", processors(4, kArmv7Model) + boardLines("Revision\t: c03114\n"),
     0xc03114, kBcm2711Base},
    {"pi4_with_a_64_bit_kernel_has_no_model_line_but_its_code_names_the_bcm2711",
     "processor\t: 0\nBogoMIPS\t: 108.00\n\nRevision\t: c03114\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n",
     0x3114, kBcm2711Base},
    {"pi3_with_a_64_bit_kernel_maps_the_bcm2837_blocks",
     "processor\t: 0\nBogoMIPS\t: 38.40\n\nRevision\t: a02082\nModel\t\t: Raspberry Pi 3 Model B Rev 1.2\n",
     0x2082, kArmv7Base},
    {"a_bcm2836_code_without_a_model_line_maps_at_0x3f000000", "Hardware\t: BCM2835\nRevision\t: a01041\n", 0x1041,
     kArmv7Base},
    {"an_armv6_model_line_keeps_its_base_whatever_the_code_says",
     processor(0, kArmv6Model) + boardLines("Revision\t: a03111\n"), 0x3111, kArmv6Base},
    {"an_unknown_processor_leaves_the_model_line_to_decide",
     processors(4, kArmv7Model) + boardLines("Revision\t: c05000\n"), 0xc05000, kArmv7Base},
};

// Crosses the pipe as raw bytes, so it may hold only trivially copyable members; that is why the
// mappings come as a fixed array and become text in the parent.
struct ScanReport {
  int init;
  std::uint32_t revision;
  Mappings maps;
};

class BoardScan : public testing::TestWithParam<ScanCase> {};

TEST_P(BoardScan, finds_the_revision_and_maps_the_blocks_from_the_family_base) {
  const ScanCase& c = GetParam();
  // Only the case without a cpuinfo text can be skipped here; the others replace the file's
  // contents and need no hiding.
  if (!c.cpuinfo && !simboard::cpuinfoCanBeAbsent()) {
    GTEST_SKIP() << "this system (an emulator?) cannot hide /proc/cpuinfo; the host build covers it";
  }
  const auto board = boardWith(c.cpuinfo);
  ASSERT_NE(board, nullptr);

  // The child only records. An assertion failing in there would be noted in the child's copy of
  // the test framework and lost at _exit, so the checks are left to the parent.
  const auto run = inChild<ScanReport>([](ScanReport& r) {
    r.init = gpioInitialise();
    r.revision = gpioHardwareRevision();
    r.maps = memMappings();
  });

  // Checked first because a failed run leaves the report all zeros, and an init of 0 would then
  // pass for success.
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.report.init, 0);
  EXPECT_EQ(hex(run.report.revision), hex(c.revision));
  // Compares the full list, so a missing block, a fourth mapping or a wrong base all show up as a
  // difference in text.
  EXPECT_EQ(mapped(run.report.maps), blocksFrom(c.base));
}

INSTANTIATE_TEST_SUITE_P(Cpuinfo, BoardScan, testing::ValuesIn(kScanCases), cases::testName<ScanCase>);

// The second text is shown as "/proc/cpuinfo" after the first call; start-up follows.
struct RescanCase {
  const char* name;
  std::string first;
  std::uint32_t firstRevision;
  std::string second;
  std::uint32_t secondRevision;
  // The base expected after start-up, from whichever of the two texts the kept revision came from.
  std::uint32_t base;
};

// The two texts of a case differ in family as well as in code, so a wrong re-read shows in both
// the revision and the base. In the first case a02082 and 0x3F000000 must survive an ARMv6 text;
// in the other two the first scan yields 0, so the second text decides both.
const std::vector<RescanCase> kRescanCases = {
    {"a_found_revision_is_kept_and_the_file_not_read_again", kArmv7Cpuinfo, 0xa02082,
     processor(0, kArmv6Model) + boardLines("Revision\t: 0010\n"), 0xa02082, kArmv7Base},
    {"a_revision_line_without_a_number_is_read_again",
     processors(4, kArmv7Model) + boardLines("Revision\t: 1234\n"), 0,
     processor(0, kArmv6Model) + boardLines("Revision\t: 0010\n"), 0x0010, kArmv6Base},
    {"a_revision_code_of_zero_is_read_again", processor(0, kArmv6Model) + boardLines("Revision\t: 0000\n"), 0,
     processors(4, kArmv7Model) + boardLines("Revision\t: a01041\n"), 0xa01041, kArmv7Base},
};

struct RescanReport {
  std::uint32_t first;
  // Kept apart from the run's failure, so that a system refusing the private mount is not mistaken
  // for a fault of the layer.
  bool replaced;
  std::uint32_t second;
  int init;
  Mappings maps;
};

class RevisionCache : public testing::TestWithParam<RescanCase> {};

TEST_P(RevisionCache, keeps_only_a_non_zero_revision_for_the_process) {
  const RescanCase& c = GetParam();
  const auto board = boardWith(c.first);
  ASSERT_NE(board, nullptr);

  // The order matters: the first call fills the cache, the text changes, the second call shows
  // whether the file was read again, and start-up last shows which family the layer settled on.
  const auto run = inChild<RescanReport>([&c](RescanReport& r) {
    r.first = gpioHardwareRevision();
    r.replaced = replaceCpuinfo(c.second);
    r.second = gpioHardwareRevision();
    r.init = gpioInitialise();
    r.maps = memMappings();
  });

  ASSERT_EQ(run.failure, "");
  // Without the new text in place the second reading would prove nothing, so the test stops here.
  ASSERT_TRUE(run.report.replaced) << "the child could not show a second cpuinfo text";
  EXPECT_EQ(hex(run.report.first), hex(c.firstRevision));
  EXPECT_EQ(hex(run.report.second), hex(c.secondRevision));
  EXPECT_EQ(run.report.init, 0);
  EXPECT_EQ(mapped(run.report.maps), blocksFrom(c.base));
}

INSTANTIATE_TEST_SUITE_P(Cpuinfo, RevisionCache, testing::ValuesIn(kRescanCases), cases::testName<RescanCase>);

struct FailureReport {
  int init;
  Mappings maps;
  // One zero in the parent proves that each of the five reads returned zero, since any set bit
  // would survive the OR.
  std::uint32_t readsAfter;  // every read operation's results, ORed
};

// Start up, then try operations that would fault on a handle that is neither mapped nor
// the map-failed value.
FailureReport startUpAndTryOperations() {
  // Carries on after a failed start-up on purpose. An access through a bad handle would kill the
  // child, which the parent then sees as a signal in `failure` rather than as a wrong value.
  FailureReport r{};
  r.init = gpioInitialise();
  r.maps = memMappings();
  gpioWrite(26, 1);
  gpioSetPullUpDown(26, PI_PUD_UP);
  r.readsAfter = static_cast<std::uint32_t>(gpioRead(26)) | static_cast<std::uint32_t>(gpioGetMode(26)) |
                 gpioReadBank1() | gpioReadBank2() | gpioTick();
  return r;
}

TEST(StartUp, fails_with_the_root_message_when_dev_mem_cannot_be_opened) {
  const auto board = boardWith(kArmv6Cpuinfo, simboard::DevMem::Absent);
  ASSERT_NE(board, nullptr);

  const auto run = inChild<FailureReport>([](FailureReport& r) { r = startUpAndTryOperations(); });

  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.err, kRootMessage);
  EXPECT_EQ(run.report.init, -1);
  // An unreadable /proc/self/maps does not pass for "nothing mapped": mapped() turns it into an
  // entry of its own.
  EXPECT_EQ(mapped(run.report.maps), std::vector<std::string>{});
  EXPECT_EQ(run.report.readsAfter, 0u);
}

// Here the file opens but cannot be mapped, so the message must differ from the root one. The
// exact comparison also demands that it is printed once, although start-up has three blocks to
// map.
TEST(StartUp, fails_with_one_mmap_message_when_dev_mem_cannot_be_mapped) {
  const auto board = boardWith(kArmv6Cpuinfo, simboard::DevMem::Unmappable);
  ASSERT_NE(board, nullptr);

  const auto run = inChild<FailureReport>([](FailureReport& r) { r = startUpAndTryOperations(); });

  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.err, kMmapMessage);
  EXPECT_EQ(run.report.init, -1);
  EXPECT_EQ(mapped(run.report.maps), std::vector<std::string>{});
  EXPECT_EQ(run.report.readsAfter, 0u);
}

// Let this process lock only what `mappings` locked one-page file mappings need, so that the
// MAP_LOCKED mappings after them fail. False when that cannot be arranged.
bool lockOnly(int mappings) {
  // CAP_IPC_LOCK lets a process ignore RLIMIT_MEMLOCK, so it has to go before any limit bites.
  // Version 3 of the interface spreads the capabilities over 32-bit words, hence the division for
  // the word and the remainder for the bit. Clearing the effective set is enough, as that is the
  // one the kernel checks.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, caps) != 0) return false;
  caps[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
  if (syscall(SYS_capset, &header, caps) != 0) return false;
  const rlim_t page = static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  rlimit limit{};
  if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return false;
  limit.rlim_cur = page;  // the hard limit stays, so the soft one can be raised again
  if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0) return false;

  // Making one such mapping locks one page natively; qemu-user maps a file twice, so it needs
  // a second page for a moment. Find out which, with a probe mapping under a one-page limit.
  const int probe = memfd_create("lock-probe", MFD_CLOEXEC);
  // The file gets one page of length, so the probe has a real page to lock, as each block mapping
  // has.
  if (probe < 0 || ftruncate(probe, static_cast<off_t>(page)) != 0) return false;
  void* const mapping = mmap(nullptr, page, PROT_READ, MAP_SHARED | MAP_LOCKED, probe, 0);
  close(probe);
  // With 4096-byte pages and two mappings allowed, the limit becomes 8192 bytes natively. Where a
  // mapping briefly needs two pages it becomes 12288: the second mapping peaks at three pages and
  // fits, while the third would need four and fails.
  const rlim_t extra = mapping == MAP_FAILED ? page : 0;
  // The probe's locked page would otherwise count against the limit set next.
  if (mapping != MAP_FAILED) munmap(mapping, page);

  limit.rlim_cur = static_cast<rlim_t>(mappings) * page + extra;
  return setrlimit(RLIMIT_MEMLOCK, &limit) == 0;
}

// Each block is one page; they are mapped in the order GPIO, system timer, clock manager.
struct LockLimitCase {
  const char* name;
  int mappings;  // that the locked-memory limit allows
  // Listed by ascending address, as mapped() returns them, and not in the order of mapping: the
  // timer stands before the GPIO block.
  std::vector<std::string> kept;  // blocks that stay mapped
};

class MappingFailure : public testing::TestWithParam<LockLimitCase> {};

// In both cases the GPIO block really is mapped when start-up fails, so the operations must hold
// back because start-up failed and not merely because they lack a mapping.
TEST_P(MappingFailure, reports_once_keeps_the_blocks_mapped_and_leaves_the_operations_inert) {
  const LockLimitCase& c = GetParam();
  const auto board = boardWith(kArmv6Cpuinfo);
  ASSERT_NE(board, nullptr);
  // Pin 26 reads high with function 7, should a read get through the mapped GPIO block.
  board->setWord(gpioAt(kArmv6Base, 2), 0xFFFFFFFF);
  board->setWord(gpioAt(kArmv6Base, kGplev0), 0xFFFFFFFF);
  // Taken after planting, so the planted words belong to the state that must not change.
  const Words before = memWords();

  struct Report {
    bool limited;
    FailureReport startUp;
  };
  const auto run = inChild<Report>([&c](Report& r) {
    r.limited = lockOnly(c.mappings);
    r.startUp = startUpAndTryOperations();
  });

  ASSERT_EQ(run.failure, "");
  ASSERT_TRUE(run.report.limited) << "the child could not limit its locked memory";
  EXPECT_EQ(run.err, kMmapMessage);
  EXPECT_EQ(run.report.startUp.init, -1);
  EXPECT_EQ(mapped(run.report.startUp.maps), c.kept);
  EXPECT_EQ(run.report.startUp.readsAfter, 0u);
  // An empty set of changes means that nothing may be written: the gpioWrite and the pull request
  // made after the failed start-up must not reach the mapped block.
  EXPECT_TRUE(onlyChanged(before, memWords(), {}));
}

INSTANTIATE_TEST_SUITE_P(
    LockLimit, MappingFailure,
    testing::Values(LockLimitCase{"only_the_gpio_block_maps", 1, {hex(gpioAt(kArmv6Base, 0))}},
                    LockLimitCase{"only_the_clock_manager_fails", 2,
                                  {hex(systAt(kArmv6Base, 0)), hex(gpioAt(kArmv6Base, 0))}}),
    cases::testName<LockLimitCase>);

TEST(StartUp, closes_dev_mem_once_the_blocks_are_mapped) {
  const auto board = boardWith(kArmv6Cpuinfo);
  ASSERT_NE(board, nullptr);

  struct Report {
    int init;
    int descriptors;
  };
  const auto run = inChild<Report>([](Report& r) {
    r.init = gpioInitialise();
    // The mappings outlive the descriptor, so closing it costs the layer nothing. A count of -1,
    // when the descriptors cannot be listed, fails the comparison with 0 too.
    r.descriptors = memDescriptors();
  });

  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.report.init, 0);
  EXPECT_EQ(run.report.descriptors, 0);
}

// Each handle must reach its own block, on either family.
struct FamilyCase {
  const char* name;
  std::string cpuinfo;
  std::uint32_t base;
};

class Handles : public testing::TestWithParam<FamilyCase> {};

// Two reads and one write, each with a value of its own, so swapped handles or a wrong base give a
// visibly different number. The fake memory keeps what is stored in a set word, which lets the
// parent find it there afterwards.
TEST_P(Handles, reach_the_gpio_and_timer_blocks_at_the_family_base) {
  const FamilyCase& c = GetParam();
  const auto board = boardWith(c.cpuinfo);
  ASSERT_NE(board, nullptr);
  board->setWord(gpioAt(c.base, kGplev0), 0x13572468);
  board->setWord(systAt(c.base, kSystClo), 0x2468ace0);
  const Words before = memWords();

  struct Report {
    int init;
    std::uint32_t levels;
    std::uint32_t tick;
  };
  const auto run = inChild<Report>([](Report& r) {
    r.init = gpioInitialise();
    r.levels = gpioReadBank1();
    r.tick = gpioTick();
    gpioSetBank2(0x0000abcd);
  });

  ASSERT_EQ(run.failure, "");
  ASSERT_EQ(run.report.init, 0);
  EXPECT_EQ(hex(run.report.levels), hex(0x13572468));
  EXPECT_EQ(hex(run.report.tick), hex(0x2468ace0));
  EXPECT_TRUE(onlyChanged(before, memWords(), {{gpioAt(c.base, kGpset1), 0x0000abcd}}));
}

INSTANTIATE_TEST_SUITE_P(Family, Handles,
                         testing::Values(FamilyCase{"armv6", kArmv6Cpuinfo, kArmv6Base},
                                         FamilyCase{"armv7", kArmv7Cpuinfo, kArmv7Base}),
                         cases::testName<FamilyCase>);

// =======================================================================================
// Pin operations, on an ARMv6 board

struct OpReport {
  int init;
  // Eight slots because ModeRoundTrip stores one result for each function code from 0 to 7; the
  // other tests that return a value use the first slot only.
  std::uint32_t values[8];
  sleeps::Log sleeps;
};

// A test plants its words first, then calls afterStartUp(), checks started() and only then looks
// at the report and at onlyChanged(). Planting later would go unnoticed by before_ or be counted
// as the layer's own write.
class Armv6Board : public testing::Test {
 protected:
  void SetUp() override {
    board_ = boardWith(kArmv6Cpuinfo);
    ASSERT_NE(board_, nullptr);
  }

  static std::uint64_t gpio(unsigned word) { return gpioAt(kArmv6Base, word); }
  static std::uint64_t syst(unsigned word) { return systAt(kArmv6Base, word); }

  void plant(std::uint64_t address, std::uint32_t value) { board_->setWord(address, value); }

  // Start the layer in a child and run `ops` there, recording its sleeps. The fake
  // "/dev/mem" is captured in before_ and after_ around it.
  template <typename Ops>
  ChildRun<OpReport> afterStartUp(Ops ops) {
    // Both captures are made in the parent, the second once the child has been waited for, so
    // nothing is still writing when after_ is read.
    before_ = memWords();
    auto run = inChild<OpReport>([&ops](OpReport& r) {
      // Recording starts before start-up, so a sleep made by gpioInitialise() would count as well
      // and upset the exact counts the tests expect.
      sleeps::record(r.sleeps, gpio(0));
      r.init = gpioInitialise();
      ops(r);
      sleeps::stop();
    });
    after_ = memWords();
    return run;
  }

  // The member hides the harness's function of the same name; the leading :: reaches that one
  // through the using-directive.
  testing::AssertionResult onlyChanged(const Words& changes) const { return ::onlyChanged(before_, after_, changes); }

  std::unique_ptr<simboard::SimBoard> board_;
  Words before_;
  Words after_;
};

// Joins the board fixture with a parameter of any type, so each table below brings its own case
// type and shares the set-up and the captures.
template <typename Param>
class Armv6BoardWith : public Armv6Board, public testing::WithParamInterface<Param> {};

// Tests assert this before they read a report. The failure text comes first because a child that
// died leaves a zeroed report, whose init of 0 would look like a good start.
testing::AssertionResult started(const ChildRun<OpReport>& run) {
  if (!run.failure.empty()) return testing::AssertionFailure() << run.failure << "; its stderr: " << run.err;
  if (run.report.init != 0) return testing::AssertionFailure() << "gpioInitialise() returned " << run.report.init;
  if (run.report.sleeps.unreadable) return testing::AssertionFailure() << "the sleep log could not read the GPIO block";
  return testing::AssertionSuccess();
}

// --- pull-up/down ---

using PullCase = std::tuple<std::uint32_t, std::uint32_t>;  // pin, pull code

class PullUpDown : public Armv6BoardWith<PullCase> {};

TEST_P(PullUpDown, clocks_the_code_into_the_one_pad_and_leaves_both_words_at_zero) {
  const auto [pin, code] = GetParam();
  // Pins 0 to 31 are clocked through word 38 and the rest through word 39. Pin 53, for example,
  // uses bit 53 % 32 = 21 of word 39, which is 0x00200000.
  const unsigned clock = pin < 32 ? kGppudclk0 : kGppudclk1;
  const unsigned otherClock = pin < 32 ? kGppudclk1 : kGppudclk0;
  const std::uint32_t bit = 1u << (pin % 32);
  // Starting from all ones makes the store visible even for the code that switches the pull off.
  plant(gpio(kGppud), 0xFFFFFFFF);
  plant(gpio(clock), kUntouched);
  plant(gpio(otherClock), kUntouched);

  // The init-captures are needed because a C++17 lambda cannot capture structured bindings by
  // name.
  const auto run = afterStartUp([pin = pin, code = code](OpReport&) { gpioSetPullUpDown(pin, code); });

  ASSERT_TRUE(started(run));
  const sleeps::Log& log = run.report.sleeps;
  // An assertion rather than an expectation: the entries read below exist only if both requests
  // were logged.
  ASSERT_EQ(log.count, 2);
  EXPECT_EQ(log.micros[0], 20u);
  EXPECT_EQ(log.micros[1], 20u);
  // First wait: the code is on word 37, no pad clocked yet.
  EXPECT_EQ(hex(log.gpio[0][kGppud]), hex(code));
  EXPECT_EQ(hex(log.gpio[0][clock]), hex(kUntouched));
  // Second wait: the pin's bit alone clocks it in.
  EXPECT_EQ(hex(log.gpio[1][kGppud]), hex(code));
  EXPECT_EQ(hex(log.gpio[1][clock]), hex(bit));
  EXPECT_EQ(hex(log.gpio[1][otherClock]), hex(kUntouched));
  // Both words written end at zero, while the other bank's clock word must still hold its planted
  // value, since it is not among the changes.
  EXPECT_TRUE(onlyChanged({{gpio(kGppud), 0}, {gpio(clock), 0}}));
}

// Twelve cases: each pull code on pins to both sides of the bank boundary at 32 and on the last
// pin, 53. The generator builds names such as pin31_code1 from letters, digits and underscores, as
// test names require.
INSTANTIATE_TEST_SUITE_P(PinsAndCodes, PullUpDown,
                         testing::Combine(testing::Values(26u, 31u, 32u, 53u),
                                          testing::Values(PI_PUD_OFF, PI_PUD_DOWN, PI_PUD_UP)),
                         [](const testing::TestParamInfo<PullCase>& info) {
                           return "pin" + std::to_string(std::get<0>(info.param)) + "_code" +
                                  std::to_string(std::get<1>(info.param));
                         });

// --- function select ---

struct SetModeCase {
  const char* name;
  std::uint32_t pin;
  std::uint32_t mode;
  // Ten pins share a word with three bits each, so this is pin / 10, and the field starts at bit 3
  // * (pin % 10).
  unsigned word;
  std::uint32_t planted;
  std::uint32_t expected;
};

class SetMode : public Armv6BoardWith<SetModeCase> {};

TEST_P(SetMode, changes_only_the_pins_three_bit_field) {
  const SetModeCase& c = GetParam();
  // Gives the six function-select words different contents, from 0x11111111 up to 0x66666666, so a
  // write to the wrong word shows. The word under test is then overwritten with the case's own
  // value.
  for (unsigned word = 0; word < 6; ++word) plant(gpio(word), 0x11111111u * (word + 1));
  plant(gpio(c.word), c.planted);

  const auto run = afterStartUp([&c](OpReport&) { gpioSetMode(c.pin, c.mode); });

  ASSERT_TRUE(started(run));
  EXPECT_TRUE(onlyChanged({{gpio(c.word), c.expected}}));
}

// Starting from all ones shows that the field is cleared before the new code goes in: pin 9 with
// mode 1 turns bits 27 to 29 from 7 into 1, giving 0xCFFFFFFF, and bits 30 and 31 stay set.
// Starting from zero shows the placement: pin 53 with mode 6 is 6 << 9 = 0xC00.
INSTANTIATE_TEST_SUITE_P(
    Fields, SetMode,
    testing::Values(SetModeCase{"pin9_uses_bits_27_to_29_of_word0", 9, 1, 0, 0x00000000, 0x08000000},
                    SetModeCase{"pin9_keeps_the_other_fields_and_reserved_bits", 9, 1, 0, 0xFFFFFFFF, 0xCFFFFFFF},
                    SetModeCase{"pin10_uses_bits_0_to_2_of_word1", 10, 1, 1, 0xFFFFFFFF, 0xFFFFFFF9},
                    SetModeCase{"pin53_uses_bits_9_to_11_of_word5", 53, 1, 5, 0xFFFFFFFF, 0xFFFFF3FF},
                    SetModeCase{"pin53_alternate_function_6", 53, 6, 5, 0x00000000, 0x00000C00},
                    SetModeCase{"pin0_mode7_over_other_fields", 0, 7, 0, 0x12345678, 0x1234567F}),
    cases::testName<SetModeCase>);

class ModeRoundTrip : public Armv6BoardWith<std::uint32_t> {};

TEST_P(ModeRoundTrip, reads_back_every_function_code_that_was_set) {
  const std::uint32_t pin = GetParam();
  // All fields start at 7, so setting 0 must clear the field and later codes must replace it.
  plant(gpio(pin / 10), 0xFFFFFFFF);

  const auto run = afterStartUp([pin](OpReport& r) {
    // All eight codes run in one child, so each is written over the one before. A set that only
    // ORed bits in would read 7 from the start.
    for (std::uint32_t mode = 0; mode < 8; ++mode) {
      gpioSetMode(pin, mode);
      r.values[mode] = static_cast<std::uint32_t>(gpioGetMode(pin));
    }
  });

  ASSERT_TRUE(started(run));
  for (std::uint32_t mode = 0; mode < 8; ++mode) EXPECT_EQ(run.report.values[mode], mode) << "mode " << mode;
  // It ended on code 7, which the field held before, and touched nothing else.
  EXPECT_TRUE(onlyChanged({}));
}

// Pins 9 and 10 straddle the step from one function-select word to the next; 0 and 53 are the ends
// of the range.
INSTANTIATE_TEST_SUITE_P(Pins, ModeRoundTrip, testing::Values(0u, 9u, 10u, 53u),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                           return "pin" + std::to_string(info.param);
                         });

// --- single pins ---

struct ReadCase {
  const char* name;
  std::uint32_t pin;
  std::uint32_t bank0Levels;
  std::uint32_t bank1Levels;
  int expected;
};

class ReadPin : public Armv6BoardWith<ReadCase> {};

TEST_P(ReadPin, returns_one_or_zero_from_the_pins_level_bit) {
  const ReadCase& c = GetParam();
  plant(gpio(kGplev0), c.bank0Levels);
  plant(gpio(kGplev1), c.bank1Levels);

  const auto run = afterStartUp([&c](OpReport& r) { r.values[0] = static_cast<std::uint32_t>(gpioRead(c.pin)); });

  ASSERT_TRUE(started(run));
  EXPECT_EQ(static_cast<int>(run.report.values[0]), c.expected);
  // A read must leave the block as it was, level words included.
  EXPECT_TRUE(onlyChanged({}));
}

// In a high case the pin's bit is the only one set, in a low case the only one clear, across both
// banks. A wrong bit or bank therefore gives the opposite answer. For pin 53 that is bit 21 of
// word 14: 0x00200000 high, 0xFFDFFFFF low.
INSTANTIATE_TEST_SUITE_P(Levels, ReadPin,
                         testing::Values(ReadCase{"pin0_high", 0, 0x00000001, 0x00000000, 1},
                                         ReadCase{"pin31_high_reads_one_not_the_bit", 31, 0x80000000, 0, 1},
                                         ReadCase{"pin31_low", 31, 0x7FFFFFFF, 0xFFFFFFFF, 0},
                                         ReadCase{"pin32_high_from_bit0_of_word14", 32, 0x00000000, 0x00000001, 1},
                                         ReadCase{"pin32_low", 32, 0xFFFFFFFF, 0xFFFFFFFE, 0},
                                         ReadCase{"pin53_high", 53, 0x00000000, 0x00200000, 1},
                                         ReadCase{"pin53_low", 53, 0xFFFFFFFF, 0xFFDFFFFF, 0}),
                         cases::testName<ReadCase>);

struct WriteCase {
  const char* name;
  std::uint32_t pin;
  std::uint32_t level;
  unsigned word;
  std::uint32_t bit;
};

class WritePin : public Armv6BoardWith<WriteCase> {};

// Set and clear words act on the bits written as 1, so the layer should store the bit and not
// merge it with what it reads. A read-modify-write for pin 26 would leave 0x5E5A5A5A in place of
// 0x04000000 and fail here.
TEST_P(WritePin, stores_the_pins_bit_alone_to_the_set_or_clear_word) {
  const WriteCase& c = GetParam();
  for (unsigned word : {kGpset0, kGpset1, kGpclr0, kGpclr1}) plant(gpio(word), kUntouched);

  const auto run = afterStartUp([&c](OpReport&) { gpioWrite(c.pin, c.level); });

  ASSERT_TRUE(started(run));
  EXPECT_TRUE(onlyChanged({{gpio(c.word), c.bit}}));
}

// Any level but 0 sets the pin, 5 and the largest value included. From pin 32 on, the second
// bank's words are used: pin 40 is bit 8 of word 11 when cleared.
INSTANTIATE_TEST_SUITE_P(Levels, WritePin,
                         testing::Values(WriteCase{"pin26_level1_sets", 26, 1, kGpset0, 0x04000000},
                                         WriteCase{"pin26_level5_sets", 26, 5, kGpset0, 0x04000000},
                                         WriteCase{"pin26_largest_level_sets", 26, 0xFFFFFFFF, kGpset0, 0x04000000},
                                         WriteCase{"pin26_level0_clears", 26, 0, kGpclr0, 0x04000000},
                                         WriteCase{"pin31_sets_bit31_of_word7", 31, 1, kGpset0, 0x80000000},
                                         WriteCase{"pin32_sets_bit0_of_word8", 32, 1, kGpset1, 0x00000001},
                                         WriteCase{"pin40_level0_clears_in_word11", 40, 0, kGpclr1, 0x00000100},
                                         WriteCase{"pin53_sets_bit21_of_word8", 53, 1, kGpset1, 0x00200000}),
                         cases::testName<WriteCase>);

struct TriggerCase {
  const char* name;
  std::uint32_t pin;
  std::uint32_t pulse;
  std::uint32_t level;
  unsigned first;   // word written before the sleep
  unsigned second;  // word written after it
  std::uint32_t bit;
};

class Trigger : public Armv6BoardWith<TriggerCase> {};

TEST_P(Trigger, writes_the_levels_word_sleeps_the_pulse_then_writes_the_opposite_word) {
  const TriggerCase& c = GetParam();
  // Planted in all four words, so at the sleep a word that is still to be written can be told from
  // one already written.
  for (unsigned word : {kGpset0, kGpset1, kGpclr0, kGpclr1}) plant(gpio(word), kUntouched);
  // Every pin reads high, before and after: the pulse must not depend on it.
  plant(gpio(kGplev0), 0xFFFFFFFF);
  plant(gpio(kGplev1), 0xFFFFFFFF);

  const auto run = afterStartUp([&c](OpReport&) { gpioTrigger(c.pin, c.pulse, c.level); });

  ASSERT_TRUE(started(run));
  const sleeps::Log& log = run.report.sleeps;
  ASSERT_EQ(log.count, 1);
  EXPECT_EQ(log.micros[0], c.pulse);
  EXPECT_EQ(hex(log.gpio[0][c.first]), hex(c.bit));
  // This pins down the order: when the sleep is requested, the opposite word has not been stored
  // yet. The final state alone could not show that.
  EXPECT_EQ(hex(log.gpio[0][c.second]), hex(kUntouched));
  EXPECT_TRUE(onlyChanged({{gpio(c.first), c.bit}, {gpio(c.second), c.bit}}));
}

// A pulse of zero length still makes one sleep request, of 0 us, and still stores both words. With
// level 0 the roles swap, so the clear word comes first and the set word ends the pulse.
INSTANTIATE_TEST_SUITE_P(
    Pulses, Trigger,
    testing::Values(TriggerCase{"high_pulse_sets_then_clears", 26, 15, 1, kGpset0, kGpclr0, 0x04000000},
                    TriggerCase{"low_pulse_clears_then_sets", 26, 15, 0, kGpclr0, kGpset0, 0x04000000},
                    TriggerCase{"level5_is_a_high_pulse", 40, 3, 5, kGpset1, kGpclr1, 0x00000100},
                    TriggerCase{"zero_length_high_pulse_still_writes_both", 40, 0, 1, kGpset1, kGpclr1, 0x00000100},
                    TriggerCase{"zero_length_low_pulse_still_writes_both", 53, 0, 0, kGpclr1, kGpset1, 0x00200000}),
    cases::testName<TriggerCase>);

// --- whole banks and the timer ---

struct BankWriteCase {
  const char* name;
  // The operation itself is the parameter, so one test body covers all four bank writes.
  void (*write)(std::uint32_t);
  std::uint32_t mask;
  unsigned word;
};

class BankWrite : public Armv6BoardWith<BankWriteCase> {};

TEST_P(BankWrite, stores_the_mask_unchanged_in_one_word) {
  const BankWriteCase& c = GetParam();
  for (unsigned word : {kGpset0, kGpset1, kGpclr0, kGpclr1}) plant(gpio(word), kUntouched);

  const auto run = afterStartUp([&c](OpReport&) { c.write(c.mask); });

  ASSERT_TRUE(started(run));
  EXPECT_TRUE(onlyChanged({{gpio(c.word), c.mask}}));
}

// A zero mask must still be stored: the planted 0x5A5A5A5A has to become 0, so leaving out the
// write would fail. A full mask on bank 2 goes through whole, although the pins there end at bit
// 21.
INSTANTIATE_TEST_SUITE_P(Masks, BankWrite,
                         testing::Values(BankWriteCase{"clear_bank1_zero_mask", gpioClearBank1, 0, kGpclr0},
                                         BankWriteCase{"clear_bank1_all", gpioClearBank1, 0xFFFFFFFF, kGpclr0},
                                         BankWriteCase{"clear_bank2", gpioClearBank2, 0x003FFFFF, kGpclr1},
                                         BankWriteCase{"set_bank1", gpioSetBank1, 0x80000001, kGpset0},
                                         BankWriteCase{"set_bank2_zero_mask", gpioSetBank2, 0, kGpset1},
                                         BankWriteCase{"set_bank2_all", gpioSetBank2, 0xFFFFFFFF, kGpset1}),
                         cases::testName<BankWriteCase>);

struct WordReadCase {
  const char* name;
  std::uint32_t (*read)();
  // The physical address of the word the operation should return.
  std::uint64_t address;
  std::uint32_t value;
};

class WordRead : public Armv6BoardWith<WordReadCase> {};

TEST_P(WordRead, returns_the_whole_word_as_read) {
  const WordReadCase& c = GetParam();
  // Neighbours hold other values, so reading the wrong word shows.
  plant(gpioAt(kArmv6Base, kGplev0), 0x0F0F0F0F);
  plant(gpioAt(kArmv6Base, kGplev1), 0xF0F0F0F0);
  plant(systAt(kArmv6Base, kSystCs), 0x0000000F);
  plant(systAt(kArmv6Base, kSystClo), 0x33333333);
  plant(systAt(kArmv6Base, kSystChi), 0x00000007);
  // Planted last, so it replaces the neighbour value already stored at that address.
  plant(c.address, c.value);

  const auto run = afterStartUp([&c](OpReport& r) { r.values[0] = c.read(); });

  ASSERT_TRUE(started(run));
  EXPECT_EQ(hex(run.report.values[0]), hex(c.value));
}

// Words come back unfiltered: bank 2 keeps bits 22 to 31, which belong to no pin in range. The
// tick is the timer's low word alone, so it runs from 0xFFFFFFFF to 0, and a result of 0 is a
// valid reading once the layer has started.
INSTANTIATE_TEST_SUITE_P(
    Words, WordRead,
    testing::Values(
        WordReadCase{"bank1_levels", gpioReadBank1, gpioAt(kArmv6Base, kGplev0), 0x80000001},
        WordReadCase{"bank2_levels_with_bits_22_to_31", gpioReadBank2, gpioAt(kArmv6Base, kGplev1), 0xFFC00001},
        WordReadCase{"tick_at_its_largest", gpioTick, systAt(kArmv6Base, kSystClo), 0xFFFFFFFF},
        WordReadCase{"tick_wrapped_to_zero", gpioTick, systAt(kArmv6Base, kSystClo), 0x00000000},
        WordReadCase{"tick_without_the_high_word", gpioTick, systAt(kArmv6Base, kSystClo), 0x89ABCDEF}),
    cases::testName<WordReadCase>);

// =======================================================================================
// Guards: arguments out of range, and calls before a successful start-up

struct GuardCase {
  const char* name;
  std::uint32_t (*call)();  // the operation's result, or 0 for one that returns nothing
};

// Table entries: one operation called with fixed arguments.
template <int (*op)(std::uint32_t), std::uint32_t pin>
std::uint32_t readOf() {
  // The operation and its argument are template arguments, so each table entry is a plain function
  // pointer of one type with nothing to capture.
  return static_cast<std::uint32_t>(op(pin));
}
// The three templates named call differ in how many arguments the operation takes; its signature
// and the values listed pick one. They return 0 so that operations with and without a result share
// one table.
template <void (*op)(std::uint32_t), std::uint32_t a>
std::uint32_t call() {
  op(a);
  return 0;
}
template <void (*op)(std::uint32_t, std::uint32_t), std::uint32_t a, std::uint32_t b>
std::uint32_t call() {
  op(a, b);
  return 0;
}
template <void (*op)(std::uint32_t, std::uint32_t, std::uint32_t), std::uint32_t a, std::uint32_t b, std::uint32_t c>
std::uint32_t call() {
  op(a, b, c);
  return 0;
}

// Pin 54 is the first one out of range, yet its bit would still fall into a real word (bit 22 of
// bank 2), so only a check can stop it. Pin 64 would index a third bank, and the largest value
// shows up a comparison made on signed numbers. Mode 8 needs a fourth bit: for pin 9, 8 << 27 is
// bit 30, outside the field.
const GuardCase kOutOfRange[] = {
    {"set_mode_of_pin54", call<gpioSetMode, 54, 1>},
    {"set_mode_of_the_largest_pin", call<gpioSetMode, 0xFFFFFFFF, 1>},
    {"set_mode_8", call<gpioSetMode, 9, 8>},
    {"set_the_largest_mode", call<gpioSetMode, 9, 0xFFFFFFFF>},
    {"get_mode_of_pin54", readOf<gpioGetMode, 54>},
    {"get_mode_of_the_largest_pin", readOf<gpioGetMode, 0xFFFFFFFF>},
    {"read_pin54", readOf<gpioRead, 54>},
    {"read_pin64", readOf<gpioRead, 64>},
    {"read_the_largest_pin", readOf<gpioRead, 0xFFFFFFFF>},
    {"write_pin54", call<gpioWrite, 54, 1>},
    {"write_pin64_low", call<gpioWrite, 64, 0>},
    {"write_the_largest_pin", call<gpioWrite, 0xFFFFFFFF, 1>},
    {"trigger_pin54", call<gpioTrigger, 54, 10, 1>},
    {"trigger_the_largest_pin", call<gpioTrigger, 0xFFFFFFFF, 0, 0>},
    {"pull_pin54", call<gpioSetPullUpDown, 54, PI_PUD_UP>},
    {"pull_pin64", call<gpioSetPullUpDown, 64, PI_PUD_UP>},
    {"pull_the_largest_pin", call<gpioSetPullUpDown, 0xFFFFFFFF, PI_PUD_UP>},
    {"pull_code_3", call<gpioSetPullUpDown, 26, 3>},
    {"pull_the_largest_code", call<gpioSetPullUpDown, 26, 0xFFFFFFFF>},
};

class OutOfRange : public Armv6BoardWith<GuardCase> {};

TEST_P(OutOfRange, an_argument_out_of_range_changes_nothing_and_reads_zero) {
  // Every word reads as ones, so any read that got through would return non-zero.
  for (unsigned word = 0; word < kGpioWords; ++word) plant(gpio(word), 0xFFFFFFFF);
  const GuardCase& c = GetParam();

  const auto run = afterStartUp([&c](OpReport& r) { r.values[0] = c.call(); });

  ASSERT_TRUE(started(run));
  EXPECT_EQ(run.report.values[0], 0u);
  // The trigger and the pull request normally sleep, so a count of 0 shows that the arguments are
  // refused before any waiting begins.
  EXPECT_EQ(run.report.sleeps.count, 0);
  EXPECT_TRUE(onlyChanged({}));
}

INSTANTIATE_TEST_SUITE_P(Arguments, OutOfRange, testing::ValuesIn(kOutOfRange), cases::testName<GuardCase>);

// The two bank reads and the tick already have the entry's signature and stand here directly; the
// other operations go through readOf or call.
const GuardCase kBeforeStartUp[] = {
    {"pull_up", call<gpioSetPullUpDown, 26, PI_PUD_UP>},
    {"set_mode", call<gpioSetMode, 26, 1>},
    {"get_mode", readOf<gpioGetMode, 26>},
    {"read", readOf<gpioRead, 26>},
    {"write", call<gpioWrite, 26, 1>},
    {"trigger", call<gpioTrigger, 26, 10, 1>},
    {"read_bank1", gpioReadBank1},
    {"read_bank2", gpioReadBank2},
    {"clear_bank1", call<gpioClearBank1, 0xFFFFFFFF>},
    {"clear_bank2", call<gpioClearBank2, 0xFFFFFFFF>},
    {"set_bank1", call<gpioSetBank1, 0xFFFFFFFF>},
    {"set_bank2", call<gpioSetBank2, 0xFFFFFFFF>},
    {"tick", gpioTick},
};

class BeforeStartUp : public Armv6BoardWith<GuardCase> {};

TEST_P(BeforeStartUp, an_operation_before_start_up_does_nothing_and_returns_zero) {
  const GuardCase& c = GetParam();
  // Every word reads as ones, should an operation map the blocks by itself.
  for (unsigned word = 0; word < kGpioWords; ++word) plant(gpio(word), 0xFFFFFFFF);
  plant(syst(kSystClo), 0xFFFFFFFF);
  const Words before = memWords();

  struct Report {
    std::uint32_t value;
    sleeps::Log sleeps;
  };
  // Uses inChild() directly because afterStartUp() would call gpioInitialise() first, the very
  // step that must be missing here.
  const auto run = inChild<Report>([&c](Report& r) {
    sleeps::record(r.sleeps, gpio(0));
    r.value = c.call();
    sleeps::stop();
  });

  // An operation that went through an unset handle would crash the child, and the signal would
  // appear in this text.
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.report.value, 0u);
  EXPECT_EQ(run.report.sleeps.count, 0);
  EXPECT_TRUE(::onlyChanged(before, memWords(), {}));
}

INSTANTIATE_TEST_SUITE_P(Operations, BeforeStartUp, testing::ValuesIn(kBeforeStartUp), cases::testName<GuardCase>);

// =======================================================================================
// Newer SoCs, told apart by the processor field of the revision code (bits 12-15)

constexpr unsigned kPupPdnCntrl0 = 57;

TEST(Bcm2712, is_refused_with_one_clear_line_and_dev_mem_is_never_opened) {
  // With no "/dev/mem", opening it would add the root message.
  const auto board = boardWith(
      std::string("processor\t: 0\nBogoMIPS\t: 108.00\n\nRevision\t: c04170\nModel\t\t: Raspberry Pi 5 Model B\n"),
      simboard::DevMem::Absent);
  ASSERT_NE(board, nullptr);
  // The revision is not asked for and stays 0 in the report; only the start-up result and the
  // mappings matter here.
  const auto run = inChild<ScanReport>([](ScanReport& r) {
    r.init = gpioInitialise();
    r.maps = memMappings();
  });
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.report.init, -1);
  // An exact match, so it also proves that the root message was not printed, and with it that
  // start-up gave up before trying the missing file.
  EXPECT_EQ(run.err, "This board's GPIO (BCM2712, Raspberry Pi 5) is not supported\n");
  EXPECT_EQ(run.report.maps.count, 0);
}

// The board's SoC as the layer tells a Pi 5 apart, so a caller can leave "/dev/mem" alone.
TEST(Bcm2712, is_told_apart_by_the_revision_codes_processor_field_alone) {
  struct Case {
    const char* what;
    const char* cpuinfo;
    bool bcm2712;
  };
  // c04170 and d04170 both carry 4 in bits 12-15, with or without an ARMv7 line, and c03114
  // carries 3. The ARMv6 text is the trap: its 4000 has a 4 in the same place, but an ARMv6 board
  // must not be taken for a BCM2712.
  const Case cases[] = {
      {"a Pi 5 (no model name line)", "processor\t: 0\nBogoMIPS\t: 108.00\n\nRevision\t: c04170\n", true},
      {"a Pi 5 on a 32-bit kernel", "model name\t: ARMv7 Processor rev 1 (v7l)\nRevision\t: d04170\n", true},
      {"a Pi 4 (processor field 3)", "processor\t: 0\n\nRevision\t: c03114\n", false},
      {"a Pi 3 on a 32-bit kernel", "model name\t: ARMv7 Processor rev 4 (v7l)\nRevision\t: a02082\n", false},
      // Four digits on ARMv6: the field of a six-digit code is never read there.
      {"an ARMv6 board", "model name\t: ARMv6-compatible processor rev 7 (v6l)\nRevision\t: 4000\n", false},
      {"no revision line", "processor\t: 0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With "/dev/mem" absent, an attempt to open it would leave the root message in the child's
    // standard error, which must stay empty.
    const auto board = boardWith(std::string(c.cpuinfo), simboard::DevMem::Absent);
    ASSERT_NE(board, nullptr);
    struct Report {
      bool bcm2712;
    };
    // Called without gpioInitialise(), so the answer has to come from a scan that the query makes
    // by itself. A child for each text also keeps one case's cached revision away from the next.
    const auto run = inChild<Report>([](Report& r) { r.bcm2712 = gpioHardwareIsBcm2712(); });
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.report.bcm2712, c.bcm2712);
    EXPECT_EQ(run.err, "") << "the scan alone opens nothing but /proc/cpuinfo";
  }
}

// pin, pull code, the control word and the field's shift, the field's value
struct Bcm2711PullCase {
  const char* name;
  std::uint32_t pin;
  std::uint32_t code;
  // Sixteen pins share a control word with two bits each, so the word is 57 + pin / 16 and the
  // shift 2 * (pin % 16). Pin 26 gives word 58 and shift 20, pin 53 word 60 and shift 10.
  unsigned word;
  unsigned shift;
  std::uint32_t field;
};

// Pins 15 and 16 lie on either side of a word boundary: the top field of word 57 and the bottom
// field of word 58. Pin 26 runs through the three codes, and off must clear a field that starts at
// 3.
const std::vector<Bcm2711PullCase> kBcm2711PullCases = {
    {"pin26_up_is_field_value_1", 26, PI_PUD_UP, kPupPdnCntrl0 + 1, 20, 1},
    {"pin26_down_is_field_value_2", 26, PI_PUD_DOWN, kPupPdnCntrl0 + 1, 20, 2},
    {"pin26_off_is_field_value_0", 26, PI_PUD_OFF, kPupPdnCntrl0 + 1, 20, 0},
    {"pin15_is_the_top_field_of_the_first_word", 15, PI_PUD_UP, kPupPdnCntrl0, 30, 1},
    {"pin16_is_the_bottom_field_of_the_second_word", 16, PI_PUD_UP, kPupPdnCntrl0 + 1, 0, 1},
    {"pin53_is_in_the_fourth_word", 53, PI_PUD_DOWN, kPupPdnCntrl0 + 3, 10, 2},
};

class Bcm2711Pull : public testing::TestWithParam<Bcm2711PullCase> {};

TEST_P(Bcm2711Pull, sets_the_pins_two_bit_field_with_one_read_modify_write_and_no_waits) {
  const Bcm2711PullCase& c = GetParam();
  const auto board = boardWith(processors(4, kArmv7Model) + boardLines("Revision\t: c03114\n"));
  ASSERT_NE(board, nullptr);
  const auto at = [](unsigned word) { return gpioAt(kBcm2711Base, word); };
  // Every field reads as reserved (3), so a neighbour that changes shows.
  for (unsigned word = kPupPdnCntrl0; word < kPupPdnCntrl0 + 4; ++word) board->setWord(at(word), 0xFFFFFFFF);
  const Words before = memWords();

  struct Report {
    int init;
    sleeps::Log sleeps;
  };
  // Recording starts after start-up here, so the count covers the pull request alone. The control
  // words lie beyond the 45 words of a snapshot, so their contents are checked only from the
  // parent's view of the memory.
  const auto run = inChild<Report>([&c](Report& r) {
    r.init = gpioInitialise();
    sleeps::record(r.sleeps, gpioAt(kBcm2711Base, 0));
    gpioSetPullUpDown(c.pin, c.code);
    sleeps::stop();
  });

  ASSERT_EQ(run.failure, "");
  ASSERT_EQ(run.report.init, 0) << run.err;
  EXPECT_EQ(run.report.sleeps.count, 0);
  // For pin 26 pulled up, clearing 3 << 20 gives 0xFFCFFFFF, and 1 << 20 then makes it 0xFFDFFFFF.
  // The other fifteen fields keep their 3.
  const std::uint32_t expected = (0xFFFFFFFFu & ~(3u << c.shift)) | (c.field << c.shift);
  // Only that word changes: the legacy pull words 37 to 39 are not connected on this SoC.
  EXPECT_TRUE(::onlyChanged(before, memWords(), {{at(c.word), expected}}));
}

INSTANTIATE_TEST_SUITE_P(PinsAndCodes, Bcm2711Pull, testing::ValuesIn(kBcm2711PullCases), cases::testName<Bcm2711PullCase>);

}  // namespace
