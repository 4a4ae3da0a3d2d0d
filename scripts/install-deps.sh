#!/usr/bin/env bash
# Installs whichever packages of packages.txt are missing. A second run with
# everything present only asks dpkg and returns in well under a second.
#
# UPGRADE=1 (`make deps UPGRADE=1`, what CI runs first) brings every listed
# package, present or not, to the version the package lists offer now: the
# lists are updated, then each package is installed at its current candidate.
# A machine installed long ago then tests what a new one would install.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
list="$here/packages.txt"
mapfile -t wanted < <(grep -v '^\s*#' "$list" | awk 'NF {print $1}')
if [[ ${UPGRADE:-0} == 1 ]]; then
  install=("${wanted[@]}")
  echo "Bringing the packages of packages.txt to their current versions"
else
  # One question to dpkg for the whole list: a call per package costs a
  # process start and a read of dpkg's database each, many seconds on a
  # loaded machine. A name dpkg does not know makes it exit non-zero, yet it
  # still prints the others; a name it does not print as installed (bare or
  # with its architecture, as the list may give it) is missing.
  declare -A installed=()
  while read -r name architecture status; do
    [[ "$status" == "install ok installed" ]] || continue
    installed[$name]=1
    installed[$name:$architecture]=1
  done < <(dpkg-query -W -f='${Package} ${Architecture} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
  install=()
  for pkg in "${wanted[@]}"; do
    [[ -n "${installed[$pkg]:-}" ]] || install+=("$pkg")
  done
  ((${#install[@]} == 0)) && exit 0
  echo "Installing missing packages: ${install[*]}"
fi
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${install[@]}"
