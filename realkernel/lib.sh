# The scenario library of the real-kernel guests (busybox sh), sourced by /init.
#
# A scenario file registers each scenario with `scenario NAME "what it shows"` and defines the
# function NAME. rk_run_all runs them in order, each in a subshell in a directory of its own
# ($SC), then takes down what it left (its processes, gpio-sim chips, exported lines, mounts,
# the plugged USB device) and prints "RK: ok NAME: what" or "RK: FAIL NAME: what: why".
# No scenario waits for time to pass to synchronise: each waits for an event (a process's
# state, its read counts, a device node), and $RK_DEADLINE seconds bound every wait as a
# failure; only a check that nothing happens may wait a lower bound (usleep).
#
# A check that fails inside $(...) ends only that subshell: write `x=$(chip_base soc) || exit 1`.
#
# Checks
#   fail WHY                       end the scenario as failed
#   note TEXT                      report what was seen ("RK: note NAME: TEXT")
#   expect_eq WHAT GOT WANT        fail unless GOT is WANT
#   expect_text WHAT FILE TEXT     fail unless FILE holds exactly TEXT (printf %b escapes)
#   expect_same WHAT FILE WANTED   fail unless FILE is byte for byte the file WANTED
#   wait_for WHAT CMD [ARG]...     run CMD until it succeeds
# Boards: a board preset of the simulated board on the guest's real kernel
#   board_up PRESET [CHIP]         cpuinfo_use PRESET, devmem_sparse, and chip_make CHIP (default
#                                  "soc") labelled as PRESET's pin controller with its line count
#   cpuinfo_use PRESET             the preset's text bind-mounted over /proc/cpuinfo
#   devmem_sparse                  a sparse 4 GiB file bind-mounted over /dev/mem
#   sysfs_hide                     an empty directory over /sys/class/gpio
#   chip_make CHIP LABEL LINES     a live gpio-sim chip; chips are numbered in the order made
#   chip_dev CHIP, chip_base CHIP  its character device (/dev/gpiochipN), its sysfs base
#   chip_live CHIP 0|1             take the chip down, or bring it back
#   line_pull CHIP OFFSET up|down  move a line as the device on it would
#   line_pull_file CHIP OFFSET     the file line_pull writes
#   line_info CHIP OFFSET          "consumer=... flags=..." as GPIO_V2_GET_LINEINFO_IOCTL reports
#   line_hold CHIP OFFSET CONSUMER another process holds the line (until the scenario ends)
# Programs (pids in $SC/pids are killed when the scenario ends)
#   start VAR CMD [ARG]...         CMD in the background, stdout to $SC/out, stderr to $SC/err
#                                  (the next start takes the files over); its pid in VAR
#   start_as UID GID VAR CMD...    the same without root: only those ids, no groups
#   proc_state PID, proc_wchan PID, proc_io PID FIELD (syscr, rchar, ...), proc_reads PID
#   wait_poll PID [READS]          until PID sleeps in poll after at least READS reads (syscr)
#   wait_read PID [BYTES]          until PID sleeps in a read after reading at least BYTES (rchar)
#   stop PID, cont PID             SIGSTOP (and wait until it is stopped), SIGCONT
#   wait_exit PID                  until PID has ended; its exit status in STATUS
#   after_read PID N CMD [ARG]...  in the background: hold PID right after its Nth read from
#                                  now, run CMD, let it go on; returns once PID is traced, the
#                                  tracer's pid in RK_TRACER (its status: wait_exit)
#   has_open PID PATH              whether PID holds a descriptor of PATH
# USB serial device: an ACM gadget on dummy_hcd; the real cdc-acm /dev/ttyACM0 and the
# gadget's /dev/ttyGS0
#   port_plug, port_unplug         bind or unbind the gadget, and wait for the nodes
#   port_send FILE                 the device sends the bytes of FILE
#   port_has WORD                  whether `stty -a` of /dev/ttyACM0 shows WORD (e.g. -icanon)
#   port_speed                     its speed

