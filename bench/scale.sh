#!/usr/bin/env bash
# Every figure of a large library's life in one run, beside the peers: the
# start to the first frame, the launch to all rows of a new folder (with mpd
# and a bare TagLib loop), the start-up rescan of an unchanged library (with
# mpd's update of the same tree) at 20,000 files laid out as a library, at
# 20,000 files of two folders each and at 250,000 files, the seeded
# libraries of 100,000 to 1,000,000 tracks (first frame, memory, keystroke,
# scrolling) and the start-up re-tag's cost while it runs.
#   bench/scale.sh BUILD_DIR
# The machine's CPUs are taken as they are: to measure as on a 2-core
# machine, run it under `taskset -c 0,1`. Generated corpora are kept in
# BUILD_DIR/bench-corpus (about 4 GB in all).
set -euo pipefail
build=$(cd "${1:?usage: scale.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
section() { printf '\n== %s (%s)\n' "$1" "$(date +%H:%M:%S)"; }

section "first frame"
bash "$here/startup.sh" "$build"
section "launch to all rows beside mpd and a TagLib loop"
bash "$here/import_peers.sh" "$build"
section "rescan of an unchanged library, 20,000 files in artist and album folders"
RUNS=${RUNS:-5} bash "$here/rescan.sh" "$build" 20000
section "rescan of an unchanged library, 20,000 files in two folders each"
CORPUS_LAYOUT=scattered RUNS=3 bash "$here/rescan.sh" "$build" 20000
section "rescan of an unchanged library, 250,000 files"
CORPUS_TONE_SECONDS=0.3 RUNS=3 SECONDS_MEASURED=12 bash "$here/rescan.sh" "$build" 250000
section "seeded libraries"
bash "$here/big_library.sh" "$build" 100000 250000 1000000
section "the start-up re-tag while it runs, 20,000 tracks"
bash "$here/retag_idle.sh" "$build" 20000
section "idle"
bash "$here/idle.sh" "$build"
