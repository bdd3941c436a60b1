#!/bin/bash
# --uart1 and --uart3: USART1's and USART3's host serial ports on files, on a pseudo-terminal,
# at the port's own baud rate; the probe image greets on both and echoes in capitals.
source "$(dirname "$0")/lib.sh"

PROBE="$(dirname "$IMAGE")/tests/images/probe_usart_ports.elf"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Files get what each port received, byte for byte.
"$SIM" --uart1 "$WORK/u1" --uart3 "$WORK/u3" --seconds 0.05 "$PROBE" </dev/null 2>"$WORK/err" ||
  fail "files: exit $?: $(cat "$WORK/err")"
printf 'usart1 ready\r\n' >"$WORK/want1"
printf 'usart3 ready\r\n' >"$WORK/want3"
expect_same "USART1 on a file" "$WORK/want1" "$WORK/u1"
expect_same "USART3 on a file" "$WORK/want3" "$WORK/u3"

# A port at another rate than the USART's takes its bytes garbled.
"$SIM" --uart3 "$WORK/slow" --uart3-baud 57600 --seconds 0.05 "$PROBE" </dev/null 2>/dev/null
cmp -s "$WORK/want3" "$WORK/slow" && fail "a 57600 baud port read USART3's 115200 baud text"

# Refusals, each with its reason.
"$SIM" --uart1 stdio "$PROBE" </dev/null >/dev/null 2>"$WORK/err"
[ $? -eq 2 ] || fail "--uart1 stdio without --pty: not exit 2"
expect_contains "stdio without --pty" "$WORK/err" "--uart1 stdio needs --pty"
"$SIM" --uart3 "$WORK/missing/dir/file" --seconds 0.01 "$PROBE" </dev/null 2>"$WORK/err"
[ $? -eq 4 ] || fail "--uart3 into a missing folder: not exit 4"
expect_contains "missing folder" "$WORK/err" "cannot open USART3's port file"
"$SIM" --uart1 "$WORK/same" --trace "$WORK/same" --seconds 0.01 "$PROBE" </dev/null 2>"$WORK/err"
[ $? -eq 2 ] || fail "--uart1 and --trace on one file: not exit 2"

# Scenario steps name the port they type on and read from; USART2's terminal is the default.
cat >"$WORK/ports.yaml" <<'YAML'
name: USART1 and USART3
connect: off
steps:
  - expect: "usart1 ready\r\n"
    port: usart1
  - expect-bytes: "usart3 ready\r\n"
    port: usart3
  - raw: "abc"
    port: usart3
  - expect-bytes: "ABC"
    port: usart3
  - expect-silence: 10ms
    port: usart1
  - send: "x"
    port: usart1
  - expect: "X\r\n"
    port: usart1
  - expect-silence: 10ms
YAML
"$SIM" --scenario "$WORK/ports.yaml" "$PROBE" >"$WORK/out" 2>"$WORK/err" ||
  fail "ports scenario: exit $?: $(cat "$WORK/err")"
expect_contains "ports scenario" "$WORK/out" 'expect-bytes "ABC" on usart3'
cat >"$WORK/wrong.yaml" <<'YAML'
connect: off
steps:
  - expect: "usart1 ready"
    port: usart3
    timeout: 20ms
YAML
"$SIM" --scenario "$WORK/wrong.yaml" "$PROBE" >/dev/null 2>"$WORK/err"
[ $? -eq 3 ] || fail "a text expected on the wrong port: not exit 3"
expect_contains "wrong port" "$WORK/err" 'got "usart3 ready\r\n"'
printf 'steps:\n  - expect-leds: "00000000"\n    port: usart1\n' >"$WORK/bad.yaml"
"$SIM" --scenario "$WORK/bad.yaml" "$PROBE" >/dev/null 2>"$WORK/err"
[ $? -eq 2 ] || fail "port beside expect-leds: not exit 2"
expect_contains "port beside expect-leds" "$WORK/err" "port has no meaning here"

# wait_for FILE TEXT: until FILE holds TEXT, at most 60 s.
wait_for() {
  local i
  for ((i = 0; i < 600; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A pseudo-terminal: typed bytes go to USART1, its echo comes back.
"$SIM" --pty --uart1 pty "$PROBE" 2>"$WORK/err" &
PIDS+=($!)
wait_for "$WORK/err" "USART1's port on " || fail "no USART1 port path on stderr: $(cat "$WORK/err")"
path=$(sed -n "s/.*USART1's port on \(\/dev\/[^ ]*\).*/\1/p" "$WORK/err")
if [ -c "$path" ]; then
  socat -u "OPEN:$path,rawer" "OPEN:$WORK/pty_out,creat,trunc" &
  PIDS+=($!)
  sleep 0.5
  printf 'hello' | socat -u - "OPEN:$path,rawer"
  wait_for "$WORK/pty_out" "HELLO" || fail "no echo on USART1's pseudo-terminal: $(od -c "$WORK/pty_out" | head -3)"
else
  fail "'$path' is not a terminal device"
fi

finish
