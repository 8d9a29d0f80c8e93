# startwatch on a real kernel's GPIO character device: a Raspberry Pi 5, where it is the only
# road, and a Pi 3 kernel without the sysfs GPIO class. GPIO 26 is line 26 of a gpio-sim chip
# labelled as the board's pin controller; another chip is made before it, so the watcher must
# pick its chip by label. Uses PIN, fall, rise, glitch, wake_with, one_plain_wake and the shared
# start-signal cases of startwatch.sh.

# The Pi 5's watcher runs as this user, with this group alone, which may open the chip.
CD_UID=1000
CD_GID=997
CD_REQUEST="consumer=startwatch flags=used,input,edge-falling,bias-pull-up"

# Board PRESET, the other chip listed first, GPIO 26 at LEVEL. Sets DEV, the labelled chip.
_cd_board() {
  chip_make other raspberrypi-exp-gpio 8
  board_up "$1"
  line_pull soc "$PIN" "$2"
  DEV=$(chip_dev soc) || exit 1
}

# The Pi 5's watcher, started by the user whose group may open the chip (and not the other).
_cd_pi5_start() {
  chgrp "$CD_GID" "$DEV" && chmod 660 "$DEV" || fail "cannot give $DEV to group $CD_GID"
  start_as "$CD_UID" "$CD_GID" W startwatch "$PIN"
}

# A Pi 5, GPIO 26 at LEVEL before the start, and the watcher asleep in poll.
pi5_up() {
  _cd_board pi5 "$1"
  _cd_pi5_start
  wait_poll "$W"
}

# The line's level as gpio-sim has it.
_cd_level() { cat "$(dirname "$(line_pull_file soc "$PIN")")/value"; }

# The watcher ended with status 1, nothing on standard output but OUT, and exactly the line ERR.
_cd_ended() {
  wait_exit "$W"
  expect_eq "exit status" "$STATUS" 1
  expect_text "standard output" "$SC/out" "$1"
  expect_text "standard error" "$SC/err" "$2\n"
  note "its message: $2"
}

scenario cd_pi5_request "startwatch, Pi 5: GPIO 26 of pinctrl-rp1 requested as startwatch, input, falling edges, pull-up bias; no /dev/mem, no sysfs, no root"
cd_pi5_request() {
  pi5_up down
  expect_eq "line info" "$(line_info soc "$PIN")" "$CD_REQUEST"
  # Nothing drives a gpio-sim line: pulled down before the start, it follows the bias up.
  expect_eq "the line's level" "$(_cd_level)" 1
  has_open "$W" anon_inode:gpio-line || fail "the watcher holds no line request"
  ! grep -q -e /dev/mem -e devmem "/proc/$W/maps" || fail "the watcher maps /dev/mem: $(grep mem "/proc/$W/maps")"
  expect_eq "the watcher's user" "$(awk '/^Uid:/ { print $2 }' "/proc/$W/status")" "$CD_UID"
  ! ls -d /sys/class/gpio/gpio[0-9]* 2>/dev/null || fail "a line is exported in sysfs"
  expect_text "standard output" "$SC/out" ""
  expect_text "standard error" "$SC/err" ""
  note "found pinctrl-rp1 at $DEV, after $(chip_dev other), which this user may not open"
}

scenario cd_pi5_held_low "startwatch, Pi 5: a fall held low gives exactly one START"
cd_pi5_held_low() { held_low_gives_one_start pi5_up; }

scenario cd_pi5_high_again "startwatch, Pi 5: a fall that is high again before the watcher continues gives none"
cd_pi5_high_again() { high_again_gives_none pi5_up; }

scenario cd_pi5_recheck "startwatch, Pi 5: a fall that is high again before the 1 ms re-check gives none"
cd_pi5_recheck() { high_before_recheck_gives_none pi5_up; }

scenario cd_pi5_fall_in_pause "startwatch, Pi 5: a bounce during the 1 ms pause gives no second wake, as on the sysfs road"
cd_pi5_fall_in_pause() {
  pi5_up up
  one_plain_wake
  local reads
  reads=$(proc_reads "$W")
  # Held right after it took the wake's events, the line bounces up and down again: the
  # level read after the pause takes note of that fall, as a read of the value file does.
  after_read "$W" 1 sh -c "echo pull-up >$(line_pull_file soc "$PIN") && echo pull-down >$(line_pull_file soc "$PIN")"
  fall
  wait_exit "$RK_TRACER"
  expect_eq "the tracer's status ($(cat "$SC/after-read"))" "$STATUS" 0
  wait_poll "$W" $((reads + 1))
  # A second wake would have cost reads of its own (and a START).
  expect_eq "reads of the wake, against those of a plain fall" $(($(proc_reads "$W") - reads)) "$FALL_READS"
  expect_text "standard output" "$SC/out" 'START\nSTART\n'
}

scenario cd_pi5_rising "startwatch, Pi 5: rising edges give none and do not wake it"
cd_pi5_rising() { rising_does_not_wake pi5_up; }

_cd_bounces() { fall && rise && fall && rise && fall; }

scenario cd_pi5_queued "startwatch, Pi 5: three falls queued while it cannot run make one wake and one START"
cd_pi5_queued() {
  pi5_up up
  one_plain_wake
  local reads
  stop "$W"
  _cd_bounces
  reads=$(proc_reads "$W")
  cont "$W"
  wait_poll "$W" $((reads + 1))
  expect_eq "reads of the wake, against those of a plain fall" $(($(proc_reads "$W") - reads)) "$FALL_READS"
  expect_text "standard output" "$SC/out" 'START\nSTART\n'
}

