#!/bin/bash
# Every way a run can be refused (exit 2, one line on stderr) or stopped by a firmware fault
# (exit 1, a message naming the handler or the faulting address and instruction).
source "$(dirname "$0")/lib.sh"

# refused NAME TEXT ARGS...: exit 2, nothing on stdout, one line on stderr containing TEXT.
refused() {
  local name=$1 text=$2
  shift 2
  "$SIM" "$@" </dev/null >"$WORK/out" 2>"$WORK/err"
  local rc=$?
  [ "$rc" -eq 2 ] || fail "$name: exit code $rc, expected 2"
  [ ! -s "$WORK/out" ] || fail "$name: wrote to stdout"
  [ "$(wc -l <"$WORK/err")" -eq 1 ] || fail "$name: stderr is not one line: $(cat "$WORK/err")"
  expect_contains "$name" "$WORK/err" "$text"
}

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
refused "vcd in a missing folder" "$WORK/none/w.vcd" --vcd "$WORK/none/w.vcd" "$IMAGE"
refused "trace in a missing folder" "$WORK/none/t.jsonl" --trace "$WORK/none/t.jsonl" "$IMAGE"

# Images that fault: the firmware with its reset vector or its first instruction changed.
# patch_image OUT MODE: MODE "unmapped" points the reset vector at 0x30000000, where
# nothing is mapped; "undefined" puts UDF #0 at the start of the reset handler.
patch_image() {
  python3 - "$IMAGE" "$1" "$2" <<'PY'
import struct, sys
src, out, mode = sys.argv[1:4]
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
if mode == 'unmapped':
    struct.pack_into('<I', elf, vectors + 4, 0x30000001)
else:
    struct.pack_into('<H', elf, file_offset(reset & ~1), 0xDE00)
open(out, 'wb').write(elf)
PY
}

# patch_code OUT ASSEMBLY: the firmware with its reset handler replaced by ASSEMBLY.
patch_code() {
  printf '.syntax unified\n.thumb\n%s\n' "$2" >"$WORK/patch.s"
  arm-none-eabi-as -mcpu=cortex-m3 -o "$WORK/patch.o" "$WORK/patch.s" &&
    arm-none-eabi-objcopy -O binary -j .text "$WORK/patch.o" "$WORK/patch.bin" || return 1
  python3 - "$IMAGE" "$1" "$WORK/patch.bin" <<'PY'
import struct, sys
src, out, patch = sys.argv[1:4]
elf = bytearray(open(src, 'rb').read())
code = open(patch, 'rb').read()
phoff, = struct.unpack_from('<I', elf, 28)
phentsize, phnum = struct.unpack_from('<HH', elf, 42)
def file_offset(addr):
    for i in range(phnum):
        p_type, p_offset, p_vaddr, p_paddr, p_filesz = struct.unpack_from('<IIIII', elf, phoff + i * phentsize)
        if p_type == 1 and p_paddr <= addr < p_paddr + p_filesz:
            return p_offset + addr - p_paddr
    sys.exit('address %#x not in the image' % addr)
reset, = struct.unpack_from('<I', elf, file_offset(0x08000000) + 4)
at = file_offset(reset & ~1)
elf[at:at + len(code)] = code
open(out, 'wb').write(elf)
PY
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

patch_image "$WORK/unmapped.elf" unmapped && faults "jump to unmapped memory" \
  "$WORK/unmapped.elf" HardFault 0x30000000
patch_image "$WORK/undefined.elf" undefined && faults "undefined instruction" \
  "$WORK/undefined.elf" HardFault "undefined instruction"

# TIM2 (IRQ 28) enabled and made pending: it has no handler but the default one.
patch_code "$WORK/stray.elf" '
  movw r0, #0xE100
  movt r0, #0xE000
  mov.w r1, #0x10000000
  str r1, [r0]
  str.w r1, [r0, #0x100]
  b .' && faults "stray interrupt" "$WORK/stray.elf" "stray interrupt TIM2" Default_Handler

finish
