#!/usr/bin/env bash
# shellcheck disable=SC2317  # the checker takes code after the traps for unreachable
# End-to-end runs of the real updater (--batch) against qubra-sim, one case per call:
#   e2e.sh CASE      CASE: tcp udp pty auto readid retry refused fail hangup unplug type35 line
#                    line_utf8 line_hup line_ctrlc line_orphan line_pipe line_crash
#                    line_fifo line_full line_history line_history_pg history_stuck vendor seal installed
#                    window (or --list)
# Environment: QUBRA_UPDATER, QUBRA_SIM (programs), QUBRA_DEMO (staged demo package),
# OBJCOPY (default objcopy); QUBRA_SIM_BAUD paces the simulator (--baud) for timing runs;
# QUBRA_E2E_KEEP=1 keeps the work folder; QUBRA_SHOTS=DIR (with an X display) keeps pictures
# of the line window there.
# Each case stages a program folder in a fresh temp folder, starts the simulator on a free
# loopback port (or a pseudo-terminal) with --dump, runs the updater and checks its exit
# status, its status lines and the images the simulator dumped. The seal case needs minisign
# and exits with 77 (skipped) without it.
set -uo pipefail

CASES=(tcp udp pty auto readid retry refused fail hangup unplug type35 line line_utf8 line_hup
  line_ctrlc line_orphan line_pipe line_crash line_fifo line_full line_history line_history_pg
  history_stuck vendor seal
  installed window)
UPDATER=${QUBRA_UPDATER:-}
SIM=${QUBRA_SIM:-}
DEMO=${QUBRA_DEMO:-}
OBJCOPY=${OBJCOPY:-objcopy}
SIM_BAUD=${QUBRA_SIM_BAUD:-}
RUN_LIMIT=120  # seconds; the updater is killed past this, a hang is then reported as such

WORK=""
SIM_PID=""
UPD_PID=""
FAILED=0
PG_BIN=""
declare -A DEVICE_PID=() DEVICE_ENDPOINT=()

say() { echo "e2e: $*"; }
fail() {
  echo "e2e: FAIL: $*" >&2
  FAILED=1
}
die() {
  fail "$*"
  exit 1
}

# Stops what this script started, by process id only.
cleanup() {
  local pid
  for pid in "$UPD_PID" "$SIM_PID" "${DEVICE_PID[@]}"; do
    [ -n "$pid" ] || continue
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  [ -z "$PG_BIN" ] || pg_ctl_data -m immediate stop
  if [ -n "$WORK" ] && [ -d "$WORK" ]; then
    if [ "$FAILED" -ne 0 ] || [ "${QUBRA_E2E_KEEP:-0}" = 1 ]; then
      echo "e2e: work folder kept: $WORK" >&2
    else
      rm -rf "$WORK"
    fi
  fi
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# --- staging -------------------------------------------------------------------------------

# Program folder: the program, the demo package, and an Updater.prm of the given lines.
stage() {
  PROG=$WORK/prog
  mkdir -p "$PROG" "$WORK/dump"
  cp "$UPDATER" "$PROG/qubra-updater" || die "cannot copy $UPDATER"
  cp -R "$DEMO"/. "$PROG"/ || die "cannot copy the demo package from $DEMO"
  rm -f "$PROG/.staged"
  printf '%s\r\n' "$@" >"$PROG/Updater.prm"
}

# --- simulator -----------------------------------------------------------------------------

# Waits until the simulator PID has written its ready line to OUT; prints what follows the
# transport name (127.0.0.1:PORT, or the pty line).
wait_ready() {
  local out=$1 pid=$2 i
  for ((i = 0; i < 400; ++i)); do # up to 20 s
    if grep -q '^qubra-sim: ready, ' "$out"; then
      sed -n 's/^qubra-sim: ready, [a-z]* \([^,]*\),.*/\1/p' "$out"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}

# Starts qubra-sim with the given options plus --dump; waits for its ready line and sets
# SIM_ENDPOINT.
start_sim() {
  local args=("$@" --dump "$WORK/dump")
  [ -n "$SIM_BAUD" ] && args+=(--baud "$SIM_BAUD")
  : >"$WORK/sim.out"
  "$SIM" "${args[@]}" >"$WORK/sim.out" 2>"$WORK/sim.err" &
  SIM_PID=$!
  if SIM_ENDPOINT=$(wait_ready "$WORK/sim.out" "$SIM_PID"); then
    say "simulator $SIM_PID: $(head -n1 "$WORK/sim.out")"
    return 0
  fi
  cat "$WORK/sim.err" >&2
  die "qubra-sim ${args[*]} did not get ready"
}

# SIGTERM makes the simulator write its images and its closing figures.
stop_sim() {
  kill -TERM "$SIM_PID" 2>/dev/null
  wait "$SIM_PID"
  local rc=$?
  SIM_PID=""
  [ "$rc" -eq 0 ] || fail "qubra-sim exited with $rc"
  sed -n 's/^qubra-sim: \(stopped\|wire time\)/simulator: \1/p' "$WORK/sim.out"
}

# One simulated device of a line: NAME, then simulator options; its images go to
# $WORK/dump-NAME and its endpoint to DEVICE_ENDPOINT[NAME].
start_device() {
  local name=$1
  shift
  local args=("$@" --dump "$WORK/dump-$name")
  [ -n "$SIM_BAUD" ] && args+=(--baud "$SIM_BAUD")
  : >"$WORK/sim-$name.out"
  "$SIM" "${args[@]}" >"$WORK/sim-$name.out" 2>"$WORK/sim-$name.err" &
  DEVICE_PID[$name]=$!
  DEVICE_ENDPOINT[$name]=$(wait_ready "$WORK/sim-$name.out" "${DEVICE_PID[$name]}") && return 0
  cat "$WORK/sim-$name.err" >&2
  die "qubra-sim ${args[*]} did not get ready"
}

stop_devices() {
  local name
  for name in "${!DEVICE_PID[@]}"; do
    kill -TERM "${DEVICE_PID[$name]}" 2>/dev/null
    wait "${DEVICE_PID[$name]}" || fail "the simulator of $name exited with $?"
    unset "DEVICE_PID[$name]"
  done
}

# A udp or tcp port nobody holds right now: the simulator picks one, then lets it go.
free_port() {
  local proto=$1
  "$SIM" "--$proto" 127.0.0.1:0 >"$WORK/port.out" 2>&1 &
  local pid=$! i port=""
  for ((i = 0; i < 400; ++i)); do
    port=$(sed -n "s/^qubra-sim: ready, $proto 127\\.0\\.0\\.1:\\([0-9]*\\),.*/\\1/p" "$WORK/port.out")
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ -n "$port" ] || die "no free $proto port found"
  echo "$port"
}

# --- the updater ---------------------------------------------------------------------------

# Runs the staged updater in batch mode (the program UPD_PROG, default the staged one, in the
# folder RUN_DIR, default the current one); sets RC, and OUT/ERR to the files of its output.
run_updater() {
  local name=$1
  shift
  OUT=$WORK/$name.out
  ERR=$WORK/$name.err
  local start
  start=$(date +%s.%N)
  (cd "${RUN_DIR:-.}" && exec timeout --kill-after=5 "$RUN_LIMIT" "${UPD_PROG:-$PROG/qubra-updater}" \
    --batch --trace "$WORK/$name.trace" "$@" >"$OUT" 2>"$ERR") &
  UPD_PID=$!
  wait "$UPD_PID"
  RC=$?
  UPD_PID=""
  ELAPSED=$(echo "$start $(date +%s.%N)" | awk '{ printf "%.3f", $2 - $1 }')
  say "$name: qubra-updater --batch $* -> exit $RC in $ELAPSED s, $(wc -l <"$OUT") status lines"
  [ "$RC" -eq 124 ] && fail "$name: the updater did not end within $RUN_LIMIT s"
  return 0
}

