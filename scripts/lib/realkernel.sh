# Both programs on real Linux kernels, in throwaway virtual machines: the test command's
# real-kernel tier, a CTest test of the host build (REALKERNEL_TIER, tests/CMakeLists.txt) that
# runs this file as a script. Sourced, it gives the functions below.
#
# run_realkernel_tier: boots Debian's current kernel for amd64 (the host build) and for armhf
# (armmp, the ARM build) under QEMU with TCG, each once, in parallel, and runs the scenario set
# of realkernel/ in each guest. Prints one line per scenario and "N passed, M failed" for each
# architecture; the results go to $REALKERNEL_RESULTS (one "ARCH PASSED FAILED KERNEL" line each,
# default REALKERNEL_BUILD_DIR/results) for the test command's result table. Returns non-zero
# when a guest could not be prepared or booted, or when any scenario failed. Expects the host
# and ARM builds (HOST_BUILD_DIR, ARM_BUILD_DIR) to be built.
#
# realkernel_prepare_host: installs the tier's tools and adds armhf as a foreign architecture
# (run_realkernel_tier does it too; the test command does it first, with the other packages).
#
# What it downloads (apt-get download; nothing is installed on the host but the tools): for
# each kernel its image and headers, the common headers, linux-kbuild and linux-source of the
# same version, and busybox-static for both architectures. They go to $REALKERNEL_CACHE
# (default ${XDG_CACHE_HOME:-$HOME/.cache}/startwatch-serialtap), which later runs reuse; the
# gpio-sim module (not in Debian's kernels) is built there once per kernel version.

REALKERNEL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$REALKERNEL_ROOT/scripts/lib/packages.sh"

REALKERNEL_PACKAGES=(qemu-system-x86 qemu-system-arm cpio xz-utils make gcc gcc-12 libc6-dev linux-libc-dev
                     gcc-arm-linux-gnueabihf gcc-12-arm-linux-gnueabihf libc6-dev-armhf-cross
                     linux-libc-dev-armhf-cross)
# The kernel's modules the guests load, in this order (usb-common is built in on armmp).
REALKERNEL_MODULES=(configfs usb-common usbcore udc-core dummy_hcd libcomposite u_serial usb_f_acm cdc-acm)
# The gpio-sim sources taken from linux-source, and the one change it needs out of tree:
# irq_to_desc is not exported to modules.
REALKERNEL_GPIO_SIM_MEMBERS=(drivers/gpio/gpio-sim.c drivers/gpio/gpiolib.h kernel/irq/irq_sim.c
                             scripts/mod include/linux/mod_devicetable.h include/linux/license.h)
REALKERNEL_BOOT_DEADLINE=${REALKERNEL_BOOT_DEADLINE:-600}

_rk_say() { echo "realkernel: $*" >&2; }

