#!/usr/bin/env bash
# Runs every libFuzzer target in a folder for a bounded time each, on a corpus
# seeded from tests/fuzz/corpus/<name> when one exists, up to JOBS at once
# (default: one per core). Each fuzzer keeps its full time: running them side
# by side only shortens the wait, not the search. Fails when any fuzzer
# crashes, after all have run, showing each failure's log.
#   scripts/run-fuzzers.sh DIR [SECONDS] [JOBS]
set -euo pipefail
dir="$1"; seconds="${2:-15}"; jobs="${3:-$(nproc)}"
here="$(cd "$(dirname "$0")/.." && pwd)"
shopt -s nullglob

run_one() {
  local bin="$1" name work seeds=()
  name="$(basename "$bin")"
  work="$dir/corpus/$name"; mkdir -p "$work"
  [[ -d "$here/tests/fuzz/corpus/$name" ]] && seeds=("$here/tests/fuzz/corpus/$name")
  if "$bin" -max_total_time="$seconds" -print_final_stats=0 -rss_limit_mb=4096 \
            -artifact_prefix="$dir/$name-" "$work" "${seeds[@]}" > "$dir/$name.log" 2>&1; then
    echo "fuzzed $name for ${seconds}s"
  else
    echo "fuzzer $name failed:"; tail -n 60 "$dir/$name.log"
    touch "$dir/$name.failed"
  fi
}

bins=()
for bin in "$dir"/fuzz_*; do
  [[ -x "$bin" && -f "$bin" ]] && bins+=("$bin")
done
rm -f "$dir"/*.failed
running=0
for bin in "${bins[@]}"; do
  if ((running >= jobs)); then wait -n || true; running=$((running - 1)); fi
  run_one "$bin" &
  running=$((running + 1))
done
wait
failed=("$dir"/*.failed)
if ((${#failed[@]} > 0)); then
  echo "fuzzers: ${#bins[@]} ran, ${#failed[@]} failed"
  exit 1
fi
echo "fuzzers: ${#bins[@]} ran, none failed"
