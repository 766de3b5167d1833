#!/usr/bin/env bash
# Real pointer and keyboard input in the real window under Xvfb: a click puts
# the caret in the search field, typed text filters the list on screen, and
# the pointer hovers the row it is over.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data"

session() {  # $1: commands to run while the window is open
  cat > "$work/session.sh" <<SCRIPT
set -u
. "$here/lib.sh"
HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw" \
  "$bin" 2>> "$work/stderr.txt" &
pid=\$!
wid=\$(wait_for_window \$pid) || exit 1
sleep 1
$1
python3 "$here/close_window.py" "\$wid"
wait_for_exit \$pid || kill \$pid
wait \$pid
SCRIPT
  xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh"
}

# The first start creates the database; then a library of 20 tracks goes in.
session ':'
db="$work/data/tolvaren/library.db"
for i in $(seq 1 20); do
  echo "INSERT INTO tracks (path, title, artist, album, duration_s) VALUES ('/m/$i.mp3', 'Song $i', 'Artist', 'Album', 60);"
done | sqlite3 "$db"

# Rows region of the central area, below the column header (window coordinates).
rows="780x400+210+80"
spread() { convert "$1" -crop "$rows" -format '%[fx:standard_deviation]' info:; }
row_mean() { convert "$1" -crop "300x30+300+$2" -format '%[fx:mean]' info:; }

session '
import -window "$wid" "'"$work"'/before.png"
xdotool mousemove --window "$wid" 400 150
sleep 0.5
import -window "$wid" "'"$work"'/hover.png"
xdotool mousemove --window "$wid" 500 28 click 1
sleep 0.3
xdotool type --delay 30 zzz
sleep 0.6
import -window "$wid" "'"$work"'/typed.png"
'

# Rows with text before typing; none after "zzz" (nothing matches).
before=$(spread "$work/before.png")
typed=$(spread "$work/typed.png")
awk -v b="$before" 'BEGIN { exit !(b > 0.01) }' || { echo "FAIL: no rows drawn before typing ($before)"; exit 1; }
awk -v t="$typed" 'BEGIN { exit !(t < 0.002) }' || { echo "FAIL: rows still drawn after typing zzz ($typed)"; exit 1; }
# The hovered row (y 116-158 holds y 150) is lighter than the same row without the pointer.
plain=$(row_mean "$work/before.png" 122)
hovered=$(row_mean "$work/hover.png" 122)
awk -v p="$plain" -v h="$hovered" 'BEGIN { exit !(h > p + 0.005) }' || { echo "FAIL: no hover fill under the pointer ($plain vs $hovered)"; exit 1; }
echo "e2e input: ok"
