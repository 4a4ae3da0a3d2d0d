#!/usr/bin/env bash
# Quits the camera many times in a row and runs the headless demo many times,
# counting the runs that crashed and the crash reports they left.
#
#   tools/quit-trials.sh [--quits N] [--demos N] [--jobs N]
#                        [--camera BIN] [--demo BIN] [--demo-limit SECONDS]
#                        [--look-after SECONDS] [--keep DIR]
#
# Quits: the camera (--camera, default build/release/bin/tessera, else the
# ASan build build/check/bin/tessera when there is no release build) in a window
# on a private Xvfb display, N times (default 50), each in a fresh
# TESSERA_HOME; every run waits for its window, lets the camera and the
# services run a varying while (2 to 6 s) and is then quit, alternately by
# closing its window (the window manager's close request, WM_DELETE_WINDOW)
# and by SIGTERM. Demos: the headless demo (--demo, default
# build/check/bin/tessera, the ASan+UBSan build, else the release build
# build/release/bin/tessera of `make run`) N times (default 100), --jobs
# at a time (default 3), each in a fresh home; one still running after
# --demo-limit seconds (default 900: a loaded machine runs an ASan demo for
# minutes) is killed and counted apart from the crashes. Both run with
# TESSERA_SERVICES_BASE on a port of 127.0.0.1 where nothing listens, so every
# service request fails as it does offline.
#
# A run counts as crashed when it ended by a signal, with a status other
# than 0 (the camera's 1 included: a quit that ran out of its time), or with a
# sanitizer report on its standard error; a quit still running 60 s after its
# request is killed and counted as hung, a demo killed at --demo-limit as
# such, both apart from the crashes. A run is not clean when it crashed, hung
# or was killed, left a crash report, or (a quit) showed no window, or (a
# demo) did not leave the photo, movie and screenshot it names; a crash report is
# any "previously-crashed" marker or signal, Mach-exception or exception
# record its home holds afterwards. The script exits with status 1 when any
# run was not clean, 0 when all were, 2 when it could not run them. Each failed run's output and home are
# kept under --keep (default a folder in the temporary directory, named at
# the end; a trial that keeps nothing leaves nothing there). A camera
# whose window is not seen in time is looked at before it is quit: the
# display's window tree, its threads' states and (with gdb) their stacks are
# kept with it. So is a quit still under way --look-after seconds (default
# 12; the application gives up at 20) after its request, or after a demo's
# last line (its result or its failure): what holds it is looked at the same
# way, while it holds (the debugger's pause counts in that quit's time).
# The end prints the longest wait for a window and the longest
# quit (from the close request or SIGTERM to the process's end).
#
# Sanitizer builds run with ASAN_OPTIONS=detect_leaks=0 unless ASAN_OPTIONS is
# set: the leak check at exit finds the system libraries' own (dbus,
# fontconfig), which are no crash. Needs Xvfb and libX11 for the quits. Nothing here may run on a machine
# whose display a user is working on: it starts its own.
set -u

QUITS=50
DEMOS=100
JOBS=3
CAMERA=build/release/bin/tessera
[ -x "$CAMERA" ] || CAMERA=build/check/bin/tessera
DEMO=build/check/bin/tessera
[ -x "$DEMO" ] || DEMO=build/release/bin/tessera
DEMO_LIMIT=900
LOOK_AFTER=12
KEEP=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quits) QUITS=$2; shift 2 ;;
    --demos) DEMOS=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --camera) CAMERA=$2; shift 2 ;;
    --demo) DEMO=$2; shift 2 ;;
    --demo-limit) DEMO_LIMIT=$2; shift 2 ;;
    --look-after) LOOK_AFTER=$2; shift 2 ;;
    --keep) KEEP=$2; shift 2 ;;
    -h|--help) sed -n '2,40p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quit-trials.XXXXXX")
# Made only when a run is kept: a clean trial leaves no empty folder.
[ -n "$KEEP" ] || KEEP="$WORK/failed"
ENDED=""
# The work folder goes at the end, however the script ends, but for the
# failed runs kept in it (--keep elsewhere: all of it goes); what is kept is
# named, also when the trial was cut short.
cleanup() {
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null
  find "$WORK" -mindepth 1 -maxdepth 1 ! -path "$KEEP" -exec rm -rf {} + 2>/dev/null
  rmdir "$WORK" 2>/dev/null
  [ -z "$ENDED" ] && [ -d "$KEEP" ] && echo "failed runs kept in $KEEP"
}
trap cleanup EXIT

