#!/usr/bin/env bash
# The start-up re-tag, through a local search service that answers every
# search with the wrong recording, undone in the real window under Xvfb:
# first one track through "Restore Previous Tags" in its menu, then the rest
# of the run through the menu a secondary click on "↻ Re-tag Library" opens.
# Checks the text pixels of both menus, the files' tags and decoded audio,
# and library.db (the rows and the history). Saves the screenshots (to
# $TOLVAREN_SHOTS when set).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
shots=${TOLVAREN_SHOTS:-$work/shots}
mkdir -p "$shots" "$work/home" "$work/data/tolvaren" "$work/music"

one="$work/music/A - One.mp3"
two="$work/music/A - Two.mp3"
make() {  # FILE TITLE
  ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" -ac 1 \
    -c:a libmp3lame -b:a 32k -metadata "title=$2" -metadata "artist=My Artist" -metadata "album=My Album" "$1"
}
make "$one" "One Mine"
make "$two" "Two Mine"
tags() { ffprobe -v error -show_entries format_tags=title,artist,album -of compact=p=0:nk=0 "$1"; }
audio() { ffmpeg -v error -nostdin -i "$1" -map 0:a -f md5 -; }
tags_one=$(tags "$one"); tags_two=$(tags "$two")
audio_one=$(audio "$one"); audio_two=$(audio "$two")
db="$work/data/tolvaren/library.db"
sqlite3 "$db" "CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL, artist TEXT NOT NULL, album TEXT NOT NULL, duration_s REAL NOT NULL DEFAULT 0);
  INSERT INTO tracks (path, title, artist, album, duration_s) VALUES
    ('$one', 'One Mine', 'My Artist', 'My Album', 1.0), ('$two', 'Two Mine', 'My Artist', 'My Album', 1.0);
  CREATE TABLE folders (path TEXT PRIMARY KEY); INSERT INTO folders (path) VALUES ('$work/music');"

# A search service whose first recording is always the wrong one.
. "$here/lib.sh"
start_lookup_server "$work" '{"recordings":[{"title":"Wrong Song","artist-credit":[{"name":"Cover Band"}],"releases":[{"title":"Live Hits"}]}]}' || exit 1

# Window coordinates at the default 1060 × 680: the first row of the list at
# y 95; "↻ Re-tag Library" near the sidebar's bottom. A menu opens with its
# top-left corner at the pointer.
cat > "$work/session.sh" <<SCRIPT
set -u
TOLVAREN_LOOKUP_BASE="http://127.0.0.1:$port/" HOME="$work/home" XDG_DATA_HOME="$work/data" \
  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null "$bin" 2> "$work/stderr.txt" &
pid=\$!
. "$here/lib.sh"
wid=\$(wait_for_window \$pid) || exit 1
wait_for_drawn "\$wid" || echo "the window was never drawn" >&2
shot() { import -window "\$wid" "$shots/\$1.png"; }
count() { sqlite3 "$db" "SELECT count(*) FROM tag_history WHERE state = '\$1'" 2>/dev/null; }
written() { [ "\$(count written)" = 2 ]; }
poll 15 written || echo "FAIL: the re-tag did not record two written changes"
# The re-tag's last line goes once the job ends.
sleep 2
shot retagged
xdotool mousemove --window "\$wid" 400 95 click 3
sleep 0.6
shot track_menu
xdotool mousemove --window "\$wid" 440 169 click 1
one_restored() { [ "\$(count restored)" = 1 ]; }
poll 10 one_restored || echo "FAIL: the track menu's restore did not happen"
sleep 0.5
shot track_restored
# Its history restored, the track's menu no longer offers the item.
xdotool mousemove --window "\$wid" 400 95 click 3
sleep 0.6
shot track_menu_after
xdotool key Escape
# The restore's summary ("Restored 1 file") shows for 4 s in a line of its
# own above the controls, which move back down once it goes.
sleep 4.3
xdotool mousemove --window "\$wid" 60 543 click 3
sleep 0.6
shot sidebar_menu
xdotool mousemove --window "\$wid" 100 \$(( 543 + 12 )) click 1
all_restored() { [ "\$(count restored)" = 2 ]; }
poll 10 all_restored || echo "FAIL: the sidebar's restore did not happen"
sleep 0.5
shot run_restored
python3 "$here/close_window.py" "\$wid" || true
wait_for_exit \$pid || kill \$pid
wait \$pid || true
SCRIPT
out=$(xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh")
echo "$out"
fail=0
grep -q FAIL <<<"$out" && fail=1

bright() { convert "$shots/$1.png" -crop "$2x$3+$4+$5" -colorspace Gray -threshold 60% -format "%[fx:int(mean*w*h)]" info:; }
check() {  # FIGURE MIN WHAT
  if [ "$1" -ge "$2" ]; then echo "ok: $3 ($1 px)"; else echo "FAIL: $3 ($1 px, expected at least $2)"; fail=1; fi
}
check_none() {  # FIGURE WHAT
  if [ "$1" -le 5 ]; then echo "ok: $2 ($1 px)"; else echo "FAIL: $2 ($1 px of text)"; fail=1; fi
}
# The item's row in the track menu (its fourth, below "Play Next"), and the
# sidebar's menu beside "↻ Re-tag Library"; neither there before or after.
check "$(bright track_menu 160 16 405 161)" 80 "\"Restore Previous Tags\" in the track menu"
check "$(bright sidebar_menu 190 16 66 549)" 80 "\"↺  Restore Last Re-tag (1 file)\" beside the re-tag control"
check_none "$(bright track_menu_after 160 16 405 161)" "no restore item once the track's history is restored"
check_none "$(bright retagged 190 16 66 549)" "no menu beside the re-tag control before the secondary click"

# The files and the library are as before the re-tag; the audio never changed.
for f in one two; do
  file=${!f}; want_tags=tags_$f; want_audio=audio_$f
  [ "$(tags "$file")" = "${!want_tags}" ] || { echo "FAIL: $f has tags $(tags "$file")"; fail=1; }
  [ "$(audio "$file")" = "${!want_audio}" ] || { echo "FAIL: $f's decoded audio changed"; fail=1; }
done
rows=$(sqlite3 "$db" "SELECT group_concat(title || '|' || artist || '|' || album, ',') FROM (SELECT * FROM tracks ORDER BY title)")
[ "$rows" = "One Mine|My Artist|My Album,Two Mine|My Artist|My Album" ] || { echo "FAIL: library rows $rows"; fail=1; }
history=$(sqlite3 "$db" "SELECT group_concat(state || ':' || old_title || '>' || new_title, ',') FROM (SELECT * FROM tag_history ORDER BY id)")
[ "$history" = "restored:One Mine>Wrong Song,restored:Two Mine>Wrong Song" ] || { echo "FAIL: history $history"; fail=1; }

if [ "$fail" -ne 0 ]; then
  cat "$work/stderr.txt" 2>/dev/null || true
  exit 1
fi
echo "e2e restore: ok ($shots)"
