// Stress scenarios on the simulated board: many seeded random presses for the watcher, and a
// hundred mebibytes of random device text for the capture tool. The expected output comes from a
// small model of each program's rules, applied to the staged input, never from the program.
// Every step is keyed to the program's own reads, so a run is the same on any machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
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
using simboard::Millis;
using simboard::Program;
using simboard::SimBoard;
using namespace std::string_literals;

// A small seeded generator, so the staged sequences are the same with every C++ library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number from 0 to `bound` - 1.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// --- startwatch: presses with bounce and glitches ---

constexpr int kPin = 26;
constexpr std::size_t kPressesPerShard = 2500;
// 4 x 2500 = 10,000 presses, in shards that run side by side.
struct ShardCase {
  const char* name;
  std::uint64_t seed;
};
constexpr ShardCase kShards[] = {{"seed 1", 1}, {"seed 2", 2}, {"seed 3", 3}, {"seed 4", 4}};
constexpr int kMostWakes = 4;
constexpr int kMostChanges = 4;

// One press as staged: it starts with a fall of the line, high before it; then, after each of the
// watcher's reads of the value file, the line changes level this many times.
struct Press {
  std::vector<int> changesAfterRead;
};

struct Prediction {
  int reads;
  int starts;
};

// The watcher's rule, for one press: a wake reads the line, waits 1 ms and reads it again; a low
// line at that second read is a start signal. Falls during the pause are seen by the second read;
// a fall after it wakes the next poll at once, and the wake repeats.
Prediction predict(const Press& press) {
  Prediction prediction{0, 0};
  int level = 0;  // the press's own fall woke the watcher
  bool woken = true;
  std::size_t read = 0;
  const auto change = [&](int times) {
    bool fell = false;
    for (int i = 0; i < times; ++i) {
      fell |= level == 1;
      level = 1 - level;
    }
    return fell;
  };
  while (woken && read < press.changesAfterRead.size()) {
    ++prediction.reads;  // the first read; what follows happens during the pause
    change(press.changesAfterRead[read++]);
    ++prediction.reads;  // the re-check decides
    if (level == 0) ++prediction.starts;
    woken = read < press.changesAfterRead.size() && change(press.changesAfterRead[read++]);
  }
  return prediction;
}

// A random press of one to kMostWakes wakes: bounce and glitches during each pause, and after
// each deciding read a bounce that falls again (another wake) or, for the last wake, one that
// does not.
Press randomPress(Random& random) {
  Press press;
  const int wakes = 1 + static_cast<int>(random.below(kMostWakes));
  int level = 0;
  for (int wake = 1; wake <= wakes; ++wake) {
    // During the pause: often nothing, else a glitch or bounce of up to kMostChanges changes.
    const int pause = random.chance(40) ? 0 : 1 + static_cast<int>(random.below(kMostChanges));
    press.changesAfterRead.push_back(pause);
    level ^= pause & 1;
    // After the deciding read: from a high line one change is a fall, from a low line two are.
    int after;
    if (wake < wakes) {
      after = level == 1 ? 1 + static_cast<int>(random.below(3)) : 2 + static_cast<int>(random.below(2));
    } else {
      after = level == 1 ? 0 : static_cast<int>(random.below(2));
    }
    press.changesAfterRead.push_back(after);
    level ^= after & 1;
  }
  return press;
}

std::string describe(const Press& press) {
  std::ostringstream text;
  text << "changes after each read:";
  for (int changes : press.changesAfterRead) text << ' ' << changes;
  return text.str();
}

// Stage the changes after read `index` of `press` and on, one reaction at a time: the board
// counts reads from the last reported edge, so each reaction's count follows from the one before.
void stage(SimBoard* board, std::shared_ptr<const Press> press, std::size_t index, int readsSinceEdge) {
  board->afterRead(kPin, readsSinceEdge, [board, press, index, readsSinceEdge] {
    bool fell = false;
    for (int i = 0; i < press->changesAfterRead[index]; ++i) {
      const int level = board->line(kPin)->level;
      fell |= level == 1;
      board->setLevel(kPin, 1 - level);
    }
    if (index + 1 < press->changesAfterRead.size()) stage(board, press, index + 1, fell ? 1 : readsSinceEdge + 1);
  });
}

class PressStress : public testing::TestWithParam<ShardCase> {};

