#!/usr/bin/env bash
# Playback through a real sound server (a private PulseAudio daemon with a
# null sink, recorded from its monitor) while the machine is busy: the real
# program under Xvfb plays a steady tone while three busy loops and two
# compilers run on the cores, the pointer moves over the window and
# screenshots of the whole screen are taken. Prints the silences over 3 ms
# inside the tone (count and total), and the time from a double click (Play)
# to the first sample at the sound server, with the machine idle and busy.
#   bench/dropouts.sh BUILD_DIR [SECONDS]   (20 s of busy playback by default)
# DROPOUTS_KEEP=1 keeps the recordings and logs (the folder is printed).
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
build=${1:-build}
secs=${2:-20}
bin=$(cd "$build" && pwd)/src/tolvaren
root=$(cd "$(dirname "$0")/.." && pwd)
e2e=$root/tests/e2e
work=$(mktemp -d)
# shellcheck source=tests/e2e/pulse.sh
. "$e2e/pulse.sh"
cleanup() {
  stop_recording
  stop_pulse
  if [ -n "${DROPOUTS_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/data" "$work/bin" "$work/music" "$work/cc"

# One track well longer than the measurement: a 440 Hz tone, so that any
# silence inside it is a dropout.
ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$((secs + 30))" \
  -ac 2 -c:a flac -metadata title=Tone -metadata artist=Bench "$work/music/tone.flac"
# The desktop's folder dialog, answered at once.
printf '#!/bin/sh\necho "%s"\n' "$work/music" > "$work/bin/zenity"
chmod +x "$work/bin/zenity"

# A translation unit that keeps g++ -O2 busy for seconds: many instantiations
# of the standard containers and algorithms.
{
  echo '#include <algorithm>'
  echo '#include <map>'
  echo '#include <regex>'
  echo '#include <sstream>'
  echo '#include <string>'
  echo '#include <vector>'
  for i in $(seq 1 60); do
    cat <<CPP
template <int N> struct T$i { std::map<std::string, std::vector<long>> m; };
std::string f$i(const std::string& s) {
  T$i<$i> t;
  std::regex re("([a-z]+)$i([0-9]*)");
  std::smatch mt;
  if (std::regex_search(s, mt, re)) t.m[mt[1]].push_back($i);
  std::vector<std::string> v{s, s + "$i"};
  std::sort(v.begin(), v.end());
  std::ostringstream o;
  for (auto& [k, x] : t.m) o << k << x.size();
  return o.str() + v.front();
}
CPP
  done
} > "$work/cc/big.cpp"

start_pulse "$work/pulse"

cat > "$work/session.sh" <<SCRIPT
set -u
. "$e2e/lib.sh"
. "$e2e/pulse.sh"
rows_are() { test "\$(sqlite3 "$work/data/tolvaren/library.db" "SELECT count(*) FROM tracks" 2>/dev/null)" = "\$1"; }
heard() { test -s "\$1.first"; }
loads=()
stop_loads() {
  local p
  for p in "\${loads[@]}"; do kill -- -\$p 2>/dev/null || kill \$p 2>/dev/null || true; done
  for p in "\${loads[@]}"; do wait \$p 2>/dev/null || true; done
  loads=()
}
# play RECORDING: double-clicks the first row while recording; the second
# click's time goes to RECORDING.click. A busy machine may see two clicks too
# far apart, which is no double click: up to three tries, 5 s each.
play() {
  start_recording "\$1" || return 1
  xdotool mousemove --window "\$wid" 500 95
  sleep 0.2
  local _
  for _ in 1 2 3; do
    xdotool click 1
    date +%s%N > "\$1.click"
    xdotool click 1
    poll 5 heard "\$1" && return 0
  done
  return 1
}
PATH="$work/bin:\$PATH" HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=pulseaudio \
  "$bin" 2> "$work/stderr.txt" &
pid=\$!
wid=\$(wait_for_window \$pid) || exit 1
wait_for_drawn "\$wid" || echo "FAIL: the window was never drawn"
xdotool mousemove --window "\$wid" 40 574 click 1
poll 10 rows_are 1 || { echo "FAIL: the track did not arrive"; kill \$pid; exit 1; }
# The output device rests two seconds after the start: both Plays find it resting.
sleep 3

# The machine idle: the first sample's delay.
play "$work/idle.raw" || echo "FAIL: no sound after a double click"
sleep 1
stop_recording
# Pause; the device rests again.
xdotool mousemove --window "\$wid" 387 625 click 1
sleep 3

# The machine busy. Each load is a process group of its own, ended as one,
# and ends by itself should this script be cut short.
limit=$((secs + 60))
for _ in 1 2 3; do setsid timeout \$limit bash -c 'while :; do :; done' & loads+=(\$!); done
for n in 1 2; do
  setsid timeout \$limit bash -c 'while :; do g++ -O2 -c "\$0" -o "\$1"; done' "$work/cc/big.cpp" "$work/cc/big\$n.o" & loads+=(\$!)
done
setsid timeout \$limit bash -c 'while :; do import -window root "$work/shot.png" 2>/dev/null; sleep 0.3; done' & loads+=(\$!)
sleep 2
play "$work/busy.raw" || echo "FAIL: no sound after a double click on the busy machine"
# The pointer sweeps over the list and the bar (hover highlights redraw).
setsid timeout \$limit bash -c 'while :; do for y in 95 200 400 620; do for x in 100 300 500 700 900; do
  xdotool mousemove --window "\$0" \$x \$y; sleep 0.03; done; done; done' "\$wid" & loads+=(\$!)
sleep $((secs + 1))
stop_recording
stop_loads
python3 "$e2e/close_window.py" "\$wid" || true
wait_for_exit \$pid || kill \$pid
wait \$pid || true
SCRIPT
out=$(xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh") || true
[ -z "$out" ] || echo "$out"
# From the click to the first sample at the sink (the recorder's estimate,
# exact once the recording has ended).
delay() {
  if [ -s "$1.first" ] && [ -s "$1.click" ]; then
    echo "$(( ($(cat "$1.first") - $(cat "$1.click")) / 1000000 )) ms"
  else
    echo "none"
  fi
}
idle=$(delay "$work/idle.raw")
busy=$(delay "$work/busy.raw")
[ -s "$work/busy.raw" ] || { echo "FAIL: nothing recorded"; cat "$work/stderr.txt"; exit 1; }

# Only the first SECONDS of the tone count: the loads end after them.
report=$(python3 "$e2e/tone.py" gaps "$work/busy.raw" 3) || { echo "FAIL: no tone in the recording"; exit 1; }
read -r _ start end hz < <(grep '^tone ' <<<"$report")
inside=$(awk -v s="$start" -v n="$secs" '$1 == "gap" && $2 < s + n' <<<"$report")
count=$(grep -c . <<<"$inside" || true)
total=$(awk '{t += $3} END {printf "%.1f", t}' <<<"$inside")
echo "tone ${hz} Hz heard from ${start} s to ${end} s of the recording"
[ -z "$inside" ] || sed 's/^gap \([^ ]*\) \([^ ]*\)/  silence at \1 s: \2 ms/' <<<"$inside"
echo "dropouts (silences over 3 ms) in ${secs} s, 3 busy loops, 2 compilers, pointer and screenshots: $count, ${total} ms in all (bar: none)"
echo "Play (a double click) to the first sample at the sound server: idle ${idle}, busy ${busy} (bar: 50 ms)"
