#!/bin/bash
# --pty: a serial client (socat) on the pseudo-terminal talks to the board, raw bytes both
# ways. Real time, so every wait below is for an outcome, with a generous deadline.
source "$(dirname "$0")/lib.sh"

PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# wait_for FILE TEXT: until FILE holds TEXT, at most 60 s.
wait_for() {
  local i
  for ((i = 0; i < 600; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

"$SIM" --pty --leds --trace "$WORK/trace" "$IMAGE" 2>"$WORK/err" &
sim=$!
PIDS+=("$sim")
wait_for "$WORK/err" "terminal on " || fail "no pseudo-terminal path on stderr: $(cat "$WORK/err")"
path=$(sed -n 's/.*terminal on \(\/dev\/[^ ]*\).*/\1/p' "$WORK/err")
[ -c "$path" ] || fail "'$path' is not a terminal device"

# wait_size FILE BYTES: until FILE holds at least BYTES bytes, at most 60 s.
wait_size() {
  local i
  for ((i = 0; i < 600; i++)); do
    [ -f "$1" ] && [ "$(wc -c <"$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# The remote terminal connects when a client opens the pseudo-terminal, so the client is
# greeted with the help text. One client reads everything the board sends; another types a
# line. CR must reach the board as CR, so the line discipline must be raw.
socat -u "FILE:$path,raw,echo=0" "CREATE:$WORK/received" &
reader=$!
PIDS+=("$reader")
{ cat "$WORK/help.bin"; printf 'OK\r\n'; } >"$WORK/expected"
wait_size "$WORK/received" 444
printf 'led_3_on\r\n' | socat -u - "FILE:$path,raw,echo=0"
wait_size "$WORK/received" "$(wc -c <"$WORK/expected")"
expect_same "help text and OK through the pseudo-terminal" "$WORK/expected" "$WORK/received"

# The last client gone, the terminal hangs up; the next client is greeted anew.
kill "$reader"
wait "$reader" 2>/dev/null
wait_for "$WORK/trace" '"connected":false' || fail "no hang-up when the client left"
socat -u "FILE:$path,raw,echo=0" "CREATE:$WORK/again" &
PIDS+=("$!")
wait_size "$WORK/again" 444
expect_same "help text for the next client" "$WORK/help.bin" "$WORK/again"

# Idle, with a client connected and nothing typed, it sleeps between virtual events: over three
# real seconds it uses at most half a core. A polling loop uses all of it; a machine busy with
# other tests can make a sleeping session catch up on virtual time, so the bound leaves room.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
before=$(cpu_ticks "$sim")
sleep 3
after=$(cpu_ticks "$sim")
ticks=$(getconf CLK_TCK)
used=$((after - before))
[ "$used" -le $((3 * ticks / 2)) ] || fail "idle session used $used of $((3 * ticks)) CPU ticks in 3 s"

# Interrupted, it ends cleanly with its report.
kill -INT "$sim"
wait "$sim"
rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc after SIGINT"
expect_contains "LEDs at the end" "$WORK/err" "leds: 00100000"

finish
