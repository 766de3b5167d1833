#!/usr/bin/env bash
# A quit that ends while workers are stuck on a frozen network share, with the
# real binary under Xvfb. The library's music lives on a FUSE mount of the
# test's own (frozen_fs.py) that stops answering on command, as a share whose
# server froze. It is frozen mid-scan, while a track plays from it, and
# before the program starts; each time, once a thread of the program waits
# on the share, a window close (and, in another run, SIGTERM) ends the
# program: its window goes, its main thread ends, the library's lock is
# free and its database closed cleanly (no write-ahead log left), and what
# remains of the process are only the threads the kernel holds in the
# share's requests, which end as soon as the share answers. The next start
# finds the library free. A last start with the share answering quits as
# before: status 0 and nothing left behind.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"

skip() { echo "SKIP: $*"; exit 77; }
[ -e /dev/fuse ] || skip "no /dev/fuse"
py=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import fusepy' 2>/dev/null; then py=$candidate; break; fi
done
[ -n "$py" ] || skip "no Python with fusepy (Debian: python3-fusepy)"
unmount_cmd=
for candidate in fusermount3 fusermount; do
  command -v "$candidate" >/dev/null && { unmount_cmd="$candidate -u -z"; break; }
done
[ -n "$unmount_cmd" ] || unmount_cmd="umount -l"

work=$(mktemp -d)
share="$work/share"
flag="$work/frozen"
fs_pid=
cleanup() {
  rm -f "$flag" "$flag.slow"
  if [ -n "$fs_pid" ]; then
    $unmount_cmd "$share" 2>/dev/null || true
    kill "$fs_pid" 2>/dev/null || true
    wait "$fs_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/data" "$work/src" "$share"

# One long track that plays first (artist A), and many short ones that make
# the scan last (artist B).
ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=120" -ac 2 -c:a flac \
  -metadata title=Long -metadata artist=A "$work/src/long.flac"
ffmpeg -v error -nostdin -y -f lavfi -i "sine=frequency=660:sample_rate=44100:duration=1" -ac 1 -c:a libmp3lame \
  -b:a 32k -metadata title=Short -metadata artist=B "$work/short.mp3"
for i in $(seq -w 1 400); do cp "$work/short.mp3" "$work/src/short$i.mp3"; done
total=401

"$py" "$here/frozen_fs.py" "$work/src" "$share" "$flag" 2> "$work/fs.txt" &
fs_pid=$!
for _ in $(seq 1 100); do grep -q " $share fuse" /proc/mounts && break; sleep 0.05; done
grep -q " $share fuse" /proc/mounts || skip "cannot mount a FUSE file system here: $(cat "$work/fs.txt")"
[ -f "$share/long.flac" ] || { echo "FAIL: the mount does not show the music"; exit 1; }

db=$(new_library "$work" "$bin")
lock="$work/data/tolvaren/instance.lock"
sqlite3 "$db" "INSERT INTO folders (path) VALUES ('$share');"

# The checks run inside the session (see run_session); `pid` is the program.
cat > "$work/checks.sh" <<SCRIPT
ms() { echo \$(( \$(date +%s%N) / 1000000 )); }
rows() { sqlite3 "$db" "SELECT count(*) FROM tracks" 2>/dev/null || echo 0; }
has_rows() { [ "\$(rows)" -ge "\$1" ]; }
# The program's threads the kernel holds in a request to the share.
share_waiters() {
  local t
  for t in /proc/\$pid/task/*; do
    case "\$(cat "\$t/wchan" 2>/dev/null)" in
      *request_wait_answer*|*fuse*) printf '%s ' "\$(cat "\$t/comm" 2>/dev/null)" ;;
    esac
  done
}
waiting_on_share() { [ -n "\$(share_waiters)" ]; }
# Ended as far as any process can while the share holds some of its threads
# in the kernel: the main thread is gone, and so is every thread not waiting
# on the share.
ended() {
  [ -d /proc/\$pid ] || return 0
  case "\$(cut -d' ' -f3 /proc/\$pid/stat 2>/dev/null)" in Z|X|'') ;; *) return 1 ;; esac
  local t
  for t in /proc/\$pid/task/*; do
    [ "\${t##*/}" = "\$pid" ] && continue
    case "\$(cat "\$t/wchan" 2>/dev/null)" in *request_wait_answer*|*fuse*) ;; *) [ -d "\$t" ] && return 1 ;; esac
  done
  return 0
}
# Nothing of the process runs: it is gone, or a zombie of one thread.
gone() {
  [ -d /proc/\$pid ] || return 0
  [ "\$(cut -d' ' -f3 /proc/\$pid/stat 2>/dev/null)" = Z ] && [ "\$(ls /proc/\$pid/task 2>/dev/null)" = "\$pid" ]
}
no_window() { ! xdotool search --name '^Tolvaren\$' >/dev/null 2>&1; }
lock_free() { flock -n "$lock" true; }
sounding() { awk -v r="\$(python3 "$here/audio_level.py" "$work/audio.raw" 0.2 | cut -d' ' -f1)" 'BEGIN { exit !(r > 0.02) }'; }

