// The simulated USB serial device: the master of a pty whose slave is "/dev/ttyACM0".
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "support.h"

namespace simboard {

namespace {

constexpr char kPortPath[] = "/dev/ttyACM0";

bool isRaw(const termios& settings) {
  const tcflag_t cookedInput = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
  const tcflag_t cookedLocal = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
  return (settings.c_iflag & cookedInput) == 0 && (settings.c_oflag & OPOST) == 0 &&
         (settings.c_lflag & cookedLocal) == 0 && (settings.c_cflag & CSIZE) == CS8 &&
         (settings.c_cflag & PARENB) == 0;
}

std::string makeNode(SerialDevice::State& state) {
  if (symlink(state.slavePath.c_str(), kPortPath) != 0) return errnoText(std::string("symlink ") + kPortPath);
  return "";
}

}  // namespace

std::string openSerialDevice(SerialDevice::State& state, PortNode node) {
  state.node = node;
  if (node == PortNode::Never) return "";
  state.master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (state.master < 0) return errnoText("opening /dev/ptmx");
  char name[128];
  if (grantpt(state.master) != 0 || unlockpt(state.master) != 0 || ptsname_r(state.master, name, sizeof name) != 0) {
    return errnoText("setting up the pty");
  }
  state.slavePath = name;
  if (node == PortNode::Later) return "";
  if (node == PortNode::Unopenable && chmod(name, 0) != 0) return errnoText("chmod " + state.slavePath);
  return makeNode(state);
}

void closeSerialDevice(SerialDevice::State& state) {
  if (state.master >= 0) ::close(state.master);
  state.master = -1;
}

void SerialDevice::create() {
  const std::string error = makeNode(*state_);
  if (!error.empty()) std::fprintf(stderr, "simboard: %s\n", error.c_str());
}

termios SerialDevice::settings() {
  termios settings{};
  tcgetattr(state_->master, &settings);  // a pty master reads its slave's settings
  return settings;
}

bool SerialDevice::waitRaw(Millis deadline) {
  return waitFor([&] { return isRaw(settings()); }, deadline);
}

bool SerialDevice::send(std::string_view bytes, Millis deadline) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Nothing was sent before: whatever the programs read so far came from elsewhere.
    if (state_->sent == 0) {
      for (pid_t pid : state_->programs) state_->readBaseline.emplace(pid, readCharCount(pid));
    }
    state_->sent += bytes.size();
  }
  // The master is non-blocking: a program that stopped reading fails the send at its deadline.
  const auto until = Clock::now() + deadline;
  while (!bytes.empty()) {
    const ssize_t wrote = write(state_->master, bytes.data(), bytes.size());
    if (wrote >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (errno == EINTR) continue;
    const auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
    if (errno != EAGAIN || left <= 0) {
      std::fprintf(stderr, "simboard: sending to the serial device: %s\n",
                   errno == EAGAIN ? "the program stopped reading" : std::strerror(errno));
      return false;
    }
    pollfd room = {state_->master, POLLOUT, 0};
    ::poll(&room, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
  return true;
}

bool SerialDevice::waitConsumed(Program& program, Millis deadline) {
  std::uint64_t baseline = 0;
  std::uint64_t sent = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto found = state_->readBaseline.find(program.pid());
    if (found != state_->readBaseline.end()) baseline = found->second;
    sent = state_->sent;
  }
  return waitFor([&] { return program.bytesRead() >= baseline + sent; }, deadline);
}

void SerialDevice::close() { closeSerialDevice(*state_); }

void SerialDevice::hangUp() {
  // As a USB serial driver does on unplug: hang the tty up, so a blocked read ends with
  // end of input. Closing the master alone would end it with EIO instead. Hanging up needs
  // CAP_SYS_ADMIN, which a user namespace lacks; there only the master closes.
  const int port = open(state_->slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port >= 0) {
    ioctl(port, TIOCVHANGUP);
    ::close(port);
  }
  closeSerialDevice(*state_);
  unlink(kPortPath);  // an unplugged device takes its node along
}

}  // namespace simboard