dump_output() {
  echo "--- stdout of $1" >&2
  tail -n 40 "$OUT" >&2
  echo "--- stderr of $1" >&2
  tail -n 20 "$ERR" >&2
}

expect_rc() {
  [ "$RC" -eq "$2" ] || {
    fail "$1: exit status $RC, expected $2"
    dump_output "$1"
  }
}

# --- images --------------------------------------------------------------------------------

# image file name, HEX file (relative to the package), END address for objcopy
hex_regions() {
  local card=$1
  echo "boot.bin BOOT_EXT_OPTION.HEX 0x6000"
  echo "bank0.bin $card/BANK0.HEX 0x8000"
  local b
  for b in 1 2 3 4 5 6 7; do echo "bank$b.bin $card/BANK$b.HEX 0x10000"; done
  echo "edid.bin DVI/EDID.HEX 0x100"
}

# The bytes an effect file programs: the TDI data of the scans after the PROGRAM instruction
# (EA) up to the next instruction scan, each statement's bytes least significant first.
svf_program_bytes() {
  printf '%b' "$(awk '
    /^SIR / { prog = ($0 ~ /TDI \(EA\)/); next }
    prog && /^SDR/ {
      s = $0; sub(/.*TDI \(/, "", s); sub(/\).*/, "", s)
      out = ""
      for (i = length(s) - 1; i >= 1; i -= 2) out = out substr(s, i, 2)
      printf "%s", out
    }' "$1" | sed 's/../\\x&/g')"
}

