# Sourced by scripts/test: the build for the board, run under emulation.
#
# run_arm_suite: cross-builds the programs and the register layer's tests for 32-bit ARM, runs
# every suite against the ARM build under qemu-arm, checks the ARMv6 objects, the programs'
# libraries and the armhf .deb (scripts/lib/package.sh), and prints one result table for both
# architectures. Returns non-zero when anything failed. Expects the host build (HOST_BUILD_DIR,
# default build/host) to be built.
#
# The suites are found in the build trees (each GoogleTest suite that CTest discovers). Those
# the cross build has (the register layer's rpi_test) run as ARM code through CTest. The others
# are end-to-end suites: the host build's own run them again with SIMBOARD_EMULATOR, which the
# bench puts before every command it runs, and SIMBOARD_PROGRAM_DIR, where it finds the programs,
# so the ARM programs meet exactly the scenarios the host programs meet.
#
# The ARM suites need qemu-user 7.2 (Debian 12): it passes the program's open of /proc/cpuinfo
# through to the file the bench mounted there. qemu 8.2 and later answer that open for ARM
# guests with a text of their own, so the ARM programs never see the simulated board; there the
# ARM build is made and checked, its suites are shown as not run, and the host build covers them.

ARM_SUITE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$ARM_SUITE_ROOT/scripts/lib/packages.sh"
. "$ARM_SUITE_ROOT/scripts/lib/package.sh"

# Cross compiler and C library, binutils for readelf -A, qemu-user, GoogleTest's sources for the
# ARM unit tests; the package's checks need their own (PACKAGE_PACKAGES).
ARM_PACKAGES=(cmake make g++-arm-linux-gnueabihf libc6-dev-armhf-cross binutils-arm-linux-gnueabihf
              qemu-user googletest)
ARM_SYSROOT=/usr/arm-linux-gnueabihf
ARM_EMULATOR="qemu-arm -L $ARM_SYSROOT -cpu cortex-a7"
# The ARMv6 check reads these objects of the project's own code.
ARMV6_OBJECTS=(rpi.cpp.o startwatch.cpp.o serialtap.cpp.o)
# Interfaces whose plain names take 32-bit file offsets on a 32-bit system (lintian's list for
# binary-file-built-without-LFS-support); code built with 64-bit offsets calls their 64 twins.
ARM_32BIT_OFFSET_CALLS='^(__fxstat|__fxstatat|__lxstat|__xstat|aio_cancel|aio_error|aio_fsync|aio_read|aio_return|aio_suspend|aio_write|alphasort|creat|fallocate|fgetpos|fopen|freopen|fseeko|fsetpos|fstatfs|fstatvfs|ftello|ftruncate|fts_open|fts_read|fts_children|fts_set|fts_close|ftw|getdirentries|getrlimit|glob|globfree|lio_listio|lockf|lseek|mkostemp|mkostemps|mkstemp|mkstemps|mmap|nftw|open|openat|posix_fadvise|posix_fallocate|pread|preadv|prlimit|pwrite|pwritev|readdir|readdir_r|scandir|sendfile|setrlimit|statfs|statvfs|tmpfile|truncate|versionsort)$'
# Libraries the programs may need at run time: the C library and its loader (libm is in libc6).
ARM_ALLOWED_NEEDED='^(libc\.so\.6|libm\.so\.6|ld-linux-armhf\.so\.3)$'

# The GoogleTest suites of a build tree, one a line: those gtest_discover_tests registered.
_arm_suites_in() {
  local file
  for file in "$1"/tests/*'[1]_include.cmake'; do
    [ -e "$file" ] || continue
    file=${file##*/}
    echo "${file%'[1]_include.cmake'}"
  done
}

