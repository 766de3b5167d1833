#!/usr/bin/env bash
# The real binary under Xvfb with one registered folder: files copied into
# it while the window is open, into a new sub-folder, and one written
# slowly, become rows in library.db and in the list without a restart; the
# slow one only once complete. Every row has its file's stamp.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data" "$work/src"
. "$here/session.sh"

tone() {  # seconds, output, ffmpeg options...
  local secs=$1 out=$2
  shift 2
  ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$secs" -ac 1 "$@" "$out"
}
music="$work/music"
mkdir -p "$music"
tone 2 "$music/first.mp3" -c:a libmp3lame -b:a 32k -metadata title=First -metadata artist=A1
tone 2 "$work/src/copied.flac" -c:a flac -metadata title=Copied -metadata artist=A2
tone 2 "$work/src/deep.ogg" -c:a libvorbis -metadata title=Deep -metadata artist=A3
tone 8 "$work/src/slow.mp3" -c:a libmp3lame -b:a 32k -metadata title=Slow -metadata artist=A4

db=$(new_library "$work" "$bin")
sqlite3 "$db" "INSERT INTO folders (path) VALUES ('$music');"

cat > "$work/commands.sh" <<SCRIPT
rows() { sqlite3 "$db" "SELECT count(*) FROM tracks" 2>/dev/null || echo 0; }
has() { [ "\$(rows)" -ge "\$1" ]; }
ms() { echo \$(( \$(date +%s%N) / 1000000 )); }
poll 20 has 1 || echo "FAIL: the start-up scan stored nothing"
t0=\$(ms); cp "$work/src/copied.flac" "$music/"
poll 10 has 2 && echo "copied file: row after \$(( \$(ms) - t0 )) ms"
t0=\$(ms); mkdir -p "$music/new/deeper"; cp "$work/src/deep.ogg" "$music/new/deeper/"
poll 10 has 3 && echo "file in a new folder: row after \$(( \$(ms) - t0 )) ms"
# Half the file, a pause of 1.5 s, the rest.
size=\$(stat -c %s "$work/src/slow.mp3")
{ head -c \$(( size / 2 )) "$work/src/slow.mp3"; sleep 1.5; tail -c +\$(( size / 2 + 1 )) "$work/src/slow.mp3"; } > "$music/slow.mp3"
poll 10 has 4 && echo "slow file: row"
sleep 0.5
import -window "\$wid" "$work/list.png"
SCRIPT
out=$(run_session "$work" "$bin" ". '$work/commands.sh'")
echo "$out"
for what in "copied file" "file in a new folder" "slow file"; do
  grep -q "^$what: row" <<<"$out" || { echo "FAIL: no row for the $what"; cat "$work/stderr.txt"; exit 1; }
done
got=$(sqlite3 -separator '|' "$db" "SELECT substr(path, length('$music') + 2), title, round(duration_s) FROM tracks ORDER BY id")
want="first.mp3|First|2.0
copied.flac|Copied|2.0
new/deeper/deep.ogg|Deep|2.0
slow.mp3|Slow|8.0"
[ "$got" = "$want" ] || { echo "FAIL: rows differ"; echo "got:"; echo "$got"; echo "want:"; echo "$want"; exit 1; }

# The list shows the four rows (rows are 42 px from y = 74; titles from x = 222).
bright() { convert "$work/list.png" -crop "$1" +repage -threshold 70% -format "%[fx:int(mean*w*h)]" info:; }
for i in 0 1 2 3; do
  n=$(bright "330x30+222+$(( 74 + 42 * i + 6 ))")
  [ "$n" -gt 15 ] || { echo "FAIL: row $i draws no title ($n bright pixels)"; exit 1; }
done
n=$(bright "330x30+222+$(( 74 + 42 * 4 + 6 ))")
[ "$n" -eq 0 ] || { echo "FAIL: a fifth row is drawn"; exit 1; }

# Every track has the stamp of its file, which spares the next start reading it.
stamps=$(sqlite3 "$db" "SELECT count(*) FROM file_stamps JOIN tracks ON tracks.id = file_stamps.track_id")
[ "$stamps" = 4 ] || { echo "FAIL: $stamps stamps for 4 tracks"; exit 1; }
echo "e2e watch: ok"
