// Running a command on the board and watching it from outside: its output, its exit,
// and what /proc says of it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal.h"
#include "support.h"

namespace simboard {

// Shared by the Program object and its reader thread. The reader keeps draining both pipes, so the
// program does not stall on a full one, and a look at the output drains them again first. `mutex`
// guards the texts, the lines and the open flags; `reaped` and `status` are used without it, so
// calls that reap or signal belong to one thread.
struct Program::State {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
  std::thread reader;
  std::mutex mutex;
  std::string out;
  std::string err;
  std::vector<OutputLine> lines;
  // The text after the last newline. It joins `lines` only when its newline arrives, so an
  // unterminated last line shows in out() but not in lines().
  std::string partialLine;
  bool outOpen = false;
  bool errOpen = false;
  bool reaped = false;
  int status = 0;

  // Take what the streams hold now, without waiting; false once both are closed. Called with
  // `mutex` held, by the reader thread and by every look at the output, so that a look sees
  // everything the program wrote before it, in order.
  bool takeOutput() {
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      const int fd = i == 0 ? outFd : errFd;
      bool& open = i == 0 ? outOpen : errOpen;
      while (open) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Empty for now but still open, unlike 0 (end of file) or another error, which close the
        // stream for good below.
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) {
          open = false;
          break;
        }
        append(i == 1, buffer, static_cast<std::size_t>(got));
      }
    }
    return outOpen || errOpen;
  }

  void append(bool toErr, const char* data, std::size_t size) {
    if (toErr) {
      err.append(data, size);
      return;
    }
    // The time of reading, shared by the lines this chunk completes. With "a\nb", line "a" is
    // stored and "b" waits in partialLine.
    const auto now = Clock::now();
    out.append(data, size);
    partialLine.append(data, size);
    std::size_t newline;
    while ((newline = partialLine.find('\n')) != std::string::npos) {
      lines.push_back({partialLine.substr(0, newline), now});
      partialLine.erase(0, newline + 1);
    }
  }

  // Collect both output streams until the program closes them.
  void readOutput() {
    for (;;) {
      // poll() skips negative descriptors. A closed stream stays at -1, else its hang-up would
      // make poll() return at once, over and over. The lock is released before poll(), so looks
      // can go on meanwhile.
      pollfd fds[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!takeOutput()) return;
        if (outOpen) fds[0].fd = outFd;
        if (errOpen) fds[1].fd = errFd;
      }
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    }
  }

  // Everything written so far, in the caller's view.
  template <typename Pick>
  auto look(Pick pick) {
    std::lock_guard<std::mutex> lock(mutex);
    takeOutput();
    return pick();
  }

  // waitpid() yields the status once, so it is kept. False means still running, or that waitpid()
  // failed. Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
  bool reap(bool block) {
    if (reaped) return true;
    int raw = 0;
    const pid_t done = waitpid(pid, &raw, block ? 0 : WNOHANG);
    if (done != pid) return false;
    reaped = true;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
  }
};

namespace {

// Drop every capability for good, so file modes and owners apply to root too.
void dropCapabilities() {
  // Done before capset, since dropping from the bounding set needs a capability itself. An emptied
  // bounding set keeps root from regaining capabilities at exec. Numbers the kernel does not know
  // just fail.
  for (int cap = 0; cap < 64; ++cap) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  struct {
    std::uint32_t version;
    int pid;
  } header = {0x20080522, 0};  // _LINUX_CAPABILITY_VERSION_3
  // Version 3 takes 64 capability bits as two 32-bit halves, so two zeroed elements clear them
  // all.
  struct {
    std::uint32_t effective, permitted, inheritable;
  } data[2] = {};
  syscall(SYS_capset, &header, data);
}

}  // namespace

std::optional<std::string> fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::uint64_t readCharCount(pid_t pid) { return procNumber(pid, "io", "rchar:"); }

