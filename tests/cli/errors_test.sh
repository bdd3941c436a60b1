#!/bin/bash
# Every way a run can be refused (exit 2, one line on stderr) or stopped by a firmware fault
# (exit 1, a message naming the handler or the faulting address and instruction).
source "$(dirname "$0")/lib.sh"

# ends_with CODE NAME TEXT ARGS...: exit CODE, nothing on stdout, one line on stderr
# containing TEXT.
ends_with() {
  local code=$1 name=$2 text=$3
  shift 3
  "$SIM" "$@" </dev/null >"$WORK/out" 2>"$WORK/err"
  local rc=$?
  [ "$rc" -eq "$code" ] || fail "$name: exit code $rc, expected $code"
  [ ! -s "$WORK/out" ] || fail "$name: wrote to stdout"
  [ "$(wc -l <"$WORK/err")" -eq 1 ] || fail "$name: stderr is not one line: $(cat "$WORK/err")"
  expect_contains "$name" "$WORK/err" "$text"
}
# refused NAME TEXT ARGS...: a bad option or image, exit 2.
refused() { ends_with 2 "$@"; }

printf '#!/bin/sh\necho hello\n' >"$WORK/script.elf"
mkdir "$WORK/folder"
object=$(dirname "$IMAGE")/main.o

refused "unknown option" "--frobnicate" --frobnicate "$IMAGE"
refused "seconds not a number" "abc" --seconds abc "$IMAGE"
refused "seconds negative" "-1" --seconds -1 "$IMAGE"
refused "two images" "not expected" "$IMAGE" "$IMAGE"
refused "pty with burst" "--burst" --pty --burst "$IMAGE"
refused "missing image" "No such file or directory" "$WORK/nothing.elf"
refused "folder as image" "Is a directory" "$WORK/folder"
refused "script as image" "is not an ELF file" "$WORK/script.elf"
refused "host program as image" "64-bit" "$(readlink -f "$(type -P true)")"
[ -f "$object" ] && refused "object file as image" "not an executable image" "$object"
# An output that cannot be opened is an output error (4), as one that fails later is.
ends_with 4 "vcd in a missing folder" "$WORK/none/w.vcd" --vcd "$WORK/none/w.vcd" "$IMAGE"
ends_with 4 "trace in a missing folder" "$WORK/none/t.jsonl" --trace "$WORK/none/t.jsonl" "$IMAGE"
refused "one file for two outputs" "same file" --vcd "$WORK/x" --trace "$WORK/./x" "$IMAGE"
refused "unknown timescale" "ms" --vcd-timescale ms "$IMAGE"
head -c 4096 /dev/zero >"$WORK/short.flash"
refused "flash state of another size" "is 4096 bytes; this board's is 65552" \
  --flash-state "$WORK/short.flash" "$IMAGE"

# The firmware with its program headers made wrong as a broken linker or a mutating fuzzer
# makes them: each refused before anything is loaded.
cat >"$WORK/headers.py" <<'PY'
import struct, sys
src, out, what = sys.argv[1:4]
elf = bytearray(open(src, 'rb').read())
phoff, = struct.unpack_from('<I', elf, 28)
if what == 'repeated':  # one header read over and over: 65,535 entries of no size
    struct.pack_into('<HH', elf, 42, 0, 65535)
elif what == 'memsz':  # the data segment says it needs 4 GiB
    struct.pack_into('<I', elf, phoff + 32 + 20, 0xFFFFFFFF)
elif what == 'overlap':  # the data segment loaded over the code
    elf[phoff + 32:phoff + 64] = elf[phoff:phoff + 32]
open(out, 'wb').write(elf)
PY
for case in "repeated:program header entries of 0 bytes" \
  "memsz:needs 4294967295 bytes of memory" "overlap:overlap where they are loaded at 0x8000000"; do
  python3 "$WORK/headers.py" "$IMAGE" "$WORK/${case%%:*}.elf" "${case%%:*}" &&
    refused "program headers: ${case%%:*}" "${case#*:}" "$WORK/${case%%:*}.elf"
done

