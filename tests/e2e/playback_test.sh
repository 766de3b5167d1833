#!/usr/bin/env bash
# A user's first minutes in the real window under Xvfb, with real X input and
# SDL's disk audio driver: "+ Add Folder" (a stand-in for the desktop's folder
# dialog answers) brings a folder's tracks into the list and library.db; a
# double click plays the row's file; the play/pause disc silences it (and
# after two silent seconds the output device rests) and resumes it; a drag
# on the seek bar moves playback; closing the window while it plays exits 0
# at once.
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data" "$work/bin" "$work/music"

# 15 s at 440 Hz, then 15 s at 880 Hz: the pitch tells where playback is.
ffmpeg -v error -nostdin -y -filter_complex \
  'sine=frequency=440:sample_rate=44100:duration=15[a];sine=frequency=880:sample_rate=44100:duration=15[b];[a][b]concat=n=2:v=0:a=1' \
  -ac 2 -c:a flac -metadata title=Sweep -metadata artist=Tester "$work/music/sweep.flac"
# The desktop's folder dialog, answered at once.
cat > "$work/bin/zenity" <<SCRIPT
#!/bin/sh
echo "$work/music"
SCRIPT
chmod +x "$work/bin/zenity"

cat > "$work/session.sh" <<SCRIPT
set -u
. "$here/lib.sh"
level() { python3 "$here/audio_level.py" "$work/audio.raw" 0.2; }
sounding() { awk -v r="\$(level | cut -d' ' -f1)" 'BEGIN { exit !(r > 0.02) }'; }
silent() { awk -v r="\$(level | cut -d' ' -f1)" 'BEGIN { exit !(r < 0.001) }'; }
pitch_near() { awk -v f="\$(level | cut -d' ' -f2)" -v want="\$1" 'BEGIN { exit !(f > want * 0.95 && f < want * 1.05) }'; }
rows_are() { test "\$(sqlite3 "$work/data/tolvaren/library.db" "SELECT count(*) FROM tracks" 2>/dev/null)" = "\$1"; }
PATH="$work/bin:\$PATH" HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk \
  SDL_DISKAUDIOFILE="$work/audio.raw" "$bin" 2> "$work/stderr.txt" &
pid=\$!
wid=\$(wait_for_window \$pid) || exit 1
wait_for_drawn "\$wid" || echo "FAIL: the window was never drawn"
# "+ Add Folder" sits at the bottom of the sidebar (the bar below is 88 px).
xdotool mousemove --window "\$wid" 40 574 click 1
poll 10 rows_are 1 && echo "added" || echo "FAIL: the folder's track did not arrive"
sleep 0.5
# Double click the first row.
xdotool mousemove --window "\$wid" 500 95
sleep 0.2
t0=\$(date +%s%N)
xdotool click --repeat 2 --delay 100 1
poll 3 sounding && echo "sound after \$(( (\$(date +%s%N) - t0) / 1000000 )) ms" || echo "FAIL: no sound after a double click"
pitch_near 440 && echo "pitch 440" || echo "FAIL: not the file's tone: \$(level)"
# The play/pause disc, centred in the bar's middle section.
xdotool mousemove --window "\$wid" 387 625 click 1
poll 3 silent && echo "paused" || echo "FAIL: still sounding after pause: \$(level)"
# Two silent seconds later the device rests: the disk output stops growing.
sleep 2.5
size=\$(stat -c %s "$work/audio.raw")
sleep 1
[ "\$(stat -c %s "$work/audio.raw")" = "\$size" ] && echo "device resting" || echo "FAIL: the device still runs while paused"
t0=\$(date +%s%N)
xdotool click 1
poll 3 sounding && echo "resumed after \$(( (\$(date +%s%N) - t0) / 1000000 )) ms" || echo "FAIL: no sound after resume"
# Drag the seek handle from its start to 70 % of the bar: past 15 s, where the pitch is 880 Hz.
xdotool mousemove --window "\$wid" 341 660 mousedown 1
for x in 400 470 540 610 661; do xdotool mousemove --window "\$wid" \$x 660; sleep 0.05; done
xdotool mouseup 1
poll 3 pitch_near 880 && echo "seeked" || echo "FAIL: the seek did not move playback: \$(level)"
python3 "$here/close_window.py" "\$wid"
t1=\$(date +%s%N)
wait_for_exit \$pid || { echo "FAIL: still running after close"; kill -KILL \$pid; }
wait \$pid
status=\$?
echo "exit \$status after \$(( (\$(date +%s%N) - t1) / 1000000 )) ms"
SCRIPT
out=$(xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh") || out+=$'\nFAIL: the session ended early'
echo "$out"
if grep -q FAIL <<<"$out" || ! grep -q '^exit 0 ' <<<"$out"; then
  echo "--- stderr"; cat "$work/stderr.txt"; exit 1
fi
row=$(sqlite3 -separator '|' "$work/data/tolvaren/library.db" "SELECT path, title, artist FROM tracks")
[ "$row" = "$work/music/sweep.flac|Sweep|Tester" ] || { echo "FAIL: row $row"; exit 1; }
folder=$(sqlite3 "$work/data/tolvaren/library.db" "SELECT path FROM folders")
[ "$folder" = "$work/music" ] || { echo "FAIL: folder $folder"; exit 1; }
echo "e2e playback: ok"