TEST_P(PressStress, BouncingAndGlitchingPressesGiveExactlyTheStartsOfOneRecheck) {
  auto board = SimBoard::Builder().board("pi3").build();
  ASSERT_NE(board, nullptr);
  simboard::StartedWatcher started =
      simboard::startWatcher(*board, {simboard::programPath("startwatch", PROGRAM_DIR)}, kPin);
  Program& watcher = started.program;
  ASSERT_TRUE(started.asleep) << watcher.err();
  ASSERT_EQ(board->reads(kPin), 1);

  Random random(GetParam().seed);
  std::size_t starts = 0;
  int glitches = 0;
  int extraWakes = 0;
  for (std::size_t number = 0; number < kPressesPerShard; ++number) {
    const auto press = std::make_shared<const Press>(randomPress(random));
    const Prediction expected = predict(*press);
    ASSERT_EQ(static_cast<std::size_t>(expected.reads), press->changesAfterRead.size()) << describe(*press);
    glitches += expected.starts < expected.reads / 2 ? 1 : 0;
    extraWakes += expected.reads / 2 - 1;

    SCOPED_TRACE("press " + std::to_string(number) + ", " + describe(*press));
    const int readsBefore = board->reads(kPin);
    if (board->line(kPin)->level == 0) board->rise(kPin);  // reported to nobody: edges are falling
    stage(board.get(), press, 0, 1);
    board->fall(kPin);
    ASSERT_TRUE(simboard::waitAsleep(*board, kPin, readsBefore + expected.reads))
        << "reads " << board->reads(kPin) - readsBefore << " of " << expected.reads << "; " << watcher.err();
    ASSERT_EQ(board->reads(kPin) - readsBefore, expected.reads);
    starts += static_cast<std::size_t>(expected.starts);
    ASSERT_TRUE(watcher.waitForLines(starts)) << watcher.err();
    ASSERT_EQ(watcher.lines().size(), starts);
  }
  // A clean press closes the run: its START is read after anything written before it.
  if (board->line(kPin)->level == 0) board->rise(kPin);
  board->fall(kPin);
  ASSERT_TRUE(watcher.waitForLines(starts + 1));
  std::string expectedOut;
  for (std::size_t i = 0; i <= starts; ++i) expectedOut += "START\n";
  EXPECT_EQ(watcher.out(), expectedOut);
  EXPECT_EQ(watcher.err(), "");
  EXPECT_TRUE(watcher.running());
  // The random staging reached the cases that matter, many times over.
  EXPECT_GT(glitches, static_cast<int>(kPressesPerShard / 10));
  EXPECT_GT(extraWakes, static_cast<int>(kPressesPerShard / 2));
}

INSTANTIATE_TEST_SUITE_P(Seeds, PressStress, testing::ValuesIn(kShards), cases::testName<ShardCase>);

// --- serialtap: random device text ---

constexpr std::size_t kInputBytes = std::size_t{100} << 20;  // 100 MiB
constexpr std::size_t kPieceMax = 1023;
constexpr std::size_t kLongestLine = 5000;  // line feed included
constexpr char kMarker[] = "VESK:";
constexpr std::size_t kMarkerLength = sizeof kMarker - 1;
// A few seconds' work on any machine; past this the program is stuck.
constexpr Millis kCopyDeadline{60000};

// Lines that start like the marker without being it.
const std::string kLookalikes[] = {"vesk: lower case\n"s,        " VESK: after a blank\n"s, "VESK without a colon\n"s,
                                   "VESK\n"s,                    "VES\n"s,                  "VESK;\n"s,
                                   "VE\0SK: a NUL inside\n"s,    "\0VESK: a NUL first\n"s,  "\rVESK: a carriage return first\n"s};

// What serialtap writes, to standard output and to the log alike, for `input`: pieces of a line
// with its line feed, or of kPieceMax bytes of a longer one; each written up to its first NUL;
// the first piece whose written text begins with the marker is the last one.
struct Copy {
  std::string written;
  std::size_t markerPieceEnd;  // where in the input the marker piece ends; 0: no marker
};

Copy expectedCopy(const std::string& input) {
  Copy copy{"", 0};
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t end = std::min(at + kPieceMax, input.size());
    const std::size_t lineFeed = input.find('\n', at);
    if (lineFeed != std::string::npos && lineFeed < end) end = lineFeed + 1;
    const std::size_t nul = input.find('\0', at);
    const std::size_t textEnd = nul != std::string::npos && nul < end ? nul : end;
    copy.written.append(input, at, textEnd - at);
    const bool marker = textEnd - at >= kMarkerLength && input.compare(at, kMarkerLength, kMarker) == 0;
    at = end;
    if (marker) {
      copy.markerPieceEnd = at;
      break;
    }
  }
  return copy;
}

