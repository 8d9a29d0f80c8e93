// The board's GPIO model: every change it makes is signalled, which is what a wait on the
// board wakes on; and a poll counts as asleep only once its thread sleeps in the kernel.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gpio_model.h"
#include "simboard.h"

namespace {

using simboard::GpioModel;
using simboard::gpio::Node;
using simboard::gpio::Where;

constexpr int kLine = 26;

// A model with GPIO 26 exported, reporting falling edges, and its value file open and read.
struct Scene {
  int changes = 0;
  GpioModel model{{{{0, "pinctrl-bcm2835", 54}}}, [this] { ++changes; }};
  std::uint64_t value = 0;

  Scene() {
    writeTo({Node::Export}, "26");
    writeTo({Node::Edge, kLine}, "falling");
    value = model.open({Node::Value, kLine}, O_RDONLY).handle;
    model.read(value, 4096, 0, simboard::Clock::now());
  }
  void writeTo(const Where& at, const std::string& text) {
    const std::uint64_t handle = model.open(at, O_WRONLY).handle;
    model.write(handle, text);
    model.release(handle);
  }
};

struct ChangeCase {
  const char* name;
  std::function<void(Scene&)> before;  // sets the scene, may itself signal
  std::function<void(Scene&)> change;
};
std::ostream& operator<<(std::ostream& os, const ChangeCase& c) { return os << c.name; }

const pid_t kPoller = static_cast<pid_t>(syscall(SYS_gettid));

const ChangeCase kChanges[] = {
    {"an_edge", nullptr, [](Scene& s) { s.model.setLevel(kLine, 0); }},
    {"a_level_change_that_is_no_edge", [](Scene& s) { s.model.setLevel(kLine, 0); },
     [](Scene& s) { s.model.setLevel(kLine, 1); }},
    {"an_unexport_by_the_board", nullptr, [](Scene& s) { s.model.unexport(kLine); }},
    {"an_open", nullptr, [](Scene& s) { s.model.open({Node::Direction, kLine}, O_RDONLY); }},
    {"a_failed_open", nullptr, [](Scene& s) { s.model.open({Node::Export}, O_RDONLY); }},
    {"a_read", nullptr, [](Scene& s) { s.model.read(s.value, 4096, 0, simboard::Clock::now()); }},
    {"a_read_of_a_stale_file", [](Scene& s) { s.model.unexport(kLine); },
     [](Scene& s) { s.model.read(s.value, 4096, 0, simboard::Clock::now()); }},
    {"a_write", nullptr, [](Scene& s) { s.writeTo({Node::Edge, kLine}, "both"); }},
    {"a_refused_write", [](Scene& s) { s.model.refuseWrites("gpio26/edge", EIO); },
     [](Scene& s) { s.writeTo({Node::Edge, kLine}, "both"); }},
    {"a_poll_that_sleeps", nullptr, [](Scene& s) { s.model.poll(s.value, kPoller); }},
    {"a_poll_that_reports", [](Scene& s) { s.model.setLevel(kLine, 0); },
     [](Scene& s) { s.model.poll(s.value, kPoller); }},
    {"a_release", nullptr, [](Scene& s) { s.model.release(s.value); }},
};

class ModelChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(ModelChange, IsSignalled) {
  Scene scene;
  if (GetParam().before) GetParam().before(scene);
  const int before = scene.changes;
  GetParam().change(scene);
  EXPECT_GT(scene.changes, before);
}

INSTANTIATE_TEST_SUITE_P(Every, ModelChange, testing::ValuesIn(kChanges),
                         [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// A poll that found nothing but did not sleep (a timeout of 0) is no poll asleep; one that
// sleeps is, until the edge that wakes it.
TEST(BoardPoll, IsAsleepOnlyWhileItsThreadSleeps) {
  auto board = simboard::SimBoard::Builder().board("pi3").build();
  ASSERT_NE(board, nullptr);
  for (const auto& [file, text] : {std::pair{"export", "26"}, std::pair{"gpio26/edge", "falling"}}) {
    const int fd = open((std::string("/sys/class/gpio/") + file).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << file;
    ASSERT_GT(write(fd, text, std::char_traits<char>::length(text)), 0) << file;
    close(fd);
  }
  const int fd = open("/sys/class/gpio/gpio26/value", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[8];
  ASSERT_EQ(read(fd, buffer, sizeof buffer), 2);

  pollfd entry = {fd, POLLPRI, 0};
  ASSERT_EQ(::poll(&entry, 1, 0), 0);
  EXPECT_EQ(board->pollSleeps(kLine), 1);
  EXPECT_FALSE(board->asleepInPoll(kLine)) << "the poll returned at once";

  int woken = -1;
  std::thread sleeper([&] {
    pollfd waiting = {fd, POLLPRI, 0};
    woken = ::poll(&waiting, 1, 10000);
  });
  EXPECT_TRUE(board->waitUntil([&] { return board->asleepInPoll(kLine); }));
  board->fall(kLine);
  sleeper.join();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(board->asleepInPoll(kLine));
  close(fd);
}

}  // namespace
