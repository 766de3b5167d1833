#!/usr/bin/env bash
# Gapless playback in the real window under Xvfb, heard in SDL's disk audio
# output: one continuous tone (and a sweep) cut at points that fall inside
# codec frames into three files, added as a folder and played from the first
# row, must come out as one continuous signal: no silence and no step at the
# joins beyond the tone's own, and as long as its parts together. One case per
# format, one mixing formats (FLAC, MP3, Opus), one mixing sample rates
# (44.1 kHz then 48 kHz), and an M4A replayed by Repeat One.
set -euo pipefail
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
[ -n "${GAPLESS_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

# Part lengths in samples at their own rates: none a multiple of any codec's frame.
lengths=(44643 38680 49996)

codec_args() {
  case $1 in
    mp3) echo "-c:a libmp3lame -b:a 192k" ;;
    ogg) echo "-c:a libvorbis -q:a 6" ;;
    opus) echo "-c:a libopus -b:a 160k" ;;
    m4a) echo "-c:a aac -b:a 192k -movflags use_metadata_tags" ;;
    flac) echo "-c:a flac" ;;
    wav) echo "-c:a pcm_s16le" ;;
  esac
}

# make_part DIR N EXT RATE OFFSET_SECS SIGNAL: part N (1-based) of the signal,
# starting OFFSET_SECS into it.
make_part() {
  local dir=$1 n=$2 ext=$3 rate=$4 offset=$5 signal=$6 expr args len=${lengths[$((n - 1))]}
  read -ra args <<<"$(codec_args "$ext")"
  # FFmpeg's AAC encoder writes an edit list a few samples short of what it
  # was given; iTunes' iTunSMPB tag says the true count, as Apple's encoder
  # writes it (priming 1024 samples).
  [ "$ext" != m4a ] || args+=(-metadata "iTunSMPB=$(printf ' %08X %08X %08X %016X' 0 1024 0 "$len")")
  case $signal in
    # 1 kHz at a quarter of full scale.
    tone) expr="0.25*sin(2*PI*1000*(t+$offset))" ;;
    # 200 Hz rising by 600 Hz a second.
    sweep) expr="0.25*sin(2*PI*(200*(t+$offset)+300*(t+$offset)*(t+$offset)))" ;;
  esac
  ffmpeg -v error -nostdin -y -f lavfi -i "aevalsrc=exprs='$expr':s=$rate:d=2" \
    -af "atrim=end_sample=$len" -ac 2 "${args[@]}" \
    -metadata title="Part $n" -metadata album=Joins -metadata track=$n "$dir/$n.$ext"
}

cat > "$work/session.sh" <<'SCRIPT'
set -u
. "$here/lib.sh"
rows_are() { test "$(sqlite3 "$case_dir/data/tolvaren/library.db" "SELECT count(*) FROM tracks" 2>/dev/null)" = "$1"; }
grown() { test "$(stat -c %s "$case_dir/audio.raw" 2>/dev/null || echo 0)" -gt "$1"; }
PATH="$case_dir/bin:$PATH" HOME="$case_dir/home" XDG_DATA_HOME="$case_dir/data" SDL_AUDIODRIVER=disk \
  SDL_DISKAUDIOFILE="$case_dir/audio.raw" "$bin" 2> "$case_dir/stderr.txt" &
pid=$!
wid=$(wait_for_window $pid) || exit 1
wait_for_drawn "$wid" || echo "FAIL: the window was never drawn"
# The parts join the library one at a time, so that the list shows them in order.
mv "$case_dir/parts/1".* "$case_dir/music/"
xdotool mousemove --window "$wid" 40 574 click 1
poll 10 rows_are 1 || echo "FAIL: the folder's first track did not arrive"
for n in $( [ "$repeat" = 1 ] || echo 2 3 ); do
  mv "$case_dir/parts/$n".* "$case_dir/music/"
  poll 10 rows_are $n || echo "FAIL: part $n did not arrive"
