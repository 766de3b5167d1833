#!/usr/bin/env bash
# The real binary under Xvfb with a small library: the window shows the panel
# fills of the dark look, the column header and the striped rows with their
# texts. Saves the screenshot (to $TOLVAREN_SHOTS when set). Real pointer and
# keyboard input is input_test.sh's concern.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
new_workspace
session() { run_session "$work" "$bin" "$1"; }

# The first start creates the database; then a small library goes in.
db=$(new_library "$work" "$bin")
sqlite3 "$db" <<'SQL'
INSERT INTO tracks (path, title, artist, album, duration_s) VALUES
  ('/m/1.mp3', 'Blue Road', 'Echo City', 'Night Fire', 301.4),
  ('/m/2.mp3', 'Straße nach Süden', 'Björk Ørsted', 'Über alles', 75),
  ('/m/3.mp3', '雨の日の音楽', '坂本', '音楽', 3725),
  ('/m/4.mp3', 'Любовь', 'Ансамбль', 'Песни', 0);
INSERT INTO playlists (name) VALUES ('Road trip');
SQL

# Second start: the library.
session 'import -window "$wid" "'"$shots"'/library.png"'

pixel() { convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:; }
expect() {
  local got
  got=$(pixel "$shots/$1" "$2" "$3")
  [ "$got" = "$4" ] || { echo "FAIL: $1 ($2, $3) is $got, expected $4"; exit 1; }
}
# Bright pixels (titles) in a rectangle.
bright() { convert "$shots/$1" -crop "$2" -threshold 70% -format "%[fx:int(mean*w*h)]" info:; }

expect library.png 600 5 10,10,10      # central area
expect library.png 100 300 14,14,14    # sidebar
expect library.png 150 660 13,13,13    # bottom bar (left of the transport; the seek bar runs at y 660)
expect library.png 199 300 28,28,28    # the hairline between sidebar and list, over the fills
[ "$(bright library.png 400x20+210+85)" -gt 20 ] || { echo "FAIL: no title drawn in the first row"; exit 1; }
expect library.png 1000 100 32,32,32   # first row, even: the stripe (white at alpha 2, premultiplied)
expect library.png 1000 150 10,10,10   # second row, odd: no stripe
echo "e2e screenshots: ok ($shots)"
