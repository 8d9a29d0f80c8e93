// The register layer's test harness: the SoC's layout as the tests name it, a usleep that logs
// each request with a snapshot of the GPIO block, a runner that calls the layer in a forked
// child (which starts from the layer's initial state) and brings back its report, what a child
// can observe of itself, and the parent's view of the fake "/dev/mem" as words.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "simboard.h"

namespace rpitest {

// Where the SoC's blocks lie, as physical addresses.
constexpr std::uint32_t kArmv6Base = 0x20000000;
constexpr std::uint32_t kArmv7Base = 0x3F000000;
constexpr std::uint32_t kGpioOffset = 0x200000;
constexpr std::uint32_t kSystOffset = 0x3000;
constexpr std::uint32_t kClkOffset = 0x101000;
constexpr std::size_t kGpioWords = 45;

// GPIO block words.
constexpr unsigned kGpset0 = 7;
constexpr unsigned kGpset1 = 8;
constexpr unsigned kGpclr0 = 10;
constexpr unsigned kGpclr1 = 11;
constexpr unsigned kGplev0 = 13;
constexpr unsigned kGplev1 = 14;
constexpr unsigned kGppud = 37;
constexpr unsigned kGppudclk0 = 38;
constexpr unsigned kGppudclk1 = 39;
// System timer words.
constexpr unsigned kSystCs = 0;
constexpr unsigned kSystClo = 1;
constexpr unsigned kSystChi = 2;

constexpr char kMemPath[] = "/dev/mem";
constexpr char kCpuinfoPath[] = "/proc/cpuinfo";

// A value no operation writes by itself, so a word that still holds it was not written.
constexpr std::uint32_t kUntouched = 0x5A5A5A5A;

constexpr std::uint64_t gpioAt(std::uint32_t base, unsigned word) {
  return std::uint64_t{base} + kGpioOffset + 4u * word;
}
constexpr std::uint64_t systAt(std::uint32_t base, unsigned word) {
  return std::uint64_t{base} + kSystOffset + 4u * word;
}

std::string hex(std::uint64_t value);

// --- sleeps ---
// The harness's usleep takes the place of the C library's for the whole test binary, the
// register layer included. While a child records, each request is logged with the GPIO block
// as it stands at that moment; every request still sleeps.
namespace sleeps {

constexpr int kMax = 8;

struct Log {
  int count;        // requests made while recording (only the first kMax are kept)
  bool unreadable;  // the GPIO block could not be read for a snapshot
  std::uint32_t micros[kMax];
  std::uint32_t gpio[kMax][kGpioWords];  // GPIO words 0 to 44 at each request
};

// Log the requests into `log`, with snapshots of the GPIO block at `gpioPhysical`.
void record(Log& log, std::uint64_t gpioPhysical);
void stop();

}  // namespace sleeps

// --- children ---

bool writeAll(int fd, const void* data, std::size_t size);

// What a forked child left: why it gave no report (empty when it ran to its end and reported),
// its standard error and the bytes it reported.
struct ChildOutput {
  std::string failure;
  std::string err;
  std::string reported;
};
// Run `body` in a forked child, with its standard error and a report descriptor piped back to
// this process; the child ends with `_exit`, without running any exit handler, with status 0
// when `body` returns true. The child is killed at the deadline.
ChildOutput runChild(const std::function<bool(int reportFd)>& body);

template <typename Report>
struct ChildRun {
  std::string failure;  // why the child gave no report; empty when it ran to its end
  std::string err;      // its standard error
  Report report{};
};

// Run `body` in a forked child, where the layer starts as in a program just started; the
// child fills in a Report for the parent.
template <typename Report, typename Body>
ChildRun<Report> inChild(Body body) {
  static_assert(std::is_trivially_copyable<Report>::value, "a report crosses a pipe");
  ChildOutput output = runChild([&](int reportFd) {
    Report report{};
    body(report);
    return writeAll(reportFd, &report, sizeof report);
  });
  ChildRun<Report> run;
  run.failure = std::move(output.failure);
  run.err = std::move(output.err);
  if (run.failure.empty() && output.reported.size() != sizeof(Report)) {
    run.failure = "the child reported " + std::to_string(output.reported.size()) + " bytes";
  } else if (run.failure.empty()) {
    std::memcpy(&run.report, output.reported.data(), sizeof(Report));
  }
  return run;
}

// --- what a child can observe of itself ---

constexpr int kMaxMappings = 8;

struct Mappings {
  int count;  // mappings of "/dev/mem" (-1: no /proc/self/maps); the first kMaxMappings offsets are kept, ascending
  std::uint64_t offsets[kMaxMappings];
};

// The file offsets, i.e. physical addresses, of this process's mappings of "/dev/mem".
Mappings memMappings();
// The mappings' offsets as text, for a comparison that shows them.
std::vector<std::string> mapped(const Mappings& maps);
// The offsets of the three blocks the layer maps from `base`: timer, clock, GPIO.
std::vector<std::string> blocksFrom(std::uint32_t base);

// Descriptors of this process open on "/dev/mem", or -1.
int memDescriptors();

// Give this child a mount namespace of its own and show `text` there as "/proc/cpuinfo", so
// the next scan, if there is one, reads the new text. False when that cannot be arranged.
bool replaceCpuinfo(const std::string& text);

// --- the parent's side ---

// A board with only "/proc/cpuinfo" (this text, or absent) and "/dev/mem": no sysfs, no port.
std::unique_ptr<simboard::SimBoard> boardWith(const std::optional<std::string>& cpuinfo,
                                              simboard::DevMem mem = simboard::DevMem::Present);

using Words = std::map<std::uint64_t, std::uint32_t>;  // physical address -> word

// Every non-zero word of the fake "/dev/mem" (a failure of the calling test when unreadable).
Words memWords();

// Success when `after` is `before` with exactly the words of `changes` set to their values.
testing::AssertionResult onlyChanged(const Words& before, const Words& after, const Words& changes);

}  // namespace rpitest