expect_images() {
  local what=$1 card=$2 dump=${3:-$WORK/dump} img hex end
  local n=0
  while read -r img hex end; do
    "$OBJCOPY" -I ihex -O binary --gap-fill 0xFF --pad-to "$end" "$PROG/$hex" "$WORK/expect.bin" ||
      { fail "$what: objcopy failed on $hex"; continue; }
    if ! cmp "$WORK/expect.bin" "$dump/$img"; then
      fail "$what: $img differs from $hex"
    fi
    n=$((n + 1))
  done < <(hex_regions "$card")
  local t svf
  for t in ${JTAG_TARGETS:-8:PROM1 9:PROM2 A:CPLD}; do
    svf=$PROG/$card/${t#*:}.SVF
    svf_program_bytes "$svf" >"$WORK/expect.bin"
    [ -s "$WORK/expect.bin" ] || fail "$what: no program data found in $svf"
    cmp "$WORK/expect.bin" "$dump/jtag${t%%:*}.bin" ||
      fail "$what: jtag${t%%:*}.bin differs from the data of $svf"
    n=$((n + 1))
  done
  say "$what: $n images compared"
}

# versions.txt of the dump: what the scripts' "V" lines wrote (the motherboard's version for
# the banks, PROM 1, PROM 2 and the CPLD; the DVI card's for the EDID).
expect_versions() {
  local what=$1 version=$2 dump=${3:-$WORK/dump} c want
  for c in 0 8 9 A E; do
    want=$version
    [ "$c" = E ] && want=0101
    grep -qx "$c=$want" "$dump/versions.txt" ||
      fail "$what: version of $c is not $want: $(grep "^$c=" "$dump/versions.txt")"
  done
}

# --- cases ---------------------------------------------------------------------------------

# The status lines of a standard run on a device whose boot area is still blank; the
# engines' headline texts (JTAG, the closing boot area) never reach the status box.
standard_lines() {
  printf '%s\n' "Synchronize..." "Verify Device Type" "Boot Checksum : E000" "Device ID : 0001"
  local b
  for b in 0 1 2 3 4 5 6 7; do printf '%s\n' "Erase Bank$b" "Upload Bank$b" "Verify Bank$b"; done
  echo "Program operation completed"
}

expect_lines() {
  if ! diff -u "$2" "$3" >"$WORK/lines.diff"; then
    fail "$1: the status lines differ from the expected ones (- expected, + printed):"
    cat "$WORK/lines.diff" >&2
  fi
}

# Program folder for a LAN connection to the simulator: type, its port, the local UDP port.
stage_lan() {
  stage "CON_TYPE=$1" COM_PORT=NA REMOTE_IP=127.0.0.1 "REMOTE_PORT=$2" "LOCAL_PORT=${3:-$2}"
}

standard_run() {
  local what=$1 card=$2 version=$3
  run_updater "$what" --timeout 20
  stop_sim
  expect_rc "$what" 0
  standard_lines >"$WORK/standard.lines"
  expect_lines "$what" "$WORK/standard.lines" "$OUT"
  expect_images "$what" "$card"
  expect_versions "$what" "$version"
}

case_tcp() {
  start_sim --tcp 127.0.0.1:0
  stage_lan TCP "${SIM_ENDPOINT##*:}"
  standard_run tcp Qubra 0101
}

case_udp() {
  local local_port
  local_port=$(free_port udp) || exit 1
  start_sim --udp 127.0.0.1:0
  stage_lan UDP "${SIM_ENDPOINT##*:}" "$local_port"
  standard_run udp Qubra 0101
}

case_pty() {
  start_sim --pty "$WORK/ttyQubra"
  stage CON_TYPE=RS232 COM_PORT=COM1 REMOTE_IP=127.0.0.1 "COM1_DEVICE=$WORK/ttyQubra"
  standard_run pty Qubra 0101
}

case_type35() {
  start_sim --tcp 127.0.0.1:0 --type 35
  stage_lan TCP "${SIM_ENDPOINT##*:}"
  standard_run type35 UQubra 0201
}

# A second run against the same device finds every version right and programs nothing but
# the boot area of the closing sequence.
# The programming commands ("P" and a component letter) the updater sent, from its trace.
program_commands() {
  awk '$2 == ">" && $3 == "50" && NF == 5 { printf "%s ", $5 }' "$1"
}

case_auto() {
  start_sim --tcp 127.0.0.1:0
  stage_lan TCP "${SIM_ENDPOINT##*:}"
  run_updater first --timeout 20
  expect_rc first 0
  run_updater second --timeout 20
  expect_rc second 0
  local second=$OUT
  # The whole run's progress in bytes, with every component passed over: it never goes back,
  # the total shrinks as the version checks decide, and the run ends at the total.
  run_updater third --timeout 20 --events
  expect_rc third 0
  jq -s '[.[] | select(.event == "progress" and .bar == "overall")] |
    ([range(1; length) as $i | .[$i].position >= .[$i - 1].position] | all) and
    (last.position == last.max) and (first.max > last.max)' "$OUT" | grep -qx true ||
    fail "third: the overall progress went back, shrank not, or ended short of its total"
  stop_sim
  # The boot area now holds the package's, so its checksum is no longer the blank one.
  standard_lines | grep -v '^Boot Checksum\|Bank' |
    sed '$i Every component was already at its version: none was written' >"$WORK/second.lines"
  grep -v '^Boot Checksum' "$second" >"$WORK/second.printed"
  expect_lines second "$WORK/second.lines" "$WORK/second.printed"
  if ! grep -q '^Boot Checksum : [0-9A-F]\{4\}$' "$second" ||
    grep -q '^Boot Checksum : E000$' "$second"; then
    fail "second: no boot checksum of the programmed boot area: $(grep '^Boot Checksum' "$second")"
  fi
  # The version checks skip every component; only the closing boot area is written again.
  [ "$(program_commands "$WORK/first.trace")" = "P0 P1 P2 P3 P4 P5 P6 P7 P8 P9 PA PE PB " ] ||
    fail "first: programmed $(program_commands "$WORK/first.trace")"
  [ "$(program_commands "$WORK/second.trace")" = "PB " ] ||
    fail "second: programmed $(program_commands "$WORK/second.trace")(only PB expected)"
  expect_images auto Qubra
  expect_versions auto 0101
}

case_readid() {
  start_sim --tcp 127.0.0.1:0
  stage_lan TCP "${SIM_ENDPOINT##*:}"
  run_updater readid --readid --timeout 20
  stop_sim
  expect_rc readid 0
  # The identifiers the simulated parts report: the microcontroller's, then the JTAG codes.
  printf '%s\n' "Synchronize..." "Verify Device Type" "Boot Checksum : E000" "Device ID : 0001" \
    "Extract MCU ID" "ID Number : A0" "Extract JTAG Devices ID" "ID Number : 0C0DE801" \
    "Extract JTAG Devices ID" "ID Number : 0C0DE901" "Extract JTAG Devices ID" \
    "ID Number : 0C0DEA01" "Program operation completed" >"$WORK/readid.lines"
  expect_lines readid "$WORK/readid.lines" "$OUT"
  # Nothing was programmed.
  local img
  for img in bank0.bin jtag8.bin; do
    tr -d '\377' <"$WORK/dump/$img" | cmp -s - /dev/null || fail "readid: $img was written"
  done
}

case_retry() {
  start_sim --tcp 127.0.0.1:0 --retry-rate 0.2 --seed 7
  stage_lan TCP "${SIM_ENDPOINT##*:}"
  standard_run retry Qubra 0101
  local retries
  retries=$(awk '$2 == "<" && $3 == "52" && NF == 4' "$WORK/retry.trace" | wc -l)
  say "retry: $retries \"R\" replies"
  [ "$retries" -ge 20 ] || fail "retry: only $retries \"R\" replies reached the updater"
}

# A refused connection fails the run at the connect limit, in --batch and in a line.
case_refused() {
  local port why
  port=$(free_port tcp) || exit 1
  start_device good --tcp 127.0.0.1:0
  stage CON_TYPE=TCP COM_PORT=NA REMOTE_IP=127.0.0.1 REMOTE_PORT=1 LOCAL_PORT=1
  why="No connection to the device within 1 s (Cannot connect to 127.0.0.1:$port: Connection refused)"
  run_updater refused --link "tcp:127.0.0.1:$port" --connect-timeout 1 --events
  [ "$RC/$(jq -r 'select(.event == "result") | .error' "$OUT")" = "1/$why" ] || fail "refused: $RC"
  printf '%s\n' "good tcp:${DEVICE_ENDPOINT[good]}" "dead tcp:127.0.0.1:$port" >"$WORK/devices.txt"
  timeout "$RUN_LIMIT" "$PROG/qubra-updater" --line "$WORK/devices.txt" --connect-timeout 1 \
    >"$WORK/line.out"
  printf '%s\n' "2 devices: 1 completed, 1 failed, 0 stopped" \
    "failed: dead tcp:127.0.0.1:$port: $why ($PROG/script.ini)" |
    diff - <(tail -n 2 "$WORK/line.out") >&2 || fail "refused line: the summary differs"
}

# The simulator refuses a record of bank 0's upload with "X".
case_fail() {
  start_sim --tcp 127.0.0.1:0 --fail-line 12
  stage_lan TCP "${SIM_ENDPOINT##*:}"
  run_updater fail --timeout 20
  stop_sim
  expect_rc fail 1
  expect_broken_run fail "Error while writing!!!"
  # A trace that is not a regular file is refused at once: a FIFO nobody reads would block
  # the open for good, and /dev/full would lose every line.
  mkfifo "$WORK/trace.fifo"
  local trace
  for trace in "$WORK/trace.fifo" /dev/full; do
    timeout 10 "$PROG/qubra-updater" --batch --trace "$trace" >/dev/null 2>"$WORK/trace.err"
    RC=$?
    expect_rc "--trace $trace" 1
    grep -q "^qubra-updater: cannot write the trace file $trace: it is a" "$WORK/trace.err" ||
      fail "--trace $trace: $(cat "$WORK/trace.err")"
  done
}

# A run broken off in bank 0's upload: the status lines up to there and the error, and on
# stderr the error and the script it happened in.
expect_broken_run() {
  standard_lines | head -n 6 >"$WORK/$1.lines"
  echo "$2" >>"$WORK/$1.lines"
  expect_lines "$1" "$WORK/$1.lines" "$OUT"
  printf '%s\n' "$2" "$PROG/Qubra/script.ini" >"$WORK/$1.errlines"
  expect_lines "$1 (stderr)" "$WORK/$1.errlines" "$ERR"
}

# The device closes the connection in the middle of bank 0: the run ends at once, naming it
# (--timeout is only a safety net here).
case_hangup() {
  start_sim --tcp 127.0.0.1:0 --hangup-after 12
  stage_lan TCP "${SIM_ENDPOINT##*:}"
  run_updater hangup --timeout 20
  stop_sim
  expect_rc hangup 1
  expect_broken_run hangup "Connection closed by device $SIM_ENDPOINT"
  awk -v t="$ELAPSED" 'BEGIN { exit !(t < 15) }' || fail "hangup: the run took $ELAPSED s"
}

# The serial line goes away in the middle of bank 0, as when a USB adapter is pulled out.
case_unplug() {
  start_sim --pty "$WORK/ttyQubra" --hangup-after 12
  stage CON_TYPE=RS232 COM_PORT=COM1 REMOTE_IP=127.0.0.1 "COM1_DEVICE=$WORK/ttyQubra"
  run_updater unplug --timeout 20
  stop_sim
  expect_rc unplug 1
  expect_broken_run unplug "Serial port $WORK/ttyQubra lost: hung up"
  awk -v t="$ELAPSED" 'BEGIN { exit !(t < 15) }' || fail "unplug: the run took $ELAPSED s"
}

# A production line of four devices, one of which refuses a record of bank 0: the others'
# images are whole, the summary names the failing one, and the shared report holds one record
# per device whose file hashes are those of the package.
case_line() {
  local local_port
  local_port=$(free_port udp) || exit 1
  start_device tcp1 --tcp 127.0.0.1:0
  start_device tcp2 --tcp 127.0.0.1:0 --fail-line 12
  start_device udp1 --udp 127.0.0.1:0
  start_device pty1 --pty "$WORK/ttyQubra"
  # Never used for the connection: every device has its own link.
  stage CON_TYPE=TCP COM_PORT=NA REMOTE_IP=127.0.0.1 REMOTE_PORT=1 LOCAL_PORT=1
  {
    echo "# four simulated devices"
    echo "tcp1 tcp:${DEVICE_ENDPOINT[tcp1]}"
    echo "tcp2 tcp:${DEVICE_ENDPOINT[tcp2]}"
    echo "udp1 udp:${DEVICE_ENDPOINT[udp1]}:$local_port"
    echo "pty1 $WORK/ttyQubra"
  } >"$WORK/devices.txt"
  OUT=$WORK/line.out
  ERR=$WORK/line.err
  timeout --kill-after=5 "$RUN_LIMIT" "$PROG/qubra-updater" --line "$WORK/devices.txt" \
    --timeout 20 --report "$WORK/report.jsonl" >"$OUT" 2>"$ERR" &
  UPD_PID=$!
  wait "$UPD_PID"
  RC=$?
  UPD_PID=""
  stop_devices
  expect_rc line 1
  local failure="Error while writing!!! ($PROG/Qubra/script.ini)"
  printf '%s\n' "4 devices: 3 completed, 1 failed, 0 stopped" \
    "failed: tcp2 tcp:${DEVICE_ENDPOINT[tcp2]}: $failure" >"$WORK/summary.lines"
  tail -n 2 "$OUT" >"$WORK/summary.printed"
  expect_lines "line summary" "$WORK/summary.lines" "$WORK/summary.printed"
  local name
  for name in tcp1 udp1 pty1; do
    expect_images "line $name" Qubra "$WORK/dump-$name"
    expect_versions "line $name" 0101 "$WORK/dump-$name"
  done

  local report=$WORK/report.jsonl
  [ "$(jq -s length "$report")" = 4 ] || fail "line: $(jq -s length "$report") records, not 4"
  jq -r '"\(.name) \(.result) \(.exit_status) \(.error)"' "$report" | sort >"$WORK/results.printed"
  printf '%s\n' "pty1 completed 0 " "tcp1 completed 0 " "tcp2 error 1 Error while writing!!!" \
    "udp1 completed 0 " >"$WORK/results.lines"
  expect_lines "line results" "$WORK/results.lines" "$WORK/results.printed"
  # Every file a run read, checked against sha256sum's own reading of it.
  jq -r '.files[] | "\(.sha256)  \(.path)"' "$report" >"$WORK/report.sums"
  sha256sum --check --quiet "$WORK/report.sums" || fail "line: a file hash in the report differs"
  local files
  files=$(jq -r 'select(.name == "tcp1") | .files | length' "$report")
  [ "$files" = 16 ] || fail "line: tcp1 read $files files, not the package's 16"
  say "line: $(wc -l <"$WORK/report.sums") file hashes checked"
}

# Each device of a line keeps one run in the history, and --history and
# --summary tell what the report tells.
case_line_history() {
  line_devices 3
  start_device bad --tcp 127.0.0.1:0 --fail-line 12
  echo "bad tcp:${DEVICE_ENDPOINT[bad]}" >>"$WORK/devices.txt"
  start_line history --report "$WORK/report.jsonl"
  finish_line history 1
  stop_devices
  local updater=$PROG/qubra-updater report=$WORK/report.jsonl
  "$updater" --history --format json >"$WORK/history.jsonl" || fail "--history exited with $?"
  jq -cS . "$report" | sort >"$WORK/report.sorted"
  jq -cS . "$WORK/history.jsonl" | sort >"$WORK/history.sorted"
  expect_lines "history records" "$WORK/report.sorted" "$WORK/history.sorted"
  [ "$(jq -s 'map(.id) | unique | length' "$report")" = 4 ] || fail "history: run ids not unique"
  "$updater" --history --summary --by station --format csv >"$WORK/summary.csv" ||
    fail "--summary exited with $?"
  # The report's 4 runs, 3 completed and 1 error, on the station every record names.
  echo "$(jq -r .station "$report" | sort -u),4,3,1,0" >"$WORK/summary.lines"
  tail -n +2 "$WORK/summary.csv" | tr -d '\r' | cut -d, -f1-5 >"$WORK/summary.printed"
  expect_lines "history summary" "$WORK/summary.lines" "$WORK/summary.printed"
}

# A PostgreSQL server of this case's own, in $WORK/pg on 127.0.0.1: PG_URL. Exits 77 (skipped)
# where the server is not installed. It refuses to run as root: then as postgres.
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
pg_ctl_data() { as_pg "$PG_BIN/pg_ctl" -D "$WORK/pg/data" "$@" >/dev/null 2>&1; }
start_own_postgres() {
  PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -x "$PG_BIN/initdb" ] || { say "PostgreSQL is not installed: skipped"; exit 77; }
  mkdir -p "$WORK/pg"
  if [ "$(id -u)" -eq 0 ]; then
    chmod o+x "$WORK"
    chown postgres "$WORK/pg"
  fi
  as_pg "$PG_BIN/initdb" -D "$WORK/pg/data" -A trust -U postgres >/dev/null || die "initdb failed"
  local try
  for try in 1 2 3 4 5; do
    PG_PORT=$((20000 + RANDOM % 30000))
    pg_ctl_data -l "$WORK/pg/log" -w start \
      -o "-k $WORK/pg -p $PG_PORT -c listen_addresses=127.0.0.1" && break
  done
  ((try < 5)) || die "PostgreSQL did not start"
  PG_URL="postgresql://postgres@127.0.0.1:$PG_PORT/postgres"
}

