#!/usr/bin/env bash
# The real binary started with a library of one track under Xvfb, its
# lookup base set to a local server: the start-up re-tag's search reaches
# that server, and its "no match" leaves the file alone. A second file that
# the start-up scan adds is not part of that re-tag (it covers the library as
# loaded).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/home" "$work/data/tolvaren" "$work/music"
song="$work/music/Night Drive.mp3"
ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" -ac 1 \
  -c:a libmp3lame -b:a 32k -metadata title=Old "$song"
cp "$song" "$work/music/Other Song.mp3"
sum_before=$(md5sum < "$song")
sqlite3 "$work/data/tolvaren/library.db" "CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL, artist TEXT NOT NULL, album TEXT NOT NULL, duration_s REAL NOT NULL DEFAULT 0);
  INSERT INTO tracks (path, title, artist, album, duration_s) VALUES ('$song', 'Old', 'A', 'B', 1.0);
  CREATE TABLE folders (path TEXT PRIMARY KEY); INSERT INTO folders (path) VALUES ('$work/music');"

# A search service that finds nothing and writes down what it was asked.
. "$here/lib.sh"
start_lookup_server "$work" '{"recordings":[]}' "$work/requests.txt" || exit 1

cat > "$work/session.sh" <<SCRIPT
set -u
TOLVAREN_LOOKUP_BASE="http://127.0.0.1:$port/" HOME="$work/home" XDG_DATA_HOME="$work/data" \
  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null "$bin" 2> "$work/stderr.txt" &
pid=\$!
. "$here/lib.sh"
wid=\$(wait_for_window \$pid) || exit 1
asked() { [ -s "$work/requests.txt" ]; }
poll 10 asked && echo "asked" || echo "FAIL: no request reached the local server"
scanned() { [ "\$(sqlite3 "$work/data/tolvaren/library.db" "SELECT count(*) FROM tracks" 2>/dev/null)" = 2 ]; }
poll 10 scanned || echo "FAIL: the scan did not add the second file"
# Well past the pacing delay after which a second search would come.
sleep 3
python3 "$here/close_window.py" "\$wid" || true
wait_for_exit \$pid || kill \$pid
wait \$pid || true
SCRIPT
out=$(xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh")
echo "$out"
grep -q FAIL <<<"$out" && { cat "$work/stderr.txt"; exit 1; }
want='/ws/2/recording/?query=recording%3A%22Night+Drive%22&limit=1&fmt=json'
[ "$(cat "$work/requests.txt")" = "$want" ] ||
  { echo "FAIL: the server was asked:"; cat "$work/requests.txt"; exit 1; }
[ "$(md5sum < "$song")" = "$sum_before" ] || { echo "FAIL: the file changed without a match"; exit 1; }
echo "e2e lookup base: ok"
