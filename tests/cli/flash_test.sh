#!/bin/bash
# scripts/flash.sh: it refuses the simulation image before anything is installed or run, and
# the command it prints can be pasted into a shell as it is. A stand-in OpenOCD records what
# it is handed; no probe is needed.
source "$(dirname "$0")/lib.sh"
FLASH=$(cd "$(dirname "$0")/../.." && pwd)/scripts/flash.sh

"$FLASH" --check "$IMAGE" >"$WORK/out" 2>"$WORK/err"
rc=$?
[ "$rc" -eq 1 ] || fail "--check on the simulation image: exit code $rc, expected 1"
expect_contains "--check on the simulation image" "$WORK/err" "simulation PIN"

# An image with a board's PIN, in a folder whose name needs quoting.
mkdir -p "$WORK/bin" "$WORK/my board's \$files"
board_image="$WORK/my board's \$files/quorel.elf"
arm-none-eabi-objcopy --strip-symbol=quorel_simulation_pin "$IMAGE" "$board_image" ||
  fail "could not make a board image"
cat >"$WORK/bin/openocd" <<SH
#!/bin/bash
printf '%s\n' "\$@" >>"$WORK/calls"
printf -- '--\n' >>"$WORK/calls"
SH
chmod +x "$WORK/bin/openocd"

"$FLASH" --check "$board_image" >"$WORK/out" 2>"$WORK/err" ||
  fail "--check on a board image: exit code $?: $(cat "$WORK/err")"
[ ! -e "$WORK/calls" ] || fail "--check ran the programmer"

PATH="$WORK/bin:$PATH" "$FLASH" "$board_image" >"$WORK/out" 2>"$WORK/err" ||
  fail "flashing with the stand-in: exit code $?: $(cat "$WORK/err")"
printed=$(sed -n 's/^flash: running: //p' "$WORK/out")
[ -n "$printed" ] || fail "no command printed: $(cat "$WORK/out")"
cp "$WORK/calls" "$WORK/calls.first"
: >"$WORK/calls"
PATH="$WORK/bin:$PATH" eval "$printed" || fail "the printed command does not run: $printed"
expect_same "the pasted command is the one run" "$WORK/calls.first" "$WORK/calls"
expect_contains "the image reaches the programmer whole" "$WORK/calls" "program $board_image verify"

finish
