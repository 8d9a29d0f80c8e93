// Pieces of the simulated board shared between its source files.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simboard.h"

namespace simboard {

// A gpiochip entry beyond the SoC's own (such as a firmware GPIO expander).
struct ChipEntry {
  int base;
  std::string label;
  int ngpio;
};

struct SimBoard::Builder::Config {
  std::string cpuinfo;
  bool cpuinfoAbsent = false;
  DevMem devMem = DevMem::Present;
  bool sysfs = true;
  int chipBase = 0;
  std::string chipLabel = "pinctrl-bcm2835";
  int ngpio = 54;
  bool chipEntry = true;
  std::vector<ChipEntry> extraChips;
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

// --- the simulated sysfs GPIO class (sysfs_gpio.cpp; absent from the core build) ---
struct SysfsGpio;
// Mount it on `mountpoint` and serve it from a thread of its own; nullptr and `error` on failure.
SysfsGpio* startSysfsGpio(const Config& config, const std::string& mountpoint, std::string& error);
void stopSysfsGpio(SysfsGpio* gpio);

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
  SysfsGpio* gpio = nullptr;
  SerialDevice::State serial;
  std::vector<std::string> emulator;
};

}  // namespace simboard
