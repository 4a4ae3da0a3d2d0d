#!/usr/bin/env bash
# Runs the camera as the README's `make run` does on a machine with no
# display: the headless demo, in a fresh home, bounded in time. Fails unless
# the run ends with status 0 and leaves the photo, the movie and the
# screenshot it names, each non-empty, the movie with a video stream that
# decodes. Extra arguments go to make (CI passes WERROR=1, as it builds).
#
#   scripts/check-headless-run.sh [MAKE-ARGUMENTS...]
#
# HEADLESS_SECONDS bounds the run (default 600: the demo itself takes some
# seconds, a cold start on a busy two-core machine a minute).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds=${HEADLESS_SECONDS:-600}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
out="$work/output.txt"

echo "Running the camera headless (make run $*), at most ${seconds} s"
# timeout signals make's whole process group, the camera with it.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" TESSERA_HOME="$work/home" \
  timeout --kill-after=20 "$seconds" make -C "$here" --no-print-directory run "$@" >"$out" 2>&1 </dev/null
status=$?
failed=0
if ((status != 0)); then
  ((status == 124 || status == 137)) && echo "The headless run did not end within ${seconds} s" \
    || echo "The headless run ended with status $status"
  failed=1
fi
for kind in photo movie screenshot; do
  # The path up to its extension; a movie's line goes on with where it was recorded.
  file=$(sed -n -E "s/^$kind: (.*\.(jpg|m4v|png))( \(.*)?$/\1/p" "$out" | head -n 1)
  if [[ -z "$file" ]]; then
    echo "The headless run named no $kind"
    failed=1
  elif [[ ! -s "$file" ]]; then
    echo "The headless run's $kind is missing or empty: $file"
    failed=1
  elif [[ $kind == movie ]]; then
    streams=$(ffprobe -v error -select_streams v -show_entries stream=codec_name,nb_frames -of csv=p=0 "$file")
    # Every frame decoded as it is timed: passthrough keeps ffmpeg from
    # fitting a movie whose frames came at varying intervals to one rate, and
    # the movie's own time base keeps it from rounding two close frames of a
    # slow recording to one time in its output; either it reports as an
    # error of its own output, not of the movie.
    if [[ -z "$streams" ]] ||
       ! ffmpeg -nostdin -v error -i "$file" -fps_mode passthrough -enc_time_base -1 -f null - \
         >"$work/decode.txt" 2>&1 ||
       [[ -s "$work/decode.txt" ]]; then
      echo "The headless run's movie has no video stream that decodes cleanly: $file ($streams)"
      cat "$work/decode.txt"
      failed=1
    else
      echo "movie's video stream (codec, frames): $streams"
    fi
  fi
done
if ((failed)); then
  echo "--- the headless run's output ---"
  cat "$out"
  exit 1
fi
grep -E '^(photo|movie|screenshot|recording): ' "$out"
echo "The headless run ended 0 with its photo, movie and screenshot"