scenario cd_pi5_low_before_start "startwatch, Pi 5: a line low before the start gives nothing until it falls"
cd_pi5_low_before_start() {
  # The request's bias lifts the undriven gpio-sim line before its edges are watched: no
  # event, no START. A line held low at start (a closed switch) cannot be made on gpio-sim.
  pi5_up down
  expect_eq "the line's level" "$(_cd_level)" 1
  expect_text "standard output at start" "$SC/out" ""
  wake_with fall
  expect_text "standard output after the fall" "$SC/out" 'START\n'
}

scenario cd_pi5_released "startwatch, Pi 5: the kernel releases the line when the watcher ends"
cd_pi5_released() {
  pi5_up up
  kill "$W"
  wait_exit "$W"
  case $(line_info soc "$PIN") in
    *used*) fail "the line is still held: $(line_info soc "$PIN")" ;;
  esac
  line_hold soc "$PIN" after-startwatch
  note "line info after the end: $(line_info soc "$PIN")"
}

scenario cd_pi5_busy "startwatch, Pi 5: a line another consumer holds: status 1, the consumer named"
cd_pi5_busy() {
  _cd_board pi5 up
  line_hold soc "$PIN" the-other-one
  _cd_pi5_start
  _cd_ended "" "GPIO $PIN of $DEV is in use by \"the-other-one\""
}

scenario cd_pi5_no_label "startwatch, Pi 5: no chip labelled pinctrl-rp1: status 1, the label named"
cd_pi5_no_label() {
  chip_make other raspberrypi-exp-gpio 8
  cpuinfo_use pi5
  devmem_sparse
  chip_make soc pinctrl-bcm2835 54
  start W startwatch "$PIN"
  _cd_ended "" "No GPIO chip labelled pinctrl-rp1"
}

scenario cd_pi5_unopenable "startwatch, Pi 5: chips this user may not open: status 1, the device and the cause named"
cd_pi5_unopenable() {
  _cd_board pi5 up
  start_as "$CD_UID" "$CD_GID" W startwatch "$PIN"
  wait_exit "$W"
  expect_eq "exit status" "$STATUS" 1
  expect_text "standard output" "$SC/out" ""
  grep -qx "Unable to open GPIO chip /dev/gpiochip[0-9]*: Permission denied (on Raspberry Pi OS the gpio group grants access)" "$SC/err" ||
    fail "standard error: $(cat "$SC/err")"
  note "its message: $(cat "$SC/err")"
}

scenario cd_pi5_gone_in_wake "startwatch, Pi 5: the chip taken down during a wake: status 1, no START from a stale level"
cd_pi5_gone_in_wake() {
  pi5_up up
  # A START first: the line then reads low, which a stale level would repeat.
  wake_with fall
  after_read "$W" 1 sh -c "echo 0 >$RK_CHIPS/soc/live"
  rise
  fall
  _cd_ended 'START\n' "Lost gpio $PIN: its line request no longer reads (No such device)"
}

scenario cd_pi5_gone_asleep "startwatch, Pi 5: the chip taken down while it sleeps in poll: status 1 once poll answers, no START"
cd_pi5_gone_asleep() {
  pi5_up up
  local reads
  reads=$(proc_reads "$W")
  chip_live soc 0
  # A lower bound, not a synchronisation: a kernel that wakes the poll has this long to do it.
  usleep 500000
  case $(proc_state "$W") in
    Z | X | gone)
      note "Linux $(uname -r) wakes a poll asleep on the line request when its chip goes away"
      ;;
    *)
      expect_eq "reads while the chip went away" "$(proc_reads "$W")" "$reads"
      wait_poll "$W" "$reads"
      note "Linux $(uname -r) does not wake a poll asleep on the line request when its chip goes away: the watcher sleeps on, as on the sysfs road; a poll begun afterwards reports the hang-up"
      # Stopped and continued, it polls afresh, and the kernel reports the hang-up.
      stop "$W"
      cont "$W"
      ;;
  esac
  _cd_ended "" "Lost gpio $PIN: its line request no longer reads (No such device)"
}

scenario cd_pi5_idle "startwatch, Pi 5: idle in poll on the line request: no CPU time, no wake-ups, no system calls"
cd_pi5_idle() {
  pi5_up up
  wake_with fall
  local before after
  before=$(_sw_activity "$W")
  # A lower bound, not a synchronisation: nothing may happen for at least this long.
  usleep 500000
  after=$(_sw_activity "$W")
  expect_eq "activity over 0.5 s" "$after" "$before"
  wait_poll "$W"
}

# A Pi 3 kernel without /sys/class/gpio, and the watcher asleep in poll.
nosysfs_up() {
  _cd_board pi3 "$1"
  sysfs_hide
  start W startwatch "$PIN"
  wait_poll "$W"
}

scenario cd_nosysfs "startwatch, Pi 3 without the sysfs class: the register pull-up, then GPIO 26 of pinctrl-bcm2835 requested; one START for a fall held low, none for a glitch"
cd_nosysfs() {
  nosysfs_up up
  expect_eq "mappings of /dev/mem" "$(grep -c ' /dev/mem$' "/proc/$W/maps")" 3
  expect_eq "line info" "$(line_info soc "$PIN")" "$CD_REQUEST"
  wake_with glitch
  expect_text "standard output after a glitch" "$SC/out" ""
  wake_with fall
  expect_text "standard output after a fall held low" "$SC/out" 'START\n'
  expect_text "standard error" "$SC/err" ""
  note "the register pull-up, then $DEV"
}

scenario cd_nosysfs_rising "startwatch, Pi 3 without the sysfs class: rising edges give none and do not wake it"
cd_nosysfs_rising() { rising_does_not_wake nosysfs_up; }
