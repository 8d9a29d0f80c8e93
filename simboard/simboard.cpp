// Building the board: the mounts that put the fakes at the fixed paths, and taking them down;
// the board's calls that go to its GPIO model, and the wait on its changes.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal.h"

namespace simboard {

namespace {

// Covers every physical address the register layer may map, up to the BCM2711's blocks.
constexpr off_t kDevMemSize = off_t{1} << 32;

// How often a wait looks again at what the board cannot signal (a program's output, /proc).
constexpr Millis kRecheck{1};

// Host device nodes a program may expect in /dev.
constexpr const char* kHostNodes[] = {"null", "zero", "urandom", "random", "tty"};

// Splits at whitespace alone, without quotes or escapes: "a 'b c'" gives a, 'b and c'. Null gives
// an empty list.
std::vector<std::string> splitWords(const char* text) {
  std::vector<std::string> words;
  std::istringstream stream(text != nullptr ? text : "");
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  return static_cast<bool>(file);
}

// Lay out the board's /dev in `staging`, then move it over /dev.
std::string makeDev(SimBoard::State& board, const std::string& staging) {
  if (mkdir(staging.c_str(), 0755) != 0) return errnoText("mkdir " + staging);
  std::string error = mountTmpfs(staging, "mode=0755");
  if (!error.empty()) return error;
  // The sources lie in the host's /dev, so they are bound before the move below covers it. Nodes
  // the host lacks are left out.
  for (const char* node : kHostNodes) {
    const std::string host = std::string("/dev/") + node;
    const std::string inside = staging + "/" + node;
    if (access(host.c_str(), F_OK) != 0) continue;
    if (!writeText(inside, "")) return errnoText("creating " + inside);
    error = bindMount(host, inside);
    if (!error.empty()) return error;
  }
  const std::string pts = staging + "/pts";
  mkdir(pts.c_str(), 0755);
  // newinstance gives the board ptys of its own. openSerialDevice() reaches them through the ptmx
  // link below, and ptmxmode is needed because the instance's own ptmx otherwise has no
  // permissions.
  if (mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0) {
    return errnoText("mounting a devpts instance");
  }
  const std::pair<const char*, const char*> links[] = {
      {"ptmx", "pts/ptmx"}, {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"},
      {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}};
  for (const auto& [name, target] : links) {
    if (symlink(target, (staging + "/" + name).c_str()) != 0) return errnoText(std::string("symlink ") + name);
  }
  const std::string mem = staging + "/mem";
  switch (board.config.devMem) {
    case DevMem::Present: {
      const int fd = open(mem.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // ftruncate only sets the length, so the 4 GiB take no memory until written to, and
      // untouched words read as 0.
      if (fd < 0 || ftruncate(fd, kDevMemSize) != 0) return errnoText("creating the fake /dev/mem");
      close(fd);
      break;
    }
    case DevMem::Unmappable:
      // Opens read-write like the real one, but cannot be mapped.
      if (mkfifo(mem.c_str(), 0600) != 0) return errnoText("mkfifo /dev/mem");
      break;
    case DevMem::Absent:
      break;
  }
  // The move takes the bind mounts and the devpts inside along, so one "/dev" entry is enough to
  // undo them. On an earlier failure the staging tree goes with the unmounting of workDir.
  error = moveMount(staging, "/dev");
  if (!error.empty()) return error;
  board.mounts.push_back("/dev");
  return "";
}

// Covers real system paths, so enterPrivateNamespace() must have run before. Mounts are recorded
// in board.mounts as they succeed, so takeDown() can undo a build that stopped halfway.
std::string makeBoard(SimBoard::State& board) {
  char dir[] = "/tmp/simboard.XXXXXX";
  if (mkdtemp(dir) == nullptr) return errnoText("mkdtemp");
  // Kept before the mount, so the directory is removed even if that fails.
  board.workDir = dir;
  std::string error = mountTmpfs(board.workDir, "mode=0700");
  if (!error.empty()) return error;
  board.mounts.push_back(board.workDir);

  // /proc/cpuinfo
  const std::string cpuinfo = board.workDir + "/cpuinfo";
  if (board.config.cpuinfoAbsent) {
    error = mountDanglingLink(cpuinfo, "/proc/cpuinfo");
  } else {
    error = writeText(cpuinfo, board.config.cpuinfo) ? bindMount(cpuinfo, "/proc/cpuinfo")
                                                      : errnoText("writing " + cpuinfo);
  }
  if (!error.empty()) return error;
  board.mounts.push_back("/proc/cpuinfo");

  // /sys/class/gpio, mounted before /dev is covered: FUSE needs the host's /dev/fuse.
  error = mountTmpfs("/sys/class", "mode=0755");
  if (!error.empty()) return error;
  board.mounts.push_back("/sys/class");
  if (board.config.sysfs) {
    mkdir("/sys/class/gpio", 0755);
    const Config& config = board.config;
    GpioModel::Setup setup{{{config.chipBase, config.chipLabel, config.ngpio}},
                           config.chipEntry,
                           config.exportDenied,
                           config.initialLevel};
    setup.chips.insert(setup.chips.end(), config.extraChips.begin(), config.extraChips.end());
    ChangeSignal& changes = board.changes;
    // The callback keeps a reference into `board`, which holds because the State stays on the heap
    // and takeDown() destroys the model first.
    board.gpio = std::make_unique<GpioModel>(std::move(setup), [&changes] { changes.notify(); });
    board.sysfs = SysfsServer::mount(*board.gpio, "/sys/class/gpio", error);
    if (board.sysfs == nullptr) return error;
  }

  error = makeDev(board, board.workDir + "/dev");
  if (!error.empty()) return error;
  // Last, because it opens /dev/ptmx and links the port in the new /dev.
  return openSerialDevice(board.serial, board.config.port);
}

// Also runs on a half-built board: an unopened master, null pointers and an empty list are no-ops.
// The server goes before the model it reads, and the mounts go in reverse, so workDir, the first,
// goes last.
void takeDown(SimBoard::State& board) {
  closeSerialDevice(board.serial);
  board.sysfs.reset();
  board.gpio.reset();
  for (auto mount = board.mounts.rbegin(); mount != board.mounts.rend(); ++mount) unmountLazily(*mount);
  board.mounts.clear();
  if (!board.workDir.empty()) rmdir(board.workDir.c_str());
}

}  // namespace

SimBoard::Builder::Builder() : config_(std::make_shared<Config>()) {
  board("pi3");
  // A default from the environment that emulator() replaces; an empty prefix given there turns the
  // emulator off.
  const char* emulator = std::getenv("SIMBOARD_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') config_->emulator = splitWords(emulator);
}

// Replaces the cpuinfo text, chip label and line count, so call it before the setters that refine
// them: ngpio(10) followed by board("pi4-64") ends at 58. An unknown name aborts the process.
SimBoard::Builder& SimBoard::Builder::board(std::string_view name) {
  const BoardPreset* preset = findPreset(name);
  if (preset == nullptr) {
    std::fprintf(stderr, "simboard: no board preset \"%.*s\"\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  config_->cpuinfo = preset->cpuinfo;
  config_->cpuinfoAbsent = false;
  config_->chipLabel = preset->chipLabel;
  config_->ngpio = preset->ngpio;
  return *this;
}

SimBoard::Builder& SimBoard::Builder::cpuinfoText(std::string text) {
  config_->cpuinfo = std::move(text);
  config_->cpuinfoAbsent = false;
  return *this;
}
SimBoard::Builder& SimBoard::Builder::cpuinfoAbsent() {
  config_->cpuinfoAbsent = true;
  return *this;
}
SimBoard::Builder& SimBoard::Builder::devMem(DevMem state) {
  config_->devMem = state;
  return *this;
}
SimBoard::Builder& SimBoard::Builder::withoutSysfs() {
  config_->sysfs = false;
  return *this;
}
SimBoard::Builder& SimBoard::Builder::chipBase(int base) {
  config_->chipBase = base;
  return *this;
}
SimBoard::Builder& SimBoard::Builder::chipLabel(std::string label) {
  config_->chipLabel = std::move(label);
  return *this;
}
SimBoard::Builder& SimBoard::Builder::ngpio(int lines) {
  config_->ngpio = lines;
  return *this;
}
SimBoard::Builder& SimBoard::Builder::extraChip(int base, std::string label, int lines) {
  config_->extraChips.push_back({base, std::move(label), lines});
  return *this;
}
SimBoard::Builder& SimBoard::Builder::withoutChipEntry() {
  config_->chipEntry = false;
  return *this;
}
SimBoard::Builder& SimBoard::Builder::exportDenied() {
  config_->exportDenied = true;
  return *this;
}
SimBoard::Builder& SimBoard::Builder::initialLevel(int level) {
  // Anything but 0 is high: 5 and -1 both become 1.
  config_->initialLevel = level != 0 ? 1 : 0;
  return *this;
}
SimBoard::Builder& SimBoard::Builder::port(PortNode node) {
  config_->port = node;
  return *this;
}
SimBoard::Builder& SimBoard::Builder::timerSlack(unsigned long nanoseconds) {
  config_->timerSlack = nanoseconds;
  return *this;
}
SimBoard::Builder& SimBoard::Builder::emulator(std::vector<std::string> prefix) {
  config_->emulator = std::move(prefix);
  return *this;
}

// The board gets a copy of the settings, so a builder can be changed and used again without
// touching boards already built. On failure what was mounted is undone and the result is nullptr.
std::unique_ptr<SimBoard> SimBoard::Builder::build() {
  auto state = std::make_unique<State>();
  state->config = *config_;
  if (config_->emulator) state->emulator = *config_->emulator;
  const std::string error = makeBoard(*state);
  if (!error.empty()) {
    std::fprintf(stderr, "simboard: cannot build the board: %s\n", error.c_str());
    takeDown(*state);
    return nullptr;
  }
  return std::unique_ptr<SimBoard>(new SimBoard(std::move(state)));
}

SimBoard::SimBoard(std::unique_ptr<State> state) : state_(std::move(state)) {}

SimBoard::~SimBoard() { takeDown(*state_); }

Program SimBoard::run(std::vector<std::string> argv, RunOptions options) {
  if (options.useEmulator && !state_->emulator.empty()) argv.insert(argv.begin(), state_->emulator.begin(), state_->emulator.end());
  Program program = startProgram(argv, options, state_->config.timerSlack);
  // Listed so that the first SerialDevice::send() can note how much each program had read by then.
  // One started after that has no baseline, and waitConsumed() counts it from 0.
  std::lock_guard<std::mutex> lock(state_->serial.mutex);
  state_->serial.programs.push_back(program.pid());
  return program;
}

void ChangeSignal::notify() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted under the lock, so a waiter between its check and its sleep cannot miss it.
    ++count_;
  }
  changed_.notify_all();
}

std::uint64_t ChangeSignal::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

void ChangeSignal::waitPast(std::uint64_t seen, Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once if the count moved before the call; the predicate also sends spurious wake-ups
  // back to sleep.
  changed_.wait_until(lock, until, [&] { return count_ != seen; });
}

bool SimBoard::waitUntil(const std::function<bool()>& condition, Millis deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    // Taken before the look, so a change during it is not missed.
    const std::uint64_t seen = state_->changes.count();
    // Looks at least once, even with a deadline of 0, and once more after the time is up.
    // `condition` runs without the signal's lock held, so it may call the board.
    if (condition()) return true;
    const auto now = Clock::now();
    if (now >= until) return false;
    // A change ends the wait early; otherwise the next look comes after 1 ms, or sooner at the
    // deadline.
    state_->changes.waitPast(seen, std::min(until, now + kRecheck));
  }
}

// --- GPIO lines: the model's ---

namespace {

// For calls that need the model: a board built withoutSysfs() has none, and calling them ends the
// process instead of returning made-up values.
GpioModel& gpioOf(SimBoard::State& state) {
  if (state.gpio == nullptr) {
    std::fprintf(stderr, "simboard: this board was built without sysfs\n");
    std::abort();
  }
  return *state.gpio;
}

}  // namespace

int SimBoard::chipBase() const { return state_->config.chipBase; }
int SimBoard::ngpio() const { return state_->config.ngpio; }
void SimBoard::setLevel(int line, int level) { gpioOf(*state_).setLevel(line, level); }
void SimBoard::afterRead(int line, int k, std::function<void()> action) {
  gpioOf(*state_).afterRead(line, k, std::move(action));
}
void SimBoard::afterWrite(std::string path, int k, std::function<void()> action) {
  gpioOf(*state_).afterWrite(std::move(path), k, std::move(action));
}
void SimBoard::refuseWrites(std::string path, int error) { gpioOf(*state_).refuseWrites(std::move(path), error); }
void SimBoard::unexport(int line) { gpioOf(*state_).unexport(line); }
std::optional<LineState> SimBoard::line(int line) { return gpioOf(*state_).line(line); }
int SimBoard::readsSinceEdge(int line) { return gpioOf(*state_).readsSinceEdge(line); }
int SimBoard::reads(int line) { return gpioOf(*state_).reads(line); }
int SimBoard::pollSleeps(int line) { return gpioOf(*state_).pollSleeps(line); }
int SimBoard::edges(int line) { return gpioOf(*state_).edges(line); }
// The model tells a poller to sleep before its answer reaches it; the thread sleeps in the
// kernel's poll wait (its wait channel names poll) only once it has taken the answer.
bool SimBoard::asleepInPoll(int line) {
  for (const pid_t poller : gpioOf(*state_).pollersAsleep(line)) {
    const std::optional<std::string> channel = fileText("/proc/" + std::to_string(poller) + "/wchan");
    // wchan names the kernel function the thread sleeps in. A thread that is gone by now has no
    // readable file and is passed over; one sleeper is enough.
    if (channel && channel->find("poll") != std::string::npos) return true;
  }
  return false;
}
std::vector<WriteRecord> SimBoard::writes() { return gpioOf(*state_).writes(); }
std::vector<OpenRecord> SimBoard::opens() { return gpioOf(*state_).opens(); }
std::vector<ReadRecord> SimBoard::readLog() { return gpioOf(*state_).readLog(); }

// The physical address is the offset in the fake /dev/mem, so this sees what programs write
// through shared mappings of it. A result of 0 can be the stored value or stand for a failed open
// or a short read.
std::uint32_t SimBoard::word(std::uint64_t physicalAddress) {
  std::uint32_t value = 0;
  const int fd = open("/dev/mem", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (pread(fd, &value, sizeof value, static_cast<off_t>(physicalAddress)) != sizeof value) value = 0;
    close(fd);
  }
  return value;
}

// There is no O_CREAT, so on a board without /dev/mem this prints a message and makes no file. The
// caller gets no other sign of failure.
void SimBoard::setWord(std::uint64_t physicalAddress, std::uint32_t value) {
  const int fd = open("/dev/mem", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, &value, sizeof value, static_cast<off_t>(physicalAddress)) != sizeof value) {
    std::perror("simboard: writing the fake /dev/mem");
  }
  if (fd >= 0) close(fd);
}

// A handle on the board's one serial state, not a copy: handles share it and must not outlive the
// board.
SerialDevice SimBoard::serial() { return SerialDevice(&state_->serial); }

}  // namespace simboard
