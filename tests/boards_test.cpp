// startwatch on the boards and kernels users run today: every preset, sysfs numbering from
// the chip's base (0 on older kernels, 512 on 6.6 and later), and the SoC's own registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "cases.h"
#include "simboard.h"
#include "support.h"

namespace {

using cases::operator<<;
using simboard::Millis;
using simboard::SimBoard;

constexpr int kPin = 26;

std::string watcherPath() { return simboard::programPath("startwatch", PROGRAM_DIR); }

// Whether the program maps the block at `offset` of /dev/mem shared.
bool mapsShared(simboard::Program& program, std::uint64_t offset) {
  for (const simboard::Mapping& mapping : simboard::mappingsOf(program.pid(), "/dev/mem")) {
    if (mapping.offset == offset && mapping.perms.size() == 4 && mapping.perms[3] == 's') return true;
  }
  return false;
}

struct BoardCase {
  std::string name;  // the preset and the chip's base
  const char* preset;
  unsigned long periphBase;
  bool bcm2711;
  int base;
};

// Every preset, with the sysfs numbering of older kernels (0) and of 6.6 and later (512).
std::vector<BoardCase> everyBoard() {
  struct Preset {
    const char* name;
    unsigned long periphBase;
    bool bcm2711;
  };
  const Preset presets[] = {{"pi1", 0x20000000, false},   {"zero", 0x20000000, false},   {"pi2", 0x3F000000, false},
                            {"pi3", 0x3F000000, false},   {"zero2", 0x3F000000, false},  {"pi3-64", 0x3F000000, false},
                            {"pi4-32", 0xFE000000, true}, {"pi4-64", 0xFE000000, true}};
  std::vector<BoardCase> table;
  for (const Preset& preset : presets) {
    for (const int base : {0, 512}) {
      std::string name = std::string(preset.name) + "_base" + std::to_string(base);
      std::replace(name.begin(), name.end(), '-', '_');
      table.push_back({name, preset.name, preset.periphBase, preset.bcm2711, base});
    }
  }
  return table;
}

class EveryBoard : public testing::TestWithParam<BoardCase> {};

// Each supported board and kernel numbering: the blocks where that SoC has them, the line
// exported under its sysfs number, the pull-up on, and a press that gives one START.
TEST_P(EveryBoard, WatchesTheLineWhereTheBoardHasIt) {
  const BoardCase& board_case = GetParam();
  const int base = board_case.base;
  auto board = SimBoard::Builder().board(board_case.preset).chipBase(base).build();
  ASSERT_NE(board, nullptr);
  simboard::StartedWatcher started = simboard::startWatcher(*board, {watcherPath()}, kPin);
  simboard::Program& watcher = started.program;
  ASSERT_TRUE(started.asleep) << watcher.err();

  EXPECT_TRUE(mapsShared(watcher, board_case.periphBase + 0x200000)) << watcher.maps();
  EXPECT_TRUE(mapsShared(watcher, board_case.periphBase + 0x3000));
  EXPECT_TRUE(mapsShared(watcher, board_case.periphBase + 0x101000));

  const std::string line = std::to_string(base + kPin);
  const auto writes = board->writes();
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[0].path, "export");
  EXPECT_EQ(writes[0].data, line);
  EXPECT_EQ(writes[0].error, 0);
  EXPECT_EQ(writes[1].path, "gpio" + line + "/direction");
  EXPECT_EQ(writes[2].path, "gpio" + line + "/edge");

  const std::uint64_t gpio = board_case.periphBase + 0x200000;
  if (board_case.bcm2711) {
    // GPIO_PUP_PDN_CNTRL_REG1 (word 58) holds pins 16-31; pin 26's field at bits 20-21, 1 = up.
    EXPECT_EQ(board->word(gpio + 4 * 58), 1u << 20);
    EXPECT_EQ(board->word(gpio + 4 * 57), 0u);
    EXPECT_EQ(board->word(gpio + 4 * 38), 0u) << "the legacy clock word is not used";
  }

  board->press(kPin);
  ASSERT_TRUE(watcher.waitForLines(1)) << watcher.err();
  ASSERT_TRUE(simboard::waitAsleep(*board, kPin, 3));
  EXPECT_EQ(watcher.out(), "START\n");
  EXPECT_TRUE(watcher.running());
}

INSTANTIATE_TEST_SUITE_P(Presets, EveryBoard, testing::ValuesIn(everyBoard()), cases::testName<BoardCase>);

