#!/usr/bin/env bash
# Runs one test program for CTest. LeakSanitizer's tracer can crash on its own
# ("Tracer caught signal 11") while it stops the process's threads for the leak
# check, after every test passed: that is the check failing, not the test. Only
# when that crash is the sole cause of the failure does the program run again,
# at most three more times (under load the crash can strike the same program
# several times in a row). The sole cause means: the program died the way the
# sanitizer dies, the output names the tracer's crash and the sanitizer's
# fatal error, every test passed, no test failed, and no sanitizer reported
# anything else (children of a test keep their standard error apart, so what
# is read here is the program's own). Should the tracer crash on every run,
# the test fails: a leak check that never ran is not a pass. Every other
# failure stands as it is.
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

# The test's home and temporary files go to memory when the machine has room
# there (1 GiB free): every store's fsync and every atomic rewrite then costs
# no disk wait, which otherwise holds one of few test slots idle. What the
# tests check of files (written whole, intact after a kill, owner-only modes)
# holds alike on any file system. A TMPDIR the caller chose is kept.
if [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]] &&
   (($(stat -f -c '%a * %S' /dev/shm) >= 1 << 30)); then
  export TMPDIR=/dev/shm
fi

# A run of CTest beside another in the same tree (the load that
# scripts/repeat-tests.sh runs beside the suite it repeats) keeps the kill
# sweeps' walk records in a folder of its own, named in
# TESSERA_KILL_SWEEP_WALKS_APART: CTest sets TESSERA_KILL_SWEEP_WALKS to the
# tree's folder for every test, where a shard of the other run would replace a
# record that this run's check of the whole walk is about to read.
if [[ -n ${TESSERA_KILL_SWEEP_WALKS_APART:-} ]]; then
  export TESSERA_KILL_SWEEP_WALKS=$TESSERA_KILL_SWEEP_WALKS_APART
fi

# The status a sanitizer's fatal error ends the program with: an abort when
# abort_on_error is set, else its exit code (1 unless exitcode says otherwise).
sanitizerStatus() {
  local options=":${ASAN_OPTIONS:-}:" code=1
  if [[ $options == *:abort_on_error=1:* || $options == *:abort_on_error=true:* ]]; then
    echo 134
    return
  fi
  if [[ $options =~ :exitcode=([0-9]+): ]]; then code=${BASH_REMATCH[1]}; fi
  echo "$code"
}

tracerCrashIsTheSoleCause() {
  local status=$1
  [[ $status -eq $(sanitizerStatus) ]] || return 1
  grep -q "Tracer caught signal" "$out" || return 1
  grep -q "LeakSanitizer has encountered a fatal error" "$out" || return 1
  grep -q "^\[  PASSED  \]" "$out" || return 1
  ! grep -q "^\[  FAILED  \]" "$out" || return 1
  local reports="(ERROR|WARNING): [A-Za-z]*Sanitizer|[A-Za-z]+Sanitizer:DEADLYSIGNAL|runtime error:"
  ! grep -Eq "$reports|SUMMARY: [A-Za-z]*Sanitizer" "$out"
}

attempts=4
for ((attempt = 1; attempt <= attempts; attempt++)); do
  "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  if [[ $status -ne 0 ]] && tracerCrashIsTheSoleCause "$status"; then
    if ((attempt < attempts)); then
      echo "run-test: the leak check's tracer crashed after the tests passed; running again"
      continue
    fi
    echo "run-test: the leak check's tracer crashed on all $attempts runs; the leak check never ran, so the test fails"
  fi
  exit "$status"
done
