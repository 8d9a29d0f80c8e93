# Sourced by scripts/package: the Debian package, whose checks are also tests of the builds
# the test command makes (tests/checks/CMakeLists.txt runs scripts/package).
#
# package_build ARCH [CMAKE_ARGS...]: builds the programs afresh in PACKAGE_BUILD_DIR/ARCH
# (default build/package/ARCH) with the flags Debian builds its packages with (dpkg-buildflags,
# hardening in full: fortify, stack protector, relro, bind-now) and makes the .deb there with
# cpack. ARCH is the host's own architecture or armhf (cross-built). Prints the .deb's path as
# its last line; returns non-zero when anything failed.
#
# package_check DEB ARCH: checks one .deb: its control fields, its files (the programs, the
# gzipped man pages, the copyright, the changelog and the examples), the programs' hardening
# and section list, the man pages rendering cleanly, the packaged startwatch starting (under
# qemu-arm when ARCH is not the host's), and lintian -I -E --pedantic with no error and no
# warning. Returns non-zero when anything failed.

PACKAGE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$PACKAGE_ROOT/scripts/lib/packages.sh"

# dpkg-buildflags, lintian, man-db to render the man pages, binutils for readelf.
PACKAGE_PACKAGES=(cmake make g++ gzip dpkg-dev lintian man-db binutils)
PACKAGE_NAME=startwatch-serialtap
PACKAGE_DOC=usr/share/doc/$PACKAGE_NAME
# The examples, as installed, and where they come from.
PACKAGE_EXAMPLES=(startwatch-rig startwatch-rig.service 99-serialtap.rules)
# The board's programs run here as the cross build's tests run them (cmake/qemu-arm.cmake).
PACKAGE_ARMHF_EMULATOR=(qemu-arm -L /usr/arm-linux-gnueabihf -cpu cortex-a7)

package_build() (
  local arch=$1
  shift
  cd "$PACKAGE_ROOT" || return 1
  local host_arch dir toolchain=()
  host_arch=$(dpkg --print-architecture) || return 1
  dir=$(realpath -m "${PACKAGE_BUILD_DIR:-build/package}/$arch")
  if [ "$arch" != "$host_arch" ]; then
    if [ "$arch" != armhf ]; then
      echo "package: $arch is neither this machine's architecture ($host_arch) nor armhf" >&2
      return 1
    fi
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PACKAGE_ROOT/cmake/arm-linux-gnueabihf.cmake")
  fi
  # Debian's flags for a package of that architecture; bind-now is outside its defaults. CMake
  # takes CXXFLAGS and LDFLAGS from the environment when it configures a new tree (and keeps a
  # toolchain's processor flags), and has no CPPFLAGS: they go with CXXFLAGS, as debhelper does.
  local cppflags cxxflags ldflags
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$arch
  cppflags=$(dpkg-buildflags --get CPPFLAGS) &&
    cxxflags=$(dpkg-buildflags --get CXXFLAGS) &&
    ldflags=$(dpkg-buildflags --get LDFLAGS) || return 1
  unset DEB_BUILD_MAINT_OPTIONS DEB_HOST_ARCH
  echo "== Package for $arch ($dir): CXXFLAGS $cppflags $cxxflags; LDFLAGS $ldflags" >&2
  rm -rf "$dir"
  # The build type None adds nothing of CMake's own to Debian's flags.
  CXXFLAGS="$cppflags $cxxflags" LDFLAGS="$ldflags" \
    cmake -S . -B "$dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF "$@" >/dev/null ||
    return 1
  cmake --build "$dir" -j "$(nproc)" >&2 || return 1
  cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$dir/deb" >"$dir/cpack.log" 2>&1 ||
    { cat "$dir/cpack.log" >&2; return 1; }
  local debs=("$dir"/deb/*.deb)
  [ -f "${debs[0]}" ] || { echo "package: cpack made no .deb in $dir/deb" >&2; return 1; }
  echo "${debs[0]}"
)

_package_fail() {
  echo "$(basename "$_package_deb"): $*" >&2
  _package_ok=1
}

# A man page renders without warnings and with the sections a reader looks for.
_package_check_man_page() {
  local page=$1 text warnings section
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  [ -z "$warnings" ] || _package_fail "$(basename "$page"): $warnings"
  for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' FILES EXAMPLES; do
    grep -qx "$section" <<<"$text" || _package_fail "$(basename "$page") renders without $section"
  done
}

# A packaged program: stripped, without the compilers' notes, and hardened as Debian asks.
_package_check_program() {
  local program=$1 name=${1##*/} readelf=readelf
  [ "$2" = armhf ] && readelf=arm-linux-gnueabihf-readelf
  local sections dynamic symbols
  sections=$($readelf -S -W "$program") || { _package_fail "$name: readelf cannot read it"; return; }
  dynamic=$($readelf -d -W "$program")
  symbols=$($readelf --dyn-syms -W "$program")
  grep -q ' \.symtab ' <<<"$sections" && _package_fail "$name is not stripped"
  grep -q ' \.comment ' <<<"$sections" && _package_fail "$name keeps its .comment section"
  $readelf -l -W "$program" | grep -q 'GNU_RELRO' || _package_fail "$name: no relro"
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || _package_fail "$name: no bind-now"
  grep -q '__stack_chk_fail' <<<"$symbols" || _package_fail "$name: no stack protector"
  grep -Eq ' __[a-z_]+_chk(@|$)' <<<"$symbols" || _package_fail "$name: no fortified functions"
}