RK_DEADLINE=${RK_DEADLINE:-30}
# read(2)'s number, as the first field of /proc/PID/syscall shows it for a blocked process.
case $(cat /rk/arch 2>/dev/null) in
  armhf) RK_SYS_READ=3 ;;
  *) RK_SYS_READ=0 ;;
esac
RK_GADGET=/sys/kernel/config/usb_gadget/rk
RK_CHIPS=/sys/kernel/config/gpio-sim
_rk_names=
_rk_count=0

scenario() {
  _rk_count=$((_rk_count + 1))
  _rk_names="$_rk_names $1"
  eval "_rk_what_$1=\$2"
}

fail() {
  echo "$*" >"$SC/why"
  exit 1
}

note() {
  echo "RK: note $SC_NAME: $*"
}

expect_eq() {
  [ "$2" = "$3" ] || fail "$1: got \"$2\", expected \"$3\""
}

expect_text() {
  printf '%b' "$3" >"$SC/expected.text"
  cmp -s "$2" "$SC/expected.text" ||
    fail "$1: got \"$(head -c 120 "$2" | od -An -c | tr -s ' \n' ' ')\", expected \"$(printf '%s' "$3" | head -c 120)\""
}

expect_same() {
  cmp "$2" "$3" >"$SC/cmp" 2>&1 || fail "$1: $(cat "$SC/cmp") ($(wc -c <"$2") bytes, expected $(wc -c <"$3"))"
}

_rk_now() { cut -d ' ' -f 1 /proc/uptime | cut -d . -f 1; }

wait_for() {
  local what=$1 end
  shift
  end=$(($(_rk_now) + RK_DEADLINE))
  until "$@"; do
    [ "$(_rk_now)" -lt "$end" ] || fail "no $what within ${RK_DEADLINE}s"
    usleep 1000
  done
}

# --- boards ---

cpuinfo_use() {
  [ -f "/rk/boards/$1.cpuinfo" ] || fail "no board preset $1"
  mount -o bind "/rk/boards/$1.cpuinfo" /proc/cpuinfo || fail "cannot bind /proc/cpuinfo"
}

devmem_sparse() {
  truncate -s 4294967296 /tmp/devmem || fail "no sparse file for /dev/mem"
  mount -o bind /tmp/devmem /dev/mem || fail "cannot bind /dev/mem"
}

sysfs_hide() {
  mkdir -p /tmp/empty
  mount -o bind /tmp/empty /sys/class/gpio || fail "cannot hide /sys/class/gpio"
}

chip_make() {
  local dir=$RK_CHIPS/$1
  mkdir "$dir" "$dir/bank0" || fail "cannot make gpio-sim chip $1"
  echo "$3" >"$dir/bank0/num_lines" && echo "$2" >"$dir/bank0/label" && echo 1 >"$dir/live" ||
    fail "gpio-sim chip $1 did not come up"
}

board_up() {
  local chip
  read -r chip <"/rk/boards/$1.chip" || fail "no board preset $1"
  cpuinfo_use "$1"
  devmem_sparse
  chip_make "${2:-soc}" ${chip}
}

_rk_chip_path() {  # /sys/devices/platform/gpio-sim.N/gpiochipM
  echo "/sys/devices/platform/$(cat "$RK_CHIPS/$1/dev_name")/$(cat "$RK_CHIPS/$1/bank0/chip_name")"
}

chip_dev() { echo "/dev/$(cat "$RK_CHIPS/$1/bank0/chip_name")"; }

chip_base() {
  local class
  # The class device hangs off the gpio-sim device (one bank per chip here) or off its chip.
  for class in "/sys/devices/platform/$(cat "$RK_CHIPS/$1/dev_name")"/gpio/gpiochip* \
               "$(_rk_chip_path "$1")"/gpio/gpiochip*; do
    [ -f "$class/base" ] && cat "$class/base" && return 0
  done
  fail "chip $1 has no sysfs base"
}