# Runs a command as a station of another name where a UTS namespace can be had (a station's
# name is its host name); else as this one. STATIONS: how many the two lines make.
other_station() {
  local flags=(-u)
  [ "$(id -u)" -eq 0 ] || flags=(-r -u)
  if unshare "${flags[@]}" true 2>/dev/null; then
    STATIONS=2
    unshare "${flags[@]}" sh -c 'hostname qubra-e2e-other-station && exec "$@"' sh "$@"
  else
    STATIONS=1
    "$@"
  fi
}

# Two lines of two stations writing into one server at once lose no run, and either station
# sees all of them; a server stopped in the middle of a line of all six gets its runs from the
# spool with --history-sync: nothing lost, nothing twice.
case_line_history_pg() {
  start_own_postgres
  line_devices 6
  local updater=$PROG/qubra-updater
  head -n 3 "$WORK/devices.txt" >"$WORK/first.txt"
  tail -n 3 "$WORK/devices.txt" >"$WORK/second.txt"
  setsid "$updater" --line "$WORK/first.txt" --history-db "$PG_URL" --report "$WORK/report.jsonl" \
    >"$WORK/first.out" 2>&1 &
  local first=$!
  other_station setsid "$updater" --line "$WORK/second.txt" --history-db "$PG_URL" \
    --report "$WORK/report.jsonl" >"$WORK/second.out" 2>&1 &
  wait "$first" || fail "first line: exit $?"
  wait $! || fail "second line: exit $?"
  local station
  for station in this other; do
    if [ "$station" = this ]; then
      "$updater" --history --history-db "$PG_URL" --format json >"$WORK/history.jsonl"
    else
      other_station "$updater" --history --history-db "$PG_URL" --format json >"$WORK/history.jsonl"
    fi || fail "--history on the $station station exited with $?"
    [ "$(wc -l <"$WORK/history.jsonl")" = 6 ] ||
      fail "$(wc -l <"$WORK/history.jsonl") runs seen from the $station station, not 6"
  done
  [ "$(jq -r .station "$WORK/history.jsonl" | sort -u | wc -l)" = "$STATIONS" ] ||
    fail "the runs name $(jq -r .station "$WORK/history.jsonl" | sort -u | wc -l) stations, not $STATIONS"

  start_line third --history-db "$PG_URL" --report "$WORK/report.jsonl"
  wait_connected dev1 dev2 dev3
  pg_ctl_data -m fast -w stop || die "PostgreSQL did not stop"
  finish_line third 0
  grep -q "history not written (.*): kept in $XDG_DATA_HOME/qubra-updater/history.spool" \
    "$WORK/third.out" "$WORK/third.err" || fail "third line: the spool was not named"
  pg_ctl_data -l "$WORK/pg/log" -w start -o "-k $WORK/pg -p $PG_PORT -c listen_addresses=127.0.0.1" ||
    die "PostgreSQL did not start again"
  "$updater" --history-sync || fail "--history-sync exited with $?"
  "$updater" --history-sync || fail "--history-sync, again, exited with $?"
  "$updater" --history --history-db "$PG_URL" --format json >"$WORK/history.jsonl"
  jq -cS . "$WORK/report.jsonl" | sort >"$WORK/report.sorted"
  jq -cS . "$WORK/history.jsonl" | sort >"$WORK/history.sorted"
  expect_lines "history after the sync" "$WORK/report.sorted" "$WORK/history.sorted"
  [ "$(wc -l <"$WORK/report.sorted")" = 12 ] || fail "$(wc -l <"$WORK/report.sorted") records, not 12"
  stop_devices
  pg_ctl_data -m fast -w stop
}