done
sleep 0.5
[ "$repeat" = 1 ] || order=$(sqlite3 "$case_dir/data/tolvaren/library.db" "SELECT path FROM tracks ORDER BY id" | sed 's|.*/||; s|\..*||' | tr '\n' ,)
[ "$repeat" = 1 ] || [ "$order" = "1,2,3," ] || echo "FAIL: the list is not in part order: $order"
# Repeat One: the repeat button (Off, All, One) twice.
[ "$repeat" = 1 ] && xdotool mousemove --window "$wid" 457 625 click 1 sleep 0.2 click 1
xdotool mousemove --window "$wid" 500 95
sleep 0.2
xdotool click --repeat 2 --delay 100 1
# The three parts last about 3 s; then a second of silence follows.
sleep 5
python3 "$here/close_window.py" "$wid"
wait_for_exit $pid || { echo "FAIL: still running after close"; kill -KILL $pid; }
wait $pid
echo "exit $?"
SCRIPT

failed=0
run_case() {
  local name=$1 signal=$2 length_tol=$3 step_tol=$4 repeat=0
  shift 4
  local specs=("$@") frames=() offset=0 n=1
  case_dir="$work/$name"
  mkdir -p "$case_dir/home" "$case_dir/data" "$case_dir/bin" "$case_dir/music" "$case_dir/parts"
  printf '#!/bin/sh\necho "%s"\n' "$case_dir/music" > "$case_dir/bin/zenity"
  chmod +x "$case_dir/bin/zenity"
  for spec in "${specs[@]}"; do
    local ext=${spec%@*} rate=${spec#*@} len=${lengths[$((n - 1))]}
    make_part "$case_dir/parts" $n "$ext" "$rate" "$offset" "$signal"
    offset=$(awk -v o="$offset" -v l="$len" -v r="$rate" 'BEGIN { printf "%.9f", o + l / r }')
    frames+=("$(awk -v l="$len" -v r="$rate" 'BEGIN { printf "%d", l * 48000 / r + 0.5 }')")
    n=$((n + 1))
  done
  local out
  if [ "$name" = repeat ]; then
    # One file of a whole number of the tone's periods, replayed by Repeat One:
    # joins after each of its plays; the sound runs on until the window closes.
    repeat=1
    rm "$case_dir/parts/2".* "$case_dir/parts/3".*
    frames=("${frames[0]}" "${frames[0]}" "${frames[0]}")
  fi
  out=$(case_dir=$case_dir here=$here bin=$bin repeat=$repeat xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh") ||
    out+=$'\nFAIL: the session ended early'
  out+=$'\n'$(/usr/bin/python3 "$here/joins.py" "$case_dir/audio.raw" "$length_tol" "$step_tol" "${frames[@]}" 2>&1) ||
    out+=$'\nFAIL: the joins'
  echo "$name: $(grep -v '^exit 0$' <<<"$out")"
  if grep -q FAIL <<<"$out" || ! grep -q '^exit 0$' <<<"$out"; then
    echo "--- stderr"; cat "$case_dir/stderr.txt"; failed=1
  fi
}

# name signal length-tolerance(frames) step-tolerance parts(ext@rate)
cases=${GAPLESS_CASES:-"wav flac mp3 ogg opus m4a sweep mixed rates repeat"}
for c in $cases; do
  case $c in
    wav|flac) run_case "$c" tone 48 0.002 "$c@44100" "$c@44100" "$c@44100" ;;
    mp3|ogg|opus) run_case "$c" tone 48 0.02 "$c@44100" "$c@44100" "$c@44100" ;;
    # AAC's first and last frames are the least exact: up to 0.025 off the tone here.
    m4a) run_case "$c" tone 48 0.04 "$c@44100" "$c@44100" "$c@44100" ;;
    sweep) run_case sweep sweep 48 0.002 flac@44100 flac@44100 flac@44100 ;;
    mixed) run_case mixed tone 48 0.02 flac@44100 mp3@44100 opus@48000 ;;
    rates) run_case rates tone 48 0.002 flac@44100 flac@48000 flac@44100 ;;
    # The issue's worst case: an M4A replayed by Repeat One (1 s: 1000 periods of the tone).
    repeat) lengths=(44100 44100 44100); run_case repeat tone -1 0.04 m4a@44100 m4a@44100 m4a@44100; lengths=(44643 38680 49996) ;;
  esac
done
[ $failed = 0 ] || exit 1
echo "e2e gapless: ok"