// How much of expectedCopy(input).written is written once the input up to each of `cuts`
// (ascending, none past the marker piece) has been read: all text of the finished pieces and
// the text so far of the piece being read.
std::vector<std::size_t> writtenAtCuts(const std::string& input, const std::vector<std::size_t>& cuts) {
  std::vector<std::size_t> written;
  std::size_t before = 0;  // text of the pieces before the one at `at`
  std::size_t at = 0;
  auto cut = cuts.begin();
  while (cut != cuts.end() && at < input.size()) {
    std::size_t end = std::min(at + kPieceMax, input.size());
    const std::size_t lineFeed = input.find('\n', at);
    if (lineFeed != std::string::npos && lineFeed < end) end = lineFeed + 1;
    const std::size_t nul = input.find('\0', at);
    const std::size_t textEnd = nul != std::string::npos && nul < end ? nul : end;
    for (; cut != cuts.end() && *cut <= end; ++cut) written.push_back(before + std::min(*cut, textEnd) - std::min(at, *cut));
    before += textEnd - at;
    at = end;
  }
  return written;
}

// One random line of up to kLongestLine bytes: any byte but a line feed; in some lines NULs or
// carriage returns more often than chance gives; lengths around the piece size more often too.
void appendRandomLine(Random& random, std::string& text) {
  std::size_t length;  // without the line feed
  const std::size_t kind = random.below(100);
  if (kind < 60) {
    length = random.below(120);
  } else if (kind < 80) {
    length = kPieceMax - 3 + random.below(6);  // 1020 to 1025: one piece, just, or two
  } else if (kind < 85) {
    length = 2 * kPieceMax - 3 + random.below(6);
  } else {
    length = random.below(kLongestLine);
  }
  static constexpr unsigned kNulPerMille[] = {0, 0, 2, 20};
  static constexpr unsigned kCarriageReturnPerMille[] = {0, 20};
  const unsigned nuls = kNulPerMille[random.below(std::size(kNulPerMille))];
  const unsigned carriageReturns = kCarriageReturnPerMille[random.below(std::size(kCarriageReturnPerMille))];
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t draw = random.next();
    const unsigned pick = static_cast<unsigned>(draw % 1000);
    char byte = static_cast<char>((draw >> 32) % 255 + 1);  // 1 to 255
    if (pick < nuls) {
      byte = '\0';
    } else if (pick < nuls + carriageReturns) {
      byte = '\r';
    } else if (byte == '\n') {
      byte = 'n';
    }
    text += byte;
  }
  text += '\n';
}

// Random text of at least `bytes`, with lookalikes of the marker at piece starts, then the marker
// at the start of a long line's second piece and a line that must never be copied.
std::string randomDeviceText(Random& random, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 2 * kLongestLine);
  while (text.size() < bytes) {
    if (random.chance(2)) {
      const std::size_t which = random.below(std::size(kLookalikes));
      // Half of them as the second piece of a long line.
      if (random.chance(50)) text.append(kPieceMax, 'x');
      text += kLookalikes[which];
    } else {
      appendRandomLine(random, text);
    }
  }
  text.append(kPieceMax, 'y');
  text += "VESK: the end, in the second piece of its line\r\n";
  text += "after the marker: never copied\n";
  return text;
}

// Where `got` first differs from `want`, for a readable failure.
std::string firstDifference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  std::ostringstream text;
  text << "sizes " << got.size() << " and " << want.size() << ", first difference at byte " << at;
  return text.str();
}

