# startwatch on a real kernel's sysfs GPIO class: a Raspberry Pi 3 board, GPIO 26 on a
# gpio-sim chip labelled as the SoC's pin controller.

PIN=26

# The board, GPIO 26 at LEVEL (up: the open line with its pull-up; down: held low), and the
# watcher asleep in poll. Sets W (its pid), BASE and LINE (its sysfs number).
watcher_up() {
  board_up pi3
  line_pull soc "$PIN" "$1"
  BASE=$(chip_base soc) || exit 1
  LINE=$((BASE + PIN))
  start W startwatch "$PIN"
  wait_poll "$W"
}

# Stop the watcher in poll, run CMD (the line moves while it cannot run), let it go on, and
# wait until it has read the line and sleeps in poll again (between its two reads it sleeps
# in nanosleep, not in poll).
wake_with() {
  local reads
  stop "$W"
  "$@"
  reads=$(proc_reads "$W")
  cont "$W"
  wait_poll "$W" $((reads + 1))
}

# The start-signal cases both roads share; UP (the first argument) brings the board up with
# the line at the level it is given and the watcher asleep in poll.
held_low_gives_one_start() {
  "$1" up
  wake_with fall
  expect_text "standard output" "$SC/out" 'START\n'
  expect_text "standard error" "$SC/err" ""
}

high_again_gives_none() {
  "$1" up
  wake_with glitch
  expect_text "standard output" "$SC/out" ""
  wake_with fall
  expect_text "standard output after a fall held low" "$SC/out" 'START\n'
}

high_before_recheck_gives_none() {
  "$1" up
  local reads
  reads=$(proc_reads "$W")
  # The line rises while the watcher is held right after its first read of the wake.
  after_read "$W" 1 sh -c "echo pull-up >$(line_pull_file soc "$PIN")"
  fall
  wait_exit "$RK_TRACER"
  expect_eq "the tracer's status ($(cat "$SC/after-read"))" "$STATUS" 0
  wait_poll "$W" $((reads + 1))
  expect_text "standard output" "$SC/out" ""
}

# One plain wake, a fall held low, then a rise, which must not wake it: the wake's reads in
# FALL_READS, against which a wake that must make one decision is measured, and the read count
# before the rise in RISE_READS.
one_plain_wake() {
  local reads
  reads=$(proc_reads "$W")
  wake_with fall
  FALL_READS=$(($(proc_reads "$W") - reads))
  RISE_READS=$(proc_reads "$W")
  stop "$W"
  rise
  cont "$W"
  wait_poll "$W" "$RISE_READS"
}

rising_does_not_wake() {
  "$1" up
  one_plain_wake
  wake_with fall
  # A rise that woke it would have cost reads of its own.
  expect_eq "reads for a rise and a fall, against those of a fall" $(($(proc_reads "$W") - RISE_READS)) "$FALL_READS"
  expect_text "standard output" "$SC/out" 'START\nSTART\n'
}

fall() { line_pull soc "$PIN" down; }
rise() { line_pull soc "$PIN" up; }
glitch() { line_pull soc "$PIN" down && line_pull soc "$PIN" up; }

scenario sw_sysfs "startwatch: exported, in, falling at the chip's dynamic base; asleep in poll on the value file"
sw_sysfs() {
  watcher_up up
  [ "$BASE" -ne 0 ] || fail "the gpio-sim chip has base 0, not a dynamic one"
  note "the chip's sysfs base is $BASE: GPIO $PIN is gpio$LINE"
  local dir=/sys/class/gpio/gpio$LINE
  [ -d "$dir" ] || fail "gpio$LINE is not exported"
  expect_eq direction "$(cat "$dir/direction")" in
  expect_eq edge "$(cat "$dir/edge")" falling
  expect_eq value "$(cat "$dir/value")" 1
  has_open "$W" "$(readlink -f "$dir/value")" || fail "the watcher does not hold gpio$LINE/value open"
  expect_text "standard output" "$SC/out" ""
}

scenario sw_held_low "startwatch: a fall held low gives exactly one START"
sw_held_low() { held_low_gives_one_start watcher_up; }

scenario sw_high_again "startwatch: a fall that is high again before the watcher continues gives none"
sw_high_again() { high_again_gives_none watcher_up; }

scenario sw_recheck "startwatch: a fall that is high again before the 1 ms re-check gives none"
sw_recheck() { high_before_recheck_gives_none watcher_up; }

scenario sw_rising "startwatch: rising edges give none and do not wake it"
sw_rising() { rising_does_not_wake watcher_up; }

scenario sw_low_at_start "startwatch: a line low at start gives nothing until it rises and falls"
sw_low_at_start() {
  watcher_up down
  expect_text "standard output at start" "$SC/out" ""
  stop "$W"
  rise
  cont "$W"
  wait_poll "$W"
  expect_text "standard output after the rise" "$SC/out" ""
  wake_with fall
  expect_text "standard output after the fall" "$SC/out" 'START\n'
}

scenario sw_unexported "startwatch: unexported by another process during a wake: status 1, no START"
sw_unexported() {
  watcher_up up
  # A START first, so a stale read buffer would hold "0".
  wake_with fall
  stop "$W"
  glitch
  echo "$LINE" >/sys/class/gpio/unexport || fail "cannot unexport gpio$LINE"
  cont "$W"
  wait_exit "$W"
  expect_eq "exit status" "$STATUS" 1
  expect_text "standard output" "$SC/out" 'START\n'
  grep -q "^Lost gpio $LINE: " "$SC/err" || fail "standard error: $(cat "$SC/err")"
  note "its message: $(cat "$SC/err")"
}

# Fields of /proc/PID/stat and status that move when a process runs: CPU ticks (user,
# system), context switches, and read and write calls.
_sw_activity() {
  local stat
  read -r stat <"/proc/$1/stat"
  set -- "$1" ${stat##*) }
  echo "cpu ${13}+${14} switches $(grep ctxt_switches "/proc/$1/status" | tr -s '\t\n' '  ')" \
       "reads $(proc_io "$1" syscr) writes $(proc_io "$1" syscw)"
}

scenario sw_idle "startwatch: idle in poll: no CPU time, no wake-ups, no system calls"
sw_idle() {
  watcher_up up
  local before after
  before=$(_sw_activity "$W")
  # A lower bound, not a synchronisation: nothing may happen for at least this long.
  usleep 500000
  after=$(_sw_activity "$W")
  expect_eq "activity over 0.5 s" "$after" "$before"
  wait_poll "$W"
}
