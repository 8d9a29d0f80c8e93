// The bench's report (report.h): rows built from the figures, each row's verdict with it.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace bench {

namespace {

// The targets, each checked against its figure in its row.
constexpr double kLatencyMedianTarget = 1.08;     // x the floor
constexpr double kLatencyP99Target = 1.5;         // x the floor
constexpr double kWriteCallsTarget = 2.0;         // x cat's: two outputs
constexpr std::uint64_t kPeakRssTargetKb = 1536;  // about 1.5 MiB, without an earlier build to compare
constexpr std::uint64_t kOwnMemoryNoiseKb = 8;    // what two runs of one program's own memory differ by

// The sample at quantile `q` (nearest rank) of `samples`.
double quantile(std::vector<double> samples, double q) {
  // Works on its own copy, which it sorts, so the caller's samples keep their order. For 1000
  // samples and q = 0.99 the rank is 990 and the index 989; for 5 samples the median is at index
  // 2. With an even number the median is the lower of the two middle samples: index 24 of 50. q =
  // 1.0 gives the maximum, and no samples give 0.
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  // A rank of 0 is caught before the subtraction, which would otherwise wrap around in the
  // unsigned type.
  return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
}
double median(const std::vector<double>& samples) { return quantile(samples, 0.5); }

// The attribute lets the compiler check the arguments against the pattern, as it does for printf.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  // vsnprintf keeps within the buffer and cuts a result beyond 511 characters, so long texts such
  // as the assembled table are joined as strings instead.
  char text[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// The verdict of a row. NoTarget leaves the cell empty and can never count as missed; No and
// LinesLost both do, and differ only in the text shown.
enum class Met { NoTarget, Yes, No, LinesLost };

Met met(bool yes) { return yes ? Met::Yes : Met::No; }

// The members follow the order of the table's columns, and the rows are filled by position. A row
// that leaves out the last value keeps NoTarget.
struct Row {
  std::string what;
  std::string figure;
  std::string against;
  std::string ratio;
  std::string target;
  Met met = Met::NoTarget;
};

// There is no default case, so a compiler can warn when a new verdict is not handled.
const char* metText(Met met) {
  switch (met) {
    case Met::Yes: return "yes";
    case Met::No: return "NO";
    case Met::LinesLost: return "NO: LOST LINES";
    case Met::NoTarget: break;
  }
  return "";
}

// A pair for one cell; callers pass startwatch's figure first and serialtap's second, as the row
// titles name them.
std::string kib(std::uint64_t a, std::uint64_t b) {
  return format("%llu KiB, %llu KiB", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
}

std::vector<Row> watcherRows(const WatcherFigures& w) {
  // The latency verdicts compare milliseconds with the floor times the target: with a floor of 1
  // ms the median may be at most 1.08 ms and the p99 at most 1.5 ms.
  const double medianMs = median(w.latencyMs);
  const double p99Ms = quantile(w.latencyMs, 0.99);
  // The board's samples are in microseconds and are brought to milliseconds so they can be
  // subtracted from the latency. What remains after the floor, two reads and one poll is shown as
  // the watcher's own share: a median of 1.050 ms with reads of 0.010 ms and a poll of 0.005 ms
  // leaves 0.025 ms.
  const double boardReadMs = median(w.boardReadMicros) / 1000;
  const double boardPollMs = median(w.boardPollMicros) / 1000;
  // A single wake-up, call or tick during the idle watch is enough to miss this target.
  const bool quiet = w.idleWakeups == 0 && w.idleCalls == 0 && w.idleTicks == 0;
  return {
      {format("startwatch: edge to START, median of %d clean edges", kEdges), format("%.3f ms", medianMs),
       format("%g ms floor (the re-check)", kRecheckFloorMs), format("%.3f x", medianMs / kRecheckFloorMs),
       format("<= %.2f x", kLatencyMedianTarget), met(medianMs <= kLatencyMedianTarget * kRecheckFloorMs)},
      {"startwatch: edge to START, p99", format("%.3f ms", p99Ms), format("%g ms floor", kRecheckFloorMs),
       format("%.3f x", p99Ms / kRecheckFloorMs), format("<= %.2f x", kLatencyP99Target),
       met(p99Ms <= kLatencyP99Target * kRecheckFloorMs)},
      {"startwatch: edge to START, max", format("%.3f ms", quantile(w.latencyMs, 1.0)), "", "", ""},
      {format("board's share: a read, a poll of the value file through FUSE, medians of %d", kBoardReads),
       format("%.3f ms, %.3f ms", boardReadMs, boardPollMs), "a wake polls once and reads twice",
       format("watcher's own: %.3f ms", medianMs - kRecheckFloorMs - 2 * boardReadMs - boardPollMs), ""},
      {"startwatch: a wake in steps, medians: edge to 1st read, 1st to 2nd read, 2nd read to START",
       format("%.0f us, %.0f us, %.0f us", median(w.toFirstReadMicros), median(w.pauseMicros), median(w.toStartMicros)),
       "from the board's read times", "", ""},
      {format("startwatch: idle %llds in poll: wake-ups, read/write calls, CPU ticks",
              static_cast<long long>(kIdleWatch.count())),
       format("%llu, %llu, %llu", static_cast<unsigned long long>(w.idleWakeups),
              static_cast<unsigned long long>(w.idleCalls), static_cast<unsigned long long>(w.idleTicks)),
       "", "", "0, 0, 0", met(quiet)},
  };
}

// The rows of one copy, and a note on its reads when it is slower than its target.
std::vector<Row> throughputRows(const Throughput& t, std::string& notes) {
  // Rates are in decimal megabytes: 104857600 bytes in 2 s are about 52 MB/s. Both programs copy
  // the same bytes, so the ratio is really cat's median time divided by serialtap's.
  const double tapRate = t.bytes / median(t.tapSeconds) / 1e6;
  const double catRate = t.bytes / median(t.catSeconds) / 1e6;
  const double ratio = tapRate / catRate;
  const double mebibytes = t.bytes / (1 << 20);
  // Still the total for the run, while the write figures below are already per MiB. The note needs
  // the total to get bytes per call, and the table row divides it later.
  const double tapReads = static_cast<double>(t.tapCalls.reads);
  const double tapWrites = static_cast<double>(t.tapCalls.writes) / mebibytes;
  const double catWrites = static_cast<double>(t.catCalls.writes) / mebibytes;
  // The limit of 1 on both read counts keeps the divisions defined when a count is 0. Notes are
  // appended, so those of several copies follow one another.
  if (ratio < t.copy.target) {
    notes += format("\nWith %zu-byte lines serialtap reads the port %.0f bytes a call and cat %.0f bytes a call.\n",
                    t.copy.lineLength, t.bytes / std::max(tapReads, 1.0),
                    t.bytes / static_cast<double>(std::max<std::uint64_t>(t.catCalls.reads, 1)));
  }
  // The verdict on lost lines looks at serialtap's two outputs only. A loss in cat is shown beside
  // it and reaches the exit status through report.
  return {
      {format("serialtap: %zu MiB of %zu-byte lines to a file and a log (median of %d)", kCopyMebibytes,
              t.copy.lineLength, kCopyRounds),
       format("%.0f MB/s", tapRate), format("cat of the same pty into a file: %.0f MB/s", catRate),
       format("%.2f x cat", ratio), format(">= %.2f x", t.copy.target), met(ratio >= t.copy.target)},
      {format("serialtap: lines lost of %zu (output, log)", t.lines), format("%zu, %zu", t.lost, t.lostLog),
       format("cat: %zu", t.catLost), "", "0, 0", t.lost == 0 && t.lostLog == 0 ? Met::Yes : Met::LinesLost},
      {"serialtap: read, write calls per MiB", format("%.0f, %.0f", tapReads / mebibytes, tapWrites),
       format("cat: %.0f, %.0f", static_cast<double>(t.catCalls.reads) / mebibytes, catWrites),
       format("writes %.2f x cat", tapWrites / catWrites), format("writes <= %.1f x", kWriteCallsTarget),
       met(tapWrites <= kWriteCallsTarget * catWrites)},
  };
}

// Takes the watcher's figures too, because the start-up row shows both programs side by side. None
// of these rows has a target. Slack is converted by integer division, so 50000 ns prints as 50 us
// and anything under 1000 ns as 0.
std::vector<Row> waitRows(const WaitFigures& wait, const WatcherFigures& w) {
  return {
      {format("serialtap: node appears to port open, median / max of %d", kWaitSamples),
       format("%.0f us / %.0f us", median(wait.openMicros), quantile(wait.openMicros, 1.0)),
       format("timer slack %lu us", wait.slackNs / 1000), "", ""},
      {format("serialtap: %d failed open attempts", kOpenTries),
       format("%.2f s (%.1f us each)", wait.failedSeconds, wait.failedSeconds * 1e6 / kOpenTries),
       format("default timer slack %lu us", wait.slackNs / 1000),
       format("slack %lu us: %.2f s", kTightSlackNs / 1000, wait.failedSecondsTightSlack), ""},
      {format("start-up to waiting, median of %d: startwatch, serialtap", kStartSamples),
       format("%.2f ms, %.2f ms", median(w.startMs), median(wait.startMs)),
       "to its first sleep in poll; to the port in raw mode", "", ""},
  };
}

std::vector<Row> memoryRows(const WatcherFigures& w, const std::vector<Throughput>& copies, const Baseline& baseline) {
  Memory tap{0, 0};
  // Takes the highest value of each field over the copy cases, so the row stands for serialtap's
  // worst case.
  for (const Throughput& t : copies) tap = {std::max(tap.peakKb, t.memory.peakKb), std::max(tap.ownKb, t.memory.ownKb)};
  const std::string peak = format("peak RSS after %d edges, while copying: startwatch, serialtap", kEdges);
  const std::string own = "own memory (anonymous RSS) then: startwatch, serialtap";
  // The verdict changes rows with the baseline. Without one, the peak is held against a fixed
  // limit and own memory is only shown. With one, own memory is judged and the peak is only shown,
  // because its shared pages vary between runs.
  if (!baseline.given) {
    return {
        {peak, kib(w.memory.peakKb, tap.peakKb), "no earlier build given", "",
         format("<= %llu KiB each", static_cast<unsigned long long>(kPeakRssTargetKb)),
         met(w.memory.peakKb <= kPeakRssTargetKb && tap.peakKb <= kPeakRssTargetKb)},
        {own, kib(w.memory.ownKb, tap.ownKb), "", "", ""},
    };
  }
  // Each program is compared with its own earlier figure, and both must pass: if the earlier
  // startwatch used 100 KiB, up to 108 KiB is accepted.
  return {
      {peak, kib(w.memory.peakKb, tap.peakKb),
       "the earlier build: " + kib(baseline.startwatch.peakKb, baseline.serialtap.peakKb), "",
       "shared C library pages vary by run"},
      {own, kib(w.memory.ownKb, tap.ownKb), "the earlier build: " + kib(baseline.startwatch.ownKb, baseline.serialtap.ownKb),
       "", format("<= the earlier build's + %llu KiB", static_cast<unsigned long long>(kOwnMemoryNoiseKb)),
       met(w.memory.ownKb <= baseline.startwatch.ownKb + kOwnMemoryNoiseKb &&
           tap.ownKb <= baseline.serialtap.ownKb + kOwnMemoryNoiseKb)},
  };
}

}  // namespace

// Collects the rows first and renders them afterwards. The order of the calls is the order in the
// table, and `notes` gathers text that has to wait until the table is finished.
Report report(const Figures& figures) {
  std::vector<Row> rows = watcherRows(figures.watcher);
  std::string notes;
  Report result;
  for (const Throughput& t : figures.copies) {
    for (Row& row : throughputRows(t, notes)) rows.push_back(std::move(row));
    // Set by a loss in any copy, cat's included, and makes main return 1. A missed target alone
    // does not change the exit status.
    result.linesLost |= t.lost != 0 || t.lostLog != 0 || t.catLost != 0;
  }
  for (Row& row : waitRows(figures.wait, figures.watcher)) rows.push_back(std::move(row));
  for (Row& row : memoryRows(figures.watcher, figures.copies, figures.baseline)) rows.push_back(std::move(row));
  rows.push_back({"ARM binaries, stripped: startwatch, serialtap", figures.armSizes,
                  "the cross build, through arm-linux-gnueabihf-strip", "", ""});

  const Machine& machine = figures.machine;
  result.text = format("Measured on %ld x %s, %s, %s (Release build), load average %s at the start.\n\n",
                       machine.cpus, machine.cpuModel.c_str(), machine.kernel.c_str(), machine.date.c_str(),
                       machine.load.c_str());
  // The six headings must match the order in which the loop below joins a row's members; a cell
  // containing a vertical bar would shift the columns.
  result.text += "| Measure | Figure | Against | Ratio | Target | Met |\n|---|---|---|---|---|---|\n";
  for (const Row& row : rows) {
    result.text += "| " + row.what + " | " + row.figure + " | " + row.against + " | " + row.ratio + " | " +
                   row.target + " | " + metText(row.met) + " |\n";
    // Keeps the row's title, which main prints on standard error for each missed target.
    if (row.met == Met::No || row.met == Met::LinesLost) result.missed.push_back(row.what);
  }
  // Has to follow the loop, since only then is the list of missed targets complete.
  result.text += result.missed.empty() ? "\nEvery target is met.\n"
                                       : format("\n%zu of the targets are not met.\n", result.missed.size());
  result.text += notes;
  return result;
}

}  // namespace bench
