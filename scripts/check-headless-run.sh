#!/usr/bin/env bash
# Runs the camera as the README's `make run` does on a machine with no
# display: the headless demo, in a fresh home, bounded in time. Fails unless
# the run ends with status 0 and leaves the photo, the movie and the
# screenshot it names, each non-empty, the movie with a video stream that
# decodes into the frames the demo says it recorded (a small margin), over
# about the span it says, and whose last picture is a picture: not one
# colour, and close to the screenshot's look in its middle (where the window
# shows the camera). Extra arguments go to make (CI passes WERROR=1, as it
# builds).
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

# The middle of a picture (half its width, two fifths of its height) as 8 x 8
# grey levels, one number a line; nothing when it does not decode. The
# window's controls lie outside that middle.
middle_grey() {
  ffmpeg -nostdin -v error -i "$1" -frames:v 1 \
    -vf "crop=iw/2:ih*2/5:iw/4:ih*3/10,scale=8:8:flags=area,format=gray" -f rawvideo - 2>/dev/null |
    od -An -v -tu1 | tr -s ' ' '\n' | sed '/^$/d'
}
# The spread (standard deviation) of the first picture's grey levels, and
# how alike the two pictures' levels run (their correlation, from -1 to 1;
# the second taken as it is or mirrored, whichever is nearer: a movie may be
# mirrored beside its screen), from two files of 64 levels. A correlation,
# not a distance: the live scene moves between the movie's last picture and
# the screenshot, and its light with it, but its shapes stay where they are.
compare_grey() {
  paste "$1" "$2" | awk '{ a[NR] = $1; b[NR] = $2 }
    function correlation(mirror,   i, r, c, j, x, y, sx, sy, sxx, syy, sxy, n, vx, vy) {
      for (i = 1; i <= 64; i++) {
        r = int((i - 1) / 8); c = (i - 1) % 8; j = mirror ? r * 8 + (7 - c) + 1 : i
        x = a[i]; y = b[j]; sx += x; sy += y; sxx += x * x; syy += y * y; sxy += x * y
      }
      n = 64; vx = sxx - sx * sx / n; vy = syy - sy * sy / n
      return (vx > 0 && vy > 0) ? (sxy - sx * sy / n) / sqrt(vx * vy) : 0
    }
    END {
      if (NR != 64) exit 1
      s = 0; q = 0
      for (i = 1; i <= 64; i++) { s += a[i]; q += a[i] * a[i] }
      m = s / 64; v = q / 64 - m * m
      direct = correlation(0); mirrored = correlation(1)
      printf "%.1f %.2f\n", (v > 0 ? sqrt(v) : 0), (direct > mirrored ? direct : mirrored)
    }'
}
# Fails (with what it found) unless the movie holds the frames and the span
# of the demo's "recording: N frames over S s" line and shows the picture
# the screenshot shows.
check_movie() {
  local file=$1 screenshot=$2 said frames span count duration
  said=$(sed -n -E 's/^recording: ([0-9]+) frames over ([0-9.]+) s.*$/\1 \2/p' "$out" | head -n 1)
  if [[ -z "$said" ]]; then
    echo "The headless run did not say how many frames it recorded"
    return 1
  fi
  read -r frames span <<<"$said"
  count=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of default=nw=1:nk=1 "$file" | head -n 1)
  duration=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of default=nw=1:nk=1 "$file" | head -n 1)
  echo "movie: $count frames over ${duration} s; the recording said $frames frames over $span s"
  # A frame or two may be cut at the stop; a twentieth of a long one.
  if ! awk -v c="${count:-0}" -v f="$frames" 'BEGIN { m = f / 20; if (m < 2) m = 2; d = c - f; exit !(c > 1 && (d < 0 ? -d : d) <= m) }'; then
    echo "The headless run's movie holds ${count:-no} frames; the recording said $frames"
    return 1
  fi
  # The last picture lasts a frame interval or so past the span, more on a
  # machine so busy that it records a few frames a second.
  if ! awk -v d="${duration:-0}" -v s="$span" 'BEGIN { exit !(d >= s - 0.1 && d <= s + 1.0) }'; then
    echo "The headless run's movie lasts ${duration:-no} s; the recording spanned $span s"
    return 1
  fi
  if ! ffmpeg -nostdin -v error -sseof -0.5 -i "$file" -frames:v 1 "$work/frame.png" >/dev/null 2>&1 ||
     [[ ! -s "$work/frame.png" ]]; then
    echo "The headless run's movie has no last picture that decodes"
    return 1
  fi
  middle_grey "$work/frame.png" >"$work/movie.grey"
  middle_grey "$screenshot" >"$work/screenshot.grey"
  local compared spread alike
  if ! compared=$(compare_grey "$work/movie.grey" "$work/screenshot.grey"); then
    echo "The headless run's movie or screenshot could not be read as a picture"
    return 1
  fi
  read -r spread alike <<<"$compared"
  echo "middle of the movie's last picture: grey levels spread $spread, correlation $alike with the screenshot's"
  # One colour (no spread), or a picture unlike the screen's.
  if ! awk -v s="$spread" -v a="$alike" 'BEGIN { exit !(s >= 4 && a >= 0.5) }'; then
    echo "The headless run's movie does not show the screen's picture: $file"
    return 1
  fi
}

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
screenshot=$(sed -n -E 's/^screenshot: (.*\.png)( \(.*)?$/\1/p' "$out" | head -n 1)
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
      check_movie "$file" "$screenshot" || failed=1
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
