# Sourced by scripts/test: the quality gates beside the plain suite.
#
# run_sanitizer_suite: builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (-DSANITIZE=ON, in SANITIZE_BUILD_DIR, default build/asan) and runs the whole CTest suite on it:
# the programs under test and the suites themselves carry the sanitizers, and any report ends
# the process with a failure.
#
# run_static_checks: clang-tidy (the checks of the project's .clang-tidy) and cppcheck on src/.
# A finding fails the gate; one that is accepted is suppressed in place, with its reason, or
# below when it is a policy of the whole code. Needs a configured tree for the compile commands
# (STATIC_BUILD_DIR, default build/static; configured here, nothing is built).
#
# Each returns non-zero when its gate failed.

GATES_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$GATES_ROOT/scripts/lib/packages.sh"

STATIC_PACKAGES=(cmake clang-tidy cppcheck)

# cppcheck's findings that are policies of the code rather than faults:
# - usleepCalled: the programs' pauses are usleep calls of the lengths they are designed with;
#   nanosleep would make the same system call.
# - readdirCalled: it recommends readdir_r, which the C library has deprecated; readdir is safe
#   in the programs' single thread.
# - missingIncludeSystem: cppcheck reads no system headers; it knows the C library from --library.
CPPCHECK_SUPPRESSIONS=(usleepCalled readdirCalled missingIncludeSystem)

run_sanitizer_suite() (
  set -e
  cd "$GATES_ROOT"
  need_packages "${HOST_PACKAGES[@]}"
  local dir jobs program
  dir=$(realpath -m "${SANITIZE_BUILD_DIR:-build/asan}")
  jobs=$(nproc)
  echo "== Whole suite under AddressSanitizer and UndefinedBehaviorSanitizer ($dir)"
  cmake -S . -B "$dir" -DSANITIZE=ON -DWARNINGS_AS_ERRORS=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  # A tree whose CMakeLists ignores SANITIZE would pass without checking anything.
  for program in startwatch serialtap; do
    if ! readelf -d "$dir/$program" | grep -q 'libasan'; then
      echo "sanitizer build: $dir/$program carries no AddressSanitizer runtime (is SANITIZE handled?)" >&2
      return 1
    fi
  done
  # The first report ends the process with status 86, which no test expects of a program or a
  # suite (a test that expects status 1 must not take a report for the program's own failure).
  # Reports go to standard error, where the failed test's output shows them.
  ASAN_OPTIONS=exitcode=86:detect_leaks=1:strict_string_checks=1 \
  UBSAN_OPTIONS=exitcode=86:print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
)

run_static_checks() (
  set -e
  cd "$GATES_ROOT"
  need_packages "${STATIC_PACKAGES[@]}"
  local dir sources=() suppressions=() name status=0
  dir=$(realpath -m "${STATIC_BUILD_DIR:-build/static}")
  mapfile -t sources < <(find src -name '*.cpp' | sort)
  for name in "${CPPCHECK_SUPPRESSIONS[@]}"; do suppressions+=("--suppress=$name"); done

  echo "== clang-tidy on src/ ($(clang-tidy --version | sed -n 's/.*LLVM version \([0-9.]*\).*/\1/p'))"
  cmake -S . -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF >/dev/null
  # Each finding is an error (.clang-tidy: WarningsAsErrors); the count of warnings is noise.
  local report
  report=$(clang-tidy -p "$dir" --quiet "${sources[@]}" 2>&1) || status=1
  grep -Ev '^[0-9]+ (warning|error)s?( and [0-9]+ errors?)? generated\.$' <<<"$report" || true

  echo "== cppcheck on src/ ($(cppcheck --version))"
  cppcheck --std=c++17 --language=c++ --library=posix --enable=warning,style,performance,portability \
    --inline-suppr --error-exitcode=1 --quiet -I src/rpi "${suppressions[@]}" src/ || status=1

  if [ "$status" -ne 0 ]; then
    echo "FAILED: static checks on src/" >&2
    return 1
  fi
  echo "Static checks on src/: no findings."
)