# The count ATTR of the first ROOT element ("testsuites" for GoogleTest, "testsuite" for CTest)
# in a JUnit-style XML file; 0 when absent.
_arm_xml_count() {
  local value
  # CTest spreads the root element's attributes over several lines.
  value=$(tr -s '\n\t' '  ' <"$1" 2>/dev/null | grep -o "<$2 [^>]*>" | head -n 1 |
          grep -o " $3=\"[0-9]*\"" | grep -o '[0-9][0-9]*')
  echo "${value:-0}"
}

# Record one suite's result from its XML report and its exit status: "passed failed skipped",
# or "- - -" with a failure when no report was written. A suite that ran nothing has failed.
_arm_record() {
  local key=$1 xml=$2 root=$3 status=$4
  if [ ! -s "$xml" ]; then
    _arm_results[$key]="- - -"
    _arm_failures+=("$key: no results (exit status $status)")
    return
  fi
  local tests failures errors disabled skipped
  tests=$(_arm_xml_count "$xml" "$root" tests)
  failures=$(_arm_xml_count "$xml" "$root" failures)
  errors=$(_arm_xml_count "$xml" "$root" errors)
  disabled=$(_arm_xml_count "$xml" "$root" disabled)
  if [ "$root" = testsuites ]; then
    # GoogleTest marks each skipped case; its root element has no count of them.
    skipped=$(grep -c 'result="skipped"' "$xml")
  else
    skipped=$(_arm_xml_count "$xml" "$root" skipped)
  fi
  local failed=$((failures + errors))
  local passed=$((tests - failed - disabled - skipped))
  _arm_results[$key]="$passed $failed $skipped"
  if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ] || [ "$passed" -eq 0 ]; then
    _arm_failures+=("$key: $failed failed, $passed passed (exit status $status)")
  fi
}

# Run one GoogleTest suite to an XML report, with a deadline for the whole suite; the rest of
# the arguments are environment assignments. Prints its exit status.
_arm_run_gtest() {
  local exe=$1 xml=$2 log=$3
  shift 3
  rm -f "$xml"
  env "$@" timeout --kill-after=10 "$ARM_SUITE_TIMEOUT" "$exe" --gtest_output="xml:$xml" >"$log" 2>&1
  echo $?
}

_arm_check() {
  local name=$1
  shift
  if "$@"; then
    _arm_checks+=("$name|passed")
  else
    _arm_checks+=("$name|FAILED")
    _arm_failures+=("check: $name")
  fi
}

# The project's own objects built for ARMv6 carry ARMv6 code only: no Thumb-2.
_arm_check_armv6_objects() {
  local name object attributes ok=0
  for name in "${ARMV6_OBJECTS[@]}"; do
    object=$(find "$ARMV6_BUILD_DIR/CMakeFiles" -name "$name" -print -quit)
    if [ -z "$object" ]; then
      echo "armv6: $name was not built" >&2
      ok=1
      continue
    fi
    attributes=$(arm-linux-gnueabihf-readelf -A "$object")
    if ! grep -Eq '^ *Tag_CPU_arch: v6$' <<<"$attributes"; then
      echo "armv6: $name is not ARMv6 code: $(grep 'Tag_CPU_arch:' <<<"$attributes")" >&2
      ok=1
    fi
    if grep -q 'Tag_THUMB_ISA_use: Thumb-2' <<<"$attributes"; then
      echo "armv6: $name holds Thumb-2 code" >&2
      ok=1
    fi
  done
  return $ok
}

# The project's own ARM objects and both programs use 64-bit file offsets: none of them calls an
# interface of 32-bit offsets, so a log past 2 GiB does not fail with EFBIG.
_arm_check_large_files() {
  local name object program calls ok=0
  for name in "${ARMV6_OBJECTS[@]}"; do
    object=$(find "$ARM_BUILD_DIR/CMakeFiles" -name "$name" -print -quit)
    if [ -z "$object" ]; then
      echo "large files: $name was not built" >&2
      ok=1
      continue
    fi
    calls=$(arm-linux-gnueabihf-nm -u "$object" | awk '{print $2}' | grep -E "$ARM_32BIT_OFFSET_CALLS")
    [ -z "$calls" ] || { echo "large files: $name calls $(tr '\n' ' ' <<<"$calls")" >&2; ok=1; }
  done
  for program in startwatch serialtap; do
    calls=$(arm-linux-gnueabihf-nm -D -u "$ARM_BUILD_DIR/$program" | awk '{print $2}' | sed 's/@.*//' |
            grep -E "$ARM_32BIT_OFFSET_CALLS")
    [ -z "$calls" ] || { echo "large files: $program calls $(tr '\n' ' ' <<<"$calls")" >&2; ok=1; }
  done
  return $ok
}