# A port where nothing listens: taken, then let go.
CLOSED_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
export TESSERA_SERVICES_BASE="http://127.0.0.1:$CLOSED_PORT"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
# The built-in camera and no sound device: the runs do not depend on the
# machine's devices. Each run's HOME is its own too (the device keychain
# lives under it, outside TESSERA_HOME).
export TESSERA_CAMERA="${TESSERA_CAMERA:-builtin}" SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"

sanitizer_reports() {  # the sanitizer reports in an output file
  local count
  count=$(grep -s -c -E 'ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer' "$1")
  echo "${count:-0}"
}

crash_reports() {  # the crash files a home holds
  find "$1" \( -name previously-crashed -o -name signal.crsrecord -o -name mach_exception.crsrecord \
    -o -name exception.crsrecord \) -size +0 2>/dev/null | wc -l
}

# Sends the window manager's close request to the X window `$1`.
close_window() {
  python3 - "$1" <<'EOF'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
display = x.XOpenDisplay(None)
if not display:
    sys.exit("no display")
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.window = int(sys.argv[1], 0)
event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
event.xclient.data[1] = 0  # CurrentTime
x.XSendEvent(display, event.xclient.window, 0, 0, ctypes.byref(event))
x.XFlush(display)
x.XCloseDisplay(display)
EOF
}

# The id of the camera's window on the display, once it is shown.
camera_window() {
  xwininfo -root -tree 2>/dev/null | awk '/"Tessera"/ && !/16x16/ {print $1; exit}'
}

