#!/bin/bash
# --scenario: the example scenarios hold on the firmware; a wrong expectation, a bad file and
# an unexpected fault each end with their own exit code and a line that says where and what.
source "$(dirname "$0")/lib.sh"
EXAMPLES=$(cd "$(dirname "$0")/../../examples" && pwd)

HERE=$(cd "$(dirname "$0")" && pwd)

# Every example and every scenario beside this script pass in one run of the multi-file
# runner, four at a time; the JUnit report has a suite per file, each test case with its file
# and line, and the serial log has each file's transcript.
files=("$EXAMPLES"/*.yaml "$HERE"/scenarios/*.yaml)
"$SIM" --scenario "$EXAMPLES" --scenario "$HERE/scenarios" -j 4 --junit "$WORK/all.xml" \
  --serial-log "$WORK/all.log" "$IMAGE" >"$WORK/out" 2>"$WORK/err"
rc=$?
[ "$rc" -eq 0 ] || fail "examples: exit code $rc: $(cat "$WORK/err")"
[ ! -s "$WORK/err" ] || fail "examples: said on stderr: $(cat "$WORK/err")"
grep -q '^FAIL' "$WORK/out" && fail "examples: a step failed: $(grep '^FAIL' "$WORK/out")"
expect_contains "examples" "$WORK/out" "${#files[@]} scenarios, ${#files[@]} held"
[ "$(grep -c '^== ' "$WORK/all.log")" -eq "${#files[@]}" ] || fail "serial log: $(grep '^== ' "$WORK/all.log")"
expect_contains "serial log" "$WORK/all.log" '> "led_3_on\r\n"'
python3 - "$WORK/all.xml" "${files[@]}" <<'PY' || fail "examples: JUnit report"
import sys, xml.etree.ElementTree as ET
suites = ET.parse(sys.argv[1]).getroot().findall('testsuite')
assert sorted(s.get('file') for s in suites) == sorted(sys.argv[2:]), [s.get('file') for s in suites]
for suite in suites:
    assert suite.get('failures') == '0' and suite.get('errors') == '0', suite.attrib
    cases = suite.findall('testcase')
    assert int(suite.get('tests')) == len(cases) > 0
    assert all(c.get('file') and int(c.get('line')) > 0 for c in cases)
PY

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

# Sharding: 3 shards together run each scenario of a set exactly once, and their merged
# reports equal the report of one unsharded run (a failing scenario among them).
mkdir "$WORK/set"
# The examples that run the command line's image (one with an image of its own finds it
# beside the examples' folder).
grep -L '^image:' "$EXAMPLES"/*.yaml | xargs -I{} cp {} "$WORK/set/"
cp "$WORK/wrong.yaml" "$WORK/leds.yaml" "$WORK/set/"
"$SIM" --scenario "$WORK/set" -j 4 --junit "$WORK/whole.xml" "$IMAGE" >/dev/null 2>&1
[ $? -eq 3 ] || fail "the unsharded set: exit code, expected 3"
for k in 0 1 2; do
  "$SIM" --scenario "$WORK/set" --shard "$k/3" -j 2 --junit "$WORK/shard$k.xml" "$IMAGE" >/dev/null 2>&1
done
python3 - "$WORK/whole.xml" "$WORK"/shard*.xml <<'PY' || fail "sharding"
import sys, xml.etree.ElementTree as ET
def suites(path):
    found = {}
    for s in ET.parse(path).getroot().findall('testsuite'):
        cases = [(c.get('name'), c.get('line'), [e.tag for e in c]) for c in s.findall('testcase')]
        assert s.get('file') not in found, 'twice: ' + s.get('file')
        found[s.get('file')] = (s.get('tests'), s.get('failures'), s.get('skipped'), cases)
    return found
whole = suites(sys.argv[1])
merged = {}
for shard in sys.argv[2:]:
    part = suites(shard)
    assert part, shard + ' ran nothing'
    assert not set(part) & set(merged), 'run twice: %s' % (set(part) & set(merged))
    merged.update(part)
assert merged == whole, (sorted(merged), sorted(whole))
PY

# More than one --scenario, and folders: a folder with no scenario, a path that is nothing.
mkdir "$WORK/empty"
"$SIM" --scenario "$WORK/empty" "$IMAGE" >/dev/null 2>"$WORK/err"
[ $? -eq 2 ] || fail "an empty folder: exit code"
expect_contains "an empty folder" "$WORK/err" "holds no scenario"

# The implicit connection fails: exit 3, and the report shows a failure, not a skip.
scenario silent 'module: {silent: on}\nsteps:\n  - send: "led_1_on"\n'
run_scenario silent "$IMAGE" 3
grep -q 'failures="1"' "$WORK/silent.xml" || fail "a failed connection is no failure: $(cat "$WORK/silent.xml")"

# Outputs: one over the scenario itself (or a link to it) is refused and leaves it as it is; a
# report that cannot be written is exit 4, at its opening or at its end.
ln -s "$WORK/wrong.yaml" "$WORK/link.yaml"
cp "$WORK/wrong.yaml" "$WORK/wrong.orig"
for out in "$WORK/wrong.yaml" "$WORK/link.yaml"; do
  "$SIM" --scenario "$WORK/wrong.yaml" --junit "$out" "$IMAGE" >/dev/null 2>"$WORK/err"
  [ $? -eq 2 ] || fail "--junit over the scenario: exit code"
  expect_contains "--junit over the scenario" "$WORK/err" "an output must not overwrite an input"
done
cmp -s "$WORK/wrong.yaml" "$WORK/wrong.orig" || fail "--junit overwrote the scenario"
"$SIM" --scenario "$WORK/leds.yaml" --junit /nonexistent/dir/x.xml "$IMAGE" >/dev/null 2>"$WORK/err"
[ $? -eq 4 ] || fail "--junit in a missing folder: exit code, expected 4"
scenario ok 'steps:\n  - expect: "Pelwarin"\n'
"$SIM" --scenario "$WORK/ok.yaml" --junit /dev/full "$IMAGE" >/dev/null 2>"$WORK/err"
[ $? -eq 4 ] || fail "--junit on /dev/full: exit code, expected 4"
expect_contains "--junit on /dev/full" "$WORK/err" "writing '/dev/full' failed"
"$SIM" --junit "$WORK/x.xml" "$IMAGE" </dev/null >/dev/null 2>&1
[ $? -eq 2 ] || fail "--junit without --scenario: exit code, expected 2"

# Variables from the command line; a send while a reply is coming is warned of.
scenario vars 'steps:\n  - expect: "wyświetla informacje.\\r\\n\\t\\t\\t\\t\\t\\r\\n"\n  - send: "${CMD}"\n  - send: "led_2_on"\n  - wait-leds: "01000000"\n'
"$SIM" --scenario "$WORK/vars.yaml" -D CMD=led_2_on "$IMAGE" >/dev/null 2>"$WORK/err"
[ $? -eq 0 ] || fail "-D: exit code: $(cat "$WORK/err")"
expect_contains "-D" "$WORK/err" "vars.yaml:4: send \"led_2_on\" starts while a reply is still coming"

# The wall-clock --timeout ends a run that would go on for long: exit 5, and the report says
# which step it stopped.
scenario long 'steps:\n  - wait: 100000s\n'
"$SIM" --scenario "$WORK/long.yaml" --timeout 1 --junit "$WORK/long.xml" "$IMAGE" >/dev/null 2>"$WORK/err"
[ $? -eq 5 ] || fail "--timeout: exit code, expected 5: $(cat "$WORK/err")"
expect_contains "--timeout" "$WORK/err" "long.yaml:2: wait 100000s: the run's --timeout ran out"
grep -q '<failure message="the run' "$WORK/long.xml" || fail "--timeout: $(cat "$WORK/long.xml")"

finish
