#!/usr/bin/env bash
# Runs every benchmark program in a folder one after the other (they must not
# compete for the cores they measure).
set -euo pipefail
dir="$1"
shopt -s nullglob
for bin in "$dir"/bench_*; do
  [[ -x "$bin" ]] || continue
  echo "== $(basename "$bin")"
  "$bin"
done
