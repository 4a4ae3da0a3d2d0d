#!/usr/bin/env bash
# Prints the installed versions of the libraries whose behaviour the tests
# depend on, as dpkg has them: a failure on one machine and not another is
# often a newer web engine, GL driver or decoder.
printf 'Library versions:\n'
while read -r name package; do
  version=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null) || version="not installed"
  printf '  %-10s %s (%s)\n' "$name" "${version:-not installed}" "$package"
done <<'LIST'
WebKitGTK libwebkit2gtk-4.1-0
Mesa libgl1-mesa-dri
SDL libsdl2-2.0-0
FFmpeg libavcodec-dev
SQLite libsqlite3-0
libcurl libcurl4
OpenSSL libssl-dev
clang clang
LIST
