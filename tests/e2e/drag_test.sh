#!/usr/bin/env bash
# Reordering a playlist by dragging, with real X input under Xvfb: a drop
# between rows moves the entry there; a drop with the pointer outside the
# window (beside the rows, where the drop line would otherwise be) moves it
# to the end. The order is read back from library.db.
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data/tolvaren"
db="$work/data/tolvaren/library.db"
sqlite3 "$db" <<'SQL'
CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, title TEXT NOT NULL, artist TEXT NOT NULL,
  album TEXT NOT NULL, duration_s REAL NOT NULL DEFAULT 0);
CREATE TABLE playlists (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);
CREATE TABLE playlist_tracks (playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE, position INTEGER NOT NULL DEFAULT 0,
  UNIQUE(playlist_id, track_id));
INSERT INTO tracks (path, title, artist, album, duration_s) VALUES
  ('/m/1', 'One', 'A', 'B', 60), ('/m/2', 'Two', 'A', 'B', 60), ('/m/3', 'Three', 'A', 'B', 60), ('/m/4', 'Four', 'A', 'B', 60);
INSERT INTO playlists (name) VALUES ('Mix');
INSERT INTO playlist_tracks VALUES (1, 1, 0), (1, 2, 1), (1, 3, 2), (1, 4, 3);
SQL

cat > "$work/session.sh" <<SCRIPT
set -u
. "$here/lib.sh"
order() { sqlite3 "$db" "SELECT group_concat(track_id, ' ') FROM (SELECT track_id FROM playlist_tracks ORDER BY position)"; }
order_is() { test "\$(order)" = "\$1"; }
HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw" \
  "$bin" 2> "$work/stderr.txt" &
pid=\$!
wid=\$(wait_for_window \$pid) || exit 1
wait_for_drawn "\$wid" || echo "FAIL: the window was never drawn"
eval "\$(xdotool getwindowgeometry --shell "\$wid")"
# The playlist in the sidebar, then its rows below the heading and the
# column header: 42 px each from y 99 (window coordinates).
xdotool mousemove --window "\$wid" 60 190 click 1
sleep 0.5
drag() {  # from row y, through window points, to a final screen point
  xdotool mousemove --window "\$wid" 220 "\$1" mousedown 1
  shift
  while [ \$# -gt 2 ]; do xdotool mousemove --window "\$wid" "\$1" "\$2"; sleep 0.05; shift 2; done
  xdotool mousemove "\$1" "\$2"
  sleep 0.1
  xdotool mouseup 1
}
# Row One (y 120) dropped onto the upper half of row Four (225-267): before it.
drag 120 400 140 400 180 400 220 \$(( X + 400 )) \$(( Y + 235 ))
poll 3 order_is "2 3 1 4" && echo "moved between rows" || echo "FAIL: drop between rows gave \$(order)"
# Row Two (now first) dragged out to the left of the window at the height of row Three: to the end.
drag 120 400 140 300 170 100 200 \$(( X - 60 )) \$(( Y + 200 ))
poll 3 order_is "3 1 4 2" && echo "moved to the end" || echo "FAIL: drop outside the window gave \$(order)"
python3 "$here/close_window.py" "\$wid"
wait_for_exit \$pid || kill \$pid
wait \$pid
SCRIPT
out=$(xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh") || out+=$'\nFAIL: the session ended early'
echo "$out"
if grep -q FAIL <<<"$out"; then cat "$work/stderr.txt"; exit 1; fi
echo "e2e drag: ok"
