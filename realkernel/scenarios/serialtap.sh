# serialtap on the real cdc-acm driver: the device is a USB ACM gadget on dummy_hcd, which
# sends on /dev/ttyGS0 what arrives on /dev/ttyACM0.

# The device plugged, serialtap copying to $SC/out and $SC/run.log, its port raw, and it asleep
# in a read. Sets T (its pid) and READ0 (what it had read by then: nothing of the device's).
tap_up() {
  port_plug
  start T serialtap "$SC/run.log"
  tap_raw
}

tap_raw() {
  wait_for "raw mode on /dev/ttyACM0" port_has -icanon
  wait_read "$T"
  READ0=$(proc_io "$T" rchar)
}

# Send TEXT (printf %b escapes) and wait until serialtap has read all of it.
tap_send() {
  printf '%b' "$1" >"$SC/sent"
  port_send "$SC/sent"
  wait_read "$T" $((READ0 + $(wc -c <"$SC/sent")))
}

_st_opened() {
  _rk_alive "$T"
  has_open "$T" /dev/ttyACM0
}

scenario st_plug_later "serialtap: started before the device is plugged, it opens the real /dev/ttyACM0 when the gadget binds"
st_plug_later() {
  [ ! -e /dev/ttyACM0 ] || fail "/dev/ttyACM0 is there before the device is plugged"
  start T serialtap "$SC/run.log"
  wait_for "the start of serialtap's wait" grep -q '^Opening ' "$SC/err"
  port_plug
  wait_for "serialtap's open of /dev/ttyACM0" _st_opened
  tap_raw
  printf 'VESK: plugged\n' >"$SC/marker"
  port_send "$SC/marker"
  wait_exit "$T"
  expect_eq "exit status" "$STATUS" 0
  expect_text "standard output" "$SC/out" 'VESK: plugged\n'
  expect_text "standard error" "$SC/err" "Opening $SC/run.log\\n"
}

scenario st_raw "serialtap: the port is raw as the cdc-acm driver reports it"
st_raw() {
  tap_up
  local word missing=
  for word in -icanon -isig -iexten -echo -echonl -opost -icrnl -inlcr -igncr -ixon -ixoff -istrip \
              -brkint -parenb cs8 -cstopb -crtscts clocal cread min=1 time=0; do
    case $word in
      min=* | time=*) stty -F /dev/ttyACM0 -a | tr -d ' ' | tr ';' '\n' | grep -qx "$word" ;;
      *) port_has "$word" ;;
    esac || missing="$missing $word"
  done
  [ -z "$missing" ] || fail "not set:$missing (stty -a: $(stty -F /dev/ttyACM0 -a | tr '\n' ' '))"
}

scenario st_speed "serialtap: a speed set before it opens the port is the port's speed while it runs"
st_speed() {
  port_plug
  local plugged set running
  plugged=$(port_speed)
  stty -F /dev/ttyACM0 115200 || fail "stty 115200 failed"
  set=$(port_speed)
  start T serialtap "$SC/run.log"
  tap_raw
  running=$(port_speed)
  note "speed of /dev/ttyACM0: $plugged when plugged, $set after stty 115200, $running while serialtap runs"
  expect_eq "speed while serialtap runs" "$running" 115200
  printf 'VESK: done\n' >"$SC/marker"
  port_send "$SC/marker"
  wait_exit "$T"
  expect_eq "exit status" "$STATUS" 0
}

scenario st_text "serialtap: CR LF, NULs, a 4000-byte line and 1 MiB of lines arrive as sent; the marker ends it with 0"
st_text() {
  tap_up
  printf 'boot\r\nnoise\rstill the same line\r\n' >"$SC/part1"
  # A NUL ends the written text of its piece.
  printf 'cut\000lost\n' >"$SC/nul"
  awk 'BEGIN { for (i = 0; i < 4000; i++) printf "%c", 48 + i % 43; printf "\n" }' >"$SC/long"
  awk 'BEGIN { for (i = 0; i < 16384; i++) printf "line %06d of a mebibyte of them, sixty-four bytes each.......\n", i }' >"$SC/mib"
  [ "$(wc -c <"$SC/mib")" -eq 1048576 ] || fail "the mebibyte is $(wc -c <"$SC/mib") bytes"
  printf 'VESK: PASS\n' >"$SC/marker"
  cat "$SC/part1" "$SC/nul" "$SC/long" "$SC/mib" "$SC/marker" >"$SC/sent"
  { cat "$SC/part1"; printf 'cut'; cat "$SC/long" "$SC/mib" "$SC/marker"; } >"$SC/expected"
  port_send "$SC/sent"
  wait_exit "$T"
  expect_eq "exit status" "$STATUS" 0
  expect_same "standard output" "$SC/out" "$SC/expected"
  expect_same "the log" "$SC/run.log" "$SC/expected"
}

scenario st_unplug "serialtap: an unplug mid-line ends it with 1, every complete line copied"
st_unplug() {
  tap_up
  tap_send 'one\ntwo\nthr'
  port_unplug
  wait_exit "$T"
  expect_eq "exit status" "$STATUS" 1
  # The unfinished line is the last piece the input gave.
  expect_text "standard output" "$SC/out" 'one\ntwo\nthr'
  expect_text "the log" "$SC/run.log" 'one\ntwo\nthr'
}

scenario st_sigterm "serialtap: SIGTERM after some lines loses none of them"
st_sigterm() {
  tap_up
  local lines
  lines=$(awk 'BEGIN { for (i = 1; i <= 20; i++) printf "line %d\\n", i }')
  tap_send "$lines"
  kill -TERM "$T"
  wait_exit "$T"
  expect_eq "exit status" "$STATUS" 143
  expect_text "standard output" "$SC/out" "$lines"
  expect_text "the log" "$SC/run.log" "$lines"
}
