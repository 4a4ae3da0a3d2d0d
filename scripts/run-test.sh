#!/usr/bin/env bash
# Runs one test program for CTest. LeakSanitizer's tracer can crash on its own
# ("Tracer caught signal 11") while it stops the process's threads for the leak
# check, after every test passed: that is the check failing, not the test, and
# only then does the program run again, at most three more times (under load
# the crash can strike the same program twice in a row). Every other failure
# stands.
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
attempts=4
for ((attempt = 1; attempt <= attempts; attempt++)); do
  "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  if [[ $status -ne 0 && $attempt -lt $attempts ]] && grep -q "Tracer caught signal" "$out" &&
     grep -q "^\[  PASSED  \]" "$out" && ! grep -q "^\[  FAILED  \]" "$out"; then
    echo "run-test: the leak check's tracer crashed after the tests passed; running again"
    continue
  fi
  exit "$status"
done