package_check() {
  local deb=$1 arch=$2 emulator=()
  [ "$arch" = "$(dpkg --print-architecture)" ] || emulator=("${PACKAGE_ARMHF_EMULATOR[@]}")
  _package_deb=$deb
  _package_ok=0
  echo "$(basename "$deb"): Architecture $(dpkg-deb -f "$deb" Architecture), Depends $(dpkg-deb -f "$deb" Depends)"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || _package_fail "the package is not for $arch"
  dpkg-deb -f "$deb" Depends | grep -Eq '^libc6 \(>= [0-9.]+\)$' || _package_fail "the package does not depend on libc6"
  [ -z "$(dpkg-deb -f "$deb" Homepage)" ] || _package_fail "a Homepage, which the project does not have"

  local root file
  root=$(mktemp -d)
  dpkg -x "$deb" "$root" || { rm -rf "$root"; _package_fail "dpkg -x failed"; return 1; }
  for file in startwatch serialtap; do
    if [ -x "$root/usr/bin/$file" ]; then
      _package_check_program "$root/usr/bin/$file" "$arch"
    else
      _package_fail "the package lacks usr/bin/$file"
    fi
  done
  for file in startwatch.1.gz serialtap.1.gz; do
    if [ -f "$root/usr/share/man/man1/$file" ]; then
      _package_check_man_page "$root/usr/share/man/man1/$file"
    else
      _package_fail "the package lacks usr/share/man/man1/$file"
    fi
  done
  cmp -s "$root/$PACKAGE_DOC/copyright" "$PACKAGE_ROOT/packaging/copyright" ||
    _package_fail "$PACKAGE_DOC/copyright is not packaging/copyright"
  zcmp -s "$root/$PACKAGE_DOC/changelog.gz" "$PACKAGE_ROOT/packaging/changelog" 2>/dev/null ||
    _package_fail "$PACKAGE_DOC/changelog.gz is not packaging/changelog"
  for file in "${PACKAGE_EXAMPLES[@]}"; do
    cmp -s "$root/$PACKAGE_DOC/examples/$file" "$PACKAGE_ROOT/examples/$file" ||
      _package_fail "$PACKAGE_DOC/examples/$file is not examples/$file"
  done
  [ -x "$root/$PACKAGE_DOC/examples/startwatch-rig" ] || _package_fail "the rig script is not executable"

  # The packaged (stripped) program still runs: a pin out of range is refused with status 1.
  local status=0
  "${emulator[@]}" "$root/usr/bin/startwatch" 99 2>"$root/stderr" || status=$?
  if [ "$status" -ne 1 ] || ! grep -q '^Invalid GPIO pin "99"' "$root/stderr"; then
    _package_fail "the packaged startwatch did not refuse pin 99 (status $status): $(cat "$root/stderr")"
  fi
  rm -rf "$root"

  # Every tag is shown; an error or a warning fails the check.
  local report
  report=$(lintian -I -E --pedantic --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2)) ||
    _package_fail "lintian reports errors or warnings"
  if [ -n "$report" ]; then
    echo "lintian:"
    sed 's/^/  /' <<<"$report"
  else
    echo "lintian: no tags"
  fi
  return $_package_ok
}
