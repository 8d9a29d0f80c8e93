// The support layer's waits, /proc readers and scratch tmpfs (support.h).
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "internal.h"

namespace simboard {

namespace {

// Reads what the kernel tells of a process through /proc, waits for conditions, and sets up a
// tmpfs. The /proc readers fetch their text afresh on each call and keep nothing; a process that
// is gone shows up as 0, an empty value, -1 or nullopt. Both waits share the loop in lookUntil and
// differ in how they pause. ScratchTmpfs owns a directory and its mount, and its error text
// doubles as the mounted flag.
std::string procPath(pid_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

// The main thread's own file: a process-wide one would add the other threads (an emulator's).
std::string threadPath(pid_t pid, std::string_view file) {
  return procPath(pid, "task/" + std::to_string(pid) + "/" + std::string(file));
}

// Returns 0 when the field is missing, so a caller cannot tell absence from a real 0. strtoull
// skips the blanks before the number and stops at the unit: "VmHWM:   5120 kB" gives 5120.
std::uint64_t numberAfter(const std::string& text, std::string_view field) {
  std::size_t at = 0;
  // A field starts a line: "nonvoluntary_ctxt_switches:" must not match "voluntary_ctxt_switches:".
  while ((at = text.find(field, at)) != std::string::npos && at != 0 && text[at - 1] != '\n') ++at;
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + field.size(), nullptr, 10);
}

template <typename Pause>
bool lookUntil(const std::function<bool()>& condition, Millis deadline, Pause pause) {
  const auto until = Clock::now() + deadline;
  // The condition is looked at before the clock, so it is tried once even with a zero deadline,
  // and one that comes true during the last pause still counts. The call can outlast the deadline
  // by a pause.
  while (!condition()) {
    if (Clock::now() >= until) return false;
    pause();
  }
  return true;
}

}  // namespace

bool waitFor(const std::function<bool()>& condition, Millis deadline, std::chrono::microseconds interval) {
  return lookUntil(condition, deadline, [interval] { std::this_thread::sleep_for(interval); });
}

bool spinFor(const std::function<bool()>& condition, Millis deadline) {
  return lookUntil(condition, deadline, [] {
    const auto from = Clock::now();
    while (Clock::now() - from < std::chrono::microseconds(5)) {
    }
  });
}

std::uint64_t procNumber(pid_t pid, std::string_view file, std::string_view field) {
  return numberAfter(fileText(procPath(pid, file)).value_or(""), field);
}

std::optional<ProcessStat> processStat(pid_t pid) {
  const std::optional<std::string> stat = fileText(threadPath(pid, "stat"));
  // The fields after the command name, which may hold blanks and ends with the last ')':
  // state is field 3, session 6, utime 14, stime 15.
  const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return std::nullopt;
  // Skips the ')' and the blank after it, so the first word read is field 3. The vector has 16
  // slots so that an index equals the field's number in /proc; 0 to 2 stay empty.
  std::istringstream fields(stat->substr(close + 2));
  std::vector<std::string> field(16);
  for (int index = 3; index <= 15; ++index) {
    if (!(fields >> field[index])) return std::nullopt;
  }
  const auto number = [&](int index) { return std::strtoull(field[index].c_str(), nullptr, 10); };
  return ProcessStat{field[3][0], static_cast<pid_t>(number(6)), number(14) + number(15)};
}

std::uint64_t contextSwitches(pid_t pid) {
  const std::string status = fileText(threadPath(pid, "status")).value_or("");
  return numberAfter(status, "voluntary_ctxt_switches:") + numberAfter(status, "nonvoluntary_ctxt_switches:");
}

std::optional<BlockedCall> blockedCall(pid_t pid) {
  // "running", or the call's number and its arguments in hex.
  std::istringstream fields(fileText(threadPath(pid, "syscall")).value_or(""));
  // "running" does not parse as a number, and a process blocked outside a system call shows -1;
  // both give nullopt. A line starting "0 0x3" gives call 0 with first argument 3.
  long number = -1;
  std::string first;
  if (!(fields >> number >> first) || number < 0) return std::nullopt;
  return BlockedCall{number, std::strtoul(first.c_str(), nullptr, 16)};
}

std::vector<long> systemCalls(std::string_view family) {
  if (family == "read") return {SYS_read, SYS_readv, SYS_pread64};
  if (family == "write") return {SYS_write, SYS_writev, SYS_pwrite64};
  if (family == "poll") {
    return {
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_select
        SYS_select,
#endif
        SYS_ppoll, SYS_pselect6, SYS_epoll_pwait};
  }
  if (family == "nanosleep") {
    return {
#ifdef SYS_nanosleep
        SYS_nanosleep,
#endif
        SYS_clock_nanosleep};
  }
  return {};
}

std::string descriptorTarget(pid_t pid, int fd) {
  char target[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t size = readlink(procPath(pid, "fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return size < 0 ? "" : std::string(target, static_cast<std::size_t>(size));
}

int descriptorOn(pid_t pid, const std::string& path) {
  char resolved[PATH_MAX];
  // The links in /proc/PID/fd show resolved paths, so `path` is resolved before the comparison;
  // one that does not exist gives -1.
  if (realpath(path.c_str(), resolved) == nullptr) return -1;
  DIR* fds = opendir(procPath(pid, "fd").c_str());
  if (fds == nullptr) return -1;
  int lowest = -1;
  while (const dirent* entry = readdir(fds)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    const int fd = std::atoi(entry->d_name);
    // readdir promises no order, so the whole directory is walked; comparing numbers first saves a
    // readlink for descriptors that cannot win.
    if ((lowest < 0 || fd < lowest) && descriptorTarget(pid, fd) == resolved) lowest = fd;
  }
  closedir(fds);
  return lowest;
}

std::vector<pid_t> sessionMembers(pid_t sid) {
  std::vector<pid_t> members;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    // A process can end between readdir and this read; it then has no stat and is skipped.
    const std::optional<ProcessStat> stat = processStat(static_cast<pid_t>(pid));
    if (stat && stat->session == sid && stat->state != 'Z') members.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return members;
}

std::vector<Mapping> mappingsOf(pid_t pid, std::string_view path) {
  std::vector<Mapping> found;
  std::istringstream maps(fileText(procPath(pid, "maps")).value_or(""));
  for (std::string entry; std::getline(maps, entry);) {
    // "from-to perms offset device inode path"
    std::istringstream fields(entry);
    std::string range, perms, offset, device, inode, file;
    fields >> range >> perms >> offset >> device >> inode >> file;
    const std::size_t dash = range.find('-');
    if (file != path || dash == std::string::npos) continue;
    // A range of 7f1000-7f3000 gives a size of 0x2000, 8192 bytes.
    const std::uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    found.push_back({std::stoull(offset, nullptr, 16), to - from, perms});
  }
  std::sort(found.begin(), found.end(), [](const Mapping& a, const Mapping& b) { return a.offset < b.offset; });
  return found;
}

ScratchTmpfs::ScratchTmpfs(std::string_view size) {
  char pattern[] = "/tmp/simboard-scratch.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = errnoText("mkdtemp");
    return;
  }
  // mkdtemp has replaced the X's in place. dir_ stays empty until the directory exists, which
  // tells the destructor whether there is one to remove.
  dir_ = pattern;
  error_ = mountTmpfs(dir_, "size=" + std::string(size) + ",mode=0755");
}

ScratchTmpfs::~ScratchTmpfs() {
  // The unmount comes first because rmdir fails on a mount point. The directory is removed even
  // when the mount had failed.
  if (mounted()) unmountLazily(dir_);
  if (!dir_.empty()) rmdir(dir_.c_str());
}

bool ScratchTmpfs::fill() {
  const int fd = open(file(".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  // A short write still counts as progress. The file is left in place, so the space stays taken.
  while (write(fd, block.data(), block.size()) > 0) {
  }
  // Taken before close, which may change errno.
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

}  // namespace simboard
