#!/usr/bin/env bash
# The real binary in a real window under Xvfb: first start creates the data
# folder and the database; closing the window exits with status 0; a blocked
# data folder is a fatal start-up error.
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_xvfb() { xvfb-run -a -s "-screen 0 1280x800x24" "$@"; }

# 1. First start, then close the window.
mkdir -p "$work/home" "$work/data"
cat > "$work/session.sh" <<SCRIPT
set -u
HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw" \
  "$bin" 2> "$work/stderr.txt" &
pid=\$!
. "$here/lib.sh"
wid=\$(wait_for_window \$pid) || exit 1
echo "window \$wid"
wait_for_drawn "\$wid" || echo "the window was never drawn" >&2
xdotool getwindowgeometry "\$wid"
import -window root "$work/shot.png" || true
python3 "$here/close_window.py" "\$wid"
wait_for_exit \$pid || true
wait \$pid
echo "exit \$?"
SCRIPT
out=$(run_xvfb bash "$work/session.sh")
echo "$out"
grep -q '^window ' <<<"$out"
grep -q '^exit 0$' <<<"$out" || { echo "FAIL: program did not exit 0"; cat "$work/stderr.txt"; exit 1; }
db="$work/data/tolvaren/library.db"
[ -f "$db" ] || { echo "FAIL: no library.db"; exit 1; }
tables=$(sqlite3 "$db" "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name)")
[ "$tables" = "file_stamps,folders,missing_tracks,playlist_tracks,playlists,retag_files,settings,tag_history,tag_history_tags,tracks" ] || { echo "FAIL: tables $tables"; exit 1; }
mode=$(sqlite3 "$db" "PRAGMA journal_mode")
[ "$mode" = "wal" ] || { echo "FAIL: journal mode $mode"; exit 1; }
[ -n "${TOLVAREN_SHOT:-}" ] && cp "$work/shot.png" "$TOLVAREN_SHOT"

# 2. A regular file where the data folder should be: fatal line, non-zero exit.
mkdir -p "$work/blocked"
touch "$work/blocked/tolvaren"
set +e
HOME="$work/home" XDG_DATA_HOME="$work/blocked" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio2.raw" \
  run_xvfb "$bin" 2> "$work/stderr2.txt"
status=$?
set -e
[ "$status" -ne 0 ] || { echo "FAIL: blocked data folder exited 0"; exit 1; }
grep -q '^failed to open library database: ' "$work/stderr2.txt" || { echo "FAIL: no fatal line"; cat "$work/stderr2.txt"; exit 1; }
[ -f "$work/blocked/tolvaren" ] && [ ! -s "$work/blocked/tolvaren" ] || { echo "FAIL: blocking file changed"; exit 1; }

# 3. No display at all: "Error: ..." and status 1.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_VIDEODRIVER=x11 "$bin" 2> "$work/stderr3.txt"
status=$?
set -e
[ "$status" -eq 1 ] || { echo "FAIL: no display gave status $status"; exit 1; }
grep -q '^Error: ' "$work/stderr3.txt" || { echo "FAIL: no Error line"; cat "$work/stderr3.txt"; exit 1; }
echo "e2e window: ok"