# apt-get download PKG... into the cache's debs/, once; a second try after apt-get update,
# for lists that name a version the archive no longer has.
_rk_download() {
  local debs=$REALKERNEL_CACHE/debs pkg missing=()
  mkdir -p "$debs"
  for pkg in "$@"; do
    local name=${pkg%%=*} version=${pkg#*=} arch=
    [ "$version" = "$pkg" ] && version=
    case $name in *:*) arch=${name#*:}; name=${name%%:*} ;; esac
    compgen -G "$debs/${name}_*${version:+${version//[:]/%3a}}_${arch:-*}.deb" >/dev/null || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  mapfile -t missing < <(printf "%s\n" "${missing[@]}" | sort -u)
  _rk_say "downloading ${missing[*]}"
  (cd "$debs" && apt-get download -q "${missing[@]}") >"$REALKERNEL_CACHE/download.log" 2>&1 && return 0
  apt-get update -qq >/dev/null 2>&1
  (cd "$debs" && apt-get download -q "${missing[@]}") >"$REALKERNEL_CACHE/download.log" 2>&1 && return 0
  cat "$REALKERNEL_CACHE/download.log" >&2
  return 1
}

_rk_deb() {  # the cached .deb of package $1 (version $2, architecture $3)
  local match
  match=$(compgen -G "$REALKERNEL_CACHE/debs/${1}_${2//[:]/%3a}_$3.deb" | head -n 1)
  [ -n "$match" ] && echo "$match"
}

# The current kernel ABI of a flavour (6.1.0-59) and its package version, from the meta package.
_rk_kernel_of() {
  local flavour=$1 arch=$2 abi version
  abi=$(apt-cache depends "linux-image-$flavour:$arch" 2>/dev/null |
        sed -n "s/^ *Depends: linux-image-\([0-9][^:]*\)-$flavour\(:$arch\)\{0,1\}\$/\1/p" | head -n 1)
  [ -n "$abi" ] || return 1
  version=$(apt-cache show --no-all-versions "linux-image-$abi-$flavour:$arch" 2>/dev/null |
            sed -n 's/^Version: //p' | head -n 1)
  [ -n "$version" ] || return 1
  echo "$abi $version"
}

# Extract the kernel, its headers and kbuild into the cache, and build gpio-sim there, once.
# Prints the kernel's directory.
_rk_prepare_kernel() {
  local flavour=$1 arch=$2 abi=$3 version=$4
  local dir=$REALKERNEL_CACHE/kernel-$abi-$flavour-$version
  if [ -f "$dir/ready" ] && [ -f "$dir/gpio-sim.ko" ]; then
    echo "$dir"
    return 0
  fi
  rm -rf "$dir"
  mkdir -p "$dir/root" "$dir/kbuild" "$dir/gpio-sim"
  local deb
  for deb in "$(_rk_deb "linux-image-$abi-$flavour" "$version" "$arch")" \
             "$(_rk_deb "linux-headers-$abi-$flavour" "$version" "$arch")" \
             "$(_rk_deb "linux-headers-$abi-common" "$version" all)" \
             "$(_rk_deb linux-kbuild-6.1 "$version" amd64)"; do
    [ -f "$deb" ] || { _rk_say "a package of kernel $abi-$flavour is missing from the cache"; return 1; }
    case $deb in
      */linux-image-*) dpkg-deb -x "$deb" "$dir/root" ;;
      *) dpkg-deb -x "$deb" "$dir/kbuild" ;;
    esac || return 1
  done
  local headers=$dir/kbuild/usr/src/linux-headers-$abi-$flavour
  # The headers include the common ones by an absolute path: point it into the cache.
  sed -i "s#^include /usr/src/#include $dir/kbuild/usr/src/#" "$headers/Makefile" || return 1

  local source
  source=$(_rk_deb linux-source-6.1 "$version" all) || { _rk_say "linux-source-6.1 $version is missing"; return 1; }
  local src=$dir/src
  mkdir -p "$src"
  dpkg-deb --fsys-tarfile "$source" | tar -xO ./usr/src/linux-source-6.1.tar.xz | xz -dc -T0 |
    tar -x -C "$src" --strip-components=1 "${REALKERNEL_GPIO_SIM_MEMBERS[@]/#/linux-source-6.1/}" || return 1

  local make_args=()
  if [ "$arch" = armhf ]; then
    _rk_arm_modpost "$dir" "$abi" "$flavour" || { _rk_say "modpost for ARM could not be built"; return 1; }
    make_args=(CROSS_COMPILE=arm-linux-gnueabihf-)
  fi
  local module=$dir/gpio-sim
  cp "$src/drivers/gpio/gpio-sim.c" "$module/gpio-sim-main.c"
  cp "$src/drivers/gpio/gpiolib.h" "$src/kernel/irq/irq_sim.c" "$REALKERNEL_ROOT/realkernel/gpio-sim/Kbuild" "$module/"
  sed -i 's/handle_simple_irq(irq_to_desc(\([a-z_]*\)))/generic_handle_irq(\1)/' "$module/irq_sim.c"
  grep -q 'generic_handle_irq(' "$module/irq_sim.c" || { _rk_say "irq_sim.c: the irq_to_desc call was not found"; return 1; }
  make -C "$headers" M="$module" "${make_args[@]}" modules >"$dir/gpio-sim.log" 2>&1 ||
    { cat "$dir/gpio-sim.log" >&2; _rk_say "gpio-sim did not build for $abi-$flavour"; return 1; }
  [ -f "$module/gpio-sim.ko" ] || return 1
  # Keep what the guests need: the kernel, the modules they load, gpio-sim.
  mkdir -p "$dir/modules"
  local name path
  for name in "${REALKERNEL_MODULES[@]}"; do
    path=$(find "$dir/root/lib/modules" -name "$name.ko" -print -quit)
    [ -n "$path" ] && cp "$path" "$dir/modules/"
  done
  cp "$module/gpio-sim.ko" "$dir/gpio-sim.ko"
  mkdir -p "$dir/boot"
  mv "$dir/root/boot/vmlinuz-$abi-$flavour" "$dir/boot/" || return 1
  rm -rf "$dir/root" "$dir/kbuild" "$dir/src" "$dir/gpio-sim" "$dir/modpost"
  touch "$dir/ready"
  echo "$dir"
}

