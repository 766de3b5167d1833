#!/usr/bin/env bash
# Playback through a real sound server: the real window under Xvfb plays a
# track to its end through a private PulseAudio daemon (a null sink, recorded
# from its monitor). The recording must hold the track's tone, at its pitch,
# for the track's whole length, with no silence over 3 ms inside it.
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/e2e/pulse.sh
. "$here/pulse.sh"
work=$(mktemp -d)
cleanup() {
  stop_recording
  stop_pulse
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/data" "$work/bin" "$work/music"

# 4 s at 660 Hz, a pitch of its own, at 48 kHz: the sink runs at 44.1 kHz,
# so the program converts it.
seconds=4
ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=660:sample_rate=48000:duration=$seconds" \
  -ac 2 -c:a flac -metadata title=Tone -metadata artist=Tester "$work/music/tone.flac"
# The desktop's folder dialog, answered at once.
printf '#!/bin/sh\necho "%s"\n' "$work/music" > "$work/bin/zenity"
chmod +x "$work/bin/zenity"

start_pulse "$work/pulse"
start_recording "$work/rec.raw"

cat > "$work/session.sh" <<SCRIPT
set -u
. "$here/lib.sh"
rows_are() { test "\$(sqlite3 "$work/data/tolvaren/library.db" "SELECT count(*) FROM tracks" 2>/dev/null)" = "\$1"; }
heard() { test -s "$work/rec.raw.first"; }
PATH="$work/bin:\$PATH" HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=pulseaudio \
  "$bin" 2> "$work/stderr.txt" &
pid=\$!
wid=\$(wait_for_window \$pid) || exit 1
wait_for_drawn "\$wid" || echo "FAIL: the window was never drawn"
xdotool mousemove --window "\$wid" 40 574 click 1
poll 10 rows_are 1 || echo "FAIL: the track did not arrive"
sleep 0.5
xdotool mousemove --window "\$wid" 500 95
sleep 0.2
# A loaded machine may see the two clicks too far apart for a double click: up to three tries.
for _ in 1 2 3; do
  xdotool click --repeat 2 --delay 100 1
  poll 5 heard && break
done
heard && echo "heard" || echo "FAIL: nothing heard after a double click"
# The track plays out; a second of silence follows it.
sleep $((seconds + 1))
python3 "$here/close_window.py" "\$wid"
wait_for_exit \$pid || { echo "FAIL: still running after close"; kill -KILL \$pid; }
wait \$pid
echo "exit \$?"
SCRIPT
out=$(xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh") || out+=$'\nFAIL: the session ended early'
stop_recording
echo "$out"

report=$(python3 "$here/tone.py" gaps "$work/rec.raw" 3) || true
echo "$report"
read -r _ start end hz < <(grep '^tone ' <<<"$report") || true
read -r _ count total < <(grep '^gaps ' <<<"$report") || true
check() { awk "BEGIN { exit !($1) }"; }
[ -n "${hz:-}" ] && check "$hz > 660 * 0.98 && $hz < 660 * 1.02" || out+=$'\nFAIL: not the track'"'"'s tone'
# The whole track, no more and no less: a lost or repeated stretch shows here.
[ -n "${end:-}" ] && check "($end - $start) > $seconds - 0.02 && ($end - $start) < $seconds + 0.02" ||
  out+=$'\nFAIL: the tone lasted '"$(awk "BEGIN { print ${end:-0} - ${start:-0} }") s, not $seconds s"
[ "${count:-x}" = 0 ] || out+=$'\nFAIL: silences inside the tone'
if grep -q FAIL <<<"$out" || ! grep -q '^exit 0$' <<<"$out"; then
  grep FAIL <<<"$out"
  echo "--- stderr"; cat "$work/stderr.txt"
  exit 1
fi
echo "e2e pulse: ok"
