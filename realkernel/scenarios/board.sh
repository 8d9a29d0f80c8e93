# The guest's board itself, as the GPIO character device's scenarios will use it.

scenario board_chips "board: a Pi 5's chip listed after another, a held line's info, a user given the chip, sysfs hidden, the chip taken down"
board_chips() {
  local label lines
  read -r label lines <"/rk/boards/pi5.chip" || fail "no chip of the pi5 preset"
  expect_eq "the pi5 preset's chip" "$label $lines" "pinctrl-rp1 54"
  cpuinfo_use pi5
  grep -q '^Model.*Raspberry Pi 5' /proc/cpuinfo || fail "/proc/cpuinfo is not the Pi 5's"
  chip_make first gpio-sim-first 8
  chip_make rp1 "$label" "$lines"
  local first rp1
  first=$(chip_dev first) || exit 1
  rp1=$(chip_dev rp1) || exit 1
  [ "${first#/dev/gpiochip}" -lt "${rp1#/dev/gpiochip}" ] || fail "$first is not listed before $rp1"
  line_hold rp1 53 holder
  expect_eq "line info of a held line" "$(line_info rp1 53)" "consumer=holder flags=used,input"
  # The nodes are root's alone; a user is given one of them.
  chown 1000:1000 "$rp1"
  start_as 1000 1000 U rkhelper lineinfo "$rp1" 53
  wait_exit "$U"
  expect_eq "a user's look at $rp1 (stderr: $(cat "$SC/err"))" "$STATUS" 0
  start_as 1000 1000 U rkhelper lineinfo "$first" 0
  wait_exit "$U"
  expect_eq "a user's look at $first" "$STATUS" 1
  sysfs_hide
  [ ! -e /sys/class/gpio/export ] || fail "/sys/class/gpio is still there"
  chip_live rp1 0
  wait_for "removal of $rp1" [ ! -e "$rp1" ]
}
