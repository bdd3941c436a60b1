#!/usr/bin/env bash
# Installs the Debian packages a make target needs, saying first what it installs.
# Usage: scripts/install-deps.sh build|test|flash ...
#        scripts/install-deps.sh --list GROUP   (print the group's packages, install nothing)
set -euo pipefail

declare -A groups=(
  [build]="cmake ninja-build make g++ pkg-config gcc-arm-none-eabi libnewlib-arm-none-eabi
           libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi libunicorn-dev libgtest-dev
           libcli11-dev libbenchmark-dev libyaml-cpp-dev"
  [test]="clang-format clang-tidy sigrok-cli socat tmux picocom python3 gdb-multiarch clang
          libclang-rt-14-dev"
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
[[ ${#missing[@]} -eq 0 ]] && exit 0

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
