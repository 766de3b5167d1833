#!/usr/bin/env bash
# The real binary under Xvfb at 100 % and at 150 % (the desktop's resource
# database saying Xft.dpi: 144, as `xrdb -merge` leaves it): at 150 % the
# window opens 1.5 times as large with a smallest size 1.5 times as large,
# the panels are laid out at 1.5 times their sizes with the one-pixel rules
# still one pixel, and the text is rasterised at 1.5 times its size: 1.5
# times as large, and sharper than the 100 % text stretched to that size. A
# window already open when the setting changes follows it once moved. Saves
# the screenshots (to $TOLVAREN_SHOTS when set).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
new_workspace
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
  local name=$1 resources=$2 later=${3:-} before=""
  [ -z "$resources" ] || before="python3 '$here/set_resources.py' '$resources'"
  run_session "$work" "$bin" "$(cat <<COMMANDS
if [ -n "$later" ]; then
  python3 "$here/set_resources.py" "$later"
  xdotool windowmove "\$wid" 20 20
  resized() { xdotool getwindowgeometry "\$wid" | grep -q 'Geometry: 1590x1020'; }
  poll 5 resized || echo "the window kept its size" >&2
  sleep 0.5  # the frames at the new size
fi
xdotool getwindowgeometry "\$wid" | sed -n 's/.*Geometry: //p' > "$work/$name.size"
/usr/bin/python3 -c "
from Xlib import display
h = display.Display().create_resource_object('window', \$wid).get_wm_normal_hints()
print(f'{h.min_width}x{h.min_height}')" > "$work/$name.min"
import -window "\$wid" "$shots/$name.png"
COMMANDS
)" "$before" "-screen 0 1920x1200x24 -noreset"
}
shot plain ""
shot scaled "Xft.dpi:	144"
shot moved "" "Xft.dpi:	144"

. "$here/scale_checks.sh"
plain_png=$shots/plain.png scaled_png=$shots/scaled.png scratch=$work
fail() { scale_fail "$@"; }
[ "$(cat "$work/plain.size")" = 1060x680 ] || fail "the window at 100 % is $(cat "$work/plain.size")"
[ "$(cat "$work/scaled.size")" = 1590x1020 ] || fail "the window at 150 % is $(cat "$work/scaled.size"), not 1590x1020"
# The smallest size the window may take scales too.
[ "$(cat "$work/plain.min")" = 720x500 ] || fail "the smallest window at 100 % is $(cat "$work/plain.min")"
[ "$(cat "$work/scaled.min")" = 1080x750 ] || fail "the smallest window at 150 % is $(cat "$work/scaled.min")"
[ "$(cat "$work/moved.min")" = 1080x750 ] || fail "the smallest window after the change is $(cat "$work/moved.min")"
check_panels
# Rows 42 px high, 63 at 150 %: the first striped, the second not.
same 1000 100 1500 150 "the first row's stripe"
same 1000 150 1500 225 "the second row"
# Text: "Tolvaren" beside the mark, and the first row's title.
check_text "Tolvaren" 80x26+50+20 120x39+75+30
check_text "the first title" 160x42+205+74 240x63+307+111

# A window that finds itself on a denser display while running is laid out
# anew at its scale, as one that started there (the spinner and the
# re-tag's line at the sidebar's foot aside: they move with time). Edges
# may differ by one level of 255: a frame drawn whole and one redrawn in
# part round anti-aliased edges apart.
[ "$(cat "$work/moved.size")" = 1590x1020 ] || fail "the window after the change is $(cat "$work/moved.size")"
for region in 1590x780+0+0 1290x132+300+888; do
  differ=$(compare -metric AE -fuzz 1% -crop "$region" "$shots/scaled.png" "$shots/moved.png" null: 2>&1 || true)
  [ "$differ" = 0 ] || fail "after the change, $differ pixels of $region differ from a start at 150 %"
done
echo "e2e scale: ok ($shots)"
