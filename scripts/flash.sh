#!/usr/bin/env bash
# Programs a real board through an ST-LINK probe. Refuses an image built without the board's PIN.
# Usage: scripts/flash.sh [--check] build/firmware/quorel.elf
#   --check: only check the image, and program nothing.
set -uo pipefail

check_only=0
if [[ ${1:-} == --check ]]; then
  check_only=1
  shift
fi
image=${1:-build/firmware/quorel.elf}
if [[ ! -r "$image" ]]; then
  echo "flash: no image at $image; run 'make PIN=dddd' first" >&2
  exit 2
fi
if ! arm-none-eabi-nm "$image" >/dev/null 2>&1; then
  echo "flash: $image is not an ELF image that arm-none-eabi-nm can read" >&2
  exit 2
fi
if arm-none-eabi-nm "$image" | grep -q ' quorel_simulation_pin$'; then
  cat >&2 <<MSG
flash: $image carries the simulation PIN and is not for a real board.
       Build it with your module's own four-digit PIN, then flash:
         make flash PIN=dddd
       or configure the firmware with: cmake --preset firmware -DQUOREL_PIN=dddd
MSG
  exit 1
fi
[[ $check_only -eq 1 ]] && exit 0

if command -v openocd >/dev/null; then
  cmd=(openocd -f interface/stlink.cfg -f target/stm32f1x.cfg
       -c "program $image verify reset exit")
elif command -v st-flash >/dev/null; then
  bin="${image%.elf}.bin"
  cmd=(st-flash --reset write "$bin" 0x08000000)
else
  echo "flash: neither openocd nor st-flash is installed (apt-get install openocd)" >&2
  exit 1
fi

# Quoted, so that the line can be pasted into a shell as it is.
printf 'flash: running:'
printf ' %q' "${cmd[@]}"
printf '\n'

if ! "${cmd[@]}"; then
  echo "flash: programming failed; is an ST-LINK probe connected and the board powered?" >&2
  exit 1
fi
