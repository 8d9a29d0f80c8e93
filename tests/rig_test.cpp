// End-to-end tests of the rig script in examples/: the real startwatch and serialtap, run by the
// script on the simulated board, as a board user runs them. A press is a fall of the start line;
// its START is in the pipe to the script once the watcher, having read the line twice, sleeps in
// poll again. The script's own state is read from its reports and from where it blocks.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cases.h"
#include "simboard.h"
#include "support.h"

namespace {

using cases::operator<<;
using simboard::Program;
using simboard::RunOptions;
using simboard::SerialDevice;
using simboard::SimBoard;

constexpr int kPin = 26;
constexpr char kPort[] = "/dev/ttyACM0";

// The members of session `sid` (the script and everything it started) that hold the serial
// port open.
std::vector<pid_t> portHolders(pid_t sid) {
  std::vector<pid_t> holders;
  for (const pid_t pid : simboard::sessionMembers(sid)) {
    if (simboard::descriptorOn(pid, kPort) >= 0) holders.push_back(pid);
  }
  return holders;
}

std::string shellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class Rig : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.mounted()) << scratch_.error();
    logs_ = scratch_.file("logs");
    bin_ = scratch_.file("bin");
    ASSERT_EQ(mkdir(logs_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    // The script finds the programs on its PATH: the builds under test, through the emulator
    // where the board's runs use one.
    const char* emulator = std::getenv("SIMBOARD_EMULATOR");
    for (const char* name : {"startwatch", "serialtap"}) {
      const std::string wrapper = bin_ + "/" + name;
      std::ofstream(wrapper) << "#!/bin/sh\nexec " << (emulator != nullptr ? emulator : "") << " "
                             << shellQuoted(simboard::programPath(name, PROGRAM_DIR)) << " \"$@\"\n";
      ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    }
  }

  void TearDown() override { takeDown(); }

  // Kill the script's session, then take the board down: nothing the script started may
  // outlive it and hold the board's files.
  void takeDown() {
    if (rig_) {
      kill(-rig_->pid(), SIGKILL);
      rig_.reset();
    }
    board_.reset();
  }

  // Build the board and start the script with `args`; wait until the watcher sleeps in poll.
  void startRig(std::vector<std::string> args, SimBoard::Builder builder = SimBoard::Builder().board("pi3")) {
    board_ = builder.build();
    ASSERT_NE(board_, nullptr);
    const char* path = std::getenv("PATH");
    std::vector<std::string> argv{"env", "PATH=" + bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                                  "bash", RIG_SCRIPT, "-l", logs_};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.newSession = true;    // its own session and process group, as under a service manager
    options.useEmulator = false;  // the script is the host's; its wrappers start the programs
    rig_.emplace(board_->run(argv, options));
  }

  void waitWatching() {
    ASSERT_TRUE(simboard::waitAsleep(*board_, kPin, 1)) << "the watcher never slept in poll; stderr: " << rig_->err();
  }

  // A press and release of the start button; returns once its START is in the pipe.
  void press() {
    const int before = board_->reads(kPin);
    board_->press(kPin);
    ASSERT_TRUE(simboard::waitAsleep(*board_, kPin, before + 2))
        << "the watcher did not take the press; stderr: " << rig_->err();
  }

  // Wait until a capture of this rig has the port open.
  void waitCapturing() {
    ASSERT_TRUE(simboard::waitFor([&] { return !portHolders(rig_->pid()).empty(); }))
        << "no capture opened the port; stderr: " << rig_->err();
  }

  // The rig's reports so far.
  std::vector<std::string> reports() {
    std::vector<std::string> texts;
    for (const simboard::OutputLine& line : rig_->lines()) texts.push_back(line.text);
    return texts;
  }

  // Wait for `n` reports, then for the rig to wait for the next START: what it reported
  // by then is all it will report until the next press.
  std::vector<std::string> reportsOnceIdle(std::size_t n) {
    EXPECT_TRUE(rig_->waitForLines(n)) << "stderr: " << rig_->err();
    EXPECT_TRUE(rig_->waitBlockedIn({"read"})) << "stderr: " << rig_->err();
    return reports();
  }

  // The capture logs, by name.
  std::vector<std::string> logNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(logs_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string logPath(const std::string& name) const { return logs_ + "/" + name; }

  simboard::ScratchTmpfs scratch_{"16m"};
  std::string logs_;
  std::string bin_;
  std::unique_ptr<SimBoard> board_;
  std::optional<Program> rig_;
};

// A log's name: the date and time, "2026-12-24_09-30-00", then "-2", "-3", ... when that was
// taken, then ".log".
bool isLogName(const std::string& name) {
  const std::string shape = "dddd-dd-dd_dd-dd-dd";
  if (name.size() < shape.size() + 4 || name.compare(name.size() - 4, 4, ".log") != 0) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i]) return false;
  }
  const std::string rest = name.substr(shape.size(), name.size() - 4 - shape.size());
  return rest.empty() || (rest.size() > 1 && rest[0] == '-' &&
                          std::all_of(rest.begin() + 1, rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }));
}

