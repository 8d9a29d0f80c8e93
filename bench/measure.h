// The bench's measurements: the real programs on the simulated board, and what they are held
// against. Every function either returns its figures or ends the bench with a message (fail).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr int kPin = 26;
constexpr int kEdges = 1000;
constexpr std::chrono::seconds kIdleWatch{10};
constexpr std::size_t kCopyMebibytes = 100;
constexpr std::size_t kCopyBytes = kCopyMebibytes << 20;
constexpr int kCopyRounds = 5;  // each program, alternately
constexpr int kWaitSamples = 100;
constexpr int kStartSamples = 50;
constexpr int kBoardReads = 2000;
constexpr double kRecheckFloorMs = 1.0;
// serialtap's tries to open its port before it gives up.
constexpr int kOpenTries = 65536;
// The timer slack the failed tries are measured with besides the default.
constexpr unsigned long kTightSlackNs = 1000;

// One measured copy: its lines' length and the throughput it must reach, as a share of cat's.
struct CopyCase {
  std::size_t lineLength;
  double target;
};
constexpr CopyCase kCopyCases[] = {{80, 0.90}, {1023, 0.95}};

// Ends the bench: a measurement that cannot be made has no figure.
[[noreturn]] void fail(const std::string& why);

// --- the machine ---

struct Machine {
  long cpus;
  std::string cpuModel;
  std::string kernel;
  std::string date;
  std::string load;  // the load average over the last minute as the bench starts
};
// Read before the namespace is entered: a board puts its own /proc/cpuinfo in place.
Machine describeMachine();

// A process's memory: its peak RSS, most of which is the C library's pages shared with every
// program (how many of them are mapped varies from run to run), and its own memory (anonymous
// RSS: stack, data, buffers, heap), which does not.
struct Memory {
  std::uint64_t peakKb;
  std::uint64_t ownKb;
};

// Read and write system calls a process has made so far.
struct IoCalls {
  std::uint64_t reads;
  std::uint64_t writes;
};

// --- startwatch ---

struct WatcherFigures {
  std::vector<double> latencyMs;
  std::vector<double> boardReadMicros;  // one read of the value file through the board's FUSE
  std::vector<double> boardPollMicros;  // one poll of it that finds it ready
  // Each wake in three steps, from the board's read times: edge to the first read, first to
  // second read (the pause), second read to START on the pipe.
  std::vector<double> toFirstReadMicros;
  std::vector<double> pauseMicros;
  std::vector<double> toStartMicros;
  std::uint64_t idleWakeups;
  std::uint64_t idleCalls;
  std::uint64_t idleTicks;
  Memory memory;
  std::vector<double> startMs;
};

// kEdges clean edges on a watcher asleep in poll, each from the fall to its START on the pipe;
// then the same watcher, asleep again, watched for kIdleWatch; then the board's own share of a
// wake and fresh starts until asleep. With `full` false only the memory after the edges.
WatcherFigures measureWatcher(const std::string& program, bool full = true);

// --- serialtap against cat ---

struct Throughput {
  CopyCase copy;
  std::size_t lines;
  double bytes;
  std::vector<double> tapSeconds;
  std::vector<double> catSeconds;
  std::size_t lost = 0;
  std::size_t lostLog = 0;
  std::size_t catLost = 0;
  Memory memory{0, 0};
  IoCalls tapCalls{};
  IoCalls catCalls{};
};

// kCopyBytes of numbered lines through serialtap (to a file and a log) and through cat, each
// kCopyRounds times, alternately, on a tmpfs.
Throughput measureThroughput(const std::string& program, const CopyCase& copy);
// serialtap's memory while it copies kCopyBytes of lines of `lineLength` bytes.
Memory measureCopyMemory(const std::string& program, std::size_t lineLength);

// --- serialtap waiting for its port ---

struct WaitFigures {
  std::vector<double> openMicros;
  double failedSeconds;
  double failedSecondsTightSlack;
  unsigned long slackNs;
  std::vector<double> startMs;
};
WaitFigures measureWait(const std::string& program);

// --- the ARM programs ---

// Size of `path` once stripped (into a copy), or why there is none.
std::string strippedSize(const std::string& path);

}  // namespace bench
