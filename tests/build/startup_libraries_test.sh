#!/usr/bin/env bash
# The program starts without FFmpeg and without libcurl: their libraries
# (and the hundred and more they pull in) are loaded when the audio thread
# first decodes and when the re-tag makes its first lookup, not by the
# system's loader before main(). Linked at start they slowed the first frame
# by a sixth, and the OpenGL driver's own loading with them.
#   startup_libraries_test.sh PROGRAM
set -uo pipefail
program=$1
needed=$(readelf -d "$program" | awk '/\(NEEDED\)/ { print $NF }')
[ -n "$needed" ] || { echo "FAIL: readelf lists no libraries for $program"; exit 1; }
loaded=$(ldd "$program")
if grep -E 'libav(codec|format|util)|libswresample' <<<"$needed$loaded"; then
  echo "FAIL: $program loads FFmpeg as it starts"
  exit 1
fi
if grep -E 'libcurl' <<<"$needed$loaded"; then
  echo "FAIL: $program loads libcurl as it starts"
  exit 1
fi
echo "ok: $(wc -l <<<"$loaded") libraries at start, none of FFmpeg's or libcurl's"
