#!/usr/bin/env bash
# Every context menu and the playlist-name editor's buttons, as they reach
# the screen of the real window under Xvfb: the text pixels inside each menu
# (a menu once opened with its rows and no text at all), the red of
# "🗑  Delete", the sub-menu's rows, the "✓" and "✕" glyphs (not two U+FFFD),
# and the name typed after the editor let go of the keyboard going where the
# user clicked. Saves the screenshots (to $TOLVAREN_SHOTS when set).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
new_workspace
session() { run_session "$work" "$bin" "$1"; }

db=$(new_library "$work" "$bin")
sqlite3 "$db" <<'SQL'
INSERT INTO tracks (id, path, title, artist, album, duration_s) VALUES
  (1, '/nonexistent/1.mp3', 'Blue Road', 'Echo City', 'Night Fire', 301),
  (2, '/nonexistent/2.mp3', 'Green Field', 'Echo City', 'Night Fire', 200),
  (3, '/nonexistent/3.mp3', 'Red Sky', 'Echo City', 'Night Fire', 100);
INSERT INTO playlists (id, name) VALUES (1, 'Alpha'), (2, 'Beta');
INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (1, 1, 0), (1, 2, 1);
SQL

# Window coordinates at the default 1060 × 680: the first row of the list at
# y 95 (120 in a playlist, below its heading), the sidebar's first playlist at y 193, "Queue" at y 123. A menu opens
# with its top-left corner at the pointer.
out=$(session '
shot() { import -window "$wid" "'"$shots"'/$1.png"; }
open_menu() {  # X Y NAME: right-click, wait for the popup, save it
  xdotool mousemove --window "$wid" "$1" "$2" click 3
  sleep 0.6
  shot "$3"
}
close_menu() { xdotool key Escape; sleep 0.3; }
open_menu 400 95 library_menu
xdotool mousemove --window "$wid" 440 128   # "Add to Playlist  ▸"
sleep 1
shot submenu
close_menu
xdotool mousemove --window "$wid" 400 95 click --repeat 2 --delay 80 1   # current track: the first row
sleep 0.5
xdotool mousemove --window "$wid" 40 123 click 1                        # Queue
sleep 0.5
open_menu 400 95 queue_menu
close_menu
xdotool mousemove --window "$wid" 40 193 click 1                        # the playlist Alpha
sleep 0.5
open_menu 400 120 playlist_menu
close_menu
open_menu 40 193 sidebar_menu
xdotool mousemove --window "$wid" 60 205 click 1                        # "✏  Rename"
sleep 0.6
shot rename_editor
xdotool mousemove --window "$wid" 500 28 click 1                        # the search field
sleep 0.3
xdotool type --delay 40 zq
sleep 0.3
xdotool key Return
sleep 0.5
shot after_search
')
echo "$out"

# Pixels of a rectangle (W H X Y) that are text: bright grey, or the accent red.
bright() { convert "$shots/$1.png" -crop "$2x$3+$4+$5" -colorspace Gray -threshold 60% -format "%[fx:int(mean*w*h)]" info:; }
red() { convert "$shots/$1.png" -crop "$2x$3+$4+$5" -fx "r>0.6 && g<0.45 && b<0.4" -format "%[fx:int(mean*w*h)]" info:; }
fail=0
check() {  # NAME FIGURE MIN WHAT
  if [ "$2" -ge "$3" ]; then echo "ok: $4 ($2 px)"; else echo "FAIL: $4 ($2 px, expected at least $3)"; fail=1; fi
}
# Each menu: what lies inside the popup below and right of the pointer.
check library_menu "$(bright library_menu 140 70 402 97)" 80 "text in the library row menu"
check submenu "$(bright submenu 130 60 535 97)" 80 "text in the Add to Playlist sub-menu"
check queue_menu "$(bright queue_menu 140 50 402 97)" 40 "text in the queue row menu"
check playlist_menu "$(bright playlist_menu 160 70 402 122)" 80 "text in the playlist row menu"
check sidebar_menu "$(bright sidebar_menu 110 20 42 195)" 30 "\"✏  Rename\" in the playlist menu"
check sidebar_menu "$(red sidebar_menu 110 22 42 215)" 30 "red \"🗑  Delete\" in the playlist menu"

# The editor's buttons: grey fills right of the field; each holds bright ink,
# and the two differ (two U+FFFD would be the same picture).
row=$(convert "$shots/rename_editor.png" -crop 120x1+130+187 -depth 8 txt:- | awk -F'[(,)]' 'NR>1 && $3==$4 && $4==$5 && $3>=50 && $3<=80 {print $0}' | sed -n 's/^\([0-9]*\),.*/\1/p')
first=$(echo "$row" | head -n 1); last=$(echo "$row" | tail -n 1)
if [ -z "$first" ]; then
  echo "FAIL: no editor buttons beside the rename field"; fail=1
else
  x0=$((130 + first)); x1=$((130 + last)); mid=$(( (x0 + x1) / 2 ))
  convert "$shots/rename_editor.png" -crop "$((mid - x0))x14+$x0+180" +repage "$work/tick.png"
  convert "$shots/rename_editor.png" -crop "$((mid - x0))x14+$mid+180" +repage "$work/cross.png"
  tick=$(convert "$work/tick.png" -colorspace Gray -threshold 55% -format "%[fx:int(mean*w*h)]" info:)
  cross=$(convert "$work/cross.png" -colorspace Gray -threshold 55% -format "%[fx:int(mean*w*h)]" info:)
  # Their ink alone, cut to its bounds: two copies of one glyph come out the
  # same wherever each button put it.
  convert "$work/tick.png" -colorspace Gray -threshold 55% -trim +repage "$work/tick_ink.png"
  convert "$work/cross.png" -colorspace Gray -threshold 55% -trim +repage "$work/cross_ink.png"
  if [ "$(identify -format %wx%h "$work/tick_ink.png")" != "$(identify -format %wx%h "$work/cross_ink.png")" ]; then
    differ=99
  else
    differ=$(compare -metric AE "$work/tick_ink.png" "$work/cross_ink.png" null: 2>&1 || true)
  fi
  check rename_editor "$tick" 3 "ink on the ✓ button"
  check rename_editor "$cross" 3 "ink on the ✕ button"
  check rename_editor "${differ%% *}" 4 "✓ and ✕ drawn as different glyphs"
fi

# The click in the search field ended the edit (keeping the name) and took the
# keyboard: the letters filtered the list, Enter there created nothing.
names=$(sqlite3 "$db" "SELECT group_concat(name, ',') FROM (SELECT name FROM playlists ORDER BY id)")
[ "$names" = "Alpha,Beta" ] || { echo "FAIL: playlists are \"$names\", expected Alpha,Beta"; fail=1; }
left=$(bright after_search 600 120 210 75)
if [ "$left" -le 5 ]; then echo "ok: the typed letters filtered the list"; else echo "FAIL: row text left after typing zq in the search field ($left px)"; fail=1; fi

if [ "$fail" -ne 0 ]; then
  cat "$work/stderr.txt" 2>/dev/null || true
  exit 1
fi
echo "e2e menus: ok ($shots)"
