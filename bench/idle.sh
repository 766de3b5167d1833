#!/usr/bin/env bash
# Idle CPU and resident memory of the real program under Xvfb, with an empty
# library and with 100,000 tracks: bench/idle.sh BUILD_DIR
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
build=${1:-build}
bin=$build/src/tolvaren
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hz=$(getconf CLK_TCK)

measure() {  # $1: data folder; prints "cpu% rss_kib"
  local data=$1
  cat > "$work/session.sh" <<SCRIPT
HOME="$work" XDG_DATA_HOME="$data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null "$bin" 2>/dev/null &
pid=\$!
sleep 4
t0=\$(awk '{print \$14+\$15}' /proc/\$pid/stat)
sleep 10
t1=\$(awk '{print \$14+\$15}' /proc/\$pid/stat)
rss=\$(awk '/VmRSS/ {print \$2}' /proc/\$pid/status)
kill \$pid
echo "\$(( (t1 - t0) * 1000 / $hz / 10 )) \$rss"
SCRIPT
  xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh"
}

mkdir -p "$work/empty" "$work/full/tolvaren"
"$build/bench/make_library" "$work/full/tolvaren/library.db" 100000
read -r e_cpu e_rss < <(measure "$work/empty")
read -r f_cpu f_rss < <(measure "$work/full")
echo "idle, empty library:   cpu $(awk "BEGIN{printf \"%.1f\", $e_cpu/10}") % of one core, rss $((e_rss / 1024)) MiB"
echo "idle, 100,000 tracks:  cpu $(awk "BEGIN{printf \"%.1f\", $f_cpu/10}") % of one core, rss $((f_rss / 1024)) MiB"
echo "resident memory for 100,000 tracks: $(( (f_rss - e_rss) / 1024 )) MiB (bar: 60 MiB)"
