#!/usr/bin/env bash
# Runs every benchmark against a Release build: bench/run.sh BUILD_DIR
# The import comparison with mpd runs at 2,000 files here; pass larger sizes
# to bench/import_vs_mpd.sh yourself (20,000 files take minutes).
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
for b in library_bench startup_bench ui_bench audio_bench cover_bench; do
  echo "== $b"
  "$build/bench/$b" --benchmark_counters_tabular=true
done
echo "== idle CPU and memory"
bash "$here/idle.sh" "$build"
echo "== memory and frame times with texts of many scripts"
bash "$here/text_memory.sh" "$build"
echo "== import"
bash "$here/import_vs_mpd.sh" "$build" 2000
echo "== launch to all rows beside the peers, first frame"
bash "$here/import_peers.sh" "$build"
echo "== dropouts under load and Play to the first sample, through PulseAudio"
bash "$here/dropouts.sh" "$build"
