#!/usr/bin/env bash
# The Windows program under Wine, in a real window under Xvfb, in a fresh Wine
# prefix: the first start opens the window "Tolvaren" at 1060 x 680 and makes
# library.db in %APPDATA%\tolvaren; "+ Add Folder" opens the shell's folder
# dialog, which, given a path typed in and Enter, registers that folder and
# scans it; a folder registered in the database (a Z:\ path) is scanned at the
# next start into the expected rows; a double click plays a row into SDL's
# disk audio driver; a folder and a file dropped through XDND are added;
# files copied into a registered folder and into a new folder below it while
# the window is open become rows (ReadDirectoryChangesW); what the start-up
# re-tag wrote into a file is undone from its row's menu; with the prefix's
# display set to 150 % (LogPixels 144) the window opens at 1590 x 1020, laid
# out at 1.5 times its sizes with sharp text; closing the window exits 0
# every time.
#   wine_test.sh path/to/tolvaren.exe
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/music" "$work/more/inner"

# A Windows path for a file on the host: Wine shows the host's / as Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# 15 s at 440 Hz, tagged, for the registered folder; a second file for the
# folder added through the dialog.
ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=15 -ac 2 -c:a flac \
  -metadata title=Sweep -metadata artist=Tester -metadata album=Tones "$work/music/sweep.flac"
ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=660:sample_rate=44100:duration=2 -ac 2 \
  -metadata title=Other "$work/more/inner/other.mp3"
mkdir -p "$work/arriving"
ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=550:sample_rate=44100:duration=2 -ac 2 -c:a flac \
  -metadata title=Arrived "$work/arriving/arrived.flac"
mkdir -p "$work/dropped" "$work/loose"
cp "$work/more/inner/other.mp3" "$work/dropped/in folder.mp3"
cp "$work/more/inner/other.mp3" "$work/loose/alone.mp3"

. "$here/../../cmake/wine-fonts.sh"
wine_known_fonts "$work/fonts"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
wine wineboot --init >/dev/null 2>&1
wineserver --wait
appdata="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming"
db="$appdata/tolvaren/library.db"
[ -d "$appdata" ] || { echo "FAIL: the prefix has no roaming application-data folder"; exit 1; }

# One run of the program in a fresh Xvfb session (of SCREEN, 1280x800x24
# when not given); BODY is the script run while the window is open (with
# `pid`, `wid` and lib.sh's helpers). Prints the session's lines, the last
# one "exit STATUS".
session() {
  local body=$1 screen=${2:-1280x800x24}
  cat > "$work/session.sh" <<SCRIPT
set -u
. "$here/lib.sh"
rows_are() { test "\$(sqlite3 "$db" "SELECT count(*) FROM tracks" 2>/dev/null)" = "\$1"; }
level() { python3 "$here/audio_level.py" "$work/audio.raw" 0.2; }
sounding() { awk -v r="\$(level | cut -d' ' -f1)" 'BEGIN { exit !(r > 0.02) }'; }
pitch_near() { awk -v f="\$(level | cut -d' ' -f2)" -v want="\$1" 'BEGIN { exit !(f > want * 0.95 && f < want * 1.05) }'; }
SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='$(winpath "$work/audio.raw")' wine "$exe" 2> "$work/stderr.txt" &
pid=\$!
# Wine takes a while to start a program the first time.
for _ in \$(seq 1 30); do
  wid=\$(xdotool search --name '^Tolvaren\$' 2>/dev/null | head -n 1)
  [ -n "\$wid" ] && break
  sleep 1
done
[ -n "\$wid" ] || { echo "FAIL: no window named Tolvaren"; kill \$pid; exit 1; }
wait_for_drawn "\$wid" || echo "FAIL: the window was never drawn"
$body
python3 "$here/close_window.py" "\$wid"
for _ in \$(seq 1 100); do kill -0 \$pid 2>/dev/null || break; sleep 0.1; done
kill -0 \$pid 2>/dev/null && { echo "FAIL: still running after close"; kill -KILL \$pid; }
wait \$pid
echo "exit \$?"
SCRIPT
  xvfb-run -a -s "-screen 0 $screen" bash "$work/session.sh" || true
}