// "run N: START, capturing into DIR/2026-12-24_09-30-00.log": the log's name.
std::string capturedInto(const std::string& report, int run, const std::string& logs) {
  const std::string prefix = "run " + std::to_string(run) + ": START, capturing into " + logs + "/";
  const std::string name = report.compare(0, prefix.size(), prefix) == 0 ? report.substr(prefix.size()) : "";
  if (!isLogName(name)) {
    ADD_FAILURE() << "not the start of run " << run << " into " << logs << ": " << report;
    return "";
  }
  return name;
}

TEST_F(Rig, EachStartRunsOneCaptureIntoItsOwnLogAndReportsItsStatusAndVerdict) {
  ASSERT_NO_FATAL_FAILURE(startRig({"-t", "60"}));
  ASSERT_NO_FATAL_FAILURE(waitWatching());
  SerialDevice dev = board_->serial();

  // Status 0 says only that the marker line came: the second device failed.
  const std::string sessions[] = {"boot\r\nself-test 3/3\r\nVESK: PASS 3/3\r\n", "boot\nself-test 2/3\nVESK: FAIL 2/3\n"};
  const std::string verdicts[] = {"VESK: PASS 3/3", "VESK: FAIL 2/3"};
  std::vector<std::string> names;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_NO_FATAL_FAILURE(press());
    ASSERT_NO_FATAL_FAILURE(waitCapturing());
    ASSERT_TRUE(dev.waitRaw());
    ASSERT_TRUE(dev.send(sessions[run - 1]));
    const std::vector<std::string> got = reportsOnceIdle(2 * run);
    ASSERT_EQ(got.size(), 2u * run);
    names.push_back(capturedInto(got[2 * run - 2], run, logs_));
    EXPECT_EQ(got[2 * run - 1],
              "run " + std::to_string(run) + ": status 0 (the marker line arrived), verdict: " + verdicts[run - 1]);
    // The log holds the device's text as it came, carriage returns included.
    EXPECT_EQ(simboard::fileText(logPath(names.back())), sessions[run - 1]);
    EXPECT_TRUE(portHolders(rig_->pid()).empty()) << "the capture did not end";
  }
  EXPECT_NE(names[0], names[1]);
  std::vector<std::string> expectedNames = names;
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(logNames(), expectedNames);
  EXPECT_EQ(rig_->err(), "Opening " + logPath(names[0]) + "\nOpening " + logPath(names[1]) + "\n");
  EXPECT_TRUE(rig_->running());
}

struct QueueCase {
  const char* name;
  std::vector<std::string> args;
  bool drop;
};
const QueueCase kQueues[] = {{"queued", {}, false}, {"dropped with -d", {"-d"}, true}};

class RigQueue : public Rig, public testing::WithParamInterface<QueueCase> {};

