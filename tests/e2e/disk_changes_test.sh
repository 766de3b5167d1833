#!/usr/bin/env bash
# The real binary under Xvfb with one registered folder, while other programs
# change it: an album folder renamed (its rows follow and keep their ids, and
# a file copied into it afterwards arrives), a file renamed, a tag edited by
# metaflac, a file deleted (its row stays, marked missing and dimmed, with a
# line under the track count). library.db is read with sqlite3 after each
# change; the screenshot is checked for the missing mark and the line.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
new_workspace
mkdir -p "$work/src"

tone() {  # output, ffmpeg options...
  local out=$1
  shift
  ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" -ac 1 "$@" "$out"
}
music="$work/music"
mkdir -p "$music/Album One" "$music/Album Two"
tone "$music/Album One/a.flac" -c:a flac -metadata title=Anna -metadata artist=X
tone "$music/Album One/b.mp3" -c:a libmp3lame -b:a 32k -metadata title=Bern -metadata artist=X
tone "$music/Album Two/c.flac" -c:a flac -metadata title=Cleo -metadata artist=Y
tone "$music/Album Two/d.mp3" -c:a libmp3lame -b:a 32k -metadata title=Dora -metadata artist=Y
tone "$work/src/e.mp3" -c:a libmp3lame -b:a 32k -metadata title=Emil -metadata artist=Z

db=$(new_library "$work" "$bin")
sqlite3 "$db" "INSERT INTO folders (path) VALUES ('$music');"

cat > "$work/commands.sh" <<SCRIPT
q() { sqlite3 "$db" "\$1" 2>/dev/null || echo "?"; }
is() { [ "\$(q "\$1")" = "\$2" ]; }
ms() { echo \$(( \$(date +%s%N) / 1000000 )); }
poll 20 is "SELECT count(*) FROM tracks" 4 || echo "FAIL: the start-up scan did not store 4 rows"
q "SELECT path || '|' || id FROM tracks ORDER BY path" > "$work/ids-before.txt"

t0=\$(ms); mv "$music/Album One" "$music/Album 1"
poll 10 is "SELECT count(*) FROM tracks WHERE path LIKE '%/Album 1/%'" 2 && echo "folder renamed: rows after \$(( \$(ms) - t0 )) ms"
t0=\$(ms); cp "$work/src/e.mp3" "$music/Album 1/"
poll 10 is "SELECT count(*) FROM tracks WHERE path LIKE '%/Album 1/e.mp3'" 1 && echo "copied into the renamed folder: row after \$(( \$(ms) - t0 )) ms"
t0=\$(ms); mv "$music/Album Two/d.mp3" "$music/Album Two/dora.mp3"
poll 10 is "SELECT count(*) FROM tracks WHERE path LIKE '%/dora.mp3'" 1 && echo "file renamed: row after \$(( \$(ms) - t0 )) ms"
t0=\$(ms); metaflac --remove-tag=TITLE --set-tag=TITLE=Clementine "$music/Album Two/c.flac"
poll 10 is "SELECT title FROM tracks WHERE path LIKE '%/c.flac'" Clementine && echo "tag edited: row after \$(( \$(ms) - t0 )) ms"
t0=\$(ms); rm "$music/Album 1/b.mp3"
poll 10 is "SELECT count(*) FROM missing_tracks" 1 && echo "file deleted: marked after \$(( \$(ms) - t0 )) ms"
sleep 0.5
import -window "\$wid" "$shots/disk-changes.png"
SCRIPT
out=$(run_session "$work" "$bin" ". '$work/commands.sh'")
echo "$out"
fail() { echo "FAIL: $*"; cat "$work/stderr.txt"; exit 1; }
grep -q "^FAIL" <<<"$out" && fail "see above"
for what in "folder renamed" "copied into the renamed folder" "file renamed" "tag edited" "file deleted"; do
  grep -q "^$what: " <<<"$out" || fail "nothing after: $what"
done

# One row per file, the moved ones under their old ids, the deleted one kept.
got=$(sqlite3 -separator '|' "$db" "SELECT substr(path, length('$music') + 2), title FROM tracks ORDER BY path")
want="Album 1/a.flac|Anna
Album 1/b.mp3|Bern
Album 1/e.mp3|Emil
Album Two/c.flac|Clementine
Album Two/dora.mp3|Dora"
[ "$got" = "$want" ] || fail "rows differ: got
$got
want
$want"
id_of() { sqlite3 "$db" "SELECT id FROM tracks WHERE path = '$music/$1'"; }
before() { grep -F "$music/$1|" "$work/ids-before.txt" | cut -d'|' -f2; }
[ "$(id_of 'Album 1/a.flac')" = "$(before 'Album One/a.flac')" ] || fail "the renamed folder's track has a new id"
[ "$(id_of 'Album Two/dora.mp3')" = "$(before 'Album Two/d.mp3')" ] || fail "the renamed file's track has a new id"
[ "$(sqlite3 "$db" "SELECT track_id FROM missing_tracks")" = "$(id_of 'Album 1/b.mp3')" ] || fail "the deleted file is not the missing one"

# On screen: the amber mark on the missing row and the amber line under the
# track count (the accent red of the current row has far more blue).
amber() { convert "$shots/disk-changes.png" -crop "$1" +repage -fx 'r > 0.5 && g > 0.28 && g < 0.6 && b < 0.15 ? 1 : 0' \
  -format "%[fx:int(mean*w*h)]" info:; }
list=$(amber "1000x400+205+60")
side=$(amber "200x120+0+560")
echo "amber pixels: list $list, sidebar $side"
[ "$list" -gt 10 ] || fail "no missing mark in the list ($list amber pixels)"
[ "$side" -gt 10 ] || fail "no missing line in the sidebar ($side amber pixels)"
echo "e2e disk changes: ok"
