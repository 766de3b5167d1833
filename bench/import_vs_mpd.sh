#!/usr/bin/env bash
# Import speed beside mpd: for each corpus size, imports the corpus into an
# empty library (bench/import_bench: our scan + frame drain + database, and
# a bare TagLib loop) and times `mpc update --wait` on a fresh mpd over the
# same tree (temporary config, Unix socket, null output, auto_update "no").
#   bench/import_vs_mpd.sh BUILD_DIR [N ...]     (default sizes: 2000 20000)
# RUNS (default 5) sets the runs per size; CORPUS_CACHE where corpora are kept.
set -euo pipefail
build=$(cd "${1:?usage: import_vs_mpd.sh BUILD_DIR [N ...]}" && pwd)
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(2000 20000)
runs=${RUNS:-5}
cache=${CORPUS_CACHE:-$build/bench-corpus}
mkdir -p "$cache"

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

. "$(dirname "$0")/mpd_peer.sh"

declare -A ours
for n in "${sizes[@]}"; do
  corpus="$cache/${CORPUS_LAYOUT:-albums}-$n"
  [ -d "$corpus" ] || "$build/bench/make_corpus" "$corpus" "$n"
  echo "== $n files ($runs runs) =="
  out=$("$build/bench/import_bench" "$corpus" "$runs")
  echo "$out"
  import=$(awk '/^import / { print $2 }' <<<"$out")
  ours[$n]=$import
  mpd_times=""
  songs=0
  for _ in $(seq 1 "$runs"); do
    read -r t songs < <(mpd_update "$corpus")
    mpd_times+="$t"$'\n'
  done
  mpd_median=$(printf '%s' "$mpd_times" | median)
  printf 'mpd %.3f s (%s songs)\n' "$mpd_median" "$songs"
  awk -v a="$import" -v b="$mpd_median" 'BEGIN { printf "import/mpd %.2f (bar <= 0.6 at 2000, <= 0.8 at 20000)\n", a / b }'
done
if [ -n "${ours[2000]:-}" ] && [ -n "${ours[20000]:-}" ]; then
  awk -v a="${ours[20000]}" -v b="${ours[2000]}" 'BEGIN { printf "import 20000/2000 %.2f (bar <= 11)\n", a / b }'
fi