# Debian's linux-kbuild is built for amd64, and its modpost knows x86's struct layouts only:
# rebuild it from the kernel's sources with the layouts of the ARM cross compiler.
_rk_arm_modpost() {
  local dir=$1 abi=$2 flavour=$3
  local common=$dir/kbuild/usr/src/linux-headers-$abi-common
  local headers=$dir/kbuild/usr/src/linux-headers-$abi-$flavour
  local mod=$dir/src/scripts/mod out=$dir/modpost
  mkdir -p "$out"
  arm-linux-gnueabihf-gcc-12 -nostdinc -D__KERNEL__ \
    -I"$headers/arch/arm/include/generated" -I"$common/arch/arm/include" -I"$common/include" \
    -I"$headers/include" -I"$common/arch/arm/include/uapi" -I"$headers/arch/arm/include/generated/uapi" \
    -I"$common/include/uapi" -I"$headers/include/generated/uapi" \
    -include "$common/include/linux/compiler-version.h" -include "$common/include/linux/kconfig.h" \
    -include "$common/include/linux/compiler_types.h" \
    -S -o "$out/devicetable-offsets.s" "$mod/devicetable-offsets.c" || return 1
  # As Kbuild's filechk_offsets turns the compiler's markers into defines.
  {
    echo "#ifndef __DEVICETABLE_OFFSETS_H__"
    echo "#define __DEVICETABLE_OFFSETS_H__"
    sed -ne 's:^[[:space:]]*\.ascii[[:space:]]*"\(.*\)".*:\1:; /^->/{s:->#\(.*\):/* \1 */:; s:^->\([^ ]*\) [\$#]*\([^ ]*\) \(.*\):#define \1 \2 /* \3 */:; s:->::; p;}' \
      "$out/devicetable-offsets.s"
    echo "#endif"
  } >"$out/devicetable-offsets.h"
  gcc -o "$out/mk_elfconfig" "$mod/mk_elfconfig.c" &&
    arm-linux-gnueabihf-gcc-12 -c -o "$out/empty.o" "$mod/empty.c" &&
    "$out/mk_elfconfig" <"$out/empty.o" >"$out/elfconfig.h" &&
    gcc -O2 -I"$out" -o "$out/modpost" "$mod/modpost.c" "$mod/file2alias.c" "$mod/sumversion.c" || return 1
  # The headers reach kbuild's scripts through a link; the ARM modpost replaces the x86 one.
  local scripts
  scripts=$(readlink -f "$headers/scripts") || return 1
  rm -f "$scripts/mod/modpost" && cp "$out/modpost" "$scripts/mod/modpost"
}

