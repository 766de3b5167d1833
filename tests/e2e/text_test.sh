#!/usr/bin/env bash
# The real binary under Xvfb with titles in many scripts: Hebrew, Arabic,
# numbers inside Hebrew, a Hebrew word inside Latin, a title with a newline,
# one with ESC, U+1D11E, Hangul, Thai, Devanagari and Chinese. Each title
# draws, and every row's text stays on its one line. Saves the screenshot
# (to $TOLVAREN_SHOTS when set) to be looked at: glyph order is checked by
# the headless tests.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
new_workspace
session() { run_session "$work" "$bin" "$1"; }

db=$(new_library "$work" "$bin")
# Rows load ordered by artist: the artists number them.
sqlite3 "$db" <<'SQL'
INSERT INTO tracks (path, title, artist, album, duration_s) VALUES
  ('/m/01.mp3', 'שלום עולם', '01 Hebrew', 'אלבום', 61),
  ('/m/02.mp3', 'سلام عليكم', '02 Arabic', 'موسيقى', 62),
  ('/m/03.mp3', '123 עברית 456', '03 Numbers in Hebrew', '(שיר)', 63),
  ('/m/04.mp3', 'Hello שלום world', '04 Latin and Hebrew', 'Mixed', 64),
  ('/m/05.mp3', 'Line one' || char(10) || 'Line two', '05 Newline', 'Two' || char(13) || char(10) || 'lines', 65),
  ('/m/06.mp3', 'Escape' || char(27) || '[0m here' || char(7), '06 ESC and BEL', 'Controls', 66),
  ('/m/07.mp3', 'Clef 𝄞 and 🎸', '07 Outside the BMP', 'Symbols', 67),
  ('/m/08.mp3', '안녕하세요 노래', '08 Hangul', '앨범', 68),
  ('/m/09.mp3', 'สวัสดีครับ เพลง', '09 Thai', 'อัลบั้ม', 69),
  ('/m/10.mp3', 'नमस्ते दुनिया', '10 Devanagari', 'गीत', 70),
  ('/m/11.mp3', '雨の日の音楽', '11 Chinese and Japanese', '音楽 第二集', 71);
INSERT INTO playlists (name) VALUES ('قائمة عربية');
SQL

session 'import -window "$wid" "'"$shots"'/text.png"'

shot=$shots/text.png
# Bright pixels (titles) in a rectangle WxH+X+Y.
bright() { convert "$shot" -crop "$1" +repage -threshold 70% -format "%[fx:int(mean*w*h)]" info:; }
# Rows are 42 px from y = 74; the title column runs from x = 222 to the artist column at 559.
for i in $(seq 0 10); do
  top=$(( 74 + 42 * i ))
  n=$(bright "330x30+222+$(( top + 6 ))")
  [ "$n" -gt 15 ] || { echo "FAIL: row $i draws no title ($n bright pixels)"; exit 1; }
  # One line in the middle of its row: nothing in its top or bottom 7 px.
  for band in "830x7+210+$top" "830x7+210+$(( top + 35 ))"; do
    n=$(bright "$band")
    [ "$n" -eq 0 ] || { echo "FAIL: row $i draws outside its line ($n bright pixels in $band)"; exit 1; }
  done
done
echo "e2e text: ok ($shot)"
