#!/usr/bin/env bash
# The four launch figures beside the peers, in one run (medians):
#   launch of the real binary under Xvfb to all rows in library.db, for
#   2,000 and 20,000 files (mp3/flac/ogg) and 2,000 files of six formats,
#   beside mpd over the same tree and a bare TagLib read loop; and the real
#   binary's first frame with a 100,000-track library.
#   bench/import_peers.sh BUILD_DIR
# RUNS (default 5) runs per figure; CORPUS_CACHE keeps the generated corpora.
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
build=$(cd "${1:?usage: import_peers.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-5}
cache=${CORPUS_CACHE:-$build/bench-corpus}
mkdir -p "$cache"
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
. "$here/mpd_peer.sh"

row() {  # name N formats
  local name=$1 n=$2 formats=$3 corpus ours mpd loop
  corpus="$cache/${CORPUS_LAYOUT:-albums}-$name"
  [ -d "$corpus" ] || "$build/bench/make_corpus" "$corpus" "$n" "$formats" >&2
  ours=$(xvfb-run -a -s "-screen 0 1280x800x24" python3 "$here/launch_import.py" "$build/src/tolvaren" "$corpus" "$n" "$runs" | median)
  mpd=$(for _ in $(seq 1 "$runs"); do mpd_update_seconds "$corpus"; done | median)
  loop=$("$build/bench/import_bench" "$corpus" "$runs" | awk '/^taglib_loop / { print $2 }')
  printf '%-34s %8.3f s %8.3f s %8.3f s\n' "$name ($n files, $formats)" "$ours" "$mpd" "$loop"
}

printf '%-34s %10s %10s %10s\n' "launch to all rows in library.db" "Tolvaren" "mpd" "TagLib loop"
row c2000 2000 mp3,flac,ogg
row c20000 20000 mp3,flac,ogg
row s2000 2000 mp3,flac,ogg,m4a,opus,wav
bash "$here/startup.sh" "$build" | tail -n 1
