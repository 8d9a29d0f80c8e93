// What the tests, the bench and the demo share around a board: waits with a deadline, what
// /proc says of a process, a scratch tmpfs, and the watcher started until it sleeps in poll.
// Plain library code: a failure is a return value, never a failed test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simboard.h"

namespace simboard {

// --- waits ---

// Look at `condition` until it holds, sleeping `interval` between looks; false at the deadline.
// For a condition of the board's lines, SimBoard::waitUntil is woken by the board instead.
bool waitFor(const std::function<bool()>& condition, Millis deadline = kDeadline,
             std::chrono::microseconds interval = Millis(1));
// The same without a system call between looks, so that a short interval is measured to a few
// microseconds (a sleep would add the timer slack). Holds a core while it waits.
bool spinFor(const std::function<bool()>& condition, Millis deadline = kDeadline);

// --- what /proc says of a process: of its main thread, where that differs ---

// The number after `field` (such as "VmHWM:") in /proc/PID/`file` (such as "status"), or 0.
std::uint64_t procNumber(pid_t pid, std::string_view file, std::string_view field);

// The fields of /proc/PID/stat that the tests read; nullopt once the process is reaped.
struct ProcessStat {
  char state;              // 'R', 'S', 'T' (stopped), 'Z' (ended, not yet reaped), ...
  pid_t session;
  std::uint64_t cpuTicks;  // user + system time, in clock ticks
};
std::optional<ProcessStat> processStat(pid_t pid);

// Voluntary and involuntary context switches together: any wake-up counts.
std::uint64_t contextSwitches(pid_t pid);

// The system call the process is blocked in (/proc/PID/syscall), or nullopt while it runs.
struct BlockedCall {
  long number;
  unsigned long firstArgument;
};
std::optional<BlockedCall> blockedCall(pid_t pid);
// The system call numbers a family stands for: "read" (read, readv, pread64), "write", "poll"
// (poll, ppoll, select, pselect6, epoll_pwait), "nanosleep" (and clock_nanosleep).
std::vector<long> systemCalls(std::string_view family);

// What descriptor `fd` of the process is open on ("/dev/null", "pipe:[1234]"), or "" when closed.
std::string descriptorTarget(pid_t pid, int fd);
// The lowest descriptor of the process open on the file at `path` (symbolic links followed),
// or -1.
int descriptorOn(pid_t pid, const std::string& path);

// The processes of session `sid` that have not ended.
std::vector<pid_t> sessionMembers(pid_t sid);

// One mapping of a file (/proc/PID/maps).
struct Mapping {
  std::uint64_t offset;  // in the file
  std::uint64_t size;
  std::string perms;     // "rw-s"
};
// The process's mappings of the file at `path`, by offset.
std::vector<Mapping> mappingsOf(pid_t pid, std::string_view path);

// --- a scratch file system ---

// A tmpfs on a fresh directory under /tmp for the life of the object: files the disk plays no
// part in or, with a small size, a file system that soon has no room left.
class ScratchTmpfs {
 public:
  // `size` as the tmpfs option gives it: "8k", "512m".
  explicit ScratchTmpfs(std::string_view size);
  ~ScratchTmpfs();
  ScratchTmpfs(const ScratchTmpfs&) = delete;
  ScratchTmpfs& operator=(const ScratchTmpfs&) = delete;

  bool mounted() const { return error_.empty(); }
  // What failed when it is not mounted.
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  std::string file(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Fill it with one file until no block more fits; false when it cannot be filled.
  bool fill();

 private:
  std::string dir_;
  std::string error_;
};

// --- the watcher on a board ---

// Wait until the reader of `line`'s value file has read it `reads` times in all (or more) and
// sleeps in poll: the watcher has taken every edge so far and waits for the next.
bool waitAsleep(SimBoard& board, int line, int reads, Millis deadline = kDeadline);

// Start `argv` (the watcher and its arguments) on `board` and wait until it sleeps in poll on
// `line` after its first read; the program comes back either way, `asleep` says which.
struct StartedWatcher {
  Program program;
  bool asleep;
};
StartedWatcher startWatcher(SimBoard& board, std::vector<std::string> argv, int line,
                            const RunOptions& options = {});

}  // namespace simboard