# Images of our own: one for a core with an FPU, one that never speaks on USART2.
cat >"$WORK/tiny.c" <<'C'
float scale(float a, float b) { return a * b; }
void reset(void) { for (;;) { } }
__attribute__((section(".vectors"), used)) const void* const vectors[] = {(void*)0x20005000, (void*)reset};
C
printf 'SECTIONS { . = 0x08000000; .text : { KEEP(*(.vectors)) *(.text*) } }\n' >"$WORK/tiny.ld"
tiny() {
  local out=$1
  shift
  arm-none-eabi-gcc -mthumb -O1 -nostdlib -nostartfiles -T "$WORK/tiny.ld" -Wl,-e,reset "$@" \
    "$WORK/tiny.c" -o "$out" -lgcc || fail "could not build $out"
}
tiny "$WORK/m4f.elf" -mcpu=cortex-m4 -mfpu=fpv4-sp-d16 -mfloat-abi=hard
tiny "$WORK/m4f-softfp.elf" -mcpu=cortex-m4 -mfpu=fpv4-sp-d16 -mfloat-abi=softfp
tiny "$WORK/quiet.elf" -mcpu=cortex-m3
refused "hard-float image" "floating-point unit" "$WORK/m4f.elf"
refused "FPU image with soft-float calls" "floating-point unit" "$WORK/m4f-softfp.elf"
echo led_1_on | "$SIM" "$WORK/quiet.elf" >"$WORK/out" 2>"$WORK/err"
rc=$?
[ "$rc" -eq 0 ] || fail "quiet image: exit code $rc"
expect_contains "quiet image" "$WORK/err" "the firmware sent nothing on USART2 in "

# An output file that cannot be written: exit 4, not the code of a bad option.
# The run stops at the first write that fails, with the system's reason.
for output in --trace --vcd; do
  yes led_1_inv | "$SIM" --burst --seconds 100 --stats "$output" /dev/full "$IMAGE" \
    >/dev/null 2>"$WORK/err"
  rc=$?
  [ "$rc" -eq 4 ] || fail "$output on /dev/full: exit code $rc, expected 4"
  expect_contains "$output on /dev/full" "$WORK/err" \
    "quorel-sim: writing '/dev/full' failed: No space left on device"
  seconds=$(awk '/^virtual_seconds:/ { print int($2) }' "$WORK/err")
  [ "${seconds:-100}" -lt 10 ] || fail "$output on /dev/full: the run went on to ${seconds} s"
done
# Past --max-output-size a file ends at a whole line, with a note, and the run goes on.
yes led_1_inv | "$SIM" --burst --seconds 5 --max-output-size 10k --vcd "$WORK/l.vcd" \
  --trace "$WORK/l.jsonl" "$IMAGE" >/dev/null 2>"$WORK/err"
