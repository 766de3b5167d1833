#!/usr/bin/env bash
# The embedded cover in the real window under Xvfb: playing a file with a
# 1000 × 1000 JPEG shows that picture at the thumbnail's place in the
# transport bar; playing another file with a picture of the same size shows
# the new one (a same-size upload must reach the screen too); a file without
# a picture shows the placeholder at once; a file without a picture in a
# disc folder ("CD1") shows the album folder's "Cover.JPG".
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data/tolvaren" "$work/music"

with_cover() {  # title colour out
  ffmpeg -v error -nostdin -y -f lavfi -i "color=c=$2:s=1000x1000" -frames:v 1 "$work/$2.jpg"
  ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:duration=20 -i "$work/$2.jpg" -map 0 -map 1 \
    -c:a libmp3lame -b:a 64k -c:v copy -id3v2_version 3 -metadata title="$1" \
    -metadata:s:v comment="Cover (front)" "$3"
}
with_cover "A Red" red "$work/music/a.mp3"
with_cover "B Blue" blue "$work/music/b.mp3"
ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:duration=20 -c:a libmp3lame -metadata title="C Plain" \
  "$work/music/c.mp3"
mkdir -p "$work/music/Album/CD1"
ffmpeg -v error -nostdin -y -f lavfi -i "color=c=lime:s=600x600" -frames:v 1 "$work/music/Album/Cover.JPG"
ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:duration=20 -c:a libmp3lame -metadata title="D Disc" \
  "$work/music/Album/CD1/d.mp3"
db="$work/data/tolvaren/library.db"
sqlite3 "$db" "CREATE TABLE folders (path TEXT PRIMARY KEY); INSERT INTO folders VALUES ('$work/music');"

cat > "$work/session.sh" <<SCRIPT
set -u
. "$here/lib.sh"
# The thumbnail sits at the left of the bar: x 16-66, y 611-661; this point
# is inside it and clear of the placeholder's "♪".
thumb() { pixel "\$wid" 24 620; }
shows() {  # R G B: the thumbnail's centre is close to that colour
  local p
  p=\$(thumb)
  awk -v p="\$p" -v r="\$1" -v g="\$2" -v b="\$3" 'BEGIN { split(p, c, ","); d = (c[1]-r)^2 + (c[2]-g)^2 + (c[3]-b)^2; exit !(d < 40*40*3) }'
}
rows() { test "\$(sqlite3 "$db" "SELECT count(*) FROM tracks" 2>/dev/null)" = 4; }
play_row() {  # y of the row
  xdotool mousemove --window "\$wid" 500 "\$1"
  sleep 0.2
  xdotool click --repeat 2 --delay 100 1
}
HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw" \
  "$bin" 2> "$work/stderr.txt" &
pid=\$!
wid=\$(wait_for_window \$pid) || exit 1
wait_for_drawn "\$wid" || echo "FAIL: the window was never drawn"
poll 10 rows || echo "FAIL: the library did not fill"
sleep 0.5
import -window "\$wid" "$work/before.png"
# The rows in scan order are unknown: find each title's row by playing and looking.
for y in 95 137 179 221; do
  play_row \$y
  t0=\$(date +%s%N)
  if poll 3 shows 254 0 0; then
    echo "red after \$(( (\$(date +%s%N) - t0) / 1000000 )) ms (row \$y)"; red=\$y
  elif poll 1 shows 0 0 254; then
    echo "blue (row \$y)"; blue=\$y
  elif poll 1 shows 0 254 0; then
    echo "green from the folder (row \$y)"; green=\$y
  elif shows 28 28 28; then
    echo "placeholder (row \$y)"; plain=\$y
  else
    echo "row \$y shows \$(thumb)"
  fi
  import -window "\$wid" "$work/row\$y.png"
done
import -window "\$wid" "$work/after.png"
# Red, then blue (same size), then the plain file: each change reaches the screen.
play_row \${red:-95}; poll 3 shows 254 0 0 && echo "red again" || echo "FAIL: red cover not shown"
play_row \${blue:-137}; poll 3 shows 0 0 254 && echo "blue again" || echo "FAIL: same-size blue cover not shown"
play_row \${plain:-179}; poll 3 shows 28 28 28 && echo "placeholder again" || echo "FAIL: old cover stayed: \$(thumb)"
play_row \${green:-221}; poll 3 shows 0 254 0 && echo "folder cover again" || echo "FAIL: folder cover not shown: \$(thumb)"
python3 "$here/close_window.py" "\$wid"
wait_for_exit \$pid || kill \$pid
wait \$pid
SCRIPT
out=$(xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh") || out+=$'\nFAIL: the session ended early'
echo "$out"
[ -n "${TOLVAREN_SHOTS:-}" ] && cp "$work"/*.png "$TOLVAREN_SHOTS"/ 2>/dev/null
if grep -q FAIL <<<"$out" || ! grep -q "^red after" <<<"$out" || ! grep -q "^blue" <<<"$out" ||
  ! grep -q "^green from the folder" <<<"$out"; then
  cat "$work/stderr.txt"; exit 1
fi
echo "e2e cover: ok"