// Read the port while `sending`, as a program would that reads all.
void drainPort(const std::atomic<bool>& sending) {
  const int port = open("/dev/ttyACM0", O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (port < 0) return;
  char buffer[65536];
  while (sending) {
    if (read(port, buffer, sizeof buffer) <= 0) std::this_thread::sleep_for(Millis(1));
  }
  close(port);
}

TEST(SerialStress, HundredMebibytesOfRandomTextAreCopiedPieceByPieceToOutputAndLog) {
  Random random(2024);
  const std::string input = randomDeviceText(random, kInputBytes);
  const Copy expected = expectedCopy(input);
  // The data's own check: only the final marker ends the copy, and only the last line follows it.
  ASSERT_EQ(expected.markerPieceEnd, input.rfind('\n', input.size() - 2) + 1);

  // A tmpfs for the copies, so the disk plays no part.
  const simboard::ScratchTmpfs scratch("512m");
  ASSERT_TRUE(scratch.mounted()) << scratch.error();
  const std::string out = scratch.file("out");
  const std::string log = scratch.file("log");
  auto board = SimBoard::Builder().withoutSysfs().port(simboard::PortNode::Present).build();
  ASSERT_NE(board, nullptr);
  simboard::RunOptions options;
  options.stdoutPath = out;
  Program tap = board->run({simboard::programPath("serialtap", PROGRAM_DIR), log}, options);
  auto device = board->serial();
  ASSERT_TRUE(device.waitRaw()) << tap.err();
  std::atomic<bool> sending{true};
  bool sent = false;
  std::thread sender([&] {
    sent = device.send(input, kCopyDeadline);
    sending = false;
  });
  const std::optional<int> status = tap.waitExit(kCopyDeadline);
  if (!status) tap.signal(SIGKILL);
  // A program that ended early left the device waiting on a full port: read the rest away.
  if (sending) drainPort(sending);
  sender.join();
  EXPECT_TRUE(sent) << "the device could not send everything";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tap.err(), "Opening " + log + "\n");

  const std::optional<std::string> written = simboard::fileText(out);
  const std::optional<std::string> logged = simboard::fileText(log);
  ASSERT_TRUE(written && logged);
  EXPECT_TRUE(*written == expected.written) << "standard output: " << firstDifference(*written, expected.written);
  EXPECT_TRUE(*logged == expected.written) << "log: " << firstDifference(*logged, expected.written);
}

// The same rules with the reads cut at random places, often a few bytes apart: the device sends
// a slice once the program has read the one before, so every read ends where a slice ends (inside
// a piece, inside the marker's first bytes, just after a NUL). After each slice standard output
// and the log hold all the text of what was read: nothing is held back until more arrives.
TEST(SerialStress, TextCutIntoRandomReadsIsWrittenOutAsItArrives) {
  constexpr std::size_t kSlicedBytes = std::size_t{1} << 20;
  Random random(7);
  const std::string input = randomDeviceText(random, kSlicedBytes);
  const Copy expected = expectedCopy(input);
  const std::size_t markerStart = input.rfind("VESK: the end");
  ASSERT_EQ(expected.markerPieceEnd, input.rfind('\n', input.size() - 2) + 1);

  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < expected.markerPieceEnd;) {
    const std::size_t slice = random.chance(30) ? 1 + random.below(6) : 1 + random.below(2500);
    std::size_t next = std::min(at + slice, expected.markerPieceEnd);
    // The final marker's first bytes come in two reads.
    if (at < markerStart + 2 && next > markerStart + 2) next = markerStart + 2;
    cuts.push_back(next);
    at = next;
  }
  const std::vector<std::size_t> written = writtenAtCuts(input, cuts);
  ASSERT_EQ(written.size(), cuts.size());
  ASSERT_EQ(written.back(), expected.written.size());

  const simboard::ScratchTmpfs scratch("512m");
  ASSERT_TRUE(scratch.mounted()) << scratch.error();
  const std::string log = scratch.file("log");
  auto board = SimBoard::Builder().withoutSysfs().port(simboard::PortNode::Present).build();
  ASSERT_NE(board, nullptr);
  Program tap = board->run({simboard::programPath("serialtap", PROGRAM_DIR), log});
  auto device = board->serial();
  ASSERT_TRUE(device.waitRaw()) << tap.err();
  std::size_t at = 0;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    ASSERT_TRUE(device.send(std::string_view(input).substr(at, cuts[i] - at)));
    at = cuts[i];
    if (i + 1 == cuts.size()) break;  // the marker piece: the program ends
    SCOPED_TRACE("slice " + std::to_string(i) + ", input read up to byte " + std::to_string(at));
    ASSERT_TRUE(device.waitConsumed(tap) && tap.waitBlockedIn({"read"})) << tap.err();
    struct stat logStat {};
    ASSERT_EQ(stat(log.c_str(), &logStat), 0);
    ASSERT_EQ(static_cast<std::size_t>(logStat.st_size), written[i]);
    ASSERT_EQ(tap.out().size(), written[i]);
  }
  EXPECT_EQ(tap.waitExit(), 0);
  EXPECT_EQ(tap.err(), "Opening " + log + "\n");
  const std::string out = tap.out();
  const std::optional<std::string> logged = simboard::fileText(log);
  ASSERT_TRUE(logged);
  EXPECT_TRUE(out == expected.written) << "standard output: " << firstDifference(out, expected.written);
  EXPECT_TRUE(*logged == expected.written) << "log: " << firstDifference(*logged, expected.written);
}

}  // namespace
