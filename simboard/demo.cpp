// simboard-demo: both real programs on a simulated board, narrated for a person.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "simboard.h"
#include "support.h"

namespace {

using simboard::Millis;
using simboard::SimBoard;

constexpr int kPin = 26;

// Stage one press, wait until the watcher is asleep again, and show what it printed.
bool show(SimBoard& board, simboard::Program& watcher, const char* title, const std::function<void()>& stage,
           std::size_t expected) {
  // Both counts are taken before the stage runs: its edge can wake the watcher at once, and lines
  // or reads made by then would otherwise be missed.
  const std::size_t before = watcher.lines().size();
  const int readsBefore = board.reads(kPin);
  std::printf("\n  %s\n", title);
  stage();
  // A press that should print nothing has no line to wait for. There the wait for sleep alone
  // gives a wrong line time to appear before the lines are counted.
  if (expected > 0) watcher.waitForLines(before + expected, Millis(5000));
  // The edge woke it; it is asleep again once it has read, decided and polled anew.
  simboard::waitAsleep(board, kPin, readsBefore + 2, Millis(5000));
  const auto lines = watcher.lines();
  for (std::size_t index = before; index < lines.size(); ++index) {
    std::printf("    startwatch printed: %s\n", lines[index].text.c_str());
  }
  if (lines.size() == before) std::printf("    startwatch printed nothing\n");
  std::fflush(stdout);
  // The match is exact, so a surplus line fails the press just as a missing one does. With 2 lines
  // before and 2 after, only an expected count of 0 passes.
  return lines.size() - before == expected;
}

bool watchStarts(const std::string& programDir) {
  std::printf("== startwatch on a simulated Raspberry Pi 3 ==\n"
              "GPIO %d is pulled up: a switch to ground gives a fall. A start signal is a fall\n"
              "that still reads low 1 ms later.\n",
              kPin);
  auto board = SimBoard::Builder().board("pi3").build();
  if (!board) return false;
  simboard::StartedWatcher started =
      simboard::startWatcher(*board, {programDir + "/startwatch", std::to_string(kPin)}, kPin);
  simboard::Program& watcher = started.program;
  // The first press needs a watcher asleep in poll; staged any earlier, its edge could fall into
  // the program's own start-up.
  if (!started.asleep) {
    std::printf("startwatch did not start: %s", watcher.err().c_str());
    return false;
  }
  std::printf("$ startwatch %d      (gpio%d exported, edge falling; asleep in poll)\n", kPin, kPin);

  bool ok = true;
  // The &= evaluates its right side even when ok is already false, so the later presses are still
  // shown after one has gone wrong.
  ok &= show(*board, watcher, "A clean press: the line falls, reads low at the re-check too, then rises.",
              [&] { board->press(kPin); }, 1);
  ok &= show(*board, watcher, "A press that bounces: up and down again while startwatch waits its 1 ms.",
              [&] {
                // Staged before the fall below, which can wake the watcher immediately: its first
                // read could then be over before the reaction existed. That first read answers
                // low, and only afterwards does the line bounce.
                board->afterRead(kPin, 1, [&] {
                  // With the edge set to falling this rise is not reported, so the count of reads
                  // since the edge stays at 1 until the next fall restarts it.
                  board->rise(kPin);
                  board->fall(kPin);  // a new edge: the re-check is its first read
                  board->afterRead(kPin, 1, [&] { board->rise(kPin); });
                });
                board->fall(kPin);
              },
              1);
  ok &= show(*board, watcher, "A glitch: the line is high again before the 1 ms re-check.",
              [&] {
                // The read that follows the edge still answers low; the line rises right after it,
                // so the re-check reads high and no start is printed.
                board->afterRead(kPin, 1, [&] { board->rise(kPin); });
                board->fall(kPin);
              },
              0);
  std::printf("\nstartwatch is still waiting for the next edge; the demo stops it now.\n\n");
  return ok;
}

bool captureLog(const std::string& programDir) {
  std::printf("== serialtap capturing a device's console ==\n");
  const simboard::ScratchTmpfs scratch("1m");
  if (!scratch.mounted()) {
    std::printf("no directory for the log: %s\n", scratch.error().c_str());
    return false;
  }
  const std::string log = scratch.file("run.log");
  auto board = SimBoard::Builder().port(simboard::PortNode::Later).build();
  if (!board) return false;
  std::printf("$ serialtap %s      (the device is not plugged in yet)\n", log.c_str());
  simboard::Program tap = board->run({programDir + "/serialtap", log});
  auto device = board->serial();
  // The device is held back until serialtap blocks in nanosleep, so the port appears to a program
  // already waiting and not to one still starting.
  tap.waitBlockedIn({"nanosleep"}, Millis(5000));
  std::printf("  ... the device appears as /dev/ttyACM0\n");
  device.create();
  // Nothing is sent before the port is raw: in a terminal's cooked mode, carriage returns can be
  // turned into newlines and input echoed back to the sender.
  if (!device.waitRaw(Millis(5000))) {
    std::printf("serialtap never set the port raw: %s", tap.err().c_str());
    return false;
  }
  std::printf("  serialtap opened it and set it raw; the device boots:\n");
  device.send(
      "U-Boot 2024.01 (Jan 01 2024)\r\n"
      "Booting kernel...\r\n"
      "selftest: memory ok\r\n"
      "selftest: flash ok\r\n"
      "VESK: PASS 4/4\r\n"
      "this line comes after the verdict and is never read\r\n");
  const std::optional<int> status = tap.waitExit(Millis(5000));
  std::istringstream out(tap.out());
  for (std::string line; std::getline(out, line);) std::printf("    | %s\n", line.c_str());
  const std::string logged = simboard::fileText(log).value_or("");
  std::printf("  serialtap ended with status %d at the VESK: line; %s holds the same %zu bytes.\n",
              status.value_or(-1), log.c_str(), logged.size());
  // An empty status compares unequal to 0, so a serialtap without an exit status fails here; the
  // -1 above is only for printing. An unreadable log counts as empty text, which matches only an
  // empty output.
  return status == 0 && logged == tap.out();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string programDir = argc > 1 ? argv[1] : PROGRAM_DIR;
  // Comes before both scenes because captureLog mounts a tmpfs, which should stay within this
  // process's own mount namespace.
  const std::string why = simboard::enterPrivateNamespace();
  if (!why.empty()) {
    std::fprintf(stderr, "simboard-demo: cannot enter a private mount namespace: %s\n", why.c_str());
    return 1;
  }
  const bool watched = watchStarts(programDir);
  // Both results are stored before either is tested, so the capture is shown even when the
  // watcher's scene failed.
  const bool captured = captureLog(programDir);
  if (!watched || !captured) {
    std::printf("\nThe demo did not go as described above.\n");
    return 1;
  }
  return 0;
}
