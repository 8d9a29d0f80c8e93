// Building the board: the mounts that put the fakes at the fixed paths, and taking them down.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal.h"

namespace simboard {

namespace {

// Covers every physical address the register layer may map, up to the BCM2711's blocks.
constexpr off_t kDevMemSize = off_t{1} << 32;

// Host device nodes a program may expect in /dev.
constexpr const char* kHostNodes[] = {"null", "zero", "urandom", "random", "tty"};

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
  error = moveMount(staging, "/dev");
  if (!error.empty()) return error;
  board.mounts.push_back("/dev");
  return "";
}

std::string makeBoard(SimBoard::State& board) {
  char dir[] = "/tmp/simboard.XXXXXX";
  if (mkdtemp(dir) == nullptr) return errnoText("mkdtemp");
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
    board.gpio = startSysfsGpio(board.config, "/sys/class/gpio", error);
    if (board.gpio == nullptr) return error;
  }

  error = makeDev(board, board.workDir + "/dev");
  if (!error.empty()) return error;
  return openSerialDevice(board.serial, board.config.port);
}

void takeDown(SimBoard::State& board) {
  closeSerialDevice(board.serial);
  if (board.gpio != nullptr) stopSysfsGpio(board.gpio);
  board.gpio = nullptr;
  for (auto mount = board.mounts.rbegin(); mount != board.mounts.rend(); ++mount) unmountLazily(*mount);
  board.mounts.clear();
  if (!board.workDir.empty()) rmdir(board.workDir.c_str());
}

}  // namespace

#ifndef SIMBOARD_WITH_SYSFS
// The core build has no simulated sysfs: a board that asks for one cannot be built.
SysfsGpio* startSysfsGpio(const Config&, const std::string&, std::string& error) {
  error = "this build of the board has no simulated sysfs GPIO class (use withoutSysfs())";
  return nullptr;
}
void stopSysfsGpio(SysfsGpio*) {}
#endif

SimBoard::Builder::Builder() : config_(std::make_shared<Config>()) {
  board("pi3");
  const char* emulator = std::getenv("SIMBOARD_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') config_->emulator = splitWords(emulator);
}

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
  std::lock_guard<std::mutex> lock(state_->serial.mutex);
  state_->serial.programs.push_back(program.pid());
  return program;
}

bool SimBoard::waitUntil(const std::function<bool()>& condition, Millis deadline) {
  const auto until = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(Millis(1));
  }
  return true;
}

std::uint32_t SimBoard::word(std::uint64_t physicalAddress) {
  std::uint32_t value = 0;
  const int fd = open("/dev/mem", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (pread(fd, &value, sizeof value, static_cast<off_t>(physicalAddress)) != sizeof value) value = 0;
    close(fd);
  }
  return value;
}

void SimBoard::setWord(std::uint64_t physicalAddress, std::uint32_t value) {
  const int fd = open("/dev/mem", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, &value, sizeof value, static_cast<off_t>(physicalAddress)) != sizeof value) {
    std::perror("simboard: writing the fake /dev/mem");
  }
  if (fd >= 0) close(fd);
}

SerialDevice SimBoard::serial() { return SerialDevice(&state_->serial); }

}  // namespace simboard
