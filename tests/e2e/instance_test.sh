#!/usr/bin/env bash
# One program per library, with the real binary under Xvfb. Without a
# session bus: the program runs after one line on standard error; a second
# start on the same library exits 1 with "Tolvaren is already running"; a
# first one killed with SIGKILL leaves no lock behind. On a session bus: a
# second start raises the running window over one that covers it and exits 0
# with one line on standard output.
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT; [ -n "${KEEP:-}" ] && trap - EXIT
mkdir -p "$work/home" "$work/data" "$work/run"
# A full-screen window in a colour the program never shows.
convert -size 1280x800 xc:'#ff00ff' "$work/cover.png"

common='
. "'"$here"'/lib.sh"
start() { HOME="'"$work"'/home" XDG_DATA_HOME="'"$work"'/data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="'"$work"'/audio.raw" exec "'"$bin"'" "$@"; }
no_window() { ! xdotool search --name "^Tolvaren\$" >/dev/null 2>&1; }
second() {  # runs a second start; sets status, out, err
  out=$(start 2> "'"$work"'/err2.txt") && status=0 || status=$?
  err=$(cat "'"$work"'/err2.txt")
}
'

cat > "$work/nobus.sh" <<SCRIPT
set -u
$common
start 2> "$work/stderr1.txt" &
pid=\$!
wid=\$(wait_for_window \$pid) || exit 1
wait_for_drawn "\$wid" || echo "FAIL: never drawn"
t0=\$(date +%s%N)
second
echo "second start: status \$status after \$(( (\$(date +%s%N) - t0) / 1000000 )) ms"
[ "\$status" = 1 ] || echo "FAIL: status \$status"
[ "\$err" = "Tolvaren is already running" ] || echo "FAIL: stderr '\$err'"
[ -z "\$out" ] || echo "FAIL: stdout '\$out'"
kill -0 \$pid || echo "FAIL: the first one is gone"
kill -KILL \$pid
wait \$pid 2>/dev/null
poll 5 no_window || echo "FAIL: the killed program's window stays"
# Nothing left holds the library: the next start runs.
start 2> "$work/stderr3.txt" &
pid=\$!
wid=\$(wait_for_window \$pid) && kill -0 \$pid && echo "started again after SIGKILL" || echo "FAIL: no window after SIGKILL"
python3 "$here/close_window.py" "\$wid"
wait_for_exit \$pid || { echo "FAIL: still running"; kill -KILL \$pid; }
SCRIPT
out=$(env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work/run" xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/nobus.sh")
echo "$out"
grep -q FAIL <<<"$out" && { cat "$work"/stderr*.txt; exit 1; }
grep -q "started again after SIGKILL" <<<"$out" || exit 1
# Without a bus the program says so once, and only that.
lines=$(grep -v '^CRITICAL:' "$work/stderr1.txt" || true)
[ "$(wc -l <<<"$lines")" = 1 ] && grep -q '^no session bus: ' <<<"$lines" ||
  { echo "FAIL: stderr without a bus:"; cat "$work/stderr1.txt"; exit 1; }

cat > "$work/bus.sh" <<SCRIPT
set -u
$common
start 2> "$work/stderr4.txt" &
pid=\$!
wid=\$(wait_for_window \$pid) || exit 1
wait_for_drawn "\$wid" || echo "FAIL: never drawn"
eval "\$(xdotool getwindowgeometry --shell "\$wid")"
x=\$(( X + 100 )); y=\$(( Y + 300 ))
on_screen() { test "\$(pixel root \$x \$y)" = "\$1"; }
display -geometry 1280x800+0+0 "$work/cover.png" &
cover=\$!
poll 10 on_screen 255,0,255 || echo "FAIL: the window was never covered"
second
echo "second start: status \$status, stdout '\$out'"
[ "\$status" = 0 ] || echo "FAIL: status \$status"
[ "\$out" = "Tolvaren is already running: raised its window" ] || echo "FAIL: stdout"
[ -z "\$err" ] || echo "FAIL: stderr '\$err'"
poll 5 on_screen 14,14,14 && echo "raised" || echo "FAIL: the window stayed covered: \$(pixel root \$x \$y)"
kill \$cover
python3 "$here/close_window.py" "\$wid"
wait_for_exit \$pid || { echo "FAIL: still running"; kill -KILL \$pid; }
wait \$pid
echo "exit \$?"
SCRIPT
out=$(xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$work/bus.sh" 2>&1 | grep -v 'Failed to set fd limit')
echo "$out"
if grep -q FAIL <<<"$out" || ! grep -q '^raised$' <<<"$out" || ! grep -q '^exit 0$' <<<"$out"; then
  cat "$work/stderr4.txt"; exit 1
fi
echo "e2e instance: ok"
