#!/usr/bin/env bash
# Resident memory of the real program under Xvfb with libraries of many
# scripts, and its frame times while scrolling through CJK texts:
#   bench/text_memory.sh BUILD_DIR
# Libraries: empty; 100,000 tracks of mixed scripts; 600 tracks holding
# ~7,000 distinct CJK ideographs (scrolled to the end and back with the
# wheel); one title holding all 20,992 CJK ideographs. Each is measured 4 s
# after the window shows (and again after scrolling with the wheel, 420
# notches down and as many up, one every 25 ms).
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
build=${1:-build}
bin=${TOLVAREN_BIN:-$build/src/tolvaren}  # another build of the program to compare
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../tests/e2e
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/probe.so" "$here/frame_time_probe.c" -ldl

mkdir -p "$work/home" "$work/empty" "$work/mixed/tolvaren" "$work/cjk/tolvaren" "$work/one/tolvaren"
"$build/bench/make_library" "$work/mixed/tolvaren/library.db" 100000 mixed
"$build/bench/make_library" "$work/cjk/tolvaren/library.db" cjk
"$build/bench/make_library" "$work/one/tolvaren/library.db" cjk-one

# session NAME [scroll]: prints "VmRSS RssAnon RssFile" in KiB, and a second
# triple after scrolling.
session() {
  local name=$1 scroll=${2:-}
  cat > "$work/session.$name.sh" <<SCRIPT
set -u
HOME="$work/home" XDG_DATA_HOME="$work/$name" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null \
  TOLVAREN_FRAME_LOG="$work/frames.$name" LD_PRELOAD="$work/probe.so" "$bin" 2>/dev/null &
pid=\$!
. "$e2e/lib.sh"
wid=\$(wait_for_window \$pid) || exit 1
sleep 4
mem() { awk '/^(VmRSS|RssAnon|RssFile):/ { printf "%s ", \$2 }' /proc/\$pid/status; }
mem
if [ -n "$scroll" ]; then
  xdotool mousemove --window \$wid 600 300
  sleep 0.5
  date +%s%3N > "$work/scroll_start.$name"
  xdotool click --repeat 420 --delay 25 5
  xdotool click --repeat 420 --delay 25 4
  sleep 1
  mem
fi
echo
kill \$pid
wait \$pid 2>/dev/null || true
SCRIPT
  xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.$name.sh"
}

mib() { echo $(( $1 / 1024 )); }
# One session at a time: each ends before the next starts.
out=$(session empty) && read -r e_rss e_anon e_file <<< "$out"
out=$(session mixed scroll) && read -r m_rss m_anon m_file m2_rss m2_anon m2_file <<< "$out"
out=$(session cjk scroll) && read -r c_rss c_anon c_file c2_rss c2_anon c2_file <<< "$out"
out=$(session one) && read -r o_rss o_anon o_file <<< "$out"

printf '%-44s %8s %8s %8s\n' "resident memory (MiB)" total anon file
row() { printf '%-44s %8s %8s %8s\n' "$1" "$(mib "$2")" "$(mib "$3")" "$(mib "$4")"; }
row "empty library" "$e_rss" "$e_anon" "$e_file"
row "100,000 tracks, mixed scripts" "$m_rss" "$m_anon" "$m_file"
row "  the same after scrolling 420 notches and back" "$m2_rss" "$m2_anon" "$m2_file"
row "600 CJK tracks (~7,000 ideographs)" "$c_rss" "$c_anon" "$c_file"
row "  the same after scrolling to the end and back" "$c2_rss" "$c2_anon" "$c2_file"
row "one title of 20,992 ideographs" "$o_rss" "$o_anon" "$o_file"
echo "empty library: $(mib "$e_rss") MiB (bar: 130 MiB)"
echo "100,000 tracks minus empty: $(mib $(( m_rss - e_rss ))) MiB (bar: 60 MiB)"
echo "CJK libraries minus empty: $(mib $(( c2_rss - e_rss ))) MiB and $(mib $(( o_rss - e_rss ))) MiB (bar: 60 MiB)"

# Frames drawn while scrolling: from the first wheel notch on.
frames() {  # NAME LABEL
  local start
  start=$(cat "$work/scroll_start.$1")
  for column in 2 3; do
    awk -v start="$start" -v c="$column" '$1 >= start { print $c }' "$work/frames.$1" | sort -g |
      awk -v label="$2" -v what="$([ "$column" = 2 ] && echo "wall time" || echo "CPU time of the frame loop's thread")" '
      { v[NR] = $1 }
      END {
        if (NR == 0) { print "no frames while scrolling " label; exit }
        p99 = int(NR * 0.99)
        if (p99 < 1) p99 = 1
        printf "frames while scrolling %s, %s: %d frames, median %.2f ms, p99 %.2f ms, worst %.2f ms\n",
          label, what, NR, v[int((NR + 1) / 2)], v[p99], v[NR]
      }'
  done
}
frames mixed "100,000 tracks of mixed scripts"
frames cjk "600 CJK tracks"
