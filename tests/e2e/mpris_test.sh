#!/usr/bin/env bash
# The desktop's media controls of the real program under Xvfb, on a private
# session bus, driven by a real client (playerctl) and by the keyboard's
# media keys: each command is heard in SDL's disk audio output, read back
# from the player, or seen on screen. Quit closes the window.
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data/tolvaren" "$work/music" "$work/run"

# Each track: 20 s of one tone, then 20 s of another; the pitch tells the
# track and which half of it plays.
track() {  # file title first-Hz second-Hz
  ffmpeg -v error -nostdin -y -filter_complex \
    "sine=frequency=$3:sample_rate=44100:duration=20[a];sine=frequency=$4:sample_rate=44100:duration=20[b];[a][b]concat=n=2:v=0:a=1" \
    -ac 2 -c:a flac -metadata "title=$2" -metadata artist=Tester -metadata album=Tones "$work/music/$1"
}
track a.flac Alpha 300 400
track b.flac Beta 600 800
track c.flac Gamma 1000 1200
db="$work/data/tolvaren/library.db"
sqlite3 "$db" "CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, title TEXT NOT NULL,
  artist TEXT NOT NULL, album TEXT NOT NULL, duration_s REAL NOT NULL DEFAULT 0);
  INSERT INTO tracks (path, title, artist, album, duration_s) VALUES
  ('$work/music/a.flac', 'Alpha', 'Tester', 'Tones', 40),
  ('$work/music/b.flac', 'Beta', 'Tester', 'Tones', 40),
  ('$work/music/c.flac', 'Gamma', 'Tester', 'Tones', 40);"

cat > "$work/session.sh" <<SCRIPT
set -u
. "$here/lib.sh"
level() { python3 "$here/audio_level.py" "$work/audio.raw" 0.2; }
rms() { level | cut -d' ' -f1; }
sounding() { awk -v r="\$(rms)" 'BEGIN { exit !(r > 0.02) }'; }
silent() { awk -v r="\$(rms)" 'BEGIN { exit !(r < 0.001) }'; }
pitch_near() { awk -v f="\$(level | cut -d' ' -f2)" -v want="\$1" 'BEGIN { exit !(f > want * 0.95 && f < want * 1.05) }'; }
pc() { playerctl -p tolvaren "\$@" 2>&1; }
reads() { test "\$(pc "\$1")" = "\$2"; }
title_is() { test "\$(pc metadata title)" = "\$1"; }
position_within() { awk -v p="\$(pc position)" -v lo="\$1" -v hi="\$2" 'BEGIN { exit !(p >= lo && p < hi) }'; }
level_ratio_within() { awk -v b="\$before" -v a="\$(rms)" -v lo="\$1" -v hi="\$2" 'BEGIN { exit !(a > b * lo && a < b * hi) }'; }
# The reddest a glyph of the bar gets: the accent is red, the idle glyphs grey.
redness() { import -window "\$wid" png:- | convert png:- -crop "26x26+\$1+612" -fx 'r-g' -format '%[fx:maxima]' info:; }
lit() { awk -v r="\$(redness "\$1")" 'BEGIN { exit !(r > 0.3) }'; }
check() { if "\$@"; then echo "ok: \$label"; else echo "FAIL: \$label (\$(level); status \$(pc status))"; fi; }

HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw" \
  "$bin" > "$work/stdout.txt" 2> "$work/stderr.txt" &
pid=\$!
wid=\$(wait_for_window \$pid) || exit 1
wait_for_drawn "\$wid" || echo "FAIL: the window was never drawn"
label="the player is on the bus"; check poll 5 reads status Stopped
# Nothing plays yet, and nothing on the bus starts a track: "▶  Play" in
# the first row's context menu starts Alpha.
menu_open() { test "\$(pixel "\$wid" 600 140)" != "\$(pixel "\$wid" 700 140)"; }
xdotool mousemove --window "\$wid" 500 95 click 3
poll 3 menu_open || echo "FAIL: no context menu"
xdotool mousemove --window "\$wid" 530 109; sleep 0.2
xdotool click 1
label="the row's Play starts Alpha"; check poll 5 pitch_near 300

pc play-pause
label="play-pause pauses"; check poll 3 silent
label="the status says so"; check poll 3 reads status Paused
pc play-pause
label="play-pause resumes"; check poll 3 pitch_near 300

label="metadata"
meta=\$(pc metadata --format '{{xesam:title}}|{{xesam:artist}}|{{xesam:album}}|{{mpris:length}}')
check test "\$meta" = "Alpha|Tester|Tones|40000000"
label="the track id"; check grep -q "/org/tolvaren/track/1\\b" <<<"\$(pc metadata mpris:trackid)"

pc next
label="next plays Beta"; check poll 3 pitch_near 600
label="its metadata follows"; check poll 3 title_is Beta

pc position 30
label="position 30 moves into Beta's second half"; check poll 3 pitch_near 800
label="the position reads back"; check poll 3 position_within 29.5 33

before=\$(rms)
pc volume 0.5
label="volume 0.5 is heard (from 0.8: 5/8 of the level)"
check poll 3 level_ratio_within 0.55 0.7
label="and reads back"; check poll 3 reads volume 0.500000

pc shuffle On
label="shuffle On"; check poll 3 reads shuffle On
label="the shuffle button lights up"; check poll 3 lit 304
pc shuffle Off

pc loop Track
label="loop Track"; check poll 3 reads loop Track
label="the repeat button shows one"; check poll 3 lit 444
# Near the end of Beta: with the track on repeat, Beta starts again instead of Gamma.
pc position 38
sleep 2.5
label="loop Track replays Beta"; check poll 3 pitch_near 600
label="still Beta"; check title_is Beta
pc loop None

# The keyboard's media keys act as the buttons.
xdotool key --window "\$wid" XF86AudioNext
label="the next media key plays Gamma"; check poll 3 pitch_near 1000
xdotool key --window "\$wid" XF86AudioPlay
label="the play media key pauses"; check poll 3 silent
xdotool key --window "\$wid" space
label="space resumes"; check poll 3 pitch_near 1000
pc stop
label="stop pauses at the start"; check poll 3 silent
label="and rewinds"; check poll 3 position_within 0 0.5

dbus-send --session --type=method_call --dest=org.mpris.MediaPlayer2.tolvaren /org/mpris/MediaPlayer2 org.mpris.MediaPlayer2.Quit
label="Quit closes the window"; check wait_for_exit \$pid
kill -0 \$pid 2>/dev/null && kill -KILL \$pid
wait \$pid
echo "exit \$?"
SCRIPT
out=$(xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$work/session.sh" 2>&1 | grep -v 'Failed to set fd limit')
echo "$out"
if grep -q FAIL <<<"$out" || ! grep -q '^exit 0$' <<<"$out"; then
  echo "--- stderr"; cat "$work/stderr.txt"; exit 1
fi
# On a bus, nothing about the bus goes to standard error.
if grep -qi 'bus' "$work/stderr.txt"; then echo "FAIL: bus lines on stderr"; cat "$work/stderr.txt"; exit 1; fi
echo "e2e mpris: ok"
