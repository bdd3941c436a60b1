# Helpers for the quorel-sim tests. Each test script sources this file; ctest passes
#   $1  the quorel-sim executable
#   $2  the firmware image
set -u

SIM=${1:?quorel-sim executable}
IMAGE=${2:?firmware image}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorel-cli.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
FAILURES=0

if [ ! -f "$IMAGE" ]; then
  echo "firmware image $IMAGE is missing: cmake --preset firmware && cmake --build --preset firmware" >&2
  exit 1
fi

fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

# expect_same NAME EXPECTED_FILE ACTUAL_FILE: byte for byte, with a readable diff on failure.
expect_same() {
  if ! cmp -s "$2" "$3"; then
    fail "$1: output differs"
    diff <(od -An -c "$2") <(od -An -c "$3") | head -20 >&2
  fi
}

# expect_contains NAME FILE TEXT
expect_contains() {
  grep -qF -- "$3" "$2" || { fail "$1: '$3' not in $(head -c 600 "$2")"; }
}

finish() {
  if [ "$FAILURES" -ne 0 ]; then
    echo "$FAILURES failure(s)" >&2
    exit 1
  fi
  echo "all passed"
}

# The texts the firmware sends, as bytes (its help text is Windows-1250).
TAB5=$'\t\t\t\t\t'
help_text() {
  printf '\r\n'
  printf '%sQuorel - Pelwarin\r\n' "$TAB5"
  printf '%sled_x_inv   - prze\xb3\xb9cza diod\xea led (x numer diody),\r\n' "$TAB5"
  printf '%sled_x_on    - w\xb3\xb9cza diod\xea led (x numer diody),\r\n' "$TAB5"
  printf '%sled_x_off   - wy\xb3\xb9cza diod\xea led (x numer diody),\r\n' "$TAB5"
  printf '%sled_all_inv - prze\xb3\xb9cza stan wszystkich diod led,\r\n' "$TAB5"
  printf '%sled_all_on  - w\xb3\xb9cza wszystkie diody led,\r\n' "$TAB5"
  printf '%sled_all_off - wy\xb3\xb9cza wszystkie diody led,\r\n' "$TAB5"
  printf '%sled_status  - informacja o stanie diod led,\r\n' "$TAB5"
  printf '%s?           - wy\x9cwietla informacje.\r\n' "$TAB5"
  printf '%s\r\n' "$TAB5"
}

# status_text 00100000: the status report for these LED states, LED 1 first.
status_text() {
  printf '\r\nStatus diod LED:\r\n'
  local i
  for i in 1 2 3 4 5 6 7 8; do
    if [ "${1:i-1:1}" = 1 ]; then printf 'Led%d - on \r\n' "$i"; else printf 'Led%d - off\r\n' "$i"; fi
  done
  printf '\r\n'
}

help_text >"$WORK/help.bin"
if [ "$(wc -c <"$WORK/help.bin")" -ne 444 ]; then
  echo "the test's own help text is not 444 bytes" >&2
  exit 1
fi
