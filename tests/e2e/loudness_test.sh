#!/usr/bin/env bash
# Loudness matching in the real window under Xvfb, heard in SDL's disk audio
# output: a secondary click on the volume glyph opens the menu (checked by
# its pixels), whose choice is stored in library.db and kept across a
# restart; Track and Album change the level by the tagged gains (ReplayGain
# in a FLAC's Vorbis comments and an MP3's ID3v2 TXXX frames, R128 in an
# Opus file's comments), Off plays them as they are.
set -euo pipefail
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data" "$work/bin" "$work/music"

tone() {  # file title codec options...
  local file=$1 title=$2
  shift 2
  ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 -ac 2 "$@" \
    -metadata title="$title" -metadata artist=Band -metadata album=Live "$work/music/$file"
}
# Track gain -6.02 dB (half), album gain -12.04 dB (a quarter).
rg=(-metadata "REPLAYGAIN_TRACK_GAIN=-6.02 dB" -metadata "REPLAYGAIN_ALBUM_GAIN=-12.04 dB")
tone a.flac A -c:a flac "${rg[@]}"
tone b.mp3 B -c:a libmp3lame -b:a 192k "${rg[@]}"
# R128: -2821/256 dB towards -23 LUFS is -6.02 dB towards the ReplayGain level; no album gain.
tone c.opus C -c:a libopus -b:a 160k -metadata R128_TRACK_GAIN=-2821
printf '#!/bin/sh\necho "%s"\n' "$work/music" > "$work/bin/zenity"
chmod +x "$work/bin/zenity"

cat > "$work/session.sh" <<SCRIPT
set -u
. "$here/lib.sh"
rms() { python3 "$here/audio_level.py" "$work/audio.raw" 0.2 | cut -d' ' -f1; }
# near WANT: the level is within 6 % of WANT.
near() { awk -v r="\$(rms)" -v w="\$1" 'BEGIN { exit !(r > w * 0.94 && r < w * 1.06) }'; }
rows_are() { test "\$(sqlite3 "$work/data/tolvaren/library.db" "SELECT count(*) FROM tracks" 2>/dev/null)" = "\$1"; }
stored() { sqlite3 "$work/data/tolvaren/library.db" "SELECT value FROM settings WHERE key = 'loudness'" 2>/dev/null; }
start() {
  PATH="$work/bin:\$PATH" HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk \
    SDL_DISKAUDIOFILE="$work/audio.raw" "$bin" 2>> "$work/stderr.txt" &
  pid=\$!
  wid=\$(wait_for_window \$pid) || exit 1
  wait_for_drawn "\$wid" || echo "FAIL: the window was never drawn"
}
stop() {
  python3 "$here/close_window.py" "\$wid"
  wait_for_exit \$pid || { echo "FAIL: still running after close"; kill -KILL \$pid; }
  wait \$pid
}
play_row() {  # row number from 0; rows are 42 px from y 95
  xdotool mousemove --window "\$wid" 500 \$((95 + 42 * \$1))
  sleep 0.2
  xdotool click --repeat 2 --delay 100 1
  sleep 0.8
}
# The volume glyph's menu, opened with the pointer at the glyph; its rows then lie at y 627, 645 and 663.
choose() {  # y of the row
  xdotool mousemove --window "\$wid" 802 636 click 3
  sleep 0.4
  xdotool mousemove --window "\$wid" 860 \$1 click 1
  sleep 0.8
}
start
xdotool mousemove --window "\$wid" 40 574 click 1
poll 10 rows_are 3 || echo "FAIL: the folder's tracks did not arrive"
sleep 0.5
[ -z "\$(stored)" ] && echo "no setting stored: off" || echo "FAIL: a setting before any choice: \$(stored)"
play_row 0
full=\$(rms)
echo "off: \$full"
awk -v r="\$full" 'BEGIN { exit !(r > 0.02) }' || echo "FAIL: no sound with loudness off: \$full"
half=\$(awk -v f="\$full" 'BEGIN { print f / 2 }')
quarter=\$(awk -v f="\$full" 'BEGIN { print f / 4 }')

# The menu, by its pixels: the popup's rows left of the glyph, the current choice in the accent colour.
xdotool mousemove --window "\$wid" 802 636 click 3
sleep 0.5
import -window "\$wid" "$work/menu.png"
accent=\$(convert "$work/menu.png" -crop 120x14+810+620 -fx '(r > 0.7 && g < 0.45 && b < 0.4) ? 1 : 0' -format '%[fx:mean*w*h]' info:)
bright=\$(convert "$work/menu.png" -crop 120x14+810+638 -fx '(r > 0.75 && g > 0.75 && b > 0.75) ? 1 : 0' -format '%[fx:mean*w*h]' info:)
echo "menu: \$accent accent pixels on Off, \$bright bright pixels on Track Gain"
awk -v a="\$accent" -v b="\$bright" 'BEGIN { exit !(a > 20 && b > 20) }' || echo "FAIL: the menu is not drawn as expected"
xdotool key Escape
sleep 0.3

choose 645
echo "track: \$(rms), stored \$(stored)"
near "\$half" || echo "FAIL: track gain: \$(rms), want \$half"
[ "\$(stored)" = track ] || echo "FAIL: stored \$(stored)"
choose 663
echo "album: \$(rms), stored \$(stored)"
near "\$quarter" || echo "FAIL: album gain: \$(rms), want \$quarter"
[ "\$(stored)" = album ] || echo "FAIL: stored \$(stored)"
play_row 1
echo "album, mp3: \$(rms)"
near "\$quarter" || echo "FAIL: album gain of the mp3: \$(rms), want \$quarter"
play_row 2
echo "album, opus (track's R128 only): \$(rms)"
near "\$half" || echo "FAIL: R128 track gain: \$(rms), want \$half"
stop

# The choice survives a restart.
start
play_row 0
echo "after a restart: \$(rms)"
near "\$quarter" || echo "FAIL: album gain after a restart: \$(rms), want \$quarter"
choose 627
echo "off again: \$(rms), stored \$(stored)"
near "\$full" || echo "FAIL: off: \$(rms), want \$full"
[ "\$(stored)" = off ] || echo "FAIL: stored \$(stored)"
stop
echo "exit \$?"
SCRIPT
out=$(xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh") || out+=$'\nFAIL: the session ended early'
echo "$out"
cp "$work/menu.png" "${LOUDNESS_SHOT:-/dev/null}" 2>/dev/null || true
if grep -q FAIL <<<"$out" || ! grep -q '^exit 0$' <<<"$out"; then
  echo "--- stderr"; cat "$work/stderr.txt"; exit 1
fi
echo "e2e loudness: ok"