# A database another holds locked never holds a run: --batch ends with its true result within
# the history's limit, its record in the spool; a stop while it waits ends it at once with that
# result. Lines against a server that refuses keep each run once in the spool, however often it
# is synced. No password given in a URL is ever shown or passed on.
case_history_stuck() {
  start_own_postgres
  start_sim --tcp 127.0.0.1:0
  stage_lan TCP "${SIM_ENDPOINT##*:}"
  local updater=$PROG/qubra-updater spool=$XDG_DATA_HOME/qubra-updater/history.spool
  "$updater" --history --history-db "$PG_URL" >/dev/null || die "the schema was not made"
  as_pg psql -q -h 127.0.0.1 -p "$PG_PORT" -U postgres -c \
    "BEGIN; LOCK TABLE runs IN EXCLUSIVE MODE; SELECT pg_sleep(90)" >/dev/null 2>&1 &
  local locker=$! i
  for ((i = 0; i < 200; ++i)); do
    [ "$(as_pg psql -tA -h 127.0.0.1 -p "$PG_PORT" -U postgres -c \
      "SELECT count(*) FROM pg_locks WHERE relation = 'runs'::regclass AND granted")" = 1 ] && break
    sleep 0.05
  done
  run_updater locked --history-db "$PG_URL"
  expect_rc locked 0
  awk -v t="$ELAPSED" 'BEGIN { exit !(t < 40) }' || fail "locked: the run took $ELAPSED s"
  grep -q "history not written (.*): kept in $spool" "$ERR" || fail "locked: no spool named"
  # A stop while the record waits: the events said the result, the process ends at once.
  (cd "$PROG" && exec "$updater" --batch --events --history-db "$PG_URL" >"$WORK/stop.out" \
    2>"$WORK/stop.err") &
  local run=$!
  for ((i = 0; i < 600; ++i)); do
    grep -q '"event":"result"' "$WORK/stop.out" && break
    sleep 0.1
  done
  kill -TERM "$run"
  local start rc
  start=$(date +%s.%N)
  wait "$run"
  rc=$?
  ELAPSED=$(echo "$start $(date +%s.%N)" | awk '{ printf "%.3f", $2 - $1 }')
  [ "$rc" = 0 ] || fail "stopped while it kept its record: exit $rc, not the run's 0"
  awk -v t="$ELAPSED" 'BEGIN { exit !(t < 2) }' || fail "a stop took $ELAPSED s"
  stop_sim
  as_pg psql -q -h 127.0.0.1 -p "$PG_PORT" -U postgres -c "SELECT pg_terminate_backend(pid) \
    FROM pg_stat_activity WHERE query LIKE '%pg_sleep%' AND pid <> pg_backend_pid()" >/dev/null
  wait "$locker" 2>/dev/null
  [ "$(wc -l <"$spool")" = 2 ] || fail "$(wc -l <"$spool") records in the spool, not 2"
  "$updater" --history-sync || fail "--history-sync exited with $?"
  [ "$("$updater" --history --history-db "$PG_URL" --format json | wc -l)" = 2 ] ||
    fail "the history does not hold both runs"

  # Two lines at once against a server that refuses: the spool holds each run once.
  : >"$spool"
  line_devices 6
  head -n 3 "$WORK/devices.txt" >"$WORK/first.txt"
  tail -n 3 "$WORK/devices.txt" >"$WORK/second.txt"
  local refused="postgresql://postgres@127.0.0.1:1/none" name lines=()
  for name in first second; do
    setsid "$updater" --line "$WORK/$name.txt" --history-db "$refused" >"$WORK/$name.out" 2>&1 &
    lines+=($!)
  done
  wait "${lines[0]}" || fail "first line: exit $?"
  wait "${lines[1]}" || fail "second line: exit $?"
  stop_devices
  local sync
  for sync in 1 2; do
    "$updater" --history-sync >/dev/null 2>&1
    [ "$(wc -l <"$spool")" = 6 ] || fail "sync $sync: $(wc -l <"$spool") spool lines, not 6"
  done

  # A password, however given, is refused without being shown.
  local url
  for url in "postgresql://u:s3cr3t@127.0.0.1:1/db" "postgresql://u:s3c%20r3t@127.0.0.1:1/db" \
    "postgresql://u@127.0.0.1:1/db?password=s3cr3t" "postgresql://u:s3cr3t@127.0.0.1:1/d b" \
    "postgresql://u@127.0.0.1:1/db?application_name=s3cr3t%20password=x"; do
    "$updater" --history --history-db "$url" >"$WORK/secret.out" 2>&1
    if grep -q s3cr3t "$WORK/secret.out" "$spool"; then
      fail "a password was shown: $(cat "$WORK/secret.out")"
    fi
  done
  pg_ctl_data -m fast -w stop
}

# PROM 2 as a part with a 10-bit instruction register, an 8-bit part on its TDI side and a
# 6-bit one on its TDO side: a file as an FPGA tool exports it for that chain, converted with
# --convert-svf, checks the part's IDCODE and programs it.
VENDOR_CHAIN="9=8,10:4D0A5E31*,6:3F00C0DB"
VENDOR_BYTES=96

# Byte i of the data: (37 i + 11) mod 256, as \xHH escapes, first byte first.
vendor_bytes() {
  awk -v n="$VENDOR_BYTES" 'BEGIN { for (i = 0; i < n; ++i) printf "\\x%02X", (i * 37 + 11) % 256 }'
}

vendor_svf() {
  awk -v n="$VENDOR_BYTES" 'BEGIN {
    for (i = n - 1; i >= 0; --i) data = data sprintf("%02X", (i * 37 + 11) % 256)
    for (i = 0; i < n; ++i) ones = ones "FF"
    print "! PROM 2 behind two other parts, as an FPGA tool exports it"
    print "TRST ABSENT;\nENDIR IDLE;\nENDDR IDLE;\nSTATE RESET;\nFREQUENCY 1.00E+06 HZ;"
    print "HIR 6 TDI (3F);\nTIR 8 TDI (FF);\nHDR 1 TDI (0);\nTDR 1 TDI (0);"
    print "SIR 10 TDI (3FE);\nSDR 32 TDI (00000000) TDO (4D0A5E31) MASK (0FFFFFFF);"
    print "SIR 10 TDI (3EC);\nRUNTEST IDLE 1.00E-03 SEC;\nSIR 10 TDI (3EA);\nENDDR DRPAUSE;"
    printf "SDR %d TDI (\n  %s\n  %s);\n", 8 * n, substr(data, 1, n), substr(data, n + 1)
    print "ENDDR IDLE;\nRUNTEST 100 TCK;\nSIR 10 TDI (3EE);"
    printf "SDR %d TDI (0)\n  TDO (%s)\n  MASK (%s);\nSTATE RESET;\n", 8 * n, data, ones
  }'
}

case_vendor() {
  start_sim --tcp 127.0.0.1:0 --jtag-chain "$VENDOR_CHAIN"
  stage_lan TCP "${SIM_ENDPOINT##*:}"
  vendor_svf >"$WORK/prom2_vendor.svf"
  "$PROG/qubra-updater" --convert-svf "$WORK/prom2_vendor.svf" "$PROG/Qubra/PROM2.SVF" \
    >"$WORK/convert.out" 2>&1 || {
    cat "$WORK/convert.out" >&2
    die "vendor: --convert-svf failed"
  }
  run_updater vendor-readid --readid --timeout 20
  expect_rc vendor-readid 0
  grep -qx "ID Number : 4D0A5E31" "$OUT" || fail "vendor: D9 did not read the part's IDCODE"
  JTAG_TARGETS="8:PROM1 A:CPLD" standard_run vendor Qubra 0101
  printf '%b' "$(vendor_bytes)" >"$WORK/expect.bin"
  cmp "$WORK/expect.bin" "$WORK/dump/jtag9.bin" ||
    fail "vendor: jtag9.bin differs from the data of $WORK/prom2_vendor.svf"
}