# quit HOW CASE: freezes the share (unless it already is), waits until a
# thread waits on it, quits HOW (close or term), and checks the end.
quit() {
  local how=\$1 case=\$2 t0 took
  touch "$flag"
  poll 20 waiting_on_share || { echo "FAIL: \$case: no thread of the program waits on the frozen share"; return; }
  echo "\$case: waiting on the share: \$(share_waiters)"
  # From the request on: the close is sent once close_window.py returns.
  if [ "\$how" = close ]; then python3 "$here/close_window.py" "\$wid"; t0=\$(ms); else t0=\$(ms); kill -TERM \$pid; fi
  if poll 10 ended; then
    took=\$(( \$(ms) - t0 ))
    echo "\$case, \$how: ended after \$took ms; held by the share: \$(share_waiters)"
  else
    echo "FAIL: \$case, \$how: not ended 10 s after the quit (state \$(cut -d' ' -f3 /proc/\$pid/stat))"
  fi
  no_window || echo "FAIL: \$case, \$how: the window stays"
  lock_free || echo "FAIL: \$case, \$how: the library's lock is still held"
  [ ! -e "$db-wal" ] || echo "FAIL: \$case, \$how: the database was not closed (its log remains)"
  [ "\$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ] || echo "FAIL: \$case, \$how: the database is damaged"
  echo "\$case, \$how: rows \$(rows) of $total"
  # The share answers again: what the kernel held ends.
  rm -f "$flag" "$flag.slow"
  poll 10 gone || echo "FAIL: \$case, \$how: threads remain after the share answered"
}
SCRIPT

out=""
session() {  # HOW CASE COMMANDS [BEFORE]
  local how=$1 case=$2 commands=$3 before=${4:-}
  : > "$work/stderr.txt"
  local got
  got=$(run_session "$work" "$bin" ". '$work/checks.sh'; $commands; quit $how '$case'" "$before") ||
    got+=$'\n'"FAIL: $case, $how: the session failed"
  got+=$'\n'"$(grep "^quit without" "$work/stderr.txt" || echo "FAIL: $case, $how: no word of the thread left behind")"
  echo "$got"
  out+="$got"$'\n'
  if grep -q "already running" "$work/stderr.txt"; then
    echo "FAIL: $case, $how: the start found the library taken"
    out+="FAIL"$'\n'
  fi
  cp "$work/stderr.txt" "$work/stderr-$case-$how.txt"
}

for how in close term; do
  # Mid-scan: the short tracks are read anew over a slow link; the share
  # freezes once some are in.
  sqlite3 "$db" "PRAGMA foreign_keys = ON; DELETE FROM tracks WHERE artist = 'B';"
  session "$how" mid-scan 'poll 60 has_rows 2 || echo "FAIL: the scan stored nothing"' "touch '$flag.slow'"
  rm -f "$flag.slow"
  # Playing: the long track plays from the share when it freezes.
  session "$how" playing 'poll 60 has_rows '"$total"' || echo "FAIL: the scan did not finish"
    xdotool mousemove --window "$wid" 500 95; sleep 0.2; xdotool click --repeat 2 --delay 100 1
    poll 10 sounding || echo "FAIL: playing: no sound"'
  # Frozen before the start: the start-up scan waits on it from the first.
  session "$how" frozen-at-start ':' "touch '$flag'"
done

# The share answers: a start and a quit as ever, every thread waited for.
rm -f "$flag"
: > "$work/stderr.txt"
last=$(run_session "$work" "$bin" '. '"'$work/checks.sh'"'; poll 60 has_rows '"$total"' || echo "FAIL: no scan"
  python3 '"'$here/close_window.py'"' "$wid"; t0=$(ms); wait_for_exit $pid || echo "FAIL: a normal quit hangs"
  wait $pid; echo "normal quit: status $? after $(( $(ms) - t0 )) ms"') || last+=$'\n'"FAIL: the last session failed"
echo "$last"
out+="$last"$'\n'
grep -q "^normal quit: status 0 " <<<"$last" || out+="FAIL: the normal quit"$'\n'
grep -q "^quit without" "$work/stderr.txt" && out+="FAIL: the normal quit left a thread behind"$'\n'

if grep -q FAIL <<<"$out"; then
  for f in "$work"/stderr-*.txt "$work/stderr.txt"; do echo "--- $f"; cat "$f"; done
  exit 1
fi
echo "e2e quit: ok"
