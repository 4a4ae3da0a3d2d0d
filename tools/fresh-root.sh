#!/usr/bin/env bash
# What a new machine meets: the checkout's committed HEAD built and tested in
# a fresh Debian 12 root (debootstrap minbase) that has only what a developer
# needs to fetch and start the project (make, git, CA certificates) and then
# whatever the project's own install step brings from packages.txt. A check
# that leans on a package nothing installs (debug symbols a suppression
# names, a tool a script calls) fails here though it passes on a machine that
# happens to have it.
#
#   tools/fresh-root.sh [ci|TARGET] [CORES]      (make fresh-root CORES=...)
#
# ci (the default) runs `.ci/run` as CI does: CI=true, no standard input, a
# plain environment, ../shared beside the clone without write bits when the
# checkout has one. TARGET runs `make TARGET` in its place. CORES pins the
# whole run to those cores (taskset's list, e.g. 13,14), so `nproc` inside is
# their number and the build and tests run as on a machine that size.
#
# Needs root (debootstrap, chroot, mounts) and debootstrap (packages.txt).
# The root lives in $FRESH_ROOT (default /var/tmp/fresh-root): its base is
# made once and copied for each run; the run's mounts live in a mount
# namespace of their own, so they go with it however the run ends. Only the
# committed HEAD is tested: changes not committed are not in the clone.
# The last line says the result, the time and where the log is.
set -u
TARGET=${1:-ci}
CORES=${2:-}
SRC=$(git rev-parse --show-toplevel 2>/dev/null) || { echo "fresh root: run it inside the project's checkout" >&2; exit 2; }
COMMIT=$(git -C "$SRC" rev-parse HEAD) || exit 2
[[ $(id -u) -eq 0 ]] || { echo "fresh root: needs root (debootstrap, chroot and mounts)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "fresh root: debootstrap is missing; make deps installs it" >&2; exit 2; }
if [[ -n $CORES ]] && ! taskset -c "$CORES" true 2>/dev/null; then
  echo "fresh root: cannot pin to cores $CORES" >&2; exit 2
fi
[[ -z $(git -C "$SRC" status --porcelain --untracked-files=no) ]] ||
  echo "fresh root: uncommitted changes are left out; testing $COMMIT" >&2

ROOT=${FRESH_ROOT:-/var/tmp/fresh-root}
BASE=$ROOT/base
RUN=$ROOT/run
LOG=$ROOT/$TARGET.log
mkdir -p "$ROOT" || exit 2

# The Debian mirror and suites this machine's apt uses, so that the root
# installs the versions a new machine of this kind installs today (updates
# and security fixes included); other vendors' lists are not copied.
MIRROR=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
[[ -n $MIRROR ]] || MIRROR=$(awk '$1 == "deb" && $2 ~ /debian\/?$/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
[[ -n $MIRROR ]] || { echo "fresh root: no Debian mirror in this machine's apt sources" >&2; exit 2; }

if [[ ! -x $BASE/bin/bash ]]; then
  echo "fresh root: making the Debian 12 base in $BASE (debootstrap minbase)"
  debootstrap --variant=minbase bookworm "$BASE" "$MIRROR" >"$ROOT/debootstrap.log" 2>&1 ||
    { echo "fresh root: debootstrap failed, see $ROOT/debootstrap.log" >&2; exit 2; }
fi
# debootstrap can leave the base's file systems mounted; a copy would copy them
for m in dev/pts dev proc sys; do mountpoint -q "$BASE/$m" && umount -l "$BASE/$m"; done

# The previous run's copy is this script's own (it carries the marker), and
# nothing is mounted in it: its mounts went with their namespace.
if [[ -e $RUN ]]; then
  [[ -e $RUN/.fresh-root-run ]] || { echo "fresh root: $RUN is not a run of this script; leaving it" >&2; exit 2; }
  for m in dev/shm dev/pts dev proc sys; do mountpoint -q "$RUN/$m" && umount -l "$RUN/$m"; done
  rm -rf --one-file-system "$RUN" || exit 2
fi
cp -a --one-file-system "$BASE" "$RUN" || exit 2
touch "$RUN/.fresh-root-run"
cp /etc/resolv.conf "$RUN/etc/resolv.conf"
if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
  cp /etc/apt/sources.list.d/debian.sources "$RUN/etc/apt/sources.list.d/debian.sources"
  : >"$RUN/etc/apt/sources.list"
fi

# A clone of the commit itself: a linked worktree's repository has its own
# HEAD (main's), so the checkout's commit is named, not taken by default.
git clone -q --no-checkout "$SRC" "$RUN/root/main" && git -C "$RUN/root/main" checkout -q -B main "$COMMIT" ||
  { echo "fresh root: cannot clone $COMMIT" >&2; exit 2; }
SHARED=$(cd "$SRC/../shared" 2>/dev/null && pwd) || SHARED=""
if [[ -n $SHARED ]]; then
  cp -a "$SHARED" "$RUN/root/shared" && chmod -R a-w "$RUN/root/shared"
fi

if [[ $TARGET == ci ]]; then CMD="CI=true bash .ci/run"; else CMD="make $TARGET"; fi
PIN=()
[[ -n $CORES ]] && PIN=(taskset -c "$CORES")
echo "fresh root: $TARGET on $COMMIT, cores ${CORES:-all}, log $LOG"
start=$(date +%s)
# The mounts are made inside a private mount namespace: /dev with a /dev/shm
# of the run's own, /proc and /sys. Then the root gets make, git and CA
# certificates, and the command runs with nothing on its standard input.
"${PIN[@]}" unshare --mount --propagation private /bin/bash -c '
  set -e
  run=$1; cmd=$2
  mount --rbind /dev "$run/dev"
  mount -t tmpfs -o mode=1777 shm "$run/dev/shm"
  mount -t proc proc "$run/proc"
  mount --rbind /sys "$run/sys"
  exec chroot "$run" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive /bin/bash -c "
      apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends make git ca-certificates >/dev/null &&
      cd /root/main && $cmd"
' fresh-root "$RUN" "$CMD" </dev/null >"$LOG" 2>&1
rc=$?
seconds=$(($(date +%s) - start))
result=passed
((rc == 0)) || result=FAILED
echo "fresh root: $TARGET $result (exit $rc) in ${seconds} s ($((seconds / 60)) min $((seconds % 60)) s) on cores ${CORES:-all}, commit $COMMIT, log $LOG"
exit $rc