# --- lines under signals and broken paths ----------------------------------------------------

# N simulated TCP devices dev1..devN (simulator options after N), their list in
# $WORK/devices.txt, and a program folder whose Updater.prm leads nowhere.
line_devices() {
  local n=$1 i
  shift
  : >"$WORK/devices.txt"
  for ((i = 1; i <= n; ++i)); do
    start_device "dev$i" --tcp 127.0.0.1:0 "$@"
    echo "dev$i tcp:${DEVICE_ENDPOINT[dev$i]}" >>"$WORK/devices.txt"
  done
  stage CON_TYPE=TCP COM_PORT=NA REMOTE_IP=127.0.0.1 REMOTE_PORT=1 LOCAL_PORT=1
}

# Starts the line in a session of its own, so that its process group is its alone, as a
# terminal's job is: UPD_PID, output in $WORK/NAME.out and .err.
start_line() {
  local name=$1
  shift
  OUT=$WORK/$name.out
  ERR=$WORK/$name.err
  setsid "$PROG/qubra-updater" --line "$WORK/devices.txt" --timeout 20 "$@" >"$OUT" 2>"$ERR" &
  UPD_PID=$!
}

# Waits for the line to end (killing it past RUN_LIMIT) and checks its exit status.
finish_line() {
  local name=$1 want=$2 i
  for ((i = 0; i < RUN_LIMIT * 10; ++i)); do
    kill -0 "$UPD_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$UPD_PID" 2>/dev/null && { kill -KILL "$UPD_PID"; fail "$name: the line did not end"; }
  wait "$UPD_PID"
  RC=$?
  UPD_PID=""
  say "$name: qubra-updater --line -> exit $RC"
  expect_rc "$name" "$want"
}

# Waits until the updater holds a connection to each named device (an established TCP
# connection on its port): the run is under way there.
wait_connected() {
  local name hex i
  for name in "$@"; do
    hex=$(printf '%04X' "${DEVICE_ENDPOINT[$name]##*:}")
    for ((i = 0; i < 400; ++i)); do
      awk -v p=":$hex" '$2 ~ p "$" && $4 == "01" { f = 1 } END { exit !f }' /proc/net/tcp && break
      sleep 0.05
    done
    ((i < 400)) || die "$name: the updater never connected"
  done
}

# Waits until FILE holds N records (processes the line left behind write them last).
wait_records() {
  local i
  for ((i = 0; i < 400; ++i)); do
    [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ] && return 0
    sleep 0.05
  done
  fail "only $(wc -l <"$1" 2>/dev/null) records in $1, not $2"
}

# The records of FILE, one "name result exit_status error" per line and sorted, against the
# expected lines: exactly one record per device.
expect_records() {
  local what=$1 file=$2
  shift 2
  jq -r '"\(.name) \(.result) \(.exit_status) \(.error)"' "$file" | sort >"$WORK/$what.records"
  printf '%s\n' "$@" | sort >"$WORK/$what.expected"
  expect_lines "$what records" "$WORK/$what.expected" "$WORK/$what.records"
}

# A package folder, a script and device names that are not ASCII, a report not even UTF-8:
# every record goes to that report, names the files as they are, and their hashes check.
case_line_utf8() {
  start_device d1 --tcp 127.0.0.1:0
  start_device d2 --tcp 127.0.0.1:0
  stage CON_TYPE=TCP COM_PORT=NA REMOTE_IP=127.0.0.1 REMOTE_PORT=1 LOCAL_PORT=1
  local pkg="$WORK/pkg ü€" report="$WORK/rép"$'\xe9'".jsonl"
  mkdir -p "$pkg" && cp -R "$PROG"/. "$pkg"/
  printf '%s\n' "dév€1 tcp:${DEVICE_ENDPOINT[d1]}" "dév€2 tcp:${DEVICE_ENDPOINT[d2]}" \
    >"$WORK/devices.txt"
  start_line utf8 --folder "$pkg" --report "$report" "$pkg/script.ini"
  finish_line utf8 0
  stop_devices
  grep -qx "2 devices: 2 completed, 0 failed, 0 stopped" "$OUT" || fail "utf8: $(tail -n 1 "$OUT")"
  expect_records utf8 "$report" "dév€1 completed 0 " "dév€2 completed 0 "
  [ "$(jq -r .script "$report" | sort -u)" = "$pkg/script.ini" ] ||
    fail "utf8: the records name the script $(jq -r .script "$report" | sort -u)"
  jq -r '.files[] | "\(.sha256)  \(.path)"' "$report" >"$WORK/report.sums"
  [ "$(wc -l <"$WORK/report.sums")" = 32 ] || fail "utf8: $(wc -l <"$WORK/report.sums") hashes"
  sha256sum --check --quiet "$WORK/report.sums" || fail "utf8: a file hash in the report differs"
  local name
  for name in d1 d2; do expect_images "utf8 $name" Qubra "$WORK/dump-$name"; done
}

# The terminal closes: its SIGHUP reaches the whole process group. Every device stops as STOP
# stops a run, and writes its record.
case_line_hup() {
  line_devices 4
  start_line hup --report "$WORK/report.jsonl"
  wait_connected dev1 dev2 dev3 dev4
  kill -HUP -- "-$UPD_PID"
  finish_line hup 129
  grep -qx "4 devices: 0 completed, 0 failed, 4 stopped" "$OUT" || fail "hup: $(tail -n 1 "$OUT")"
  expect_records hup "$WORK/report.jsonl" "dev1 stopped 129 " "dev2 stopped 129 " \
    "dev3 stopped 129 " "dev4 stopped 129 "
}

# Ctrl-C on a terminal signals the whole process group: children may end before the line has
# seen its own SIGINT. Two run, two wait; all four are stopped, none failed.
case_line_ctrlc() {
  line_devices 4
  start_line ctrlc -j 2 --report "$WORK/report.jsonl"
  wait_connected dev1 dev2
  kill -INT -- "-$UPD_PID"
  finish_line ctrlc 130
  grep -qx "4 devices: 0 completed, 0 failed, 4 stopped" "$OUT" ||
    fail "ctrlc: $(tail -n 1 "$OUT")"
  expect_records ctrlc "$WORK/report.jsonl" "dev1 stopped 130 " "dev2 stopped 130 " \
    "dev3 stopped null " "dev4 stopped null "
}

# The line itself is killed: its children stop by themselves and write their records.
case_line_orphan() {
  line_devices 2
  start_line orphan --report "$WORK/report.jsonl"
  wait_connected dev1 dev2
  kill -KILL "$UPD_PID"
  finish_line orphan 137
  wait_records "$WORK/report.jsonl" 2
  # The parent's death reaches a child as SIGHUP, or first as SIGPIPE when it writes to the
  # pipe the parent held, which closes before the signal comes: either stops it.
  local piped=$WORK/report.hup.jsonl
  jq -c 'if .exit_status == 141 then .exit_status = 129 else . end' "$WORK/report.jsonl" >"$piped"
  expect_records orphan "$piped" "dev1 stopped 129 " "dev2 stopped 129 "
}