rc=$?
[ "$rc" -eq 0 ] || fail "output limit: exit code $rc: $(cat "$WORK/err")"
for file in "$WORK/l.vcd" "$WORK/l.jsonl"; do
  size=$(wc -c <"$file")
  [ "$size" -le 10240 ] && [ "$size" -gt 9000 ] || fail "output limit: $file is $size bytes"
  [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" = '\n' ] || fail "output limit: $file cut mid-line"
  expect_contains "output limit" "$WORK/err" \
    "quorel-sim: note: '$file' reached 10240 bytes (--max-output-size)"
done
refused "output limit not a size" "10q" --max-output-size 10q "$IMAGE"

# Images that fault: the firmware with its reset vector or its reset handler changed.
cat >"$WORK/patch.py" <<'PY'
import struct, sys
src, out, what, arg = sys.argv[1:5]
elf = bytearray(open(src, 'rb').read())
phoff, = struct.unpack_from('<I', elf, 28)
phentsize, phnum = struct.unpack_from('<HH', elf, 42)
def file_offset(addr):
    for i in range(phnum):
        p_type, p_offset, p_vaddr, p_paddr, p_filesz = struct.unpack_from('<IIIII', elf, phoff + i * phentsize)
        if p_type == 1 and p_paddr <= addr < p_paddr + p_filesz:
            return p_offset + addr - p_paddr
    sys.exit('address %#x not in the image' % addr)
vectors = file_offset(0x08000000)
reset, = struct.unpack_from('<I', elf, vectors + 4)
if what == 'vector':
    struct.pack_into('<I', elf, vectors + 4, int(arg, 0))
else:
    code = open(arg, 'rb').read()
    at = file_offset(reset & ~1)
    elf[at:at + len(code)] = code
open(out, 'wb').write(elf)
PY

# patch_vector OUT ADDRESS: the firmware with its reset vector set to ADDRESS.
patch_vector() {
  python3 "$WORK/patch.py" "$IMAGE" "$1" vector "$2" || { fail "could not patch $1"; return 1; }
}

# patch_code OUT ASSEMBLY: the firmware with its reset handler replaced by ASSEMBLY.
patch_code() {
  printf '.syntax unified\n.thumb\n%s\n' "$2" >"$WORK/patch.s"
  arm-none-eabi-as -mcpu=cortex-m3 -o "$WORK/patch.o" "$WORK/patch.s" &&
    arm-none-eabi-objcopy -O binary -j .text "$WORK/patch.o" "$WORK/patch.bin" &&
    python3 "$WORK/patch.py" "$IMAGE" "$1" code "$WORK/patch.bin" ||
    { fail "could not patch $1"; return 1; }
}

# faults NAME IMAGE TEXT...: exit 1 and a message with every TEXT.
faults() {
  local name=$1 image=$2
  shift 2
  printf 'led_1_on\n' | "$SIM" --stats "$image" >"$WORK/out" 2>"$WORK/err"
  local rc=$?
  [ "$rc" -eq 1 ] || fail "$name: exit code $rc, expected 1: $(cat "$WORK/err")"
  local text
  for text in "$@"; do expect_contains "$name" "$WORK/err" "$text"; done
  expect_contains "$name" "$WORK/err" "faults: 1"
}

# Nothing is mapped at 0x30000000; UDF #0 is an undefined instruction.
patch_vector "$WORK/unmapped.elf" 0x30000001 && faults "jump to unmapped memory" \
  "$WORK/unmapped.elf" HardFault 0x30000000
patch_code "$WORK/undefined.elf" 'udf #0' && faults "undefined instruction" \
  "$WORK/undefined.elf" "quorel-sim: note: HardFault taken: undefined instruction at pc 0x" \
  "firmware fault: undefined instruction" "HardFault taken, stopped in"
# A reset vector without the Thumb bit (an image built for ARM state): INVSTATE at the first
# fetch, and the message says why.
reset=$(arm-none-eabi-nm "$IMAGE" | awk '$3 == "Reset_Handler" { print $1 }')
patch_vector "$WORK/arm-state.elf" "0x$(printf '%x' $((0x$reset & ~1)))" && faults \
  "reset vector without the Thumb bit" "$WORK/arm-state.elf" HardFault "Thumb bit (bit 0) clear"

# TIM2 (IRQ 28) enabled and made pending: it has no handler but the default one.
patch_code "$WORK/stray.elf" '
  movw r0, #0xE100
  movt r0, #0xE000
  mov.w r1, #0x10000000
  str r1, [r0]
  str.w r1, [r0, #0x100]
  b .' && faults "stray interrupt" "$WORK/stray.elf" "stray interrupt TIM2" Default_Handler

# A program that lives through its faults: each is a note as it is taken, naming the faulting
# instruction, and a trace event; its own interrupt handlers (IRQ 0 pended through ISPR,
# SysTick) are no stray interrupts; the run ends as a normal one.
probe=$(dirname "$IMAGE")/tests/images/probe_recovery.elf
"$SIM" --seconds 0.02 --stats --trace "$WORK/recovery.jsonl" "$probe" </dev/null >"$WORK/out" 2>"$WORK/err"
rc=$?
[ "$rc" -eq 0 ] || fail "recovering handler: exit code $rc: $(cat "$WORK/err")"
[ "$(grep -c 'quorel-sim: note: HardFault taken: ' "$WORK/err")" -eq 2 ] ||
  fail "recovering handler: notes $(cat "$WORK/err")"
udf=$(arm-none-eabi-nm "$probe" | awk '$3 == "recovery_udf_at" { print $1 }')
expect_contains "recovering handler" "$WORK/err" \
  "note: HardFault taken: undefined instruction at pc $(printf '%#x' "0x$udf")"
expect_contains "recovering handler" "$WORK/err" "note: HardFault taken: read of unmapped memory"
expect_contains "recovering handler" "$WORK/err" "faults: 2"
grep -qE "stray|firmware fault" "$WORK/err" && fail "recovering handler: $(cat "$WORK/err")"
[ "$(grep -c '"event":"fault"' "$WORK/recovery.jsonl")" -eq 2 ] ||
  fail "recovering handler: trace $(grep '"fault"' "$WORK/recovery.jsonl")"

# A handler that returns into its fault retries the faulting load for ever: one note, then the
# run ends as a fault the firmware stays in, with the count. One that steps over it each time
# goes on, its notes held to ten a virtual second and the rest counted.
images=$(dirname "$IMAGE")/tests/images
"$SIM" --seconds 5 --stats --trace "$WORK/loop.jsonl" "$images/fault_loop.elf" </dev/null \
  >"$WORK/out" 2>"$WORK/err"
rc=$?
[ "$rc" -eq 1 ] || fail "fault loop: exit code $rc, expected 1: $(head -c 600 "$WORK/err")"
[ "$(grep -c 'quorel-sim: note: HardFault taken: read of unmapped memory' "$WORK/err")" -eq 1 ] ||
  fail "fault loop: notes $(head -c 600 "$WORK/err")"
expect_contains "fault loop" "$WORK/err" "firmware fault: read of unmapped memory at pc 0x"
expect_contains "fault loop" "$WORK/err" \
  "HardFault returns into it: taken 1000 times in a row with no instruction run between"
expect_contains "fault loop" "$WORK/err" "faults: 1000"
[ "$(grep -c '"event":"fault"' "$WORK/loop.jsonl")" -eq 2 ] ||
  fail "fault loop: trace $(grep -c '"fault"' "$WORK/loop.jsonl") fault events, expected 2"
"$SIM" --seconds 2.5 --stats "$images/fault_storm.elf" </dev/null >"$WORK/out" 2>"$WORK/err"
rc=$?
[ "$rc" -eq 0 ] || fail "fault storm: exit code $rc: $(head -c 600 "$WORK/err")"
[ "$(grep -c 'quorel-sim: note: HardFault taken: ' "$WORK/err")" -eq 30 ] ||
  fail "fault storm: $(grep -c 'note: HardFault' "$WORK/err") notes, expected 30"
[ "$(grep -c 'quorel-sim: note: [0-9]* more faults taken from ' "$WORK/err")" -eq 3 ] ||
  fail "fault storm: the faults held back are not counted: $(tail -c 600 "$WORK/err")"

# Peripherals the simulator does not model are a note, not an error: one line each on stderr
# and one trace event each, however often the firmware touches them.
probe=$(dirname "$IMAGE")/tests/images/probe_unmodelled.elf
"$SIM" --seconds 0.01 --trace "$WORK/unmodelled.jsonl" "$probe" </dev/null >"$WORK/out" 2>"$WORK/err"
rc=$?
[ "$rc" -eq 0 ] || fail "unmodelled peripherals: exit code $rc: $(cat "$WORK/err")"
[ "$(grep -c 'quorel-sim: note: ' "$WORK/err")" -eq 2 ] ||
  fail "unmodelled peripherals: notes $(cat "$WORK/err")"
expect_contains "unmodelled USB" "$WORK/err" "quorel-sim: note: USB (read at 0x40005c44): not modelled"
expect_contains "unmodelled bxCAN" "$WORK/err" "quorel-sim: note: bxCAN (write at 0x40006400): not modelled"
[ "$(grep -c '"event":"unmodelled"' "$WORK/unmodelled.jsonl")" -eq 2 ] ||
  fail "unmodelled peripherals: trace $(cat "$WORK/unmodelled.jsonl")"

# A watchdog's reset is a note and a trace event, and the run goes on from it; --stats counts
# the resets by cause. The probe is reset by the IWDG once and by the WWDG three times.
probe=$(dirname "$IMAGE")/tests/images/probe_watchdog.elf
"$SIM" --seconds 0.3 --stats --trace "$WORK/watchdog.jsonl" "$probe" </dev/null >"$WORK/out" 2>"$WORK/err"
rc=$?
[ "$rc" -eq 0 ] || fail "watchdog resets: exit code $rc: $(cat "$WORK/err")"
[ "$(grep -c 'quorel-sim: note: independent watchdog reset at 0.0[0-9]* s (IWDGRSTF in RCC_CSR)' "$WORK/err")" -eq 1 ] ||
  fail "watchdog resets: IWDG notes $(cat "$WORK/err")"
[ "$(grep -c 'quorel-sim: note: window watchdog reset at 0.[0-9]* s (WWDGRSTF in RCC_CSR)' "$WORK/err")" -eq 3 ] ||
  fail "watchdog resets: WWDG notes $(cat "$WORK/err")"
expect_contains "resets by cause" "$WORK/err" "resets_iwdg: 1"
expect_contains "resets by cause" "$WORK/err" "resets_wwdg: 3"
expect_contains "resets by cause" "$WORK/err" "resets_software: 0"
[ "$(grep -c '"event":"reset","cause":"iwdg"' "$WORK/watchdog.jsonl")" -eq 1 ] &&
  [ "$(grep -c '"event":"reset","cause":"wwdg"' "$WORK/watchdog.jsonl")" -eq 3 ] ||
  fail "watchdog resets: trace $(grep reset "$WORK/watchdog.jsonl")"

# --stats gives the time asleep by mode, and a wake-up from Standby among the resets.
probe=$(dirname "$IMAGE")/tests/images/probe_power.elf
"$SIM" --seconds 0.05 --stats --trace "$WORK/power.jsonl" "$probe" </dev/null >"$WORK/out" 2>"$WORK/err"
rc=$?
[ "$rc" -eq 0 ] || fail "low-power modes: exit code $rc: $(cat "$WORK/err")"
grep -q '^stop_seconds: 0\.00[23][0-9]*$' "$WORK/err" &&
  grep -q '^standby_seconds: 0\.01[45][0-9]*$' "$WORK/err" &&
  grep -q '^sleep_seconds: 0\.000[456][0-9]*$' "$WORK/err" ||
  fail "low-power modes: times asleep $(grep seconds "$WORK/err")"
expect_contains "low-power modes" "$WORK/err" "resets_standby: 1"
[ "$(grep -c '"event":"reset","cause":"standby"' "$WORK/power.jsonl")" -eq 1 ] ||
  fail "low-power modes: trace $(grep reset "$WORK/power.jsonl")"

finish
