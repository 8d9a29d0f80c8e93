// The build without FUSE (the one for the board's own architecture) has no file system to
// serve the GPIO model: a board that asks for /sys/class/gpio cannot be built there.
#include "internal.h"

namespace simboard {

struct SysfsServer::Impl {};

std::unique_ptr<SysfsServer> SysfsServer::mount(GpioModel&, const std::string&, std::string& error) {
  error = "this build of the board has no simulated sysfs GPIO class (use withoutSysfs())";
  return nullptr;
}

SysfsServer::SysfsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SysfsServer::~SysfsServer() = default;

}  // namespace simboard
