#!/bin/bash
# Link faults on demand, and what each does to the firmware: garbled commands get ERROR and
# never hang it, a dropped link or a module that resets itself is followed by a new greeting,
# a module that answers ERROR or nothing leaves the firmware to its own timeouts.
source "$(dirname "$0")/lib.sh"

# run NAME ARGS...: quorel-sim with the input in $WORK/in; stdout in $WORK/NAME.out, stderr in
# $WORK/NAME.err. A hang would end at the deadline and fail.
run() {
  local name=$1
  shift
  timeout 120 "$SIM" "$@" "$IMAGE" <"$WORK/in" >"$WORK/$name.out" 2>"$WORK/$name.err"
  local rc=$?
  [ "$rc" -eq 0 ] || fail "$name: exit code $rc: $(head -3 "$WORK/$name.err")"
}
count() { grep -o -- "$2" "$WORK/$1.out" | wc -l; }
# The bytes the trace holds on one wire, as text.
wire() {
  python3 -c 'import json, sys
print(bytes(e["byte"] for e in map(json.loads, open(sys.argv[1])) if e["event"] == "byte" and e["from"] == sys.argv[2] and e["to"] == sys.argv[3]))' "$@"
}

for i in 1 2 3 4 5 6 7 8; do printf 'led_%d_on\nled_%d_off\nled_%d_inv\nled_%d_inv\n' $i $i $i $i; done >"$WORK/in"

# Bit errors on the wire from the module: some commands arrive garbled and get ERROR, the
# rest OK; every line gets its answer, and the same seed gives the same run.
run clean
[ "$(count clean OK)" -eq 32 ] || fail "clean run: $(count clean OK) OK of 32"
run noisy --bit-errors 0.01 --bit-errors-wire pa3 --seed 7
run noisy-again --bit-errors 0.01 --bit-errors-wire pa3 --seed 7
run noisy-other --bit-errors 0.01 --bit-errors-wire pa3 --seed 8
errors=$(count noisy ERROR)
oks=$(count noisy OK)
[ "$errors" -gt 0 ] && [ "$oks" -gt 0 ] || fail "bit errors: $oks OK and $errors ERROR"
[ $((errors + oks)) -le 32 ] || fail "bit errors: more replies than lines"
expect_same "the same seed, the same faults" "$WORK/noisy.out" "$WORK/noisy-again.out"
cmp -s "$WORK/noisy.out" "$WORK/noisy-other.out" && fail "another seed gave the same faults"

# Lost bytes: lines lose their ends or letters, and the board goes on serving.
run lossy --drop-bytes 0.02 --seed 3
[ "$(count lossy OK)" -lt 32 ] && [ "$(count lossy OK)" -gt 0 ] ||
  fail "lost bytes: $(count lossy OK) OK of 32"

# The module's baud rate: 1 % off is within what USART2 samples right; 5 % off garbles every
# byte both ways, so no command reaches the firmware.
printf 'led_1_on\n' >"$WORK/in"
run baud-1 --module-baud-offset 1 --leds
{ cat "$WORK/help.bin"; printf 'OK\r\n'; } >"$WORK/help-ok"
expect_same "1 % off" "$WORK/help-ok" "$WORK/baud-1.out"
run baud-5 --module-baud-offset 5 --leds
expect_contains "5 % off" "$WORK/baud-5.err" "leds: 00000000"
grep -q "OK" "$WORK/baud-5.out" && fail "5 % off: a command got through"

# The link drops at 0.5 s and comes back: the terminal is greeted again; so it is after the
# module has reset itself.
: >"$WORK/in"
for fault in "--link-drop 0.5" "--module-reset-at 0.5"; do
  # shellcheck disable=SC2086
  run drop $fault --seconds 1.5 --trace "$WORK/drop.jsonl"
  [ "$(count drop Pelwarin)" -eq 2 ] || fail "$fault: greeted $(count drop Pelwarin) times, expected 2"
  [ "$(grep -c '"event":"connection"' "$WORK/drop.jsonl")" -eq 3 ] ||
    fail "$fault: connections $(grep '"event":"connection"' "$WORK/drop.jsonl")"
done

# A fault timed after the session's end never comes, and the session says so.
printf 'led_1_on\n' >"$WORK/in"
for fault in --link-drop --module-reset-at; do
  run late "$fault" 5
  expect_contains "$fault after the end" "$WORK/late.err" "$fault at 5 s never came: the session ended at "
done

# A module that answers its AT commands with ERROR: the firmware goes on and serves.
printf 'led_1_on\n' >"$WORK/in"
run at-error --module-at-error --trace "$WORK/at.jsonl"
expect_same "module answering ERROR" "$WORK/help-ok" "$WORK/at-error.out"
wire "$WORK/at.jsonl" module mcu | grep -q 'ERROR' || fail "the module did not answer ERROR"

# A silent module: over 6 virtual seconds the firmware's reply waits run out, it sends its
# PIN command and pulses the module's reset line.
: >"$WORK/in"
run silent --silent-module --seconds 6 --trace "$WORK/silent.jsonl"
wire "$WORK/silent.jsonl" mcu module | grep -q 'ATP=' || fail "silent module: no PIN command"
python3 - "$WORK/silent.jsonl" <<'PY' || fail "silent module: no reset pulse after the waits"
import json, sys
pa0 = [(e["t_ps"], e["level"]) for e in map(json.loads, open(sys.argv[1])) if e.get("pin") == "PA0"]
lows = [(t, pa0[i + 1][0]) for i, (t, level) in enumerate(pa0[:-1]) if level == 0]
sys.exit(0 if any(start > 10**12 and end - start >= 100_000_000 for start, end in lows) else 1)
PY

finish
