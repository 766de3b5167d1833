#!/usr/bin/env bash
# Music dropped onto the real window under Xvfb through XDND, as a file
# manager drops it: a folder is registered and scanned; an audio file from
# elsewhere becomes a row without its folder being registered; a text file
# and dropped text are ignored.
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data" "$work/Dropped Album/sub" "$work/loose"
tone() {  # title, output, ffmpeg options...
  local title=$1 out=$2
  shift 2
  ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:duration=3 -ac 1 -metadata "title=$title" "$@" "$out"
}
tone "Folder One" "$work/Dropped Album/one.mp3" -c:a libmp3lame -b:a 32k
tone "Folder Two" "$work/Dropped Album/sub/two.flac" -c:a flac
tone "Loose Ünï" "$work/loose/Lonely #1.ogg" -c:a libvorbis
tone "Not Dropped" "$work/loose/other.mp3" -c:a libmp3lame -b:a 32k
echo "just text" > "$work/loose/notes.txt"
db="$work/data/tolvaren/library.db"

cat > "$work/session.sh" <<SCRIPT
set -u
. "$here/lib.sh"
HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw" \\
  "$bin" 2> "$work/stderr.txt" &
pid=\$!
wid=\$(wait_for_window \$pid) || exit 1
wait_for_drawn "\$wid" || echo "FAIL: the window was never drawn"
rows() { test "\$(sqlite3 "$db" "SELECT count(*) FROM tracks" 2>/dev/null)" = 3; }
/usr/bin/python3 "$here/xdnd_drop.py" "\$wid" 600 300 "$work/Dropped Album" "$work/loose/Lonely #1.ogg" \\
  "$work/loose/notes.txt" || echo "FAIL: the drop did not complete"
poll 10 rows || echo "FAIL: \$(sqlite3 "$db" "SELECT count(*) FROM tracks") rows after the drop"
sleep 0.5
import -window "\$wid" "$work/dropped.png"
python3 "$here/close_window.py" "\$wid"
wait_for_exit \$pid || kill \$pid
wait \$pid
SCRIPT
out=$(xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh") || out+=$'\nFAIL: the session ended early'
echo "$out"
[ -n "${TOLVAREN_SHOTS:-}" ] && cp "$work"/*.png "$TOLVAREN_SHOTS"/ 2>/dev/null
titles=$(sqlite3 "$db" "SELECT title FROM tracks ORDER BY title" | tr '\n' '|')
folders=$(sqlite3 "$db" "SELECT path FROM folders" | tr '\n' '|')
echo "rows: $titles"
echo "folders: $folders"
[ "$titles" = "Folder One|Folder Two|Loose Ünï|" ] || out+=$'\nFAIL: the rows are not the dropped music'
[ "$folders" = "$work/Dropped Album|" ] || out+=$'\nFAIL: only the dropped folder is registered'
if grep -q FAIL <<<"$out"; then
  grep FAIL <<<"$out"
  cat "$work/stderr.txt"
  exit 1
fi
echo "e2e drop: ok"