# Both ARM programs load the C library only: no libstdc++, no libgcc_s.
_arm_check_needed() {
  local program needed library ok=0
  for program in startwatch serialtap; do
    needed=$(arm-linux-gnueabihf-readelf -d "$ARM_BUILD_DIR/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    echo "$program needs: $(tr '\n' ' ' <<<"$needed")"
    grep -qx 'libc.so.6' <<<"$needed" || { echo "$program: libc.so.6 not among its libraries" >&2; ok=1; }
    for library in $needed; do
      if ! grep -Eq "$ARM_ALLOWED_NEEDED" <<<"$library"; then
        echo "$program needs $library at run time" >&2
        ok=1
      fi
    done
  done
  return $ok
}

# The armhf package, built as Debian builds packages and checked as the host's is (lintian
# included), its startwatch run under qemu-arm.
_arm_check_package() {
  local deb emulator
  deb=$(package_build armhf -DWARNINGS_AS_ERRORS=ON) && [ -n "$deb" ] || return 1
  read -r -a emulator <<<"$ARM_EMULATOR"
  package_check "$deb" armhf "${emulator[@]}"
}

# The real-kernel tier's result per architecture ("ARCH PASSED FAILED KERNEL" lines) as a row
# of the table: the host's column is the amd64 guest, the ARM column the armhf guest.
_arm_record_realkernel() {
  local status=$1 arch passed failed key
  _arm_rows+=("real kernel")
  while read -r arch passed failed _; do
    key="real kernel/host"
    [ "$arch" = armhf ] && key="real kernel/arm"
    if [ "$passed" = - ]; then
      _arm_results[$key]="- - -"
    else
      _arm_results[$key]="$passed $failed 0"
    fi
  done <"$REALKERNEL_RESULTS" 2>/dev/null
  if [ "$status" -ne 0 ]; then
    _arm_failures+=("real kernel: $(tr '\n' ';' <"$REALKERNEL_RESULTS" 2>/dev/null) (status $status)")
  fi
}

_arm_print_table() {
  local host_arch=$1 suite
  printf '\n%-16s  %-26s  %-26s\n' "suite" "$host_arch" "armhf (qemu-arm)"
  printf '%-16s  %-26s  %-26s\n' "----------------" "--------------------------" "--------------------------"
  for suite in "${_arm_rows[@]}"; do
    printf '%-16s  %-26s  %-26s\n' "$suite" "$(_arm_cell "$suite/host")" "$(_arm_cell "$suite/arm")"
  done
  local entry
  for entry in "${_arm_checks[@]}"; do
    printf '%-44s  %s\n' "${entry%%|*}" "${entry##*|}"
  done
}

_arm_cell() {
  local passed failed skipped
  read -r passed failed skipped <<<"${_arm_results[$1]:-- - -}"
  if [ "$passed" = - ] && [ "${1##*/}" = arm ] && [ -n "${_arm_skipped_reason:-}" ] && [ "${1%/*}" != "real kernel" ]; then
    echo "$_arm_skipped_reason"
  elif [ "$passed" = - ]; then
    echo "no results"
  elif [ "$skipped" -ne 0 ]; then
    echo "$passed passed, $failed failed, $skipped skipped"
  else
    echo "$passed passed, $failed failed"
  fi
}

run_arm_suite() (
  set +e
  cd "$ARM_SUITE_ROOT" || exit 1
  case "$(uname -m)" in
    armv6l | armv7l)
      # On a 32-bit board the host build is the board's build, and its suites have just run.
      echo "== The host is $(uname -m): its own build is the ARM build; no cross build needed."
      exit 0
      ;;
  esac
  need_packages "${ARM_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

  HOST_BUILD_DIR=$(realpath -m "${HOST_BUILD_DIR:-build/host}")
  ARM_BUILD_DIR=$(realpath -m "${ARM_BUILD_DIR:-build/arm}")
  ARMV6_BUILD_DIR=$(realpath -m "${ARMV6_BUILD_DIR:-build/armv6}")
  ARM_SUITE_TIMEOUT=${ARM_SUITE_TIMEOUT:-900}
  local jobs results toolchain=$ARM_SUITE_ROOT/cmake/arm-linux-gnueabihf.cmake
  jobs=$(nproc)
  results=$ARM_BUILD_DIR/results
  declare -A _arm_results=()
  _arm_failures=()
  _arm_checks=()

  # qemu 8.2 and later answer an ARM program's open of /proc/cpuinfo with a text of their own,
  # so no simulated board reaches the ARM programs: their suites are built and checked but not
  # run, and the table says so.
  local qemu_version arm_runs=1
  qemu_version=$(qemu-arm --version | sed -n 's/^qemu-arm version \([0-9]*\.[0-9]*\).*/\1/p')
  if [ -n "$qemu_version" ] && [ "$(printf '%s\n' "$qemu_version" 8.2 | sort -V | head -n 1)" = 8.2 ]; then
    echo "Note: qemu-arm $qemu_version shows ARM programs its own /proc/cpuinfo, not the simulated" \
         "board's, so the ARM suites are not run here; Debian 12's qemu 7.2 runs them." >&2
    arm_runs=0
    _arm_skipped_reason="not run: qemu $qemu_version"
  fi

  local arm_built=0
  echo "== Cross build for armhf ($ARM_BUILD_DIR)"
  if cmake -S . -B "$ARM_BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DWARNINGS_AS_ERRORS=ON >/dev/null &&
     cmake --build "$ARM_BUILD_DIR" -j "$jobs"; then
    arm_built=1
  else
    _arm_failures+=("armhf build")
  fi
  mkdir -p "$results"

  # The real-kernel tier, when the test command loaded it, boots its guests while the suites
  # run: it needs both builds and one core for each guest.
  local realkernel_pid='' realkernel_log=$results/realkernel.log
  export REALKERNEL_RESULTS=$results/realkernel.results
  rm -f "$REALKERNEL_RESULTS"
  if declare -F run_realkernel_tier >/dev/null; then
    if [ "$arm_built" -eq 1 ]; then
      HOST_BUILD_DIR=$HOST_BUILD_DIR ARM_BUILD_DIR=$ARM_BUILD_DIR run_realkernel_tier >"$realkernel_log" 2>&1 &
      realkernel_pid=$!
    else
      _arm_failures+=("real kernels: not run without the ARM build")
    fi
  fi

  # Every suite of the host build, and the end-to-end suites again with the ARM programs, all
  # at once: each suite has its own mount namespace, so their boards never meet.
  local host_suites=() arm_suites=() suite
  mapfile -t host_suites < <(_arm_suites_in "$HOST_BUILD_DIR")
  [ "$arm_built" -eq 1 ] && mapfile -t arm_suites < <(_arm_suites_in "$ARM_BUILD_DIR")
  if [ ${#host_suites[@]} -eq 0 ]; then
    _arm_failures+=("host build: no suites in $HOST_BUILD_DIR/tests (build it first)")
  fi
  # One CTest run gives the cross-built suites one result, shown in a row of their own names.
  local arm_row
  arm_row=$(IFS=+; echo "${arm_suites[*]}")
  _arm_rows=("${host_suites[@]}")
  if [ -n "$arm_row" ] && ! printf '%s\n' "${host_suites[@]}" | grep -qxF "$arm_row"; then
    _arm_rows+=("$arm_row")
  fi

  local pids=() keys=()
  for suite in "${host_suites[@]}"; do
    _arm_run_gtest "$HOST_BUILD_DIR/tests/$suite" "$results/$suite-host.xml" "$results/$suite-host.log" \
      >"$results/$suite-host.status" &
    pids+=($!)
    keys+=("$suite/host")
    if [ "$arm_built" -eq 1 ] && [ "$arm_runs" -eq 1 ] && ! printf '%s\n' "${arm_suites[@]}" | grep -qxF "$suite"; then
      _arm_run_gtest "$HOST_BUILD_DIR/tests/$suite" "$results/$suite-arm.xml" "$results/$suite-arm.log" \
        SIMBOARD_PROGRAM_DIR="$ARM_BUILD_DIR" SIMBOARD_EMULATOR="$ARM_EMULATOR" \
        >"$results/$suite-arm.status" &
      pids+=($!)
      keys+=("$suite/arm")
    fi
  done
  if [ -n "$arm_row" ] && [ "$arm_runs" -eq 1 ]; then
    # The cross-built suites, through CTest and the toolchain file's emulator.
    echo "== $arm_row for armhf under qemu-arm"
    rm -f "$results/$arm_row-arm.xml"
    ctest --test-dir "$ARM_BUILD_DIR" -j "$jobs" --output-on-failure \
      --output-junit "$results/$arm_row-arm.xml" >"$results/$arm_row-arm.log" 2>&1
    _arm_record "$arm_row/arm" "$results/$arm_row-arm.xml" testsuite $?
    keys+=("$arm_row/arm")
  elif [ "$arm_built" -eq 1 ] && [ -z "$arm_row" ]; then
    _arm_failures+=("armhf build: no suites in $ARM_BUILD_DIR/tests")
  fi
  local i key
  # The cross-built suites' key comes last and has no process of its own.
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}"
    key=${keys[$i]}
    local base=$results/${key%/*}-${key#*/}
    _arm_record "$key" "$base.xml" testsuites "$(cat "$base.status")"
  done

  # Show the whole output of every suite that failed, as ctest --output-on-failure would.
  for key in "${keys[@]}"; do
    local log=$results/${key%/*}-${key#*/}.log
    if printf '%s\n' "${_arm_failures[@]}" | grep -q "^$key:"; then
      echo "== Output of $key" >&2
      cat "$log" >&2
    fi
  done

  echo "== ARMv6 objects ($ARMV6_BUILD_DIR)"
  if cmake -S . -B "$ARMV6_BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DRPI_CPU=armv6 \
       -DWARNINGS_AS_ERRORS=ON -DBUILD_TESTING=OFF >/dev/null &&
     cmake --build "$ARMV6_BUILD_DIR" -j "$jobs" --target startwatch serialtap >/dev/null; then
    _arm_check "ARMv6 objects: v6, no Thumb-2" _arm_check_armv6_objects
  else
    _arm_checks+=("ARMv6 objects: v6, no Thumb-2|FAILED")
    _arm_failures+=("armv6 build")
  fi

  if [ "$arm_built" -eq 1 ]; then
    _arm_check "ARM programs need libc only" _arm_check_needed
    _arm_check "ARM objects use 64-bit file offsets" _arm_check_large_files
    _arm_check "armhf .deb: contents, hardening, lintian" _arm_check_package
  fi

  if [ -n "$realkernel_pid" ]; then
    local realkernel_status=0
    wait "$realkernel_pid" || realkernel_status=$?
    cat "$realkernel_log"
    _arm_record_realkernel "$realkernel_status"
  fi

  _arm_print_table "$(uname -m)"
  if [ ${#_arm_failures[@]} -ne 0 ]; then
    echo >&2
    printf 'FAILED: %s\n' "${_arm_failures[@]}" >&2
    exit 1
  fi
  echo "All suites passed on both architectures."
)
