#!/usr/bin/env bash
# Runs every libFuzzer target in a folder for a bounded time each, on a corpus
# seeded from tests/fuzz/corpus/<name> when one exists. Fails on the first crash.
set -euo pipefail
dir="$1"; seconds="${2:-15}"
here="$(cd "$(dirname "$0")/.." && pwd)"
shopt -s nullglob
ran=0
for bin in "$dir"/fuzz_*; do
  [[ -x "$bin" ]] || continue
  name="$(basename "$bin")"
  work="$dir/corpus/$name"; mkdir -p "$work"
  seeds=()
  [[ -d "$here/tests/fuzz/corpus/$name" ]] && seeds=("$here/tests/fuzz/corpus/$name")
  echo "fuzzing $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -print_final_stats=0 -rss_limit_mb=4096 \
         -artifact_prefix="$dir/$name-" "$work" "${seeds[@]}" > "$dir/$name.log" 2>&1 || {
    tail -n 60 "$dir/$name.log"; echo "fuzzer $name failed"; exit 1; }
  ran=$((ran + 1))
done
echo "fuzzers: $ran ran, none failed"
