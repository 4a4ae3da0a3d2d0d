#!/usr/bin/env bash
# Runs named suites many times, three ways, and counts the runs that passed:
#   alone  the suite by itself (its own tests side by side, one per core),
#          nothing else of ours running: ALONE_RUNS runs (default 20);
#   load   the suite at three times the cores while the rest of the whole
#          suite runs beside it, also at three times the cores, over and over,
#          as load: LOAD_RUNS runs (default 5);
#   tsan   the suite in the ThreadSanitizer tree, run as `make tsan` runs it:
#          TSAN_RUNS runs (default 5); skipped, with a line saying so, for a suite
#          that has no test there.
# A suite is a CTest regular expression (`ctest -N` lists the names); one run
# is every CTest test it matches, run once, and passes when all of them pass.
#
#   scripts/repeat-tests.sh [-a ALONE] [-l LOAD] [-t TSAN] [-w alone,load,tsan] SUITE...
#   make repeat SUITES='^CRSReportUploaderTest$ CRSBadFileSweep' [ALONE_RUNS=20 LOAD_RUNS=5 TSAN_RUNS=5]
#
# Prints `repeat <way> <suite>: P passed, F failed of N (T s)` for each way
# and suite, then `N passed, N failed` over all runs; exits non-zero when any
# run failed. The output of a failed run is kept in build/repeat/. It builds
# the trees it needs first, configured as `make test` and `make tsan` do.
set -euo pipefail
cd "$(dirname "$0")/.."

alone=${ALONE_RUNS:-20} load=${LOAD_RUNS:-5} tsan=${TSAN_RUNS:-5} ways=alone,load,tsan
while getopts "a:l:t:w:" option; do
  case $option in
    a) alone=$OPTARG ;;
    l) load=$OPTARG ;;
    t) tsan=$OPTARG ;;
    w) ways=$OPTARG ;;
    *) echo "usage: $0 [-a ALONE] [-l LOAD] [-t TSAN] [-w alone,load,tsan] SUITE..." >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if (($# == 0)); then
  echo "usage: $0 [-a ALONE] [-l LOAD] [-t TSAN] [-w alone,load,tsan] SUITE..." >&2
  exit 2
fi
suites=("$@")
wants() { [[ ,$ways, == *,$1,* ]]; }

# How `make tsan` builds and runs its tree, from the Makefile (the one place
# that says it); `make repeat` hands them over already.
if [[ -z ${REPEAT_TSAN_TESTS:-} ]]; then
  eval "$(make -s --no-print-directory repeat-variables)"
fi

cores=$(nproc)
jobs=${JOBS:-$cores}
check=build/check tsanTree=build/tsan logs=build/repeat
mkdir -p "$logs"

# The trees, configured by the Makefile's own rules.
trees=("$check/build.ninja")
wants tsan && trees+=("$tsanTree/build.ninja")
make -s --no-print-directory "${trees[@]}"
cmake --build "$check" -j "$jobs"
if wants tsan; then
  # shellcheck disable=SC2086  # a list of target names
  cmake --build "$tsanTree" -j "$jobs" --target $REPEAT_TSAN_TESTS
fi

passedAll=0 failedAll=0

# runs WAY SUITE COUNT TREE JOBS [PREFIX...]: runs the suite COUNT times in
# TREE and prints its line.
runs() {
  local way=$1 suite=$2 count=$3 tree=$4 parallel=$5
  shift 5
  local passed=0 failed=0 start=$SECONDS name
  name=$(tr -c 'A-Za-z0-9_.\n-' '_' <<<"$suite")
  for ((run = 1; run <= count; run++)); do
    local log="$logs/$way-$name-$run.log"
    if (cd "$tree" && "$@" ctest -R "$suite" -E '_NOT_BUILT$' -j "$parallel" --timeout 600 \
          --output-on-failure) >"$log" 2>&1; then
      passed=$((passed + 1))
      rm -f "$log"
    else
      failed=$((failed + 1))
      echo "  $way $suite run $run failed: $log"
    fi
  done
  echo "repeat $way $suite: $passed passed, $failed failed of $count ($((SECONDS - start)) s)"
  passedAll=$((passedAll + passed))
  failedAll=$((failedAll + failed))
}

# How many tests of the tree the suite matches.
matched() { (cd "$1" && ctest -N -R "$2" -E '_NOT_BUILT$' | sed -n 's/^Total Tests: //p'); }

# The whole suite but `suite`, again and again, in a process group of its own
# so that it can be ended with all its test programs. Its kill sweeps record
# their walks in a folder of their own (scripts/run-test.sh): CTest adds a
# sweep's shards to any run that asks for its check, so the load runs the
# shards of the suite's own sweep too, and in the suite's folder they would
# replace the records the suite's check reads.
loadPid=
startLoad() {
  setsid env TESSERA_KILL_SWEEP_WALKS_APART="$PWD/$check/kill-sweep-walks-load" \
    bash -c 'cd "$1" && while :; do ctest -E "$2" -j "$3" --timeout 600 >/dev/null 2>&1; done' \
    load "$check" "$1" $((3 * cores)) &
  loadPid=$!
}
stopLoad() {
  if [[ -n $loadPid ]]; then
    kill -- -"$loadPid" 2>/dev/null || true
    wait "$loadPid" 2>/dev/null || true
    loadPid=
  fi
}
trap stopLoad EXIT

for suite in "${suites[@]}"; do
  if [[ $(matched "$check" "$suite") == 0 ]]; then
    echo "repeat: no test of $check matches $suite" >&2
    failedAll=$((failedAll + 1))
    continue
  fi
  if wants alone; then runs alone "$suite" "$alone" "$check" "$jobs"; fi
  if wants load; then
    startLoad "$suite"
    runs load "$suite" "$load" "$check" $((3 * cores))
    stopLoad
  fi
  if wants tsan; then
    if [[ $(matched "$tsanTree" "$suite") == 0 ]]; then
      echo "repeat tsan $suite: skipped, the suite has no test in the ThreadSanitizer tree"
    else
      # shellcheck disable=SC2086  # the wrapper is a command and its options, or nothing
      runs tsan "$suite" "$tsan" "$tsanTree" "$jobs" env TSAN_OPTIONS="$REPEAT_TSAN_OPTIONS" $REPEAT_TSAN_WRAP
    fi
  fi
done

echo "$passedAll passed, $failedAll failed"
((failedAll == 0))