Program startProgram(const std::vector<std::string>& argv, const RunOptions& options, unsigned long timerSlack) {
  auto state = std::make_unique<Program::State>();
  // Everything the child needs is made before fork: it may only make system calls.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int outFile = -1;
  // With a stdoutPath there is no pipe: outFd stays -1, so out() and lines() stay empty.
  if (options.stdoutPath.empty()) {
    if (pipe2(outPipe, O_CLOEXEC) != 0) std::perror("simboard: pipe");
  } else {
    outFile = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFile < 0) std::perror(("simboard: " + options.stdoutPath).c_str());
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) std::perror("simboard: pipe");
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t pid = fork();
  if (pid == 0) {
    // Linux sends this when the thread that forked ends, not the whole process, so start programs
    // from a thread that outlives them.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (options.newSession) setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(options.stdinFd >= 0 ? options.stdinFd : devNull, 0);
    if (options.stdoutFd >= 0) {
      dup2(options.stdoutFd, 1);
    } else {
      dup2(options.stdoutPath.empty() ? outPipe[1] : outFile, 1);
    }
    dup2(errPipe[1], 2);
    // After the dup2 calls, which would open these numbers again.
    for (const int fd : options.closedStreams) close(fd);
    if (timerSlack != 0) prctl(PR_SET_TIMERSLACK, timerSlack);
    if (options.withoutPrivileges) dropCapabilities();
    execvp(args[0], args.data());
    const char failed[] = "simboard: cannot start the command\n";
    if (write(2, failed, sizeof failed - 1) < 0) {
    }
    // _exit leaves the copied stdio buffers and exit handlers of the parent alone; waitExit() then
    // reports 127.
    _exit(127);
  }
  if (devNull >= 0) close(devNull);
  if (outFile >= 0) close(outFile);
  // While we hold a write end, the reader would not see end of file and would not finish.
  if (outPipe[1] >= 0) close(outPipe[1]);
  close(errPipe[1]);
  state->pid = pid;
  state->outFd = outPipe[0];
  state->errFd = errPipe[0];
  // Only our ends are non-blocking: the program's own writes must block as they would anywhere.
  for (const int fd : {state->outFd, state->errFd}) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  state->outOpen = state->outFd >= 0;
  state->errOpen = state->errFd >= 0;
  // Moving the unique_ptr leaves the State where it is, so this pointer holds until ~Program,
  // which joins the reader first.
  Program::State* raw = state.get();
  state->reader = std::thread([raw] { raw->readOutput(); });
  return Program(std::move(state));
}

Program::Program(std::unique_ptr<State> state) : state_(std::move(state)) {}
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;

Program::~Program() {
  if (!state_) return;
  // A running program is killed and then reaped with a blocking wait, so no zombie stays. The
  // descriptors are closed after the join because the reader still polls them.
  if (!state_->reap(false)) {
    kill(state_->pid, SIGKILL);
    state_->reap(true);
  }
  if (state_->reader.joinable()) state_->reader.join();
  if (state_->outFd >= 0) close(state_->outFd);
  close(state_->errFd);
}

pid_t Program::pid() const { return state_->pid; }

bool Program::running() { return !state_->reap(false); }

std::optional<int> Program::waitExit(Millis deadline) {
  // Reaching the deadline does not end the program; it goes on running.
  if (!waitFor([&] { return state_->reap(false); }, deadline)) return std::nullopt;
  // The streams close with the process; take what is left in them.
  if (state_->reader.joinable()) state_->reader.join();
  return state_->status;
}

void Program::signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!state_->reaped) kill(state_->pid, sig);
}

std::string Program::out() {
  return state_->look([&] { return state_->out; });
}

std::string Program::err() {
  return state_->look([&] { return state_->err; });
}

std::vector<OutputLine> Program::lines() {
  return state_->look([&] { return state_->lines; });
}

bool Program::waitForLines(std::size_t n, Millis deadline) {
  return waitFor([&] { return lines().size() >= n; }, deadline);
}

bool Program::waitForErr(std::string_view text, Millis deadline) {
  return waitFor([&] { return err().find(text) != std::string::npos; }, deadline);
}

std::string Program::maps() { return fileText("/proc/" + std::to_string(pid()) + "/maps").value_or(""); }

// Looks the names up once, as one name may have several numbers, then samples the call the process
// is in until it is one of them. No sample counts as not blocked yet.
bool Program::waitBlockedIn(std::initializer_list<std::string_view> calls, Millis deadline) {
  std::vector<long> numbers;
  for (std::string_view call : calls) {
    for (long number : systemCalls(call)) numbers.push_back(number);
  }
  return waitFor(
      [&] {
        const std::optional<BlockedCall> call = blockedCall(pid());
        return call && std::find(numbers.begin(), numbers.end(), call->number) != numbers.end();
      },
      deadline);
}

std::uint64_t Program::bytesRead() { return readCharCount(pid()); }

std::uint64_t Program::cpuTicks() {
  const std::optional<ProcessStat> stat = processStat(pid());
  return stat ? stat->cpuTicks : 0;
}

std::uint64_t Program::contextSwitches() { return simboard::contextSwitches(pid()); }

std::string programPath(std::string_view name, std::string_view fallbackDir) {
  const char* dir = std::getenv("SIMBOARD_PROGRAM_DIR");
  // An empty variable counts as unset.
  std::string path = dir != nullptr && *dir != '\0' ? dir : std::string(fallbackDir);
  return path + "/" + std::string(name);
}

}  // namespace simboard
