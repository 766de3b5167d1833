#!/usr/bin/env bash
# The real program against a hostile moment, under Xvfb:
# - another program holds library.db's write lock while a scan runs: the
#   window still answers, a close request ends it within a second, and the
#   next start stores every file;
# - the program is killed (SIGKILL) at moments during a scan: the next start
#   ends with exactly the files on disk, each once.
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data/tolvaren" "$work/music"
db="$work/data/tolvaren/library.db"
ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:duration=1 -c:a flac "$work/tone.flac"
for i in $(seq 1 400); do
  d="$work/music/d$((i % 20))"
  mkdir -p "$d"
  cp "$work/tone.flac" "$d/track $i.flac"
done
files=400

start_program() {  # runs the program in the background; sets pid
  HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null \
    "$bin" 2>> "$work/stderr.txt" &
  pid=$!
}
rows() { sqlite3 "$db" "SELECT count(*) FROM tracks" 2>/dev/null || echo 0; }

cat > "$work/session.sh" <<SCRIPT
set -u
. "$here/lib.sh"
$(declare -f start_program rows)
work="$work"; bin="$bin"; db="$db"
# First start: the database and its schema; the folder is registered.
start_program
wid=\$(wait_for_window \$pid) || exit 1
python3 "$here/close_window.py" "\$wid"; wait \$pid
sqlite3 "$db" "INSERT INTO folders (path) VALUES ('$work/music')"

# 1. Another program holds the write lock for the whole run.
python3 - "$db" > "$work/locker.out" <<'PY' &
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=10)
db.execute("BEGIN EXCLUSIVE")
db.execute("INSERT INTO folders (path) VALUES ('/held')")
print("locked", flush=True)
time.sleep(30)
PY
locker=\$!
poll 10 grep -q locked "$work/locker.out" || echo "FAIL: the lock was not taken"
start_program
wid=\$(wait_for_window \$pid) || exit 1
wait_for_drawn "\$wid" || echo "FAIL: the window was never drawn while the database was locked"
sleep 1
# The window still answers input: the pointer hovers a row.
xdotool mousemove --window "\$wid" 600 95
python3 "$here/close_window.py" "\$wid"
t0=\$(date +%s%N)
ended() { ! kill -0 \$pid 2>/dev/null; }
poll 5 ended || { echo "FAIL: still running 5 s after the close request"; kill -KILL \$pid; }
echo "closed after \$(( (\$(date +%s%N) - t0) / 1000000 )) ms while locked"
wait \$pid || true
kill \$locker; wait \$locker 2>/dev/null || true
echo "rows after the locked run: \$(rows)"

# 2. Killed at moments during scans; the tracks already stored stay.
for delay in 0.3 0.6 0.9 1.3 1.8; do
  sqlite3 "$db" "DELETE FROM tracks WHERE rowid % 3 = 0"
  start_program
  sleep \$delay
  kill -KILL \$pid; wait \$pid 2>/dev/null || true
  echo "killed after \${delay} s with \$(rows) rows"
done

# A last start that runs to the end of its scan.
start_program
wid=\$(wait_for_window \$pid) || exit 1
all_rows() { test "\$(rows)" = "$files"; }
poll 30 all_rows || echo "FAIL: \$(rows) rows after the clean start"
python3 "$here/close_window.py" "\$wid"; wait_for_exit \$pid || kill \$pid; wait \$pid || true
SCRIPT
out=$(xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh")
echo "$out"
grep -q FAIL <<<"$out" && { cat "$work/stderr.txt"; exit 1; }
ms=$(sed -n 's/^closed after \([0-9]*\) ms while locked$/\1/p' <<<"$out")
[ -n "$ms" ] && [ "$ms" -lt 1000 ] || { echo "FAIL: the close took ${ms:-?} ms"; exit 1; }
# Exactly the files on disk, each once.
got=$(sqlite3 "$db" "SELECT count(*), count(DISTINCT path) FROM tracks")
[ "$got" = "$files|$files" ] || { echo "FAIL: rows $got, want $files|$files"; exit 1; }
missing=$(cd "$work/music" && find . -name '*.flac' | while read -r f; do
  p="$work/music/${f#./}"
  [ "$(sqlite3 "$db" "SELECT count(*) FROM tracks WHERE path = '$(printf %s "$p" | sed "s/'/''/g")'")" = 1 ] || echo "$p"
done)
[ -z "$missing" ] || { echo "FAIL: not in the library: $missing"; exit 1; }
echo "e2e robustness: ok"
