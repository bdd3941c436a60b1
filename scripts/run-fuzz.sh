#!/usr/bin/env bash
# Runs each fuzz target of build/fuzz for a while from its seeds, keeping what it learns in
# build/fuzz/corpus/NAME, and says how many inputs each ran. A crash, an overrun, a leak, a
# run past 10 s on one input or past the memory limit stops it with the input that did it
# saved beside the corpus (build/fuzz/NAME-crash-...), and the script fails.
# Usage: scripts/run-fuzz.sh BUILD_DIR SECONDS_EACH FIRMWARE_DIR
set -uo pipefail
build=${1:?build folder}
seconds=${2:?seconds for each target}
firmware=${3:?firmware build folder}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

seeds=$build/seeds
rm -rf "$seeds"
mkdir -p "$seeds/elf_loader_fuzz" "$seeds/scenario_parser_fuzz"
cp "$firmware"/quorel.elf "$firmware"/tests/images/*.elf "$seeds/elf_loader_fuzz/"
cp "$source_dir"/examples/*.yaml "$seeds/scenario_parser_fuzz/"
ln -sfn "$source_dir/tests/fuzz/gdb_seeds" "$seeds/gdb_packet_fuzz"

status=0
for target in elf_loader_fuzz scenario_parser_fuzz gdb_packet_fuzz; do
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  log=$build/$target.log
  "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/$target-" "$corpus" "$seeds/$target" \
    >"$log" 2>&1
  rc=$?
  runs=$(awk '/stat::number_of_executed_units/ { print $2 }' "$log")
  if [[ $rc -eq 0 ]]; then
    echo "fuzz: $target: ${runs:-?} inputs in $seconds s, nothing found ($(ls "$corpus" | wc -l) in its corpus)"
  else
    echo "fuzz: $target failed after ${runs:-?} inputs; the input is $(ls -t "$build/$target"-* 2>/dev/null | head -1):" >&2
    grep -E "ERROR|SUMMARY|^ *#[0-9]+ " "$log" | head -20 >&2
    status=1
  fi
done
exit $status