# The output piped to `head -1`: the line stops every device when its output goes, and a lone
# --batch does the same; every device has its record.
case_line_pipe() {
  line_devices 4
  OUT=$WORK/pipe.out
  ERR=$WORK/pipe.err
  timeout --kill-after=5 "$RUN_LIMIT" "$PROG/qubra-updater" --line "$WORK/devices.txt" -j 2 \
    --timeout 20 --report "$WORK/report.jsonl" 2>"$ERR" | head -n 1 >"$OUT"
  RC=${PIPESTATUS[0]}
  expect_rc "line | head -1" 141
  # The line finds its output gone at its next line: a start, or the end of a device.
  jq -r '"\(.name) \(.result)"' "$WORK/report.jsonl" | sed 's/ completed$/ stopped/' |
    sort >"$WORK/pipe.records"
  printf 'dev%s stopped\n' 1 2 3 4 >"$WORK/pipe.expected"
  expect_lines "line | head -1 records" "$WORK/pipe.expected" "$WORK/pipe.records"
  [ "$(jq -r 'select(.name == "dev3" or .name == "dev4") | .exit_status' "$WORK/report.jsonl")" = \
    "$(printf 'null\nnull')" ] || fail "line | head -1: a device that waited was started"
  timeout --kill-after=5 "$RUN_LIMIT" "$PROG/qubra-updater" --batch --timeout 20 \
    --link "tcp:${DEVICE_ENDPOINT[dev1]}" --report "$WORK/batch.jsonl" 2>"$ERR" | head -n 1 >"$OUT"
  RC=${PIPESTATUS[0]}
  expect_rc "batch | head -1" 141
  expect_records batch "$WORK/batch.jsonl" " stopped 141 "
}

# One child is killed: the line writes its record, naming the signal, and the others complete.
case_line_crash() {
  line_devices 3
  start_line crash --report "$WORK/report.jsonl"
  wait_connected dev1 dev2 dev3
  local p
  for p in /proc/[0-9]*; do
    [ "$(awk '{ print $4 }' "$p/stat" 2>/dev/null)" = "$UPD_PID" ] &&
      tr '\0' '\n' <"$p/cmdline" | grep -qx -- --name=dev2 && kill -KILL "${p#/proc/}"
  done
  finish_line crash 1
  local killed="the updater was killed by signal 9 (SIGKILL)"
  printf '%s\n' "3 devices: 2 completed, 1 failed, 0 stopped" \
    "failed: dev2 tcp:${DEVICE_ENDPOINT[dev2]}: $killed" >"$WORK/crash.lines"
  tail -n 2 "$OUT" >"$WORK/crash.printed"
  expect_lines crash "$WORK/crash.lines" "$WORK/crash.printed"
  expect_records crash "$WORK/report.jsonl" "dev1 completed 0 " "dev2 error null $killed" \
    "dev3 completed 0 "
  [ "$(jq -r 'select(.name == "dev2") | .link' "$WORK/report.jsonl")" = "${DEVICE_ENDPOINT[dev2]}" ] ||
    fail "crash: the record of dev2 does not name its link"
}

# A report that is a FIFO nobody reads, or the line's own output, is refused at once; no
# device is touched.
case_line_fifo() {
  line_devices 1
  mkfifo "$WORK/fifo"
  local report why
  for report in "$WORK/fifo" /dev/stdout; do
    why="it is a FIFO, not a regular file"
    [ "$report" = /dev/stdout ] && why="it is this program's own output"
    OUT=$WORK/fifo.out
    ERR=$WORK/fifo.err
    timeout --kill-after=5 20 "$PROG/qubra-updater" --line "$WORK/devices.txt" --report "$report" \
      >"$OUT" 2>"$ERR"
    RC=$?
    expect_rc "--report $report" 1
    echo "qubra-updater: cannot write the report file $report: $why" >"$WORK/fifo.lines"
    expect_lines "--report $report" "$WORK/fifo.lines" "$ERR"
  done
  stop_devices
  grep -q "stopped after 0 lines" "$WORK/sim-dev1.out" || fail "fifo: the device was touched"
}

# The report cannot take the records (the file-size limit): the devices completed all the
# same, and the summary says which records are missing.
case_line_full() {
  line_devices 2
  head -c 3000 /dev/zero | tr '\0' '#' >"$WORK/report.jsonl"
  OUT=$WORK/full.out
  ERR=$WORK/full.err
  (
    ulimit -f 4
    exec timeout --kill-after=5 "$RUN_LIMIT" "$PROG/qubra-updater" --line "$WORK/devices.txt" \
      --timeout 20 --report "$WORK/report.jsonl" >"$OUT" 2>"$ERR"
  )
  RC=$?
  stop_devices
  expect_rc full 1
  local why="cannot write the report file $WORK/report.jsonl: File too large"
  printf '%s\n' "2 devices: 2 completed, 0 failed, 0 stopped" \
    "not recorded: dev1 tcp:${DEVICE_ENDPOINT[dev1]}: $why" \
    "not recorded: dev2 tcp:${DEVICE_ENDPOINT[dev2]}: $why" >"$WORK/full.lines"
  tail -n 3 "$OUT" >"$WORK/full.printed"
  expect_lines full "$WORK/full.lines" "$WORK/full.printed"
  [ "$(wc -c <"$WORK/report.jsonl")" = 3000 ] || fail "full: the report was changed"
  local name
  for name in dev1 dev2; do expect_images "full $name" Qubra "$WORK/dump-$name"; done
}

# A sealed package, signed with minisign as its author would: each way it can differ from its
# seal ends the run before the device receives a byte, naming the reason; then a run trusted
# through the user's key folder is byte-exact and its record names the key.
case_seal() {
  command -v minisign >/dev/null || { say "seal: minisign is not installed: skipped"; exit 77; }
  start_sim --tcp 127.0.0.1:0
  stage_lan TCP "${SIM_ENDPOINT##*:}"
  export XDG_CONFIG_HOME=$WORK/config
  local k
  for k in author other; do
    minisign -G -W -p "$WORK/$k.pub" -s "$WORK/$k.key" >/dev/null || die "minisign -G failed"
  done
  "$PROG/qubra-updater" --seal "$PROG" >"$WORK/seal.out" 2>&1 || die "--seal: $(cat "$WORK/seal.out")"
  minisign -S -s "$WORK/author.key" -m "$PROG/package.manifest" >/dev/null || die "minisign -S failed"
  local key_id
  key_id=$(sed -n 's/^untrusted comment: minisign public key //p' "$WORK/author.pub")
  cp -R "$PROG" "$WORK/sealed"

  # One changed byte: a digit of the first record's data.
  local hex=$PROG/Qubra/BANK3.HEX byte
  byte=$(dd if="$hex" bs=1 skip=9 count=1 2>/dev/null)
  [ "$byte" = 0 ] && byte=1 || byte=0
  printf '%s' "$byte" | dd of="$hex" bs=1 seek=9 conv=notrunc 2>/dev/null
  seal_refused changed "Qubra/BANK3.HEX: changed since the package was sealed" --trust "$WORK/author.pub"
  rm "$PROG/DVI/EDID.HEX"
  seal_refused missing "DVI/EDID.HEX: missing" --trust "$WORK/author.pub"
  cp "$PROG/Qubra/BANK7.HEX" "$PROG/Qubra/EXTRA.HEX"
  echo "P7 EXTRA.HEX" >>"$PROG/Qubra/script.ini"
  seal_refused extra "Qubra/EXTRA.HEX: not listed in package.manifest" --trust "$WORK/author.pub"
  seal_refused untrusted "signed by key $key_id, which is not trusted" --trust "$WORK/other.pub"
  seal_refused readid "signed by key $key_id, which is not trusted" --readid
  rm "$PROG/package.manifest" "$PROG/package.manifest.minisig"
  seal_refused unsealed "Package not sealed (no package.manifest), and --require-seal" --require-seal

  mkdir -p "$XDG_CONFIG_HOME/qubra-updater/trusted.d"
  cp "$WORK/author.pub" "$XDG_CONFIG_HOME/qubra-updater/trusted.d/"
  run_updater sealed --timeout 20 --report "$WORK/report.jsonl"
  stop_sim
  expect_rc sealed 0
  # The device received what the sealed run sent and nothing else.
  local sent received
  sent=$(awk '$2 == ">" { n += split(substr($0, 14, 48), b, " ") } END { print n + 0 }' \
    "$WORK/sealed.trace")
  received=$(sed -n 's/^qubra-sim: stopped after [0-9]* lines, \([0-9]*\) bytes received.*/\1/p' \
    "$WORK/sim.out")
  [ "$sent" = "$received" ] || fail "seal: the device received $received bytes, the run sent $sent"
  standard_lines >"$WORK/standard.lines"
  expect_lines sealed "$WORK/standard.lines" "$OUT"
  expect_images sealed Qubra
  expect_versions sealed 0101
  local seal
  seal=$(jq -c '.seal | [.key_id, .verified, .manifest_sha256]' "$WORK/report.jsonl")
  [ "$seal" = "[\"$key_id\",true,\"$(sha256sum <"$PROG/package.manifest" | cut -d' ' -f1)\"]" ] ||
    fail "sealed: the record's seal is $seal"
}

