#!/usr/bin/env bash
# The real program under Xvfb with seeded libraries of 100,000, 250,000 and
# 1,000,000 tracks (warm cache), printed beside the previous run's figures:
#   bench/big_library.sh BUILD_DIR [N ...]
# Per library:
#   - first frame: the first buffer swap after the process started (median
#     of RUNS starts, default 3);
#   - resident memory 4 s after the window shows;
#   - search keystroke to list updated: from the moment the X server has a
#     key (sent through XTEST) to the end of the buffer swap of the frame
#     that took the key, which shows the filtered list (median and worst of
#     22 keys: "night", "echo 1" typed and erased);
#   - scrolling: the frame loop thread's CPU per frame while the list is
#     scrolled with the wheel (200 notches down, one every 25 ms).
# The previous run's table is kept in RESULTS (default
# ~/.cache/tolvaren/bench/big_library.txt); CORPUS_CACHE keeps the seeded
# libraries (default BUILD_DIR/bench-corpus). KEEP_WORK=1 keeps the run's
# logs in its temporary folder; DEBUG_STDERR=FILE keeps the program's
# standard error.
set -euo pipefail
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
build=$(cd "${1:?usage: big_library.sh BUILD_DIR [N ...]}" && pwd)
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 250000 1000000)
runs=${RUNS:-3}
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../tests/e2e
cache=${CORPUS_CACHE:-$build/bench-corpus}
results=${RESULTS:-$HOME/.cache/tolvaren/bench/big_library.txt}
work=$(mktemp -d)
[ -n "${KEEP_WORK:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$cache" "$(dirname "$results")" "$work/home"
cc -O2 -shared -fPIC -o "$work/first.so" "$here/first_frame_probe.c" -ldl
cc -O2 -shared -fPIC -o "$work/frames.so" "$here/frame_time_probe.c" -ldl
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# A fresh copy of the seeded library for each start: opening one adds the
# program's own side tables, and a start must not find the previous one's.
library() {  # N -> a data folder holding tolvaren/library.db
  local n=$1 seeded="$cache/seeded-$1.db"
  [ -f "$seeded" ] || "$build/bench/make_library" "$seeded" "$n"
  "$build/bench/make_library" "$seeded" 0  # a library kept from an older build gets this one's schema once
  rm -rf "$work/data"
  mkdir -p "$work/data/tolvaren"
  cp "$seeded" "$work/data/tolvaren/library.db"
  cat "$work/data/tolvaren/library.db" > /dev/null  # warm
  sync  # the copy's writing to disk is not the start's to wait for
  echo "$work/data"
}

first_frame() {  # N -> ms
  for _ in $(seq 1 "$runs"); do
    local data
    data=$(library "$1")
    HOME="$work/home" XDG_DATA_HOME="$data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null \
      LD_PRELOAD="$work/first.so" xvfb-run -a -s "-screen 0 1280x800x24" "$build/src/tolvaren" 2>&1 |
      sed -n 's/^first frame after \([0-9]*\) ms$/\1/p'
  done | median
}

# One session: memory, keystrokes, scrolling. Prints "rss_kib".
session() {  # N
  local data
  data=$(library "$1")
  rm -f "$work/frames" "$work/swaps" "$work/keys" "$work/scroll_start"
  cat > "$work/session.sh" <<SCRIPT
set -u
HOME="$work/home" XDG_DATA_HOME="$data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null \
  TOLVAREN_FRAME_LOG="$work/frames" TOLVAREN_SWAP_LOG="$work/swaps" LD_PRELOAD="$work/frames.so" "$build/src/tolvaren" 2>${DEBUG_STDERR:-/dev/null} &
pid=\$!
. "$e2e/lib.sh"
wid=\$(wait_for_window \$pid) || exit 1
sleep 4
awk '/^VmRSS:/ { print \$2 }' /proc/\$pid/status
# The search field, then the keys.
xdotool mousemove --window \$wid 500 28 click 1
sleep 0.5
/usr/bin/python3 "$here/keystrokes.py" \$wid "$work/keys" night "echo 1"
sleep 0.5
xdotool mousemove --window \$wid 600 300
sleep 0.5
date +%s%3N > "$work/scroll_start"
xdotool click --repeat 200 --delay 25 5
sleep 0.5
date +%s%3N > "$work/scroll_end"
kill \$pid
wait \$pid 2>/dev/null || true
SCRIPT
  xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh"
}

# For each key, from the moment the X server had it to the end of the buffer
# swap that shows the list filtered: the first swap after the frame loop took
# the key's text (or BackSpace) from SDL, which the probe logs as "K" lines
# among the swaps; the key's own moment is read back from the server after
# sending, so the program may take it up to a few ms before that. (The
# sidebar's spinner, turning while the start-up re-tag
# runs, also swaps now and then, so "the next swap after the key" would not
# do.)
keystroke_ms() {
  awk 'NR == FNR { if ($1 == "K") { taken[++nk] = $2; at[nk] = NR } else { swap[NR] = $1 }; last = NR; next }
       { for (k = 1; k <= nk && taken[k] < $1 - 100; ++k) {}
         if (k > nk) next
         for (i = at[k] + 1; i <= last; ++i) if (i in swap) { print swap[i] - $1; break } }' \
    "$work/swaps" "$work/keys" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "- -"; else printf "%.1f %.1f\n", v[int((NR + 1) / 2)], v[NR] }'
}
scroll_cpu_ms() {
  awk -v a="$(cat "$work/scroll_start")" -v b="$(cat "$work/scroll_end")" '$1 >= a && $1 <= b { print $3 }' \
    "$work/frames" | sort -g |
    awk '{ v[NR] = $1 } END {
      if (NR == 0) { print "- -"; exit }
      p95 = int(NR * 0.95); if (p95 < 1) p95 = 1
      printf "%.2f %.2f\n", v[int((NR + 1) / 2)], v[p95] }'
}

