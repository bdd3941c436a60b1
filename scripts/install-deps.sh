#!/usr/bin/env bash
# Installs the Debian packages a make target needs, saying first what it installs; `build` also
# installs the board view's terminal widget from the npm registry, pinned by its lock file.
# Usage: scripts/install-deps.sh build|test|flash ...
#        scripts/install-deps.sh --list GROUP   (print the group's packages, install nothing)
set -euo pipefail

declare -A groups=(
  [build]="cmake ninja-build make g++ pkg-config gcc-arm-none-eabi libnewlib-arm-none-eabi
           libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi libunicorn-dev libgtest-dev
           libcli11-dev libbenchmark-dev libyaml-cpp-dev libboost-dev nlohmann-json3-dev
           libmimalloc-dev"
  [test]="clang-format clang-tidy sigrok-cli socat tmux picocom python3 gdb-multiarch
          chromium chromium-driver python3-selenium clang libclang-rt-14-dev"
  [flash]="openocd"
)

list=false
if [[ "${1:-}" == --list ]]; then
  list=true
  shift
fi

wanted=()
for group in "$@"; do
  if [[ -z "${groups[$group]+x}" ]]; then
    echo "install-deps: unknown group '$group' (known: ${!groups[*]})" >&2
    exit 2
  fi
  for pkg in ${groups[$group]}; do wanted+=("$pkg"); done
done

if $list; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
view_dir="$(dirname "$0")/../host/web/view"
wants_view=false
for group in "$@"; do [[ "$group" == build ]] && wants_view=true; done
# The machine's own npm when it has one, Debian's otherwise.
if $wants_view && ! command -v npm >/dev/null; then missing+=(npm); fi

# xterm.js for the board view: what the lock file pins, unless it is already there.
install_view() {
  $wants_view || return 0
  [[ "$view_dir/node_modules/.package-lock.json" -nt "$view_dir/package-lock.json" ]] && return 0
  echo "Installing the board view's npm packages (host/web/view/package-lock.json)"
  if ! (cd "$view_dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error); then
    echo "install-deps: npm ci in host/web/view failed" >&2
    exit 1
  fi
}
if [[ ${#missing[@]} -eq 0 ]]; then
  install_view
  exit 0
fi

echo "Installing missing Debian packages: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "install-deps: not root and no sudo; please install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get update -qq || ! "${sudo[@]}" apt-get install -y -qq "${missing[@]}"; then
  echo "install-deps: could not install: ${missing[*]}" >&2
  exit 1
fi
install_view