chip_live() { echo "$2" >"$RK_CHIPS/$1/live" || fail "chip $1: live $2 refused"; }

line_pull_file() { echo "$(_rk_chip_path "$1")/sim_gpio$2/pull"; }

line_pull() { echo "pull-$3" >"$(line_pull_file "$1" "$2")" || fail "cannot pull line $2 of $1 $3"; }

line_info() { rkhelper lineinfo "$(chip_dev "$1")" "$2" || fail "no line info for line $2 of $1"; }

line_hold() {
  local holder
  rkhelper hold "$(chip_dev "$1")" "$2" "$3" >"$SC/hold.$2" 2>&1 &
  holder=$!
  echo "$holder" >>"$SC/pids"
  wait_for "hold of line $2" grep -q '^held$' "$SC/hold.$2"
}

# --- programs ---

start() {
  local var=$1
  shift
  "$@" >"$SC/out" 2>"$SC/err" &
  eval "$var=$!"
  echo "$!" >>"$SC/pids"
}

start_as() {
  local uid=$1 gid=$2 var=$3
  shift 3
  start "$var" rkhelper runas "$uid" "$gid" "$@"
}

proc_state() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || { echo gone; return; }
  stat=${stat##*) }
  echo "${stat%% *}"
}

proc_wchan() { cat "/proc/$1/wchan" 2>/dev/null; }

proc_io() { sed -n "s/^$2: //p" "/proc/$1/io" 2>/dev/null; }

proc_reads() { proc_io "$1" syscr; }

_rk_alive() {
  case $(proc_state "$1") in
    Z | X | gone) fail "process $1 ended (stderr: $(head -c 300 "$SC/err" 2>/dev/null))" ;;
  esac
}

# Whether PID sleeps in poll (WHERE = poll: its wait channel) or in read(2) (WHERE = read: its
# system call), with its count FIELD of /proc/PID/io at least MIN. The count is read first: a
# sleep seen after it is a sleep after those reads.
_rk_asleep_in() {  # PID FIELD MIN WHERE
  local count nr rest
  _rk_alive "$1"
  count=$(proc_io "$1" "$2")
  [ "${count:-0}" -ge "$3" ] || return 1
  [ "$(proc_state "$1")" = S ] || return 1
  if [ "$4" = read ]; then
    read -r nr rest 2>/dev/null <"/proc/$1/syscall"
    [ "$nr" = "$RK_SYS_READ" ]
  else
    case $(proc_wchan "$1") in
      *poll*) return 0 ;;
    esac
    return 1
  fi
}

wait_poll() { wait_for "sleep in poll of $1" _rk_asleep_in "$1" syscr "${2:-0}" poll; }

wait_read() { wait_for "sleep in read of $1" _rk_asleep_in "$1" rchar "${2:-0}" read; }

stop() {
  kill -STOP "$1" || fail "cannot stop $1"
  wait_for "stop of $1" [ "$(proc_state "$1")" = T ]
}

cont() { kill -CONT "$1" || fail "cannot continue $1"; }

_rk_ended() {
  case $(proc_state "$1") in Z | X | gone) return 0 ;; esac
  return 1
}

wait_exit() {
  wait_for "end of $1" _rk_ended "$1"
  STATUS=0
  wait "$1" || STATUS=$?
}

after_read() {
  local pid=$1 n=$2
  shift 2
  rkhelper after-read "$pid" "$n" "$@" >"$SC/after-read" 2>&1 &
  RK_TRACER=$!
  echo "$RK_TRACER" >>"$SC/pids"
  wait_for "trace of $pid" grep -q '^attached$' "$SC/after-read"
}

has_open() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd")" = "$2" ] && return 0
  done
  return 1
}

# --- the USB serial device ---