check() {  # OUTPUT NAME: fails on a FAIL line or a non-zero exit
  echo "$1"
  if grep -q FAIL <<<"$1" || ! grep -q '^exit 0$' <<<"$1"; then
    echo "--- stderr of the program"; cat "$work/stderr.txt"; echo "e2e wine: $2 failed"; exit 1
  fi
}

# 1. First start: the window, its size, the data folder and an empty library.
out=$(session 'xdotool getwindowgeometry "$wid" | sed -n "s/.*Geometry: /size /p"
import -window "$wid" "'"$work"'/wine_plain.png"')
check "$out" "first start"
grep -q '^size 1060x680$' <<<"$out" || { echo "FAIL: window size: $(grep '^size' <<<"$out")"; exit 1; }
[ -f "$db" ] || { echo "FAIL: no library.db in %APPDATA%\\tolvaren"; exit 1; }
tables=$(sqlite3 "$db" "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name)")
[ "$tables" = "file_stamps,folders,missing_tracks,playlist_tracks,playlists,retag_files,settings,tag_history,tag_history_tags,tracks" ] || { echo "FAIL: tables $tables"; exit 1; }
echo "first start: ok"

# 2. "+ Add Folder" in an empty library: the shell's folder dialog, driven
# like a user would, registers the folder and its track arrives.
more=$(winpath "$work/more")
out=$(session "
xdotool mousemove --window \"\$wid\" 40 574 click 1
# The first dialog in a new prefix takes Wine a while to set up.
dialog=
for _ in \$(seq 1 120); do
  dialog=\$(xdotool search --onlyvisible --name . 2>/dev/null | grep -vx \"\$wid\" | head -n 1)
  [ -n \"\$dialog\" ] && break
  sleep 0.5
done
[ -n \"\$dialog\" ] || { echo 'FAIL: no folder dialog opened'; python3 \"$here/close_window.py\" \"\$wid\"; exit 1; }
echo \"dialog: \$(xdotool getwindowname \"\$dialog\")\"
sleep 2
xdotool windowfocus --sync \"\$dialog\" 2>/dev/null || true
xdotool type --delay 20 '$more'
xdotool key Return
sleep 1
# Entering a folder's path opens it; Enter again picks the folder shown.
if xdotool search --onlyvisible --name . 2>/dev/null | grep -qx \"\$dialog\"; then xdotool key Return; fi
poll 20 rows_are 1 && echo 'added' || echo 'FAIL: the picked folder was not scanned'
")
check "$out" "folder dialog"
folders=$(sqlite3 "$db" "SELECT group_concat(path, '|') FROM folders")
[ "$folders" = "$more" ] || { echo "FAIL: folders $folders"; exit 1; }
row=$(sqlite3 -separator '|' "$db" "SELECT path, title FROM tracks")
[ "$row" = "$more\\inner\\other.mp3|Other" ] || { echo "FAIL: row $row"; exit 1; }
echo "folder dialog: ok"

# 3. A folder registered in the database (a Z:\ path) is scanned at the next
# start; a double click on its row (the first: artist "Tester") plays it.
music=$(winpath "$work/music")
sqlite3 "$db" "INSERT INTO folders (path) VALUES ('$music')"
out=$(session '
poll 20 rows_are 2 && echo "scanned" || echo "FAIL: the registered folder was not scanned"
sleep 0.5
xdotool mousemove --window "$wid" 500 95
sleep 0.2
xdotool click 1; sleep 0.08; xdotool click 1
poll 5 sounding && echo "playing" || echo "FAIL: no sound after a double click"
poll 5 pitch_near 440 && echo "pitch 440" || echo "FAIL: not the file'"'"'s tone: $(level)"')
check "$out" "scan and play"
row=$(sqlite3 -separator '|' "$db" "SELECT path, title, artist, album, CAST(round(duration_s) AS INTEGER) FROM tracks WHERE title = 'Sweep'")
[ "$row" = "$music\\sweep.flac|Sweep|Tester|Tones|15" ] || { echo "FAIL: row $row"; exit 1; }
echo "scan and play: ok"

# 4. Music dropped onto the window through XDND, which Wine hands to the
# program as Windows' own drop: the folder is registered and scanned, the
# loose file becomes a row, its folder stays unregistered.
out=$(session '
/usr/bin/python3 "'"$here"'/xdnd_drop.py" "$wid" 600 300 "'"$work/dropped"'" "'"$work/loose/alone.mp3"'" ||
  echo "FAIL: the drop did not complete"
poll 20 rows_are 4 && echo "dropped" || echo "FAIL: the dropped music did not arrive"')
check "$out" "drop"
folders=$(sqlite3 "$db" "SELECT group_concat(path, '|') FROM (SELECT path FROM folders ORDER BY path)")
[ "$folders" = "$(winpath "$work/dropped")|$(winpath "$work/more")|$music" ] || { echo "FAIL: folders $folders"; exit 1; }
echo "drop: ok"

# 5. Files that arrive while the program runs: one copied into the folder,
# one into a new folder made below it.
out=$(session "
poll 20 rows_are 4 || echo 'FAIL: the start-up rows are missing'
ms() { echo \$(( \$(date +%s%N) / 1000000 )); }
t0=\$(ms); cp '$work/arriving/arrived.flac' '$work/music/'
poll 10 rows_are 5 && echo \"copied: row after \$(( \$(ms) - t0 )) ms\" || echo 'FAIL: no row for the copied file'
t0=\$(ms); mkdir -p '$work/music/new folder'
cp '$work/arriving/arrived.flac' '$work/music/new folder/again.flac'
poll 10 rows_are 6 && echo \"new folder: row after \$(( \$(ms) - t0 )) ms\" || echo 'FAIL: no row for the file in the new folder'
")
check "$out" "files arriving"
rows=$(sqlite3 -separator '|' "$db" "SELECT path, title FROM tracks WHERE title = 'Arrived' ORDER BY id")
[ "$rows" = "$music\\arrived.flac|Arrived
$music\\new folder\\again.flac|Arrived" ] || { echo "FAIL: rows $rows"; exit 1; }
echo "files arriving: ok"

# 6. The start-up re-tag writes a search service's wrong recording into every
# file; "Restore Previous Tags" in the first row's menu (the flac file's)
# gives it back its own tags, the same decoded audio and its library row.
. "$here/lib.sh"
start_lookup_server "$work" '{"recordings":[{"title":"Wrong Song","artist-credit":[{"name":"Cover Band"}],"releases":[{"title":"Live Hits"}]}]}' || exit 1
trap 'kill "$server" 2>/dev/null; WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
sweep="$work/music/sweep.flac"
# Vorbis comment names are case-insensitive and their order is free (the
# re-tag writes them in upper case and sorted): one line per field, compared as such.
tags() { ffprobe -v error -show_entries format_tags=title,artist,album -of default=nw=1 "$1" | sed 's/^TAG:[A-Za-z]*=/\L&/' | sort; }
audio() { ffmpeg -v error -nostdin -i "$1" -map 0:a -f md5 -; }
tags_before=$(tags "$sweep"); audio_before=$(audio "$sweep")
export TOLVAREN_LOOKUP_BASE="http://127.0.0.1:$port/"
out=$(session "
count() { sqlite3 \"$db\" \"SELECT count(*) FROM tag_history WHERE state = '\$1'\" 2>/dev/null; }
written() { [ \"\$(count written)\" = 6 ]; }
poll 30 written && echo 'retagged' || echo 'FAIL: the re-tag did not record six written changes'
sleep 2
xdotool mousemove --window \"\$wid\" 400 95 click 3
sleep 1
import -window \"\$wid\" \"$work/wine_track_menu.png\"
xdotool mousemove --window \"\$wid\" 440 169 click 1
restored() { [ \"\$(count restored)\" = 1 ]; }
poll 20 restored && echo 'restored' || echo 'FAIL: the menu item restored nothing'
sleep 1
")
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
check "$out" "restore"
[ -n "${TOLVAREN_SHOTS:-}" ] && cp "$work/wine_track_menu.png" "$TOLVAREN_SHOTS/"
item=$(convert "$work/wine_track_menu.png" -crop 160x16+405+161 -colorspace Gray -threshold 60% -format "%[fx:int(mean*w*h)]" info:)
[ "$item" -ge 80 ] || { echo "FAIL: no \"Restore Previous Tags\" in the row's menu ($item px)"; exit 1; }
[ "$(tags "$sweep")" = "$tags_before" ] || { echo "FAIL: sweep.flac has tags $(tags "$sweep")"; exit 1; }
[ "$(audio "$sweep")" = "$audio_before" ] || { echo "FAIL: sweep.flac's decoded audio changed"; exit 1; }
row=$(sqlite3 -separator '|' "$db" "SELECT title, artist, album FROM tracks WHERE path = '$music\\sweep.flac'")
[ "$row" = "Sweep|Tester|Tones" ] || { echo "FAIL: row $row"; exit 1; }
other=$(sqlite3 "$db" "SELECT title FROM tracks WHERE path LIKE '%other.mp3'")
[ "$other" = "Wrong Song" ] || { echo "FAIL: the other track reads $other"; exit 1; }
echo "restore: ok ($item px of menu text)"

# 7. The display at 150 %: Windows' LogPixels at 144 in this test's own
# prefix. The program, aware of each monitor's DPI, opens at 1.5 times its
# size and draws at that scale itself (Windows does not stretch it).
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
wineserver --wait
out=$(session 'xdotool getwindowgeometry "$wid" | sed -n "s/.*Geometry: /size /p"
import -window "$wid" "'"$work"'/wine_scaled.png"' 1920x1200x24)
check "$out" "150 %"
grep -q '^size 1590x1020$' <<<"$out" || { echo "FAIL: window size at 150 %: $(grep '^size' <<<"$out")"; exit 1; }
[ -n "${TOLVAREN_SHOTS:-}" ] && cp "$work/wine_plain.png" "$work/wine_scaled.png" "$TOLVAREN_SHOTS/"
. "$here/scale_checks.sh"
plain_png=$work/wine_plain.png scaled_png=$work/wine_scaled.png scratch=$work
check_panels
check_text "Tolvaren" 80x26+50+20 120x39+75+30
echo "150 %: ok"

# 8. Other programs rename a folder and a file and delete a file while the
# program runs: the rows follow under their old ids, and the deleted file's
# row is kept, marked missing. (A file copied into the renamed folder
# afterwards is not checked here: Wine reports changes only in the folders
# it has opened itself, unlike Windows, which watches the whole tree.)
id_at() { sqlite3 "$db" "SELECT id FROM tracks WHERE path = '$music\\$1'"; }
folder_id=$(id_at 'new folder\again.flac')
file_id=$(id_at 'arrived.flac')
[ -n "$folder_id" ] && [ -n "$file_id" ] || { echo "FAIL: the rows to move are not there"; exit 1; }
out=$(session "
row_at() { test -n \"\$(sqlite3 \"$db\" \"SELECT id FROM tracks WHERE path = '$music\\\\\$1'\")\"; }
missing() { test \"\$(sqlite3 \"$db\" 'SELECT count(*) FROM missing_tracks')\" = 1; }
mv '$work/music/new folder' '$work/music/renamed folder'
poll 10 row_at 'renamed folder\\again.flac' && echo 'folder renamed' || echo 'FAIL: the renamed folder has no row'
mv '$work/music/arrived.flac' '$work/music/arrived again.flac'
poll 10 row_at 'arrived again.flac' && echo 'file renamed' || echo 'FAIL: the renamed file has no row'
rm '$work/music/sweep.flac'
poll 10 missing && echo 'file deleted' || echo 'FAIL: the deleted file is not marked missing'
")
check "$out" "renames and deletions"
[ "$(id_at 'renamed folder\again.flac')" = "$folder_id" ] || { echo "FAIL: the renamed folder's track has a new id"; exit 1; }
[ "$(id_at 'arrived again.flac')" = "$file_id" ] || { echo "FAIL: the renamed file's track has a new id"; exit 1; }
[ -z "$(id_at 'new folder\again.flac')$(id_at 'arrived.flac')" ] || { echo "FAIL: the old paths still have rows"; exit 1; }
[ "$(sqlite3 "$db" "SELECT track_id FROM missing_tracks")" = "$(id_at 'sweep.flac')" ] || {
  echo "FAIL: the deleted file is not the missing one"; exit 1; }
echo "renames and deletions: ok"

echo "e2e wine: ok"