current=$work/current
for n in "${sizes[@]}"; do
  ff=$(first_frame "$n")
  rss=$(session "$n")
  read -r key_med key_max < <(keystroke_ms)
  read -r scroll_med scroll_p95 < <(scroll_cpu_ms)
  printf '%s first_frame_ms %s\n' "$n" "$ff" >> "$current"
  printf '%s rss_mib %s\n' "$n" "$(( rss / 1024 ))" >> "$current"
  printf '%s keystroke_median_ms %s\n' "$n" "$key_med" >> "$current"
  printf '%s keystroke_worst_ms %s\n' "$n" "$key_max" >> "$current"
  printf '%s scroll_cpu_median_ms %s\n' "$n" "$scroll_med" >> "$current"
  printf '%s scroll_cpu_p95_ms %s\n' "$n" "$scroll_p95" >> "$current"
done

# The table, each figure beside the previous run's and the goal at 1,000,000.
goal() {
  case "$1" in
    1000000:first_frame_ms) echo "<= 1000" ;;
    1000000:rss_mib) echo "<= 450" ;;
    1000000:keystroke_median_ms) echo "<= 30" ;;
    1000000:scroll_cpu_median_ms|1000000:scroll_cpu_p95_ms) echo "<= 4" ;;
    *) echo "" ;;
  esac
}
printf '%-9s %-22s %10s %10s %8s\n' tracks measure now previous goal
while read -r n what value; do
  before=$( [ -f "$results" ] && awk -v n="$n" -v w="$what" '$1 == n && $2 == w { print $3 }' "$results" || true)
  printf '%-9s %-22s %10s %10s %8s\n' "$n" "$what" "$value" "${before:--}" "$(goal "$n:$what")"
done < "$current"
# Keeps the previous figures of sizes this run left out.
if [ -f "$results" ]; then
  awk 'NR == FNR { seen[$1] = 1; next } !($1 in seen)' "$current" "$results" >> "$current"
fi
cp "$current" "$results"
