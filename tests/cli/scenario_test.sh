#!/bin/bash
# --scenario: the example scenarios hold on the firmware; a wrong expectation, a bad file and
# an unexpected fault each end with their own exit code and a line that says where and what.
source "$(dirname "$0")/lib.sh"
EXAMPLES=$(cd "$(dirname "$0")/../../examples" && pwd)

# Every example passes, and its JUnit report says so.
for scenario in "$EXAMPLES"/*.yaml; do
  name=$(basename "$scenario")
  "$SIM" --scenario "$scenario" --junit "$WORK/$name.xml" "$IMAGE" >"$WORK/out" 2>"$WORK/err"
  rc=$?
  [ "$rc" -eq 0 ] || fail "$name: exit code $rc: $(cat "$WORK/err")"
  grep -q '^FAIL' "$WORK/out" && fail "$name: a step failed: $(grep '^FAIL' "$WORK/out")"
  python3 - "$WORK/$name.xml" <<'PY' || fail "$name: JUnit report"
import sys, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot().find('testsuite')
assert suite.get('failures') == '0' and suite.get('errors') == '0', suite.attrib
assert int(suite.get('tests')) == len(suite.findall('testcase')) > 0
PY
done

# scenario NAME TEXT: writes the scenario file NAME.yaml from TEXT (a printf format).
scenario() {
  # shellcheck disable=SC2059
  printf "$2" >"$WORK/$1.yaml"
}
# run_scenario NAME IMAGE EXPECTED_RC: runs it; stderr in $WORK/err.
run_scenario() {
  "$SIM" --scenario "$WORK/$1.yaml" --junit "$WORK/$1.xml" "$2" >"$WORK/out" 2>"$WORK/err"
  local rc=$?
  [ "$rc" -eq "$3" ] || fail "$1: exit code $rc, expected $3: $(cat "$WORK/err")"
  [ "$(wc -l <"$WORK/err")" -eq 1 ] || fail "$1: stderr is not one line: $(cat "$WORK/err")"
}

# A wrong expectation: exit 3, one line with the file and line, what was expected, what came
# and when; the JUnit report marks that step failed and the rest not run.
scenario wrong 'steps:\n  - expect: "informacje.\\r\\n\\t\\t\\t\\t\\t\\r\\n"\n  - send: "led_3_on"\n  - expect: "ERROR"\n  - send: "led_4_on"\n'
run_scenario wrong "$IMAGE" 3
expect_contains "wrong expectation" "$WORK/err" "$WORK/wrong.yaml:4: expect \"ERROR\": expected \"ERROR\" within 1 s, got \"OK\\r\\n\" (at 1.2"
grep -q '<failure message=' "$WORK/wrong.xml" || fail "no failure in the JUnit report"
grep -q '<skipped/>' "$WORK/wrong.xml" || fail "the step after the failure not marked skipped"

scenario leds 'steps:\n  - expect-leds: "00100000"\n'
run_scenario leds "$IMAGE" 3
expect_contains "wrong LEDs" "$WORK/err" "leds.yaml:2: expect-leds 00100000: expected LEDs 00100000, got 00000000"

# A syntax error and an unknown step: exit 2 and the line.
scenario syntax 'steps:\n  - send: "led_1_on"\n - expect: OK\n'
run_scenario syntax "$IMAGE" 2
expect_contains "syntax error" "$WORK/err" "syntax.yaml:3: "
scenario unknown 'steps:\n  - send: "led_1_on"\n  - expect-led: "10000000"\n'
run_scenario unknown "$IMAGE" 2
expect_contains "unknown step" "$WORK/err" "unknown.yaml:3: unknown step 'expect-led'"
"$SIM" --scenario "$WORK/none.yaml" "$IMAGE" >/dev/null 2>"$WORK/err"
[ $? -eq 2 ] || fail "a missing scenario file is not exit 2"

# An image that faults at once: exit 1 unless a step expects the fault.
printf '.syntax unified\n.thumb\n.section .vectors,"a"\n.word 0x20005000\n.word reset + 1\n.text\n.global reset\n.thumb_func\nreset: udf #0\n' >"$WORK/udf.s"
printf 'SECTIONS { . = 0x08000000; .text : { KEEP(*(.vectors)) *(.text*) } }\n' >"$WORK/udf.ld"
arm-none-eabi-as -mcpu=cortex-m3 -o "$WORK/udf.o" "$WORK/udf.s" &&
  arm-none-eabi-ld -T "$WORK/udf.ld" -e reset -o "$WORK/udf.elf" "$WORK/udf.o" ||
  fail "could not build the faulting image"
scenario fault 'steps:\n  - wait: 10ms\n'
run_scenario fault "$WORK/udf.elf" 1
expect_contains "unexpected fault" "$WORK/err" "fault.yaml:2: wait 10ms: firmware fault: "
expect_contains "unexpected fault" "$WORK/err" "undefined instruction"
scenario expected 'connect: off\nsteps:\n  - expect-fault: HardFault\n'
"$SIM" --scenario "$WORK/expected.yaml" "$WORK/udf.elf" >"$WORK/out" 2>"$WORK/err" ||
  fail "an expected fault: exit code $?: $(cat "$WORK/err")"

finish
