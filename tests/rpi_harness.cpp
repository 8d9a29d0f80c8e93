// The register layer's test harness (see rpi_harness.h).
#include "rpi_harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

namespace rpitest {

// Pads to eight hex digits, so 14 prints as 0x0000000e and 32-bit values line up in a failure
// message. A wider value just prints longer; the buffer holds all 16 digits of a 64-bit one.
std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace rpitest

namespace {

// What the harness's usleep records into, and the GPIO block it snapshots.
rpitest::sleeps::Log* recording = nullptr;
// Held open from record() to stop(), and -1 otherwise.
int recordedMem = -1;
off_t recordedGpio = 0;

}  // namespace

// Uses a descriptor of its own, so a snapshot does not depend on the layer having mapped anything.
// The log is not cleared here: its count must be zero on entry, as in the value-initialised report
// that inChild() hands out.
void rpitest::sleeps::record(Log& log, std::uint64_t gpioPhysical) {
  recordedMem = open(kMemPath, O_RDONLY | O_CLOEXEC);
  log.unreadable = recordedMem < 0;
  recordedGpio = static_cast<off_t>(gpioPhysical);
  recording = &log;
}

void rpitest::sleeps::stop() {
  recording = nullptr;
  if (recordedMem >= 0) close(recordedMem);
  recordedMem = -1;
}

// Logs before it sleeps, so the snapshot shows what the caller had written up to this request and
// nothing it writes afterwards.
extern "C" int usleep(useconds_t micros) {
  if (rpitest::sleeps::Log* log = recording) {
    if (log->count < rpitest::sleeps::kMax) {
      log->micros[log->count] = micros;
      auto& snapshot = log->gpio[log->count];
      const ssize_t n = pread(recordedMem, snapshot, sizeof snapshot, recordedGpio);
      if (n != static_cast<ssize_t>(sizeof snapshot)) log->unreadable = true;
    }
    // Counts past kMax too, so surplus requests still show in the count while the arrays stay
    // within bounds.
    ++log->count;
  }
  // The nanosecond part must stay below one second: 1500000 us becomes 1 s and 500000000 ns. After
  // a signal, `left` holds the remainder, so the loop resumes the sleep rather than starting it
  // over.
  timespec left{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}

namespace rpitest {

// A write may take fewer bytes than asked, so the loop advances by what was taken. A result of
// zero counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Read both descriptors to their end; false when the deadline came first.
bool drain(int reportFd, std::string& report, int errFd, std::string& err) {
  // One deadline covers the whole read, so a child that trickles output cannot extend it. Both
  // pipes are polled together because a child blocked on a full one would never finish the other.
  const auto until = simboard::Clock::now() + simboard::kDeadline;
  pollfd fds[2] = {{reportFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&report, &err};
  int stillOpen = 2;
  while (stillOpen > 0) {
    const auto left = std::chrono::duration_cast<simboard::Millis>(until - simboard::Clock::now()).count();
    if (left <= 0) return false;
    const int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a bare hang-up included: the read then returns 0 and ends that
      // stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips a negative descriptor. Only this copy is changed; the caller still closes the
        // real one.
        fds[i].fd = -1;
        --stillOpen;
      }
    }
  }
  return true;
}

}  // namespace

ChildOutput runChild(const std::function<bool(int reportFd)>& body) {
  ChildOutput run;
  int reportPipe[2];
  int errPipe[2];
  if (pipe2(reportPipe, O_CLOEXEC) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    close(reportPipe[0]);
    close(reportPipe[1]);
    return run;
  }
  // The child inherits a copy of the stdio buffers, so text still pending here could be written a
  // second time from there.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(reportPipe[0]);
    close(errPipe[0]);
    dup2(errPipe[1], STDERR_FILENO);
    _exit(body(reportPipe[1]) ? 0 : 1);
  }
  // The parent has to drop its write ends, or drain() would never see the end of either pipe.
  close(reportPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    run.failure = std::string("fork: ") + std::strerror(errno);
    close(reportPipe[0]);
    close(errPipe[0]);
    return run;
  }
  const bool ended = drain(reportPipe[0], run.reported, errPipe[0], run.err);
  // Must come before the wait, which would otherwise block for as long as a hung child lives.
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(reportPipe[0]);
  close(errPipe[0]);
  if (!ended) {
    run.failure = "the child did not end within the deadline";
  } else if (WIFSIGNALED(status)) {
    run.failure = std::string("the child was killed by signal ") + strsignal(WTERMSIG(status));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.failure = "the child ended with status " + std::to_string(WEXITSTATUS(status));
  }
  return run;
}

