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

# One fresh mpd: an empty music folder is indexed first, then the corpus is
# linked in and the timed update indexes it. Prints "seconds songs".
mpd_once() {
  local corpus=$1 tmp pid t0 t1 songs
  tmp=$(mktemp -d)
  mkdir "$tmp/music"
  cat > "$tmp/mpd.conf" <<CONF
music_directory "$tmp/music"
db_file "$tmp/mpd.db"
log_file "$tmp/mpd.log"
pid_file "$tmp/mpd.pid"
bind_to_address "$tmp/socket"
auto_update "no"
audio_output {
  type "null"
  name "null"
}
CONF
  mpd --no-daemon "$tmp/mpd.conf" 2>>"$tmp/mpd.err" &
  pid=$!
  for _ in $(seq 1 100); do mpc -q --host="$tmp/socket" status >/dev/null 2>&1 && break; sleep 0.05; done
  mpc -q --host="$tmp/socket" update --wait >/dev/null
  ln -s "$corpus" "$tmp/music/corpus"
  t0=$(date +%s.%N)
  mpc -q --host="$tmp/socket" update --wait >/dev/null
  t1=$(date +%s.%N)
  songs=$(mpc --host="$tmp/socket" stats | awk '/^Songs:/ { print $2 }')
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') $songs"
}

declare -A ours
for n in "${sizes[@]}"; do
  corpus="$cache/c$n"
  [ -d "$corpus" ] || "$build/bench/make_corpus" "$corpus" "$n"
  echo "== $n files ($runs runs) =="
  out=$("$build/bench/import_bench" "$corpus" "$runs")
  echo "$out"
  import=$(awk '/^import / { print $2 }' <<<"$out")
  ours[$n]=$import
  mpd_times=""
  songs=0
  for _ in $(seq 1 "$runs"); do
    read -r t songs < <(mpd_once "$corpus")
    mpd_times+="$t"$'\n'
  done
  mpd_median=$(printf '%s' "$mpd_times" | median)
  printf 'mpd %.3f s (%s songs)\n' "$mpd_median" "$songs"
  awk -v a="$import" -v b="$mpd_median" 'BEGIN { printf "import/mpd %.2f (bar <= 0.6 at 2000, <= 0.8 at 20000)\n", a / b }'
done
if [ -n "${ours[2000]:-}" ] && [ -n "${ours[20000]:-}" ]; then
  awk -v a="${ours[20000]}" -v b="${ours[2000]}" 'BEGIN { printf "import 20000/2000 %.2f (bar <= 11)\n", a / b }'
fi
