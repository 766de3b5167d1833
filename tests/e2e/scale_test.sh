#!/usr/bin/env bash
# The real binary under Xvfb at 100 % and at 150 % (the desktop's resource
# database saying Xft.dpi: 144, as `xrdb -merge` leaves it): at 150 % the
# window opens 1.5 times as large, the panels are laid out at 1.5 times their
# sizes with the one-pixel rules still one pixel, and the text is rasterised
# at 1.5 times its size: 1.5 times as tall, and sharper than the 100 % text
# stretched to that size. Saves both screenshots (to $TOLVAREN_SHOTS when set).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shots=${TOLVAREN_SHOTS:-$work/shots}
mkdir -p "$shots" "$work/home" "$work/data"

. "$here/session.sh"
db=$(new_library "$work" "$bin")
sqlite3 "$db" <<'SQL'
INSERT INTO tracks (path, title, artist, album, duration_s) VALUES
  ('/m/1.mp3', 'Blue Road', 'Echo City', 'Night Fire', 301.4),
  ('/m/2.mp3', 'Straße nach Süden', 'Björk Ørsted', 'Über alles', 75),
  ('/m/3.mp3', '雨の日の音楽', '坂本', '音楽', 3725);
SQL

# shot NAME RESOURCES [LATER]: one start on a screen large enough for the
# scaled window, with the server's resource database set to RESOURCES (left
# empty when RESOURCES is); the window's size goes to NAME.size. With LATER,
# the resources are set to LATER once the window is drawn and the window is
# moved (as to another monitor), and the shot waits for it to change size.
# The server must not reset when the client that set the resources leaves:
# that would clear them.
shot() {
  local name=$1 resources=$2 later=${3:-}
  cat > "$work/scaled.sh" <<SCRIPT
set -u
if [ -n "$resources" ]; then python3 "$here/set_resources.py" "$resources"; fi
HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw" \
  "$bin" 2>> "$work/stderr.txt" &
pid=\$!
. "$here/lib.sh"
wid=\$(wait_for_window \$pid) || exit 1
wait_for_drawn "\$wid" || echo "the window was never drawn" >&2
if [ -n "$later" ]; then
  python3 "$here/set_resources.py" "$later"
  xdotool windowmove "\$wid" 20 20
  resized() { xdotool getwindowgeometry "\$wid" | grep -q 'Geometry: 1590x1020'; }
  poll 5 resized || echo "the window kept its size" >&2
  sleep 0.5  # the frames at the new size
fi
xdotool getwindowgeometry "\$wid" | sed -n 's/.*Geometry: //p' > "$work/$name.size"
import -window "\$wid" "$shots/$name.png"
python3 "$here/close_window.py" "\$wid" || true
wait_for_exit \$pid || true
kill \$pid 2>/dev/null || true
wait \$pid || true
SCRIPT
  xvfb-run -a -s "-screen 0 1920x1200x24 -noreset" bash "$work/scaled.sh"
}
shot plain ""
shot scaled "Xft.dpi:	144"
shot moved "" "Xft.dpi:	144"

fail() { echo "FAIL: $*"; exit 1; }
[ "$(cat "$work/plain.size")" = 1060x680 ] || fail "the window at 100 % is $(cat "$work/plain.size")"
[ "$(cat "$work/scaled.size")" = 1590x1020 ] || fail "the window at 150 % is $(cat "$work/scaled.size"), not 1590x1020"

pixel() { convert "$shots/$1.png" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:; }
# same X Y: the 100 % pixel at (X, Y) and the 150 % one at (1.5 X, 1.5 Y) agree.
same() {
  local a b
  a=$(pixel plain "$1" "$2")
  b=$(pixel scaled "$3" "$4")
  [ "$a" = "$b" ] || fail "$5: ($1, $2) at 100 % is $a, ($3, $4) at 150 % is $b"
}
# The sidebar's edge: 200 px wide at 100 %, 300 at 150 %, each with its
# one-pixel rule as the last column.
same 198 300 298 450 "sidebar fill left of its rule"
same 199 300 299 450 "the sidebar's rule"
same 200 300 300 450 "central fill right of the rule"
# The transport bar: 88 px high at 100 %, 132 at 150 %, its top rule one pixel.
same 150 591 150 887 "sidebar above the bar"
same 150 592 150 888 "the bar's top rule"
same 150 593 150 889 "the bar's fill below its rule"
# Rows 42 px high, 63 at 150 %: the first striped, the second not.
same 1000 100 1500 150 "the first row's stripe"
same 1000 150 1500 225 "the second row"

# Text: "Tolvaren" beside the mark, and the first row's title.
# ink IMAGE GEOMETRY: the bounding box (WxH) of pixels brighter than half.
ink() { convert "$shots/$1.png" -crop "$2" +repage -colorspace gray -threshold 50% -format "%@" info: | sed 's/+.*//'; }
# sharpness IMAGE: of the pixels with some ink (above 20 %), the share that
# are nearly full (above 70 %); a stretched bitmap spreads each edge.
sharpness() { convert "$1" -colorspace gray \( +clone -threshold 70% \) \( -clone 0 -threshold 20% \) -delete 0 -format "%[fx:mean]\n" info: | awk 'NR == 1 { a = $1 } NR == 2 { print (a / $1) }'; }
check_text() {
  local what=$1 plain_box=$2 scaled_box=$3
  local i100 i150
  i100=$(ink plain "$plain_box")
  i150=$(ink scaled "$scaled_box")
  # 1.5 times as wide and tall, to the hinting's rounding: each size puts
  # its letter heights and each glyph's advance on whole pixels.
  awk -v a="$i100" -v b="$i150" 'BEGIN { split(a, p, "x"); split(b, q, "x");
      exit !(q[1] >= 1.5 * p[1] * 0.88 && q[1] <= 1.5 * p[1] * 1.12 && q[2] >= 1.5 * p[2] - 3 && q[2] <= 1.5 * p[2] + 3) }' ||
    fail "$what: ${i150} px at 150 %, ${i100} px at 100 %"
  convert "$shots/plain.png" -crop "$plain_box" +repage "$work/p.png"
  convert "$shots/scaled.png" -crop "$scaled_box" +repage "$work/s.png"
  convert "$work/p.png" -filter Triangle -resize 150% "$work/stretched.png"
  local sharp stretched
  sharp=$(sharpness "$work/s.png")
  stretched=$(sharpness "$work/stretched.png")
  awk -v s="$sharp" -v t="$stretched" 'BEGIN { exit !(s > t * 1.1) }' ||
    fail "$what: at 150 % no sharper ($sharp) than the 100 % text stretched ($stretched)"
  echo "$what: ${i100} px -> ${i150} px; sharpness $sharp (the 100 % text stretched: $stretched)"
}
check_text "Tolvaren" 80x26+50+20 120x39+75+30
check_text "the first title" 160x42+205+74 240x63+307+111

# A window that finds itself on a denser display while running is laid out
# anew at its scale, exactly as one that started there (the spinner and the
# re-tag's line at the sidebar's foot aside: they move with time).
[ "$(cat "$work/moved.size")" = 1590x1020 ] || fail "the window after the change is $(cat "$work/moved.size")"
for region in 1590x780+0+0 1290x132+300+888; do
  differ=$(compare -metric AE -crop "$region" "$shots/scaled.png" "$shots/moved.png" null: 2>&1 || true)
  [ "$differ" = 0 ] || fail "after the change, $differ pixels of $region differ from a start at 150 %"
done
echo "e2e scale: ok ($shots)"