// The file offsets, i.e. physical addresses, of this process's mappings of "/dev/mem".
Mappings memMappings() {
  Mappings maps{};
  std::FILE* file = std::fopen("/proc/self/maps", "r");
  if (file == nullptr) {
    maps.count = -1;
    return maps;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long offset = 0;
    int pathAt = 0;
    // Only the offset counts as a conversion, since the starred fields and %n do not, hence the 1.
    // pathAt stays 0 when the scan stops before the path column.
    if (std::sscanf(line, "%*x-%*x %*s %llx %*s %*s %n", &offset, &pathAt) != 1 || pathAt == 0) continue;
    char* path = line + pathAt;
    path[std::strcspn(path, "\n")] = '\0';
    if (std::strcmp(path, kMemPath) != 0) continue;
    if (maps.count < kMaxMappings) maps.offsets[maps.count] = offset;
    ++maps.count;
  }
  std::fclose(file);
  // The kernel lists mappings by virtual address, so they are sorted here to compare equal to
  // blocksFrom().
  std::sort(maps.offsets, maps.offsets + std::min(maps.count, kMaxMappings));
  return maps;
}

std::vector<std::string> mapped(const Mappings& maps) {
  std::vector<std::string> offsets;
  for (int i = 0; i < std::min(maps.count, kMaxMappings); ++i) offsets.push_back(hex(maps.offsets[i]));
  if (maps.count > kMaxMappings) offsets.push_back("...");
  if (maps.count < 0) offsets.push_back("(no /proc/self/maps)");
  return offsets;
}

// In ascending order, as memMappings() sorts: for 0x20000000 this gives 0x20003000, 0x20101000 and
// 0x20200000.
std::vector<std::string> blocksFrom(std::uint32_t base) {
  return {hex(std::uint64_t{base} + kSystOffset), hex(std::uint64_t{base} + kClkOffset),
          hex(std::uint64_t{base} + kGpioOffset)};
}

// Descriptors of this process open on "/dev/mem".
int memDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    char target[256];
    const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = '\0';
    if (std::strcmp(target, kMemPath) == 0) ++count;
  }
  closedir(dir);
  return count;
}

// The mounts are made private first, or the bind mount could spread to the parent's namespace. The
// temporary file can be unlinked at once because the mount keeps its contents alive.
bool replaceCpuinfo(const std::string& text) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char path[] = "/tmp/rpi_test_cpuinfo.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const bool written = writeAll(fd, text.data(), text.size());
  close(fd);
  const bool mounted = written && mount(path, kCpuinfoPath, nullptr, MS_BIND, nullptr) == 0;
  unlink(path);
  return mounted;
}

std::unique_ptr<simboard::SimBoard> boardWith(const std::optional<std::string>& cpuinfo,
                                              simboard::DevMem mem) {
  simboard::SimBoard::Builder builder;
  builder.withoutSysfs().port(simboard::PortNode::Never).devMem(mem);
  if (cpuinfo) {
    builder.cpuinfoText(*cpuinfo);
  } else {
    builder.cpuinfoAbsent();
  }
  return builder.build();
}

// Visits only the file's data extents, since the first block lies more than 512 MiB into a sparse
// file. Zero words are left out, so a hole and a stored zero compare equal.
Words memWords() {
  Words words;
  const int fd = open(kMemPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open the fake /dev/mem: " << std::strerror(errno);
    return words;
  }
  off_t at = 0;
  for (;;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    // ENXIO is the normal end: no data lies at or after `at`.
    if (data < 0) {
      if (errno != ENXIO) ADD_FAILURE() << "cannot find the data of the fake /dev/mem: " << std::strerror(errno);
      break;
    }
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    for (off_t pos = data; pos < hole;) {
      std::uint32_t chunk[1024];
      const std::size_t want = static_cast<std::size_t>(std::min<off_t>(sizeof chunk, hole - pos));
      const ssize_t n = pread(fd, chunk, want, pos);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n / 4; ++i) {
        if (chunk[i] != 0) words[static_cast<std::uint64_t>(pos) + 4 * static_cast<std::uint64_t>(i)] = chunk[i];
      }
      pos += n;
    }
    at = hole;
  }
  close(fd);
  return words;
}

// A change to 0 erases the address, matching memWords(), which holds no zero words. Comparing over
// the union of addresses catches both a word that vanished and one that appeared.
testing::AssertionResult onlyChanged(const Words& before, const Words& after, const Words& changes) {
  Words expected = before;
  for (const auto& [address, value] : changes) {
    if (value != 0) {
      expected[address] = value;
    } else {
      expected.erase(address);
    }
  }
  std::set<std::uint64_t> addresses;
  for (const auto& entry : expected) addresses.insert(entry.first);
  for (const auto& entry : after) addresses.insert(entry.first);
  std::string differences;
  for (const std::uint64_t address : addresses) {
    const auto want = expected.find(address);
    const auto got = after.find(address);
    const std::uint32_t wanted = want == expected.end() ? 0 : want->second;
    const std::uint32_t found = got == after.end() ? 0 : got->second;
    if (wanted == found) continue;
    differences += "  at " + hex(address) + ": expected " + hex(wanted) + ", found " + hex(found) + "\n";
  }
  if (differences.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the fake /dev/mem differs:\n" << differences;
}

}  // namespace rpitest
