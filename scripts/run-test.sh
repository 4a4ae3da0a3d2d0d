#!/usr/bin/env bash
# Runs one test program for CTest. LeakSanitizer's tracer can crash on its own
# ("Tracer caught signal 11") while it stops the process's threads for the leak
# check, after every test passed: that is the check failing, not the test, and
# only then does the program run again, at most three more times (under load
# the crash can strike the same program several times in a row). Should the
# tracer crash every time, a last run checks the tests without the leak check
# and says so: the tests' own checks still decide. Every other failure stands.
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
tracerCrashedAfterPassing() {
  grep -q "Tracer caught signal" "$out" && grep -q "^\[  PASSED  \]" "$out" && ! grep -q "^\[  FAILED  \]" "$out"
}
attempts=4
for ((attempt = 1; attempt <= attempts; attempt++)); do
  "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  if [[ $status -ne 0 ]] && tracerCrashedAfterPassing; then
    echo "run-test: the leak check's tracer crashed after the tests passed; running again"
    continue
  fi
  exit "$status"
done
echo "run-test: the leak check's tracer crashed on every run; running the tests once more without the leak check"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$@"