# What a camera without a seen window is doing: pid, file to write.
look_at_stuck_camera() {
  {
    echo "== window tree"; xwininfo -root -tree 2>&1
    echo "== threads (name, state, kernel wait)"
    for task in /proc/"$1"/task/*; do
      echo "$(cat "$task/comm" 2>/dev/null) $(awk '{print $3}' "$task/stat" 2>/dev/null) $(cat "$task/wchan" 2>/dev/null)"
    done
    if command -v gdb >/dev/null; then
      echo "== stacks"; timeout -k 5 120 gdb -p "$1" -batch -ex 'thread apply all bt 60' 2>&1 | grep -E '^(Thread|#)'
      # A debugger cut short while it attached leaves the camera stopped.
      kill -CONT "$1" 2>/dev/null
    fi
  } >"$2" 2>&1
}

keep_failed() {  # run label, home, output file
  mkdir -p "$KEEP/$1"
  cp -r "$2" "$KEEP/$1/home" 2>/dev/null
  cp "$3" "$KEEP/$1/output.txt" 2>/dev/null
}

quit_crashed=0
quit_hung=0
quit_reports=0
quit_failed=0
quit_held=0
quit_sanitizer=0
longest_window_wait=0
longest_quit=0
if [ "$QUITS" -gt 0 ]; then
  [ -x "$CAMERA" ] || { echo "no camera at $CAMERA (make camera)" >&2; exit 2; }
  echo "camera: $CAMERA"
  # A free display number, which Xvfb names once it listens; -noreset: a
  # server resets when its last client leaves (the check below, a closed
  # camera) and turns away whoever connects meanwhile.
  numberPipe="$WORK/display-number"
  mkfifo "$numberPipe"
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset 3>"$numberPipe" >/dev/null 2>&1 &
  XVFB_PID=$!
  read -r -t 120 DISPLAY_NUMBER <"$numberPipe" || DISPLAY_NUMBER=""
  rm -f "$numberPipe"
  [ -n "$DISPLAY_NUMBER" ] || { echo "Xvfb did not start" >&2; exit 2; }
  export DISPLAY=":$DISPLAY_NUMBER"
  # The camera starts only once the display takes a client.
  for _ in $(seq 1 1200); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
  xwininfo -root >/dev/null 2>&1 || { echo "the display $DISPLAY never took a client" >&2; exit 2; }
  for i in $(seq 1 "$QUITS"); do
    home="$WORK/home-quit-$i"
    out="$WORK/quit-$i.txt"
    mkdir -p "$home"
    way=$([ $((i % 2)) -eq 1 ] && echo window || echo SIGTERM)
    HOME="$home" TESSERA_HOME="$home" "$CAMERA" >"$out" 2>&1 &
    pid=$!
    # Up to two minutes for the window: a loaded machine starts slowly.
    window=""
    started=$SECONDS
    while [ $((SECONDS - started)) -lt 120 ]; do
      window=$(camera_window)
      [ -n "$window" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
    [ $((SECONDS - started)) -gt "$longest_window_wait" ] && longest_window_wait=$((SECONDS - started))
    [ -z "$window" ] && kill -0 "$pid" 2>/dev/null && look_at_stuck_camera "$pid" "$WORK/quit-$i-stuck.txt"
    sleep "$((2 + RANDOM % 5))"
    if [ "$way" = window ] && [ -n "$window" ]; then
      close_window "$window"
    else
      kill -TERM "$pid" 2>/dev/null
    fi
    quit_started=$(date +%s.%N)  # the request is out (the close helper's own start is not the camera's)
    # A quit is bounded by the application itself; past 60 s it hangs.
    status=""
    quit_from=$SECONDS
    looked=""
    while [ $((SECONDS - quit_from)) -lt 60 ]; do
      if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; status=$?; break; fi
      if [ -z "$looked" ] && [ $((SECONDS - quit_from)) -ge "$LOOK_AFTER" ]; then
        look_at_stuck_camera "$pid" "$WORK/quit-$i-held.txt"
        looked=1
        quit_held=$((quit_held + 1))
        echo "quit $i ($way): still under way after ${LOOK_AFTER} s; looked at"
      fi
      sleep 0.1
    done
    if [ -z "$status" ]; then
      kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; status=hung
    fi
    longest_quit=$(awk -v a="$longest_quit" -v s="$quit_started" -v e="$(date +%s.%N)" \
      'BEGIN {d = e - s; printf "%.1f", (d > a ? d : a)}')
    reports=$(crash_reports "$home")
    quit_reports=$((quit_reports + reports))
    sanitizer=$(sanitizer_reports "$out")
    [ "$sanitizer" -gt 0 ] && quit_sanitizer=$((quit_sanitizer + 1))
    if [ "$status" != 0 ] || [ "$reports" -gt 0 ] || [ "$sanitizer" -gt 0 ] || [ -z "$window" ]; then
      if [ "$status" = hung ]; then
        quit_hung=$((quit_hung + 1))
      elif [ "$status" != 0 ] || [ "$sanitizer" -gt 0 ]; then
        quit_crashed=$((quit_crashed + 1))
      fi
      quit_failed=$((quit_failed + 1))
      keep_failed "quit-$i" "$home" "$out"
      [ -f "$WORK/quit-$i-stuck.txt" ] && cp "$WORK/quit-$i-stuck.txt" "$KEEP/quit-$i/stuck.txt"
      echo "quit $i ($way): status $status, sanitizer reports $sanitizer, crash reports $reports$([ -z "$window" ] && echo ' (no window seen)')"
    fi
    if [ -f "$WORK/quit-$i-held.txt" ]; then
      mkdir -p "$KEEP/quit-$i"
      cp "$WORK/quit-$i-held.txt" "$KEEP/quit-$i/held.txt"
    fi
    rm -rf "$home" "$out" "$WORK/quit-$i-stuck.txt" "$WORK/quit-$i-held.txt"
  done
  kill "$XVFB_PID" 2>/dev/null; XVFB_PID=""
  unset DISPLAY
  echo "camera quits: $QUITS (window close and SIGTERM alternately), crashed $quit_crashed, hung $quit_hung," \
    "sanitizer reports in $quit_sanitizer, not clean $quit_failed, crash reports $quit_reports," \
    "looked at while held $quit_held;" \
    "longest wait for a window ${longest_window_wait} s, longest quit ${longest_quit} s"
fi

# 1 when a demo's output names its photo, movie and screenshot and all three
# are files with something in them, else 0.
demo_complete() {  # output file
  local kind file
  for kind in photo movie screenshot; do
    # The path up to its extension; a movie's line goes on with where it was recorded.
    file=$(sed -n -E "s/^$kind: (.*\.(jpg|m4v|png))( \(.*)?$/\1/p" "$1" | head -n 1)
    [ -n "$file" ] && [ -s "$file" ] || { echo 0; return; }
  done
  echo 1
}

run_demo() {  # index; prints "status sanitizer-reports crash-reports seconds complete"
  local home="$WORK/home-demo-$1" out="$WORK/demo-$1.txt"
  mkdir -p "$home"
  local started=$SECONDS
  HOME="$home" TESSERA_HOME="$home" "$DEMO" --headless >"$out" 2>&1 &
  local pid=$!
  # The last line (a result or a failure) is out: the quit follows. One
  # still under way --look-after seconds later is looked at while it holds.
  local ending="" looked=""
  while kill -0 "$pid" 2>/dev/null; do
    if [ $((SECONDS - started)) -ge "$DEMO_LIMIT" ]; then kill -KILL "$pid" 2>/dev/null; break; fi
    if [ -z "$ending" ] && grep -s -q -E '^(screenshot: |headless demo: )' "$out"; then ending=$SECONDS; fi
    if [ -n "$ending" ] && [ -z "$looked" ] && [ $((SECONDS - ending)) -ge "$LOOK_AFTER" ]; then
      look_at_stuck_camera "$pid" "$WORK/demo-$1-held.txt"
      looked=1
    fi
    sleep 0.5
  done
  wait "$pid"
  local status=$?
  local seconds=$((SECONDS - started))
  local sanitizer
  sanitizer=$(sanitizer_reports "$out")
  local reports
  reports=$(crash_reports "$home")
  local complete
  complete=$(demo_complete "$out")
  if [ "$status" != 0 ] || [ "$sanitizer" -gt 0 ] || [ "$reports" -gt 0 ] || [ "$complete" != 1 ]; then
    keep_failed "demo-$1" "$home" "$out"
  fi
  if [ -n "$looked" ]; then
    mkdir -p "$KEEP/demo-$1"
    cp "$WORK/demo-$1-held.txt" "$KEEP/demo-$1/held.txt"
    cp "$out" "$KEEP/demo-$1/output.txt"
  fi
  rm -rf "$home" "$out" "$WORK/demo-$1-held.txt"
  echo "$1 $status $sanitizer $reports $seconds $complete"
}

if [ "$DEMOS" -gt 0 ]; then
  [ -x "$DEMO" ] || {
    echo "no camera build at $DEMO: run 'make camera' (the release build), or build the ASan one with" \
      "'make build/check/build.ninja && cmake --build build/check --target tessera'" >&2
    exit 2
  }
  echo "headless demo: $DEMO"
  export -f run_demo demo_complete crash_reports sanitizer_reports keep_failed look_at_stuck_camera
  export WORK KEEP DEMO DEMO_LIMIT LOOK_AFTER
  results="$WORK/demo-results.txt"
  seq 1 "$DEMOS" | xargs -P "$JOBS" -I{} bash -c 'run_demo {}' >"$results"
  # Killed at the limit: too slow (a loaded machine), or hung; not a crash.
  demo_timed_out=$(awk -v limit="$DEMO_LIMIT" '$2 == 137 && $5 >= limit - 1 {n++} END {print n+0}' "$results")
  demo_crashed=$(awk -v limit="$DEMO_LIMIT" '($2 != 0 || $3 > 0) && !($2 == 137 && $5 >= limit - 1) {n++} END {print n+0}' "$results")
  demo_failed=$(awk '$2 != 0 || $3 > 0 || $4 > 0 || $6 != 1 {n++} END {print n+0}' "$results")
  demo_sanitizer=$(awk '$3 > 0 {n++} END {print n+0}' "$results")
  demo_reports=$(awk '{n += $4} END {print n+0}' "$results")
  awk '$2 != 0 || $3 > 0 || $4 > 0 || $6 != 1 {print "demo " $1 ": status " $2 ", sanitizer reports " $3 \
    ", crash reports " $4 ($6 != 1 ? ", without its photo, movie or screenshot" : "")}' "$results"
  echo "headless demos: $DEMOS ($JOBS at a time), crashed $demo_crashed, killed at the ${DEMO_LIMIT} s limit" \
    "$demo_timed_out, sanitizer reports in $demo_sanitizer," \
    "not clean $demo_failed, crash reports $demo_reports," \
    "with photo, movie and screenshot $(awk '$6 == 1 {n++} END {print n+0}' "$results")," \
    "looked at while held $(find "$KEEP" -path '*/demo-*/held.txt' 2>/dev/null | wc -l);" \
    "mean run $(awk '{t += $5} END {printf "%.0f", (NR ? t / NR : 0)}' "$results") s, longest run $(awk '$5 > m {m = $5} END {print m+0}' "$results") s"
fi
if [ -d "$KEEP" ]; then kept="failed runs kept in $KEEP"; else kept="no failed run to keep"; fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); $kept"
ENDED=1
[ $((quit_failed + ${demo_failed:-0})) -eq 0 ] || exit 1
