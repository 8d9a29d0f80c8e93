// Entering a private mount namespace, and the mounts the board is made of.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "internal.h"

namespace simboard {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

namespace {

bool writeProcFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

}  // namespace

std::string enterPrivateNamespace() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) return errnoText("unshare(CLONE_NEWNS) as root");
  } else {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return errnoText("unshare(CLONE_NEWUSER | CLONE_NEWNS) (not root, and user namespaces are refused)");
    }
    // Map the caller to root inside, so mounts are allowed.
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map the caller to root in the new user namespace";
    }
  }
  // Nothing mounted here may reach the host's mount table.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return errnoText("making / private");
  }
  return "";
}

std::string mountTmpfs(const std::string& target, const std::string& options) {
  if (mount("simboard", target.c_str(), "tmpfs", MS_NOSUID, options.c_str()) != 0) {
    return errnoText("mounting a tmpfs on " + target);
  }
  return "";
}

std::string bindMount(const std::string& source, const std::string& target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return errnoText("binding " + source + " on " + target);
  }
  return "";
}

std::string moveMount(const std::string& source, const std::string& target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
    return errnoText("moving the mount " + source + " to " + target);
  }
  return "";
}

bool cpuinfoCanBeAbsent() {
  // A bad descriptor tells an implemented call from a missing one.
  return syscall(SYS_open_tree, -1, "", 0) == -1 && errno != ENOSYS;
}

std::string mountDanglingLink(const std::string& linkPath, const std::string& target) {
  // A bind mount follows links; open_tree with AT_SYMLINK_NOFOLLOW takes the link itself.
  constexpr unsigned kOpenTreeClone = 1;
  constexpr unsigned kMoveMountFromEmptyPath = 0x4;
  if (symlink((linkPath + ".missing").c_str(), linkPath.c_str()) != 0) return errnoText("symlink " + linkPath);
  const int tree = static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, linkPath.c_str(),
                                            kOpenTreeClone | AT_SYMLINK_NOFOLLOW | O_CLOEXEC));
  if (tree < 0) return errnoText("open_tree " + linkPath);
  const long moved = syscall(SYS_move_mount, tree, "", AT_FDCWD, target.c_str(), kMoveMountFromEmptyPath);
  const int saved = errno;
  close(tree);
  errno = saved;
  if (moved != 0) return errnoText("mounting a dangling link on " + target);
  return "";
}

// NOFOLLOW: the mount on /proc/cpuinfo may be a dangling link, which must not be followed.
void unmountLazily(const std::string& target) { umount2(target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW); }

}  // namespace simboard
