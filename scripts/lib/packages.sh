# Shared by the scripts: make sure Debian packages are installed.
# need_packages PKG...: installs the missing ones with apt-get when root; otherwise prints
# the exact command to run and exits.
need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

# Packages for building the programs and the simulated board on the host.
HOST_PACKAGES=(cmake make g++ pkg-config libgtest-dev libgmock-dev libfuse3-dev fuse3)
# The build for the board: the cross compiler and C library, binutils for readelf and nm,
# qemu-user to run it, GoogleTest's sources for the suites built for the board.
ARM_PACKAGES=(cmake make g++-arm-linux-gnueabihf libc6-dev-armhf-cross binutils-arm-linux-gnueabihf
              qemu-user googletest)
