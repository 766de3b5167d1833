#!/usr/bin/env bash
# Real pointer and keyboard input in the real window under Xvfb: the pointer
# hovers the row it is over, a click puts the caret in the search field, and
# typed text filters the list on screen. Each step waits for what the screen
# shows, not for a fixed time.
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data"

session() {  # $1: commands to run while the window is open
  cat > "$work/session.sh" <<SCRIPT
set -u
. "$here/lib.sh"
# Rows region of the central area, below the column header (window coordinates).
spread() { import -window "\$wid" "$work/shot.png" && convert "$work/shot.png" -crop 780x400+210+80 -format '%[fx:standard_deviation]' info:; }
row_mean() { import -window "\$wid" "$work/shot.png" && convert "$work/shot.png" -crop "300x30+300+\$1" -format '%[fx:mean]' info:; }
rows_drawn() { awk -v s="\$(spread)" 'BEGIN { exit !(s > 0.01) }'; }
rows_gone() { awk -v s="\$(spread)" 'BEGIN { exit !(s < 0.002) }'; }
hovered() { awk -v p="\$plain" -v h="\$(row_mean 122)" 'BEGIN { exit !(h > p + 0.005) }'; }
HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw" \
  "$bin" 2>> "$work/stderr.txt" &
pid=\$!
wid=\$(wait_for_window \$pid) || exit 1
$1
python3 "$here/close_window.py" "\$wid"
wait_for_exit \$pid || kill \$pid
wait \$pid
SCRIPT
  xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh"
}

# The first start creates the database; then a library of 20 tracks goes in.
session 'poll 10 test -f "'"$work"'/data/tolvaren/library.db"'
db="$work/data/tolvaren/library.db"
for i in $(seq 1 20); do
  echo "INSERT INTO tracks (path, title, artist, album, duration_s) VALUES ('/m/$i.mp3', 'Song $i', 'Artist', 'Album', 60);"
done | sqlite3 "$db"

out=$(session '
poll 10 rows_drawn || { echo "FAIL: no rows drawn"; }
plain=$(row_mean 122)
# The row at y 116-158 holds y 150: it gets the hover fill.
xdotool mousemove --window "$wid" 400 150
poll 5 hovered && echo "hover ok" || echo "FAIL: no hover fill under the pointer"
# Click the search field, type a text nothing matches: the rows go.
xdotool mousemove --window "$wid" 500 28 click 1
xdotool type --delay 30 zzz
poll 5 rows_gone && echo "filter ok" || echo "FAIL: rows still drawn after typing zzz"
')
echo "$out"
if grep -q FAIL <<<"$out" || ! grep -q "hover ok" <<<"$out" || ! grep -q "filter ok" <<<"$out"; then
  cat "$work/stderr.txt"
  exit 1
fi
echo "e2e input: ok"
