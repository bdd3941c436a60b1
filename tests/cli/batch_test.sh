#!/bin/bash
# Batch sessions: standard input is what the remote terminal types, standard output exactly
# what it receives, byte for byte.
source "$(dirname "$0")/lib.sh"

# parts WORD...: the replies in order: help, ok, error, status:LEDS.
parts() {
  local word
  for word in "$@"; do
    case $word in
      help) cat "$WORK/help.bin" ;;
      ok) printf 'OK\r\n' ;;
      error) printf 'ERROR\r\n' ;;
      status:*) status_text "${word#status:}" ;;
    esac
  done
}

# session NAME FLAGS INPUT LEDS REPLY...
#   INPUT is a printf format; LEDS the expected --leds states, LED 1 first.
session() {
  local name=$1 flags=$2 input=$3 leds=$4
  shift 4
  parts "$@" >"$WORK/expected"
  # shellcheck disable=SC2086
  printf -- "$input" | "$SIM" $flags --leds "$IMAGE" >"$WORK/out" 2>"$WORK/err"
  local rc=$?
  [ "$rc" -eq 0 ] || fail "$name: exit code $rc: $(cat "$WORK/err")"
  expect_same "$name" "$WORK/expected" "$WORK/out"
  expect_contains "$name" "$WORK/err" "leds: $leds"
}

# The connection draws the help text before anything is typed.
session "no input" "" '' 00000000 help
session "one LED on" "" 'led_3_on\n' 00100000 help ok
session "letters of either case" "" 'LED_3_ON\nLed_5_oN\nled_status\n' 00101000 \
  help ok ok status:00101000
session "all LEDs and toggles" "" 'led_all_on\nled_2_inv\nled_8_off\nled_status\n' 10111110 \
  help ok ok ok status:10111110
session "help on request" "" '?\n' 00000000 help help
session "bad commands" "" 'led_9_on\nled-3-on\nled_3_on \n\nhelp\n' 00000000 \
  help error error error error error
# A backspace takes itself and the byte before it, or empties a line it begins.
session "backspace edits the line" "" '\bled_4\b3_onx\b\n' 00100000 help ok
session "DEL is no backspace" "" 'led_3_onx\177\n' 00000000 help error
# --raw: bytes as they are; a bare LF ends no line, so the two lines are one to the firmware.
session "raw CR LF" "--raw" 'led_3_on\r\nled_4_on\r\n' 00110000 help ok ok
session "raw LF only" "--raw" 'led_3_on\nled_4_on\r\n' 00000000 help error
# A script saved with CR LF line ends reads as one with LF ends.
session "CR LF line ends" "" 'led_3_on\r\nled_status\r\n' 00100000 help ok status:00100000
# Input without a final LF is still sent; the line stays incomplete.
session "no final LF" "" 'led_1_on\nled_2_on' 10000000 help ok
# Paced, each command waits for its reply; in a burst the second and third arrive while the
# help text is still going out: LED 1 is switched but its OK waits for the help text, and
# LED 2's line, arriving during that wait, is thrown away.
session "paced after help" "" '?\nled_1_on\nled_2_on\n' 11000000 help help ok ok
session "burst after help" "--burst" '?\nled_1_on\nled_2_on\n' 10000000 help help ok
session "no crystal" "--no-crystal" 'led_all_on\nled_status\n' 11111111 \
  help ok status:11111111

# Without IMAGE it runs the image the firmware build leaves (the one ctest hands over).
"$SIM" </dev/null >"$WORK/out" 2>"$WORK/err" || fail "default image: exit code $?: $(cat "$WORK/err")"
expect_same "default image" "$WORK/help.bin" "$WORK/out"

# The module's faults.
printf 'led_1_on\n' | "$SIM" --silent-module --leds "$IMAGE" >"$WORK/out" 2>"$WORK/err"
rc=$?
[ "$rc" -eq 0 ] || fail "silent module: exit code $rc"
[ ! -s "$WORK/out" ] || fail "silent module: the terminal received $(od -c "$WORK/out" | head -3)"
expect_contains "silent module" "$WORK/err" "could not connect"
expect_contains "silent module" "$WORK/err" "leds: 00000000"

session "slow module" "--slow-module" 'led_1_on\n' 10000000 help ok

# --seconds stops the run wherever it is: here before the terminal has connected.
printf 'led_1_on\n' | "$SIM" --seconds 0.01 --leds --stats "$IMAGE" >"$WORK/out" 2>"$WORK/err"
rc=$?
[ "$rc" -eq 0 ] || fail "--seconds: exit code $rc"
[ ! -s "$WORK/out" ] || fail "--seconds: output before the connection"
expect_contains "--seconds" "$WORK/err" "virtual_seconds: 0.01"

# --flash-state: a missing file is made from the image and written back at exit; the boot
# counter's next run starts from what the first one programmed.
counter=$(dirname "$IMAGE")/tests/images/boot_counter.elf
for run in 1 2; do
  "$SIM" --seconds 0.15 --flash-state "$WORK/board.flash" "$counter" </dev/null \
    >"$WORK/out" 2>"$WORK/err" || fail "--flash-state, run $run: exit code $?"
  expect_contains "--flash-state, run $run" "$WORK/out" "boot $run"
done
[ "$(stat -c %s "$WORK/board.flash" 2>/dev/null)" = 65552 ] ||
  fail "--flash-state: no 65552-byte file made"
arm-none-eabi-objcopy -O binary "$counter" "$WORK/image.bin" &&
  cmp -s -n "$(stat -c %s "$WORK/image.bin")" "$WORK/image.bin" "$WORK/board.flash" ||
  fail "--flash-state: the file's flash does not begin with the image"

# --seconds means virtual seconds whatever the input: the board runs on after it ends, and
# a module that never answers leaves the firmware to its own timeouts meanwhile.
for flags in "" "--silent-module"; do
  # shellcheck disable=SC2086
  "$SIM" $flags --seconds 3 --stats "$IMAGE" </dev/null >"$WORK/out" 2>"$WORK/err"
  rc=$?
  [ "$rc" -eq 0 ] || fail "--seconds 3 $flags: exit code $rc"
  expect_contains "--seconds 3 $flags" "$WORK/err" "virtual_seconds: 3"$'\n'
done

# Standard output that cannot be written is an output error, with its own exit code.
echo led_1_on | "$SIM" "$IMAGE" >/dev/full 2>"$WORK/err"
rc=$?
[ "$rc" -eq 4 ] || fail "stdout on /dev/full: exit code $rc, expected 4"
expect_contains "stdout on /dev/full" "$WORK/err" "writing standard output failed"

# A pipe that delivers its input late gives the same run as one that has it all at once.
printf 'led_3_on\nled_status\n' | "$SIM" --stats "$IMAGE" >"$WORK/at_once" 2>"$WORK/at_once.err"
{ printf 'led_3_on\n'; sleep 1; printf 'led_status\n'; } |
  "$SIM" --stats "$IMAGE" >"$WORK/late" 2>"$WORK/late.err"
expect_same "late pipe" "$WORK/at_once" "$WORK/late"
grep '^instructions:' "$WORK/at_once.err" >"$WORK/count.1"
grep '^instructions:' "$WORK/late.err" >"$WORK/count.2"
expect_same "same instruction count" "$WORK/count.1" "$WORK/count.2"

finish