# busybox-static of architecture $1, extracted once; prints the binary's path.
_rk_busybox() {
  local arch=$1 dir=$REALKERNEL_CACHE/busybox-$1 deb
  if [ ! -x "$dir/bin/busybox" ]; then
    deb=$(compgen -G "$REALKERNEL_CACHE/debs/busybox-static_*_$arch.deb" | sort -V | tail -n 1)
    [ -n "$deb" ] && rm -rf "$dir" && dpkg-deb -x "$deb" "$dir" || return 1
  fi
  echo "$dir/bin/busybox"
}

# The loader and shared libraries a program of the guest needs, as "SOURCE TARGET" lines: found
# under sysroot $2 (empty for the host, or the cross sysroot), put at the same path in the guest.
_rk_libraries() {
  local program=$1 sysroot=$2 readelf=$3 interp name dir
  interp=$("$readelf" -l "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
  [ -n "$interp" ] && echo "$sysroot$interp $interp"
  for name in $("$readelf" -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    for dir in /lib/x86_64-linux-gnu /lib ""; do
      # An empty directory: not found, which the caller reports.
      if [ -z "$dir" ] || [ -f "$sysroot$dir/$name" ]; then
        echo "$sysroot$dir/$name $dir/$name"
        break
      fi
    done
  done
}

# The guest's initramfs for architecture $1 from kernel directory $2, into $3.
_rk_initramfs() {
  local arch=$1 kernel=$2 out=$3 programs cc sysroot readelf
  if [ "$arch" = amd64 ]; then
    programs=$HOST_BUILD_DIR cc=gcc sysroot='' readelf=readelf
  else
    programs=$ARM_BUILD_DIR cc=arm-linux-gnueabihf-gcc sysroot=/usr/arm-linux-gnueabihf readelf=arm-linux-gnueabihf-readelf
  fi
  local root=$out/root
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,rk/modules,rk/boards,lib,lib64}
  local busybox
  busybox=$(_rk_busybox "$arch") || { _rk_say "busybox-static for $arch is missing"; return 1; }
  cp "$busybox" "$root/bin/busybox"
  install -m 755 "$REALKERNEL_ROOT/realkernel/init" "$root/init"
  cp "$REALKERNEL_ROOT/realkernel/lib.sh" "$root/rk/"
  mkdir -p "$root/rk/scenarios"
  cp "$REALKERNEL_ROOT"/realkernel/scenarios/*.sh "$root/rk/scenarios/"
  # The scenario library's helper, static: busybox has no ioctl or setuid tool.
  "$cc" -static -O2 -Wall -Werror -o "$root/bin/rkhelper" "$REALKERNEL_ROOT/realkernel/rkhelper.c" ||
    { _rk_say "rkhelper did not build for $arch"; return 1; }
  local program
  for program in startwatch serialtap; do
    [ -x "$programs/$program" ] || { _rk_say "$programs/$program is not built"; return 1; }
    cp "$programs/$program" "$root/bin/"
    local source target
    while read -r source target; do
      [ -f "$source" ] || { _rk_say "$program needs $target, not found at $source"; return 1; }
      mkdir -p "$root$(dirname "$target")"
      cp -L "$source" "$root$target"
    done < <(_rk_libraries "$programs/$program" "$sysroot" "$readelf")
  done
  cp "$kernel"/modules/*.ko "$kernel/gpio-sim.ko" "$root/rk/modules/" || return 1
  # The boards' /proc/cpuinfo texts and pin controllers, from the simulated board's presets.
  local board
  for board in $("$HOST_BUILD_DIR/simboard/simboard" --list-boards | awk '{print $1}'); do
    "$HOST_BUILD_DIR/simboard/simboard" --print-cpuinfo "$board" >"$root/rk/boards/$board.cpuinfo" &&
      "$HOST_BUILD_DIR/simboard/simboard" --print-chip "$board" >"$root/rk/boards/$board.chip" ||
      { _rk_say "the simulated board gave no preset $board"; return 1; }
  done
  echo "$arch" >"$root/rk/arch"
  (cd "$root" && find . | cpio -o -H newc --quiet) >"$out/initramfs.cpio" || return 1
}

# Boot one guest and run its scenarios; the console goes to $3/console.log.
_rk_boot() {
  local arch=$1 kernel=$2 out=$3 abi=$4 flavour=$5
  local image=$kernel/boot/vmlinuz-$abi-$flavour qemu
  if [ "$arch" = amd64 ]; then
    qemu=(qemu-system-x86_64 -accel tcg -m 512 -nographic -no-reboot -nic none
          -append "console=ttyS0 quiet loglevel=1 panic=-1 rdinit=/init")
  else
    qemu=(qemu-system-arm -M virt -cpu cortex-a7 -m 512 -nographic -no-reboot -nic none
          -append "console=ttyAMA0 quiet loglevel=1 panic=-1 rdinit=/init")
  fi
  timeout --foreground --kill-after=10 "$REALKERNEL_BOOT_DEADLINE" "${qemu[@]}" -kernel "$image" \
    -initrd "$out/initramfs.cpio" </dev/null >"$out/console.log" 2>"$out/qemu.log"
}

# Prepare, boot and judge one architecture; prints its lines and writes $out/result.
_rk_arch() {
  local arch=$1 flavour=$2 out=$REALKERNEL_BUILD_DIR/$1
  mkdir -p "$out"
  rm -f "$out/result"
  local kernel_of abi version kernel
  if ! kernel_of=$(_rk_kernel_of "$flavour" "$arch"); then
    _rk_say "$arch: no current linux-image-$flavour in the package lists (apt-get update?)"
    return 1
  fi
  read -r abi version <<<"$kernel_of"
  # Another run of the test command may be preparing the same cache.
  if ! kernel=$(flock "$REALKERNEL_CACHE/$arch.lock" bash -c \
                  '. "$0"; _rk_prepare_kernel "$@" && _rk_busybox "$2" >/dev/null' \
                  "$REALKERNEL_ROOT/scripts/lib/realkernel.sh" "$flavour" "$arch" "$abi" "$version" \
                  2>"$out/prepare.log"); then
    cat "$out/prepare.log" >&2
    _rk_say "$arch: kernel $abi-$flavour $version could not be prepared (see above;" \
            "a damaged download is fetched again once removed from $REALKERNEL_CACHE/debs)"
    return 1
  fi
  if ! _rk_initramfs "$arch" "$kernel" "$out" 2>"$out/initramfs.log"; then
    cat "$out/initramfs.log" >&2
    _rk_say "$arch: the guest's initramfs could not be made"
    return 1
  fi
  local status=0
  _rk_boot "$arch" "$kernel" "$out" "$abi" "$flavour" || status=$?
  tr -d '\r' <"$out/console.log" >"$out/console.txt"
  sed -n 's/^RK: //p' "$out/console.txt" >"$out/lines"
  if ! grep -q '^end$' "$out/lines"; then
    _rk_say "$arch: the guest (kernel $abi-$flavour) did not finish its scenarios (qemu status $status); its console:"
    tail -n 40 "$out/console.txt" >&2
    cat "$out/qemu.log" >&2
    return 1
  fi
  local passed failed
  passed=$(grep -c '^ok ' "$out/lines")
  failed=$(grep -c '^FAIL ' "$out/lines")
  echo "$passed $failed $abi-$flavour" >"$out/result"
}

realkernel_prepare_host() {
  need_packages "${REALKERNEL_PACKAGES[@]}"
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    if [ "$(id -u)" -ne 0 ]; then
      _rk_say "the armhf packages need: sudo dpkg --add-architecture armhf && sudo apt-get update"
      return 1
    fi
    dpkg --add-architecture armhf && apt-get update -qq
  fi
}

run_realkernel_tier() (
  set +e
  cd "$REALKERNEL_ROOT" || exit 1
  HOST_BUILD_DIR=$(realpath -m "${HOST_BUILD_DIR:-build/host}")
  ARM_BUILD_DIR=$(realpath -m "${ARM_BUILD_DIR:-build/arm}")
  REALKERNEL_BUILD_DIR=$(realpath -m "${REALKERNEL_BUILD_DIR:-build/realkernel}")
  export REALKERNEL_CACHE=${REALKERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/startwatch-serialtap}
  REALKERNEL_RESULTS=${REALKERNEL_RESULTS:-$REALKERNEL_BUILD_DIR/results}
  mkdir -p "$REALKERNEL_BUILD_DIR" "$REALKERNEL_CACHE"
  rm -f "$REALKERNEL_RESULTS"
  echo "== Real kernels under QEMU ($REALKERNEL_BUILD_DIR, cache $REALKERNEL_CACHE)"

  realkernel_prepare_host || exit 1

  local kernels=() arch_flavour arch flavour kernel_of abi version
  for arch_flavour in amd64/amd64 armhf/armmp; do
    arch=${arch_flavour%/*} flavour=${arch_flavour#*/}
    kernel_of=$(_rk_kernel_of "$flavour" "$arch") || { apt-get update -qq >/dev/null 2>&1; kernel_of=$(_rk_kernel_of "$flavour" "$arch"); }
    if [ -z "$kernel_of" ]; then
      _rk_say "FAILED: no current linux-image-$flavour for $arch in the package lists"
      printf '%s - - no kernel\n' "$arch" >>"$REALKERNEL_RESULTS"
      exit 1
    fi
    read -r abi version <<<"$kernel_of"
    # kbuild's tools run on the host, so they are always amd64's.
    kernels+=("linux-image-$abi-$flavour:$arch=$version" "linux-headers-$abi-$flavour:$arch=$version"
              "linux-headers-$abi-common=$version" "linux-kbuild-6.1:amd64=$version" "linux-source-6.1=$version")
  done
  kernels+=(busybox-static:amd64 busybox-static:armhf)
  if ! flock "$REALKERNEL_CACHE/download.lock" bash -c '. "$0"; _rk_download "$@"' \
         "$REALKERNEL_ROOT/scripts/lib/realkernel.sh" "${kernels[@]}"; then
    _rk_say "FAILED: the kernel packages could not be downloaded"
    printf '%s - - no download\n' amd64 armhf >>"$REALKERNEL_RESULTS"
    exit 1
  fi

  # Both guests at once, each on its own core.
  _rk_arch amd64 amd64 >"$REALKERNEL_BUILD_DIR/amd64.log" 2>&1 &
  local amd64_pid=$!
  _rk_arch armhf armmp >"$REALKERNEL_BUILD_DIR/armhf.log" 2>&1 &
  local armhf_pid=$!
  wait "$amd64_pid"
  wait "$armhf_pid"

  local failed_any=0
  for arch in amd64 armhf; do
    local out=$REALKERNEL_BUILD_DIR/$arch
    cat "$REALKERNEL_BUILD_DIR/$arch.log"
    if [ ! -s "$out/result" ]; then
      echo "$arch: FAILED: the guest could not be prepared or did not finish"
      printf '%s - - guest failed\n' "$arch" >>"$REALKERNEL_RESULTS"
      failed_any=1
      continue
    fi
    local passed failed kernel_name
    read -r passed failed kernel_name <"$out/result"
    echo "== $arch, Linux $kernel_name"
    sed -n 's/^\(ok\|FAIL\) /\1 /p' "$out/lines"
    grep -E '^(note|log) ' "$out/lines" || true
    echo "$arch: $passed passed, $failed failed"
    printf '%s %s %s %s\n' "$arch" "$passed" "$failed" "$kernel_name" >>"$REALKERNEL_RESULTS"
    [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ] || failed_any=1
  done
  exit $failed_any
)

# Run as a script: the tier, its report also kept in REALKERNEL_BUILD_DIR/report.txt.
# (A return outside a function works only in a file being sourced, as the flock calls above do.)
if ! (return 0 2>/dev/null); then
  set -o pipefail
  report=$(realpath -m "${REALKERNEL_BUILD_DIR:-build/realkernel}")/report.txt
  mkdir -p "${report%/*}"
  run_realkernel_tier 2>&1 | tee "$report"
fi
