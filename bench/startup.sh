#!/usr/bin/env bash
# Start-up of the real program to its first drawn frame under Xvfb, with an
# empty library and with 100,000 tracks (median of 5 starts each):
#   bench/startup.sh BUILD_DIR
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/probe.so" "$here/first_frame_probe.c" -ldl
mkdir -p "$work/empty" "$work/full/tolvaren"
"$build/bench/make_library" "$work/full/tolvaren/library.db" 100000
sync  # the new library's writing to disk is not the starts' to wait for

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
run() {  # $1: data folder
  cat > "$work/session.sh" <<SCRIPT
for i in 1 2 3 4 5; do
  HOME="$work" XDG_DATA_HOME="$1" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null \
    LD_PRELOAD="$work/probe.so" "$build/src/tolvaren" 2>&1 | sed -n 's/^first frame after \([0-9]*\) ms$/\1/p'
done
SCRIPT
  xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh" | median
}
echo "first frame, empty library:  $(run "$work/empty") ms"
echo "first frame, 100,000 tracks: $(run "$work/full") ms (bar: 300 ms)"
