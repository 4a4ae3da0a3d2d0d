#!/bin/sh
# Runs the camera's headless demo many times, several at once (which also
# keeps the machine busy), each in a home of its own and with the services
# pointed at a closed port, and tallies how the runs ended.
#
#   tools/headless-demo-runs.sh BINARY [RUNS] [AT_ONCE]
#
# BINARY is a built `tessera` (a sanitized one, from build/check, finds
# more). RUNS defaults to 100 and AT_ONCE to 4. The output of every run that
# did not end with status 0 is kept under $TMPDIR/headless-demo-runs.*;
# the script exits 1 when any run failed.
set -u
binary=${1:?usage: $0 BINARY [RUNS] [AT_ONCE]}
runs=${2:-100}
at_once=${3:-4}
work=$(mktemp -d "${TMPDIR:-/tmp}/headless-demo-runs.XXXXXX")
export TESSERA_SERVICES_BASE=http://127.0.0.1:1

run_one() {
  n=$1
  home="$work/home-$n"
  mkdir -p "$home"
  TESSERA_HOME="$home" TESSERA_DEVICE_KEYCHAIN="$home/device-keychain" \
    "$binary" --headless >"$work/run-$n.log" 2>&1
  status=$?
  echo "$status" >"$work/status-$n"
  if [ "$status" -eq 0 ]; then rm -rf "$home" "$work/run-$n.log"; fi
}

i=1
while [ "$i" -le "$runs" ]; do
  j=0
  while [ "$j" -lt "$at_once" ] && [ "$i" -le "$runs" ]; do
    run_one "$i" &
    i=$((i + 1))
    j=$((j + 1))
  done
  wait
done

ok=0
failed=0
for f in "$work"/status-*; do
  status=$(cat "$f")
  if [ "$status" -eq 0 ]; then ok=$((ok + 1)); else
    failed=$((failed + 1))
    n=${f##*status-}
    if [ "$status" -gt 128 ]; then how="signal $((status - 128))"; else how="status $status"; fi
    echo "run $n: $how (output in $work/run-$n.log)"
  fi
done
echo "$runs runs, $at_once at once: $ok ended with status 0, $failed did not"
[ "$failed" -eq 0 ] && rm -rf "$work"
[ "$failed" -eq 0 ]
