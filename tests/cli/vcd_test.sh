#!/bin/bash
# The waveform and the trace of a session tell the same story as the terminal: sigrok's UART
# decoder reads back from the VCD every byte on both wires, and the JSON lines hold them too.
source "$(dirname "$0")/lib.sh"

# decode VCD PIN: the bytes sigrok's UART decoder finds on PIN at 19200 baud.
decode() {
  sigrok-cli -I vcd:downsample=1000000 -i "$1" -P "uart:baudrate=19200:rx=$2" -B uart=rx
}

# ends_with NAME FILE SUFFIX_FILE
ends_with() {
  local size
  size=$(wc -c <"$3")
  tail -c "$size" "$2" >"$WORK/tail"
  expect_same "$1" "$3" "$WORK/tail"
}

check_run() {
  local name=$1 flags=$2
  printf 'led_3_on\nled_status\n' >"$WORK/in"
  printf 'led_3_on\r\nled_status\r\n' >"$WORK/sent"
  # shellcheck disable=SC2086
  "$SIM" $flags --vcd "$WORK/w.vcd" --trace "$WORK/t.jsonl" "$IMAGE" <"$WORK/in" \
    >"$WORK/received" 2>"$WORK/err" || fail "$name: exit code $?: $(cat "$WORK/err")"

  # PA2 carries the firmware's AT commands, its reply to the module's leftovers, and then
  # exactly what the terminal received; PA3 the module's replies, its CONNECT line, and then
  # exactly what the terminal sent.
  decode "$WORK/w.vcd" PA2 >"$WORK/pa2"
  decode "$WORK/w.vcd" PA3 >"$WORK/pa3"
  [ "$(head -c 11 "$WORK/pa2")" = $'ATN=Quorel\r' ] || fail "$name: PA2 begins $(head -c 20 "$WORK/pa2" | od -c)"
  ends_with "$name: PA2 is what the terminal received" "$WORK/pa2" "$WORK/received"
  ends_with "$name: PA3 is what the terminal sent" "$WORK/pa3" "$WORK/sent"
  expect_contains "$name: connection on PA3" "$WORK/pa3" "CONNECT "

  python3 - "$WORK" "$name" <<'PY' || fail "$name: trace and waveform disagree"
import json, sys
work, name = sys.argv[1:3]
ok = True
def check(cond, what):
    global ok
    if not cond:
        print(f'{name}: {what}', file=sys.stderr)
        ok = False

events = [json.loads(line) for line in open(f'{work}/t.jsonl')]
times = [e['t_ps'] for e in events]
check(times == sorted(times), 'trace not in time order')
def wire(src, dst):
    return bytes(e['byte'] for e in events if e['event'] == 'byte' and e['from'] == src and e['to'] == dst)
check(wire('mcu', 'module') == open(f'{work}/pa2', 'rb').read(), 'mcu->module bytes differ from PA2')
check(wire('module', 'mcu') == open(f'{work}/pa3', 'rb').read(), 'module->mcu bytes differ from PA3')
check(wire('module', 'terminal') == open(f'{work}/received', 'rb').read(), 'module->terminal differs from stdout')
check(wire('terminal', 'module') == open(f'{work}/sent', 'rb').read(), 'terminal->module differs from the input')
check([(e['led'], e['on']) for e in events if e['event'] == 'led'] == [(3, True)], 'LED events')
check(any(e['event'] == 'connection' and e['connected'] for e in events), 'no connection event')
check(any(e['event'] == 'interrupt' and e['name'] == 'USART2' for e in events), 'no USART2 interrupt')
pa0 = [(e['t_ps'], e['level']) for e in events if e['event'] == 'pin' and e['pin'] == 'PA0']
lows = [(t, pa0[i + 1][0]) for i, (t, level) in enumerate(pa0[:-1]) if level == 0]
check(any(end - start >= 100_000_000 for start, end in lows), f'no reset pulse of 0.1 ms on PA0: {pa0}')

# The VCD's LED pins: PB10 (LED 3) ends high, the others low.
ids, last = {}, {}
for line in open(f'{work}/w.vcd'):
    parts = line.split()
    if parts[:1] == ['$var']:
        ids[parts[3]] = parts[4]
    elif line[:1] in '01' and line[1:].strip() in ids:
        last[ids[line[1:].strip()]] = int(line[0])
check(sorted(ids.values()) == sorted(f'P{port}{n}' for port in 'ABCDE' for n in range(16)), f'signals {ids}')
check([last.get(f'PB{n}', 0) for n in range(8, 16)] == [0, 0, 1, 0, 0, 0, 0, 0], f'LED pins {last}')
sys.exit(0 if ok else 1)
PY
}

# In microseconds the file opens in sigrok at once, without a downsample setting.
printf 'led_3_on\n' | "$SIM" --vcd "$WORK/us.vcd" --vcd-timescale us "$IMAGE" >"$WORK/received"
grep -q '^\$timescale 1 us \$end' "$WORK/us.vcd" || fail "no 1 us timescale: $(head -3 "$WORK/us.vcd")"
timeout 60 sigrok-cli -I vcd -i "$WORK/us.vcd" -P uart:baudrate=19200:rx=PA2 -B uart=rx >"$WORK/us.pa2" ||
  fail "sigrok-cli on the 1 us file failed or took over a minute"
ends_with "1 us waveform" "$WORK/us.pa2" "$WORK/received"

# A timer's outputs on the pins the firmware sets up are in the waveform and the trace, and a
# dimmed LED shows its duty: the timer probe runs TIM1 CH1 on PA8 at 10 kHz, 30 % high, TIM4 CH3
# on PB8 (LED 1) at 1 kHz, 25 %, and TIM2 CH3 on PB10 (LED 3) at 10 kHz, 80 % (active low).
PROBE="$(dirname "$IMAGE")/tests/images/probe_timer.elf"
"$SIM" --seconds 0.05 --leds --vcd "$WORK/pwm.vcd" --vcd-timescale us --trace "$WORK/pwm.jsonl" \
  "$PROBE" </dev/null >/dev/null 2>"$WORK/pwm.err" || fail "timer probe: exit code $?: $(cat "$WORK/pwm.err")"
expect_contains "dimmed LEDs" "$WORK/pwm.err" "leds: ~0~00000 (LED 1 at 25%, LED 3 at 80%)"
for pin_duty in PA8:30 PB8:25 PB10:80; do
  pin=${pin_duty%:*}
  timeout 60 sigrok-cli -I vcd -i "$WORK/pwm.vcd" -P "pwm:data=$pin" -A pwm=duty-cycle \
    >"$WORK/$pin.duty" 2>&1 || fail "$pin: sigrok-cli's PWM decoder failed: $(head -3 "$WORK/$pin.duty")"
  # The last whole periods, as the decoder reads them.
  if [ "$(grep -c '^pwm-1: ' "$WORK/$pin.duty")" -lt 5 ] ||
    tail -n 5 "$WORK/$pin.duty" | grep -qvE "^pwm-1: ${pin_duty#*:}(\.0+)?%$"; then
    fail "$pin: duty cycles $(tail -n 5 "$WORK/$pin.duty" | tr '\n' ' ')"
  fi
done
[ "$(grep -c '"pin":"PA8"' "$WORK/pwm.jsonl")" -gt 100 ] || fail "PA8's edges not in the trace"

check_run "72 MHz" ""
# On the internal oscillator the baud divider rounds differently; the bytes are the same.
check_run "8 MHz" "--no-crystal"

finish