// A Pi 5 takes the GPIO character device alone: neither "/dev/mem" (whose absence would add the
// root message) nor sysfs is touched. The simulated board has no /dev/gpiochipN, so no chip is
// labelled as the RP1's; the real-kernel tier runs it on one.
TEST(Pi5, TakesOnlyTheCharacterDeviceAndNamesTheChipItLacks) {
  auto board = SimBoard::Builder().board("pi5").devMem(simboard::DevMem::Absent).build();
  ASSERT_NE(board, nullptr);
  simboard::Program watcher = board->run({watcherPath()});
  EXPECT_EQ(watcher.waitExit(), 1);
  EXPECT_EQ(watcher.err(), "No GPIO chip labelled pinctrl-rp1\n");
  EXPECT_TRUE(board->opens().empty());
  EXPECT_TRUE(board->writes().empty());
}

// Without the sysfs class, the register pull-up comes first as on every other kernel, then the
// character device, which the simulated board lacks.
TEST(NoSysfsClass, SwitchesThePullUpOnThenTakesTheCharacterDevice) {
  {
    auto board = SimBoard::Builder().board("pi3").withoutSysfs().build();
    ASSERT_NE(board, nullptr);
    simboard::Program watcher = board->run({watcherPath()});
    EXPECT_EQ(watcher.waitExit(), 1);
    EXPECT_EQ(watcher.err(), "No GPIO chip labelled pinctrl-bcm*\n");
  }
  auto board = SimBoard::Builder().board("pi3").withoutSysfs().devMem(simboard::DevMem::Absent).build();
  ASSERT_NE(board, nullptr);
  simboard::Program watcher = board->run({watcherPath()});
  EXPECT_EQ(watcher.waitExit(), 1);
  EXPECT_EQ(watcher.err(),
            "This program needs root privileges.  Try using sudo\n"
            "Unable to initialize GPIO! Are you running as root?\n");
}

TEST(SysfsNumbering, PicksTheSocsChipByItsLabelAmongOthers) {
  // A 6.6 kernel on a Pi 3: the firmware's GPIO expander is listed before the SoC's chip.
  auto board = SimBoard::Builder().board("pi3").chipBase(512).extraChip(566, "raspberrypi-exp-gpio", 8).build();
  ASSERT_NE(board, nullptr);
  simboard::StartedWatcher started = simboard::startWatcher(*board, {watcherPath()}, kPin);
  ASSERT_TRUE(started.asleep) << started.program.err();
  ASSERT_FALSE(board->writes().empty());
  EXPECT_EQ(board->writes()[0].data, "538");
}

TEST(SysfsNumbering, WithoutAChipEntryTheSocNumberIsUsed) {
  auto board = SimBoard::Builder().board("pi3").withoutChipEntry().build();
  ASSERT_NE(board, nullptr);
  simboard::StartedWatcher started = simboard::startWatcher(*board, {watcherPath()}, kPin);
  ASSERT_TRUE(started.asleep) << started.program.err();
  EXPECT_EQ(board->writes()[0].data, "26");
}

TEST(SysfsNumbering, APinBeyondTheChipsLinesFailsAtExport) {
  auto board = SimBoard::Builder().board("pi3").chipBase(512).ngpio(28).build();
  ASSERT_NE(board, nullptr);
  simboard::Program watcher = board->run({watcherPath(), "30"});
  EXPECT_EQ(watcher.waitExit(), 1);
  EXPECT_EQ(watcher.err(), "Unable to export GPIO: Invalid argument\n");
  ASSERT_FALSE(board->writes().empty());
  EXPECT_EQ(board->writes()[0].data, "542");
  EXPECT_EQ(board->writes()[0].error, EINVAL);
}

TEST(SysfsNumbering, MessagesNameTheLineBySysfsNumber) {
  auto board = SimBoard::Builder().board("pi3").chipBase(512).build();
  ASSERT_NE(board, nullptr);
  simboard::StartedWatcher started = simboard::startWatcher(*board, {watcherPath()}, kPin);
  simboard::Program& watcher = started.program;
  ASSERT_TRUE(started.asleep) << watcher.err();
  // Someone else unexports the line between the two reads of a wake.
  board->afterRead(kPin, 1, [&] { board->unexport(kPin); });
  board->fall(kPin);
  EXPECT_EQ(watcher.waitExit(), 1);
  EXPECT_EQ(watcher.err(), "Lost gpio 538: its value file no longer reads (No such device)\n");
  EXPECT_EQ(watcher.out(), "");
}

}  // namespace
