#!/usr/bin/env bash
# A start with an unchanged library: when the start-up rescan ends, measured
# from the first frame, and what CPU it costs, beside mpd's `update` of the
# same unchanged tree.
#   bench/rescan.sh BUILD_DIR [N]        (default N: 20000 files)
# RUNS (default 5) starts are measured; CORPUS_CACHE is where corpora are kept;
# MPD=no leaves the peer out; CORPUS_LAYOUT=scattered walks the worst-case
# tree of two folders a file (see make_corpus.cpp).
# Figures (medians): the first frame and the scan's end in ms after the
# process started; the scanner thread's CPU; the whole program's CPU in its
# first SECONDS (default 8) s, minus that of a start with an empty library.
set -euo pipefail
build=$(cd "${1:?usage: rescan.sh BUILD_DIR [N]}" && pwd)
n=${2:-20000}
runs=${RUNS:-5}
seconds=${SECONDS_MEASURED:-8}
cache=${CORPUS_CACHE:-$build/bench-corpus}
here=$(cd "$(dirname "$0")" && pwd)
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$cache" "$work/empty" "$work/full/tolvaren"
corpus="$cache/${CORPUS_LAYOUT:-albums}-$n"
[ -d "$corpus" ] || "$build/bench/make_corpus" "$corpus" "$n" >/dev/null
cc -O2 -shared -fPIC -o "$work/probe.so" "$here/first_frame_probe.c" -ldl
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The library: the corpus imported by a first start, then a second start
# after the stamps' 2 s, as any later start of the program would be.
db="$work/full/tolvaren/library.db"
sqlite3 "$db" "CREATE TABLE folders (path TEXT PRIMARY KEY); INSERT INTO folders VALUES ('$corpus');"
cat > "$work/import.sh" <<SCRIPT
HOME="$work" XDG_DATA_HOME="$work/full" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null "$build/src/tolvaren" 2>/dev/null &
pid=\$!
last=-1
while :; do
  sleep 2
  rows=\$(sqlite3 "$db" "SELECT count(*) FROM tracks" 2>/dev/null || echo -1)
  [ "\$rows" = "\$last" ] && ! grep -qx scanner /proc/\$pid/task/*/comm 2>/dev/null && break
  last=\$rows
done
kill \$pid; wait \$pid 2>/dev/null
echo \$rows
SCRIPT
rows=$(xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/import.sh")
sleep 2
xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/import.sh" >/dev/null
echo "library: $rows tracks from $n files"

measure() {  # $1: data folder; prints one line of rescan_probe.py per run
  cat > "$work/session.sh" <<SCRIPT
for i in \$(seq 1 $runs); do
  HOME="$work" XDG_DATA_HOME="$1" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null LD_PRELOAD="$work/probe.so" \
    FIRST_FRAME_PROBE_CONTINUE=1 python3 "$here/rescan_probe.py" $seconds "$build/src/tolvaren"
done
SCRIPT
  xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh"
}
measure "$work/full" > "$work/full.txt"
measure "$work/empty" > "$work/empty.txt"
col() { awk -v c="$1" '{ print $c }' "$2" | median; }
first=$(col 1 "$work/full.txt")
end=$(col 2 "$work/full.txt")
# The bars: 20,000 files within 300 ms of the first frame on 200 ms of the
# scanner's CPU; 250,000 within 3 s.
case $n in
  20000) after_bar=" (bar: 300)" cpu_bar=" (bar: 200)" ;;
  250000) after_bar=" (bar: 3000)" cpu_bar="" ;;
  *) after_bar="" cpu_bar="" ;;
esac
echo "first frame $first ms; rescan ended $end ms after start: $(( end - first )) ms after the first frame$after_bar"
echo "scanner thread CPU $(col 3 "$work/full.txt") ms$cpu_bar"
full_cpu=$(col 4 "$work/full.txt")
empty_cpu=$(col 4 "$work/empty.txt")
echo "program CPU in its first $seconds s: $full_cpu ms, empty library $empty_cpu ms, difference $(( full_cpu - empty_cpu )) ms"

[ "${MPD:-yes}" = no ] && exit 0
# mpd over the same tree: indexed once, then the timed update finds nothing new.
tmp=$work/mpd
mkdir -p "$tmp/music"
ln -s "$corpus" "$tmp/music/corpus"
. "$(dirname "$0")/mpd_peer.sh"
mpd_start "$tmp"
mpc -q --host="$tmp/socket" update --wait >/dev/null
hz=$(getconf CLK_TCK)
times=""
cpus=""
for _ in $(seq 1 "$runs"); do
  c0=$(awk '{ print $14 + $15 }' "/proc/$mpd_pid/stat")
  t0=$(date +%s%N)
  mpc -q --host="$tmp/socket" update --wait >/dev/null
  t1=$(date +%s%N)
  c1=$(awk '{ print $14 + $15 }' "/proc/$mpd_pid/stat")
  times+="$(( (t1 - t0) / 1000000 ))"$'\n'
  cpus+="$(( (c1 - c0) * 1000 / hz ))"$'\n'
done
songs=$(mpc --host="$tmp/socket" stats | awk '/^Songs:/ { print $2 }')
kill "$mpd_pid"
wait "$mpd_pid" 2>/dev/null || true
echo "mpd update of the unchanged tree ($songs songs): $(printf '%s' "$times" | median) ms, CPU $(printf '%s' "$cpus" | median) ms"
