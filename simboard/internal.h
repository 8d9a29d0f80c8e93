// Pieces of the simulated board shared between its source files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpio_model.h"
#include "simboard.h"

namespace simboard {

struct SimBoard::Builder::Config {
  std::string cpuinfo;
  bool cpuinfoAbsent = false;
  DevMem devMem = DevMem::Present;
  bool sysfs = true;
  int chipBase = 0;
  std::string chipLabel = "pinctrl-bcm2835";
  int ngpio = 54;
  bool chipEntry = true;
  std::vector<Chip> extraChips;  // gpiochip entries beyond the SoC's own
  bool exportDenied = false;
  int initialLevel = 1;
  PortNode port = PortNode::Present;
  unsigned long timerSlack = 0;
  std::optional<std::vector<std::string>> emulator;
};
using Config = SimBoard::Builder::Config;

// --- mounts (namespace.cpp) ---
// Each returns an empty string on success, else what failed and why.
std::string mountTmpfs(const std::string& target, const std::string& options);
std::string bindMount(const std::string& source, const std::string& target);
std::string moveMount(const std::string& source, const std::string& target);
// Put a dangling symbolic link over `target`, so opening it fails with ENOENT.
std::string mountDanglingLink(const std::string& linkPath, const std::string& target);
void unmountLazily(const std::string& target);
std::string errnoText(const std::string& what);

// --- the file system that serves the GPIO model as /sys/class/gpio ---
// sysfs_fuse.cpp in the full board; sysfs_absent.cpp in the build without FUSE, whose mount()
// always fails.
class SysfsServer {
 public:
  // Mount it on `mountpoint` and serve `model` from a thread of its own until destroyed;
  // nullptr and `error` on failure. The model must outlive it.
  static std::unique_ptr<SysfsServer> mount(GpioModel& model, const std::string& mountpoint, std::string& error);
  ~SysfsServer();

  struct Impl;
  explicit SysfsServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Every change of the board that it can see (the GPIO model calls notify()): what
// SimBoard::waitUntil waits for between its looks.
class ChangeSignal {
 public:
  void notify();
  std::uint64_t count();
  // Return when the count is no longer `seen`, or at `until`.
  void waitPast(std::uint64_t seen, Clock::time_point until);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

// --- programs (program.cpp) ---
Program startProgram(const std::vector<std::string>& argv, const RunOptions& options,
                     unsigned long timerSlack);
// rchar of /proc/PID/io, or 0 when unreadable.
std::uint64_t readCharCount(pid_t pid);

// --- the serial device (serial_device.cpp) ---
struct SerialDevice::State {
  PortNode node = PortNode::Never;
  int master = -1;
  std::string slavePath;
  std::mutex mutex;
  std::uint64_t sent = 0;
  // Bytes each program had read when the first byte was sent.
  std::map<pid_t, std::uint64_t> readBaseline;
  std::vector<pid_t> programs;
};
// Open the pty pair in the board's /dev and make /dev/ttyACM0 as `node` says.
std::string openSerialDevice(SerialDevice::State& state, PortNode node);
void closeSerialDevice(SerialDevice::State& state);

struct SimBoard::State {
  Config config;
  std::string workDir;               // private tmpfs for the board's own files
  std::vector<std::string> mounts;   // unmounted in reverse order
  ChangeSignal changes;
  std::unique_ptr<GpioModel> gpio;     // when the board has a sysfs GPIO class
  std::unique_ptr<SysfsServer> sysfs;  // serves `gpio`; taken down before it
  SerialDevice::State serial;
  std::vector<std::string> emulator;
};

}  // namespace simboard
