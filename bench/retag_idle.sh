#!/usr/bin/env bash
# What the start-up re-tag costs while it runs through a large library: the
# real program under Xvfb with a seeded library of N tracks (default 20,000),
# its lookups answered at once by a local server that finds nothing, so the
# job runs at the service's pace for as long as the measurement lasts.
#   bench/retag_idle.sh BUILD_DIR [N]
# Prints the program's CPU over SECONDS (default 30) s from 5 s after the
# window showed, its resident memory at the start and the end of that time
# (which grows if anything grows with the job's progress lines), the lines
# the job reported meanwhile, and how long a close request takes to end the
# process while the job runs. Without a window manager under Xvfb, the close
# is the WM_DELETE_WINDOW message a window manager would send.
set -euo pipefail
build=$(cd "${1:?usage: retag_idle.sh BUILD_DIR [N]}" && pwd)
n=${2:-20000}
seconds=${SECONDS_MEASURED:-30}
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../tests/e2e
cache=${CORPUS_CACHE:-$build/bench-corpus}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$cache" "$work/home" "$work/data/tolvaren"
[ -f "$cache/seeded-$n.db" ] || "$build/bench/make_library" "$cache/seeded-$n.db" "$n"
"$build/bench/make_library" "$cache/seeded-$n.db" 0  # a library kept from an older build gets this one's schema once
cp "$cache/seeded-$n.db" "$work/data/tolvaren/library.db"
hz=$(getconf CLK_TCK)

cat > "$work/session.sh" <<SCRIPT
set -u
. "$e2e/lib.sh"
start_lookup_server "$work" '{"recordings":[]}' "$work/lookups.log"
trap 'kill \$server 2>/dev/null' EXIT
export TOLVAREN_LOOKUP_BASE="http://127.0.0.1:\$port/"
HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null \\
  "$build/src/tolvaren" 2>"$work/stderr.txt" &
pid=\$!
wid=\$(wait_for_window \$pid) || exit 1
sleep 5
cpu() { awk '{ print \$14 + \$15 }' /proc/\$pid/stat; }
rss() { awk '/^VmRSS:/ { print \$2 }' /proc/\$pid/status; }
lines() { grep -c . "$work/lookups.log" 2>/dev/null || echo 0; }
t0=\$(cpu); r0=\$(rss); l0=\$(lines)
sleep $seconds
t1=\$(cpu); r1=\$(rss); l1=\$(lines)
closed=\$(date +%s%N)
python3 "$e2e/close_window.py" "\$wid"
wait \$pid 2>/dev/null || true
ended=\$(date +%s%N)
echo "\$(( (t1 - t0) * 100000 / $hz / $seconds )) \$r0 \$r1 \$(( l1 - l0 )) \$(( (ended - closed) / 1000000 ))"
SCRIPT
read -r cpu_milli r0 r1 lookups quit_ms < <(xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh")
echo "re-tag of $n tracks, ${seconds} s while it runs:"
echo "  CPU: $(awk "BEGIN { printf \"%.2f\", $cpu_milli / 1000 }") % of one core (bar: 1 %, 2 % under software GL)"
echo "  resident memory: $(( r0 / 1024 )) MiB at the start, $(( r1 / 1024 )) MiB at the end ($lookups lookups meanwhile)"
echo "  close request to process end: $quit_ms ms"
