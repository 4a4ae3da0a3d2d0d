#!/usr/bin/env bash
# Runs every benchmark program in a folder one after the other (they must not
# compete for the cores they measure). Each runs to its end whatever the
# others did: what a program says on its standard error is marked with its
# name, a program that fails is noted, and once all have run the failures
# are listed again and the script exits non-zero. A program still running
# after BENCH_TIMEOUT seconds (default 1200) is stopped and counts as failed,
# so one that hangs cannot keep the others from running.
set -uo pipefail
dir="$1"
limit="${BENCH_TIMEOUT:-1200}"
shopt -s nullglob
failed=()
ran=0
for bin in "$dir"/bench_*; do
  [[ -x "$bin" && -f "$bin" ]] || continue
  name="$(basename "$bin")"
  echo "== $name"
  ran=$((ran + 1))
  { timeout --kill-after=30 "$limit" "$bin" 2>&1 1>&3 3>&- | sed -u "s/^/$name: /" >&2; } 3>&1
  status=${PIPESTATUS[0]}
  if [[ $status -eq 124 ]]; then
    echo "$name: FAILED (still running after $limit s, stopped)" >&2
    failed+=("$name (stopped after $limit s)")
  elif [[ $status -ne 0 ]]; then
    echo "$name: FAILED (exit status $status)" >&2
    failed+=("$name (exit status $status)")
  fi
done
if [[ $ran -eq 0 ]]; then
  echo "run-benchmarks: no benchmark programs in $dir" >&2
  exit 1
fi
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "run-benchmarks: ${#failed[@]} of $ran benchmarks failed:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "run-benchmarks: all $ran benchmarks ran to their end"