gadget_make() {
  mkdir "$RK_GADGET" "$RK_GADGET/strings/0x409" "$RK_GADGET/configs/c.1" "$RK_GADGET/functions/acm.usb0" &&
    echo 0x1d6b >"$RK_GADGET/idVendor" && echo 0x0104 >"$RK_GADGET/idProduct" &&
    echo "test device" >"$RK_GADGET/strings/0x409/product" &&
    ln -s "$RK_GADGET/functions/acm.usb0" "$RK_GADGET/configs/c.1/"
}

_rk_port_there() { [ -c /dev/ttyACM0 ] && [ -c /dev/ttyGS0 ]; }
_rk_port_gone() { [ ! -e /dev/ttyACM0 ]; }

port_plug() {
  ls /sys/class/udc >"$RK_GADGET/UDC" || fail "the gadget did not bind"
  wait_for "/dev/ttyACM0" _rk_port_there
}

port_unplug() {
  echo "" >"$RK_GADGET/UDC" || fail "the gadget did not unbind"
  wait_for "removal of /dev/ttyACM0" _rk_port_gone
}

port_send() {
  # Raw, or the gadget's tty would turn each line feed into CR LF on the way.
  { stty raw -echo && cat "$1" >&0; } <>/dev/ttyGS0 || fail "the device could not send $1"
}

port_has() { stty -F /dev/ttyACM0 -a | tr ' ;' '\n\n' | grep -qx -- "$1"; }

port_speed() { stty -F /dev/ttyACM0 speed; }

# --- the runner ---

_rk_cleanup() {
  local pid
  for pid in $(cat "$SC/pids" 2>/dev/null); do
    kill -CONT "$pid" 2>/dev/null
    kill -KILL "$pid" 2>/dev/null
  done
  for pid in $(cat "$SC/pids" 2>/dev/null); do
    while ! _rk_ended "$pid"; do usleep 1000; done
  done
  while grep -q ' /sys/class/gpio ' /proc/mounts; do umount /sys/class/gpio; done
  local line
  for line in /sys/class/gpio/gpio[0-9]*; do
    [ -e "$line" ] && echo "${line##*gpio}" >/sys/class/gpio/unexport
  done
  local chip
  for chip in "$RK_CHIPS"/*; do
    [ -d "$chip" ] || continue
    echo 0 >"$chip/live"
    rmdir "$chip"/bank* "$chip"
  done
  while grep -q ' /proc/cpuinfo ' /proc/mounts; do umount /proc/cpuinfo; done
  while grep -q ' /dev/mem ' /proc/mounts; do umount /dev/mem; done
  rm -f /tmp/devmem
  if [ -n "$(cat "$RK_GADGET/UDC" 2>/dev/null)" ]; then
    echo "" >"$RK_GADGET/UDC"
    while [ -e /dev/ttyACM0 ]; do usleep 1000; done
  fi
}

rk_run_all() {
  local name what status
  for name in $_rk_names; do
    eval "what=\$_rk_what_$name"
    SC=/tmp/sc/$name SC_NAME=$name
    mkdir -p "$SC"
    : >"$SC/pids"
    status=0
    (cd "$SC" && "$name") >"$SC/log" 2>&1 || status=$?
    # Notes go to the console as they are written.
    grep '^RK: note ' "$SC/log"
    _rk_cleanup >/dev/null 2>&1
    if [ "$status" -eq 0 ]; then
      echo "RK: ok $name: $what"
    else
      echo "RK: FAIL $name: $what: $(cat "$SC/why" 2>/dev/null || echo "status $status: $(tail -n 3 "$SC/log")")"
      # What the scenario and its last program said, for the failure's reader.
      tail -n 10 "$SC/log" | sed "s/^/RK: log $name: /"
      tail -n 10 "$SC/err" 2>/dev/null | sed "s/^/RK: log $name: stderr: /"
    fi
  done
}