TEST_P(RigQueue, StartsDuringACaptureEachQueueARunUnlessDropped) {
  const QueueCase& c = GetParam();
  const std::string session = "boot\nVESK: PASS\n";
  const std::string passed = ": status 0 (the marker line arrived), verdict: VESK: PASS";
  ASSERT_NO_FATAL_FAILURE(startRig(c.args));
  ASSERT_NO_FATAL_FAILURE(waitWatching());
  SerialDevice dev = board_->serial();
  ASSERT_NO_FATAL_FAILURE(press());
  ASSERT_NO_FATAL_FAILURE(waitCapturing());
  ASSERT_TRUE(dev.waitRaw());
  // Two more presses while the first capture runs.
  ASSERT_NO_FATAL_FAILURE(press());
  ASSERT_NO_FATAL_FAILURE(press());
  ASSERT_TRUE(dev.send(session));

  std::vector<std::string> got;
  if (c.drop) {
    got = reportsOnceIdle(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "run 1" + passed);
    EXPECT_EQ(got[2], "run 1: dropped 2 START(s) that came during the capture");
    EXPECT_TRUE(portHolders(rig_->pid()).empty()) << "a dropped START started a capture";
    // The next press starts the next run.
    ASSERT_NO_FATAL_FAILURE(press());
    ASSERT_NO_FATAL_FAILURE(waitCapturing());
    ASSERT_TRUE(dev.send(session));
    got = reportsOnceIdle(5);
    ASSERT_EQ(got.size(), 5u);
    capturedInto(got[3], 2, logs_);
    EXPECT_EQ(got[4], "run 2" + passed);
  } else {
    // Each waiting START starts its capture as soon as the one before has ended.
    for (int run = 2; run <= 3; ++run) {
      ASSERT_TRUE(rig_->waitForLines(2 * run - 1)) << "stderr: " << rig_->err();
      ASSERT_NO_FATAL_FAILURE(waitCapturing());
      ASSERT_TRUE(dev.send(session));
    }
    got = reportsOnceIdle(6);
    ASSERT_EQ(got.size(), 6u);
    for (int run = 1; run <= 3; ++run) {
      capturedInto(got[2 * run - 2], run, logs_);
      EXPECT_EQ(got[2 * run - 1], "run " + std::to_string(run) + passed);
    }
  }
  EXPECT_EQ(logNames().size(), c.drop ? 2u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Starts, RigQueue, testing::ValuesIn(kQueues), cases::testName<QueueCase>);

TEST_F(Rig, ACaptureWithoutAMarkerEndsAtTheTimeLimitAndTheRigWaitsForTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(startRig({"-t", "1"}));
  ASSERT_NO_FATAL_FAILURE(waitWatching());
  ASSERT_NO_FATAL_FAILURE(press());
  ASSERT_NO_FATAL_FAILURE(waitCapturing());
  const std::vector<std::string> got = reportsOnceIdle(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "run 1: status 124 (no marker line within 1 s), verdict: none");
  EXPECT_TRUE(portHolders(rig_->pid()).empty()) << "the capture outlived its time limit";
  EXPECT_TRUE(rig_->running());
}

TEST_F(Rig, StopEndsTheWatcherAndARunningCaptureWithTheRig) {
  ASSERT_NO_FATAL_FAILURE(startRig({}));
  ASSERT_NO_FATAL_FAILURE(waitWatching());
  ASSERT_NO_FATAL_FAILURE(press());
  ASSERT_NO_FATAL_FAILURE(waitCapturing());
  const pid_t session = rig_->pid();
  ASSERT_GE(simboard::sessionMembers(session).size(), 3u) << "the script, the watcher and the capture";
  // A service manager's stop: TERM to the script alone.
  rig_->signal(SIGTERM);
  const bool allEnded = simboard::waitFor([&] { return simboard::sessionMembers(session).empty(); });
  EXPECT_TRUE(allEnded) << "left running: " << simboard::sessionMembers(session).size() << " processes";
  // What is left holds the script's output open, which the wait for its exit takes to the end.
  if (!allEnded) kill(-session, SIGKILL);
  EXPECT_EQ(rig_->waitExit(), 128 + SIGTERM);
}

TEST_F(Rig, AWatcherThatCannotStartEndsTheRigWithStatus1) {
  ASSERT_NO_FATAL_FAILURE(startRig({}, SimBoard::Builder().board("pi3").devMem(simboard::DevMem::Absent)));
  EXPECT_EQ(rig_->waitExit(), 1);
  const std::string err = rig_->err();
  EXPECT_NE(err.find("Unable to initialize GPIO! Are you running as root?\n"), std::string::npos) << err;
  EXPECT_NE(err.find("startwatch-rig: startwatch ended with status 1\n"), std::string::npos) << err;
  EXPECT_EQ(rig_->out(), "");
  EXPECT_TRUE(logNames().empty());
}

}  // namespace
