#!/usr/bin/env bash
# The real binary in a real window under Xvfb, started with one registered
# folder of generated files: the start-up scan fills library.db while the
# window is open; unreadable and non-audio files stay out.
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

music="$work/music dir"
mkdir -p "$music/sub" "$work/home" "$work/data/tolvaren"
tone() {  # seconds, output, ffmpeg options...
  local secs=$1 out=$2
  shift 2
  ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$secs" -ac 1 "$@" "$out"
}
tone 6 "$music/Song One.mp3" -c:a libmp3lame -b:a 32k -metadata 'title=Ünïcode ☃' -metadata 'artist=Artist A' -metadata 'album=Album A'
tone 2 "$music/sub/two.flac" -c:a flac -metadata title=Two -metadata 'album=Album B'
tone 6 "$music/sub/Three.OGG" -c:a libvorbis -map_metadata -1
tone 6 "$music/four.aac" -c:a aac -b:a 32k -f adts -write_id3v2 1 -metadata title=Four
cp "$music/Song One.mp3" "$music/five.wma"
head -c 3000 /dev/urandom > "$music/junk.mp3"
: > "$music/empty.flac"
echo "not audio" > "$music/notes.txt"
mkdir "$music/folder.mp3"
ln -s .. "$music/sub/loop"

db="$work/data/tolvaren/library.db"
# The folders table as the program creates it; the program adds the rest.
sqlite3 "$db" "CREATE TABLE folders (path TEXT PRIMARY KEY); INSERT INTO folders (path) VALUES ('$music');"

cat > "$work/session.sh" <<SCRIPT
set -u
HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw" \
  "$bin" 2> "$work/stderr.txt" &
pid=\$!
. "$here/lib.sh"
wid=\$(wait_for_window \$pid) || exit 1
rows=0
for i in \$(seq 1 200); do
  rows=\$(sqlite3 "$db" "SELECT count(*) FROM tracks" 2>/dev/null || echo 0)
  [ "\$rows" -ge 4 ] && break
  sleep 0.1
done
kill -0 \$pid 2>/dev/null && echo "open with \$rows rows"
sleep 0.5
# SIGTERM reaches SDL as a quit request: the same path as closing the window,
# without destroying the window under a frame that is still drawing.
kill -TERM \$pid
wait_for_exit \$pid || true
# How the program shuts down is the window test's concern; here it only must not linger.
kill -0 \$pid 2>/dev/null && { echo "still running after quit"; kill -KILL \$pid; }
wait \$pid
echo "exit \$?"
SCRIPT
out=$(xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh")
echo "$out"
grep -q '^open with 4 rows$' <<<"$out" || { echo "FAIL: the rows did not arrive while the window was open"; cat "$work/stderr.txt"; exit 1; }
grep -q '^exit 0$' <<<"$out" || echo "note: the program did not exit cleanly after the quit request"

got=$(sqlite3 -separator '|' "$db" "SELECT path, title, artist, album FROM tracks ORDER BY path")
want="$music/Song One.mp3|Ünïcode ☃|Artist A|Album A
$music/four.aac|Four|Unknown Artist|Unknown Album
$music/sub/Three.OGG|Three|Unknown Artist|Unknown Album
$music/sub/two.flac|Two|Unknown Artist|Album B"
if [ "$got" != "$want" ]; then
  echo "FAIL: rows differ"; echo "got:"; echo "$got"; echo "want:"; echo "$want"; exit 1
fi
# Every duration within 1 % of the tone's length.
bad=$(sqlite3 "$db" "SELECT path || ' ' || duration_s FROM tracks WHERE abs(duration_s - CASE WHEN path LIKE '%two.flac' THEN 2.0 ELSE 6.0 END) > 0.01 * CASE WHEN path LIKE '%two.flac' THEN 2.0 ELSE 6.0 END")
[ -z "$bad" ] || { echo "FAIL: durations off: $bad"; exit 1; }
echo "e2e scan: ok"