# Runs the updater on the package as it stands, expects exit 1 with `reason` on stderr and not a
# byte sent, then puts the sealed package back.
seal_refused() {
  local name=$1 reason=$2
  shift 2
  run_updater "$name" --timeout 20 "$@"
  expect_rc "$name" 1
  grep -qF -- "$reason" "$ERR" || fail "$name: stderr does not say \"$reason\": $(cat "$ERR")"
  if grep -q '^ *[0-9]*  >' "$WORK/$name.trace"; then
    fail "$name: bytes were sent to the device"
  fi
  rm -rf "$PROG"
  cp -R "$WORK/sealed" "$PROG"
}

# The installed layout: the program in a folder of its own (as /usr/bin), the package in
# another whose path has blanks and non-ASCII letters. The package is found as the current
# folder and as the folder of SCRIPT; from anywhere else the program names the folders it
# looked in, exit status 2.
case_installed() {
  start_sim --tcp 127.0.0.1:0
  local bin=$WORK/bin empty=$WORK/empty
  PROG="$WORK/rép/pkg ü€"
  mkdir -p "$bin" "$PROG" "$empty" "$WORK/dump"
  cp "$UPDATER" "$bin/qubra-updater" || die "cannot copy $UPDATER"
  cp -R "$DEMO"/. "$PROG"/ || die "cannot copy the demo package from $DEMO"
  rm -f "$PROG/.staged"
  printf '%s\r\n' CON_TYPE=TCP COM_PORT=NA REMOTE_IP=127.0.0.1 \
    "REMOTE_PORT=${SIM_ENDPOINT##*:}" LOCAL_PORT=10500 >"$PROG/Updater.prm"
  UPD_PROG=$bin/qubra-updater

  RUN_DIR=$PROG run_updater current --timeout 20
  expect_rc current 0
  standard_lines >"$WORK/standard.lines"
  expect_lines current "$WORK/standard.lines" "$OUT"

  RUN_DIR=$WORK run_updater script --timeout 20 --report "$WORK/report.jsonl" \
    "rép/pkg ü€/script.ini"
  expect_rc script 0
  [ "$(tail -n 1 "$OUT")" = "Program operation completed" ] || fail "script: $(tail -n 1 "$OUT")"
  [ "$(jq -r .script "$WORK/report.jsonl")" = "$PROG/script.ini" ] ||
    fail "script: the record names $(jq -r .script "$WORK/report.jsonl")"
  jq -r '.files[] | "\(.sha256)  \(.path)"' "$WORK/report.jsonl" >"$WORK/report.sums"
  (cd / && sha256sum --check --quiet "$WORK/report.sums") || fail "script: a file of the record"

  RUN_DIR=$empty run_updater nowhere --timeout 20
  expect_rc nowhere 2
  echo "qubra-updater: no package folder: neither $bin/ nor $empty/ holds script.ini; name the" \
    "package folder with --folder DIR" >"$WORK/nowhere.lines"
  expect_lines nowhere "$WORK/nowhere.lines" "$ERR"
  # A window where no display answers: a reason and a status, not an abort.
  env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:1799 "$UPD_PROG" --folder "$PROG" \
    </dev/null >"$OUT" 2>"$ERR"
  RC=$?
  expect_rc nodisplay 2
  local why="no display answers at :1799; --batch, --line and --check need none"
  grep -qx "qubra-updater: cannot open a window: $why" "$ERR" || fail "nodisplay: $(tail -n 1 "$ERR")"
  stop_sim
  expect_images installed Qubra
}

# The whole screen, trimmed to the window (there is no window manager to place it).
shot() {
  [ -n "${QUBRA_SHOTS:-}" ] || return 0
  sleep 0.5 # the window paints what it was last told
  import -window root -trim +repage "$QUBRA_SHOTS/$1" || fail "window: no picture taken"
}

# The line window opened with --start on three devices, each at its own pace: all of them
# complete and leave their records. SIGTERM then closes the window as closing it would.
case_window() {
  start_device fast --tcp 127.0.0.1:0
  start_device steady --tcp 127.0.0.1:0 --latency 4
  start_device slow --tcp 127.0.0.1:0 --latency 10
  stage CON_TYPE=TCP COM_PORT=NA REMOTE_IP=127.0.0.1 REMOTE_PORT=1 LOCAL_PORT=1
  local name report=$WORK/report.jsonl
  for name in fast steady slow; do
    echo "$name tcp:${DEVICE_ENDPOINT[$name]}"
  done >"$WORK/devices.txt"
  OUT=$WORK/window.out
  ERR=$WORK/window.err
  timeout --kill-after=5 "$RUN_LIMIT" "$PROG/qubra-updater" --line-window "$WORK/devices.txt" \
    --start --timeout 20 --report "$report" >"$OUT" 2>"$ERR" &
  UPD_PID=$!
  local i shown=""
  for ((i = 0; i < RUN_LIMIT * 20; ++i)); do
    [ -f "$report" ] && [ "$(wc -l <"$report")" -ge 3 ] && break
    if [ -z "$shown" ] && [ -s "$report" ]; then
      shot line-window-running.png
      shown=1
    fi
    kill -0 "$UPD_PID" 2>/dev/null || break
    sleep 0.05
  done
  shot line-window-completed.png
  kill -TERM "$UPD_PID" 2>/dev/null
  wait "$UPD_PID"
  RC=$?
  UPD_PID=""
  stop_devices
  expect_rc window 143
  expect_records window "$report" "fast completed 0 " "steady completed 0 " "slow completed 0 "
  for name in fast steady slow; do
    expect_images "window $name" Qubra "$WORK/dump-$name"
  done
}

# --- main ----------------------------------------------------------------------------------

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${CASES[@]}"
  exit 0
fi
[ $# -eq 1 ] || die "usage: e2e.sh CASE (one of: ${CASES[*]})"
CASE=$1
printf '%s\n' "${CASES[@]}" | grep -qx -- "$CASE" || die "unknown case '$CASE' (one of: ${CASES[*]})"
for v in UPDATER SIM DEMO; do [ -n "${!v}" ] || die "QUBRA_$v is not set"; done
[ -x "$UPDATER" ] || die "no program at $UPDATER"
[ -x "$SIM" ] || die "no simulator at $SIM"
[ -f "$DEMO/script.ini" ] || die "no demo package at $DEMO"
command -v "$OBJCOPY" >/dev/null || die "$OBJCOPY not found (binutils)"
command -v jq >/dev/null || die "jq not found"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qubra-e2e-$CASE.XXXXXX") || die "mktemp failed"
export XDG_DATA_HOME=$WORK/data  # every run keeps its history: here, not in the user's home
"case_$CASE"
if [ "$FAILED" -ne 0 ]; then
  [ -f "$WORK/sim.err" ] && { echo "--- simulator stderr" >&2; tail -n 20 "$WORK/sim.err" >&2; }
  exit 1
fi
say "$CASE: passed"
exit 0
