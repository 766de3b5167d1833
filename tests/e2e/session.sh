# Sourced by the end-to-end scripts (outside Xvfb).
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9

# new_workspace: sets `work`, a temporary folder removed on exit that holds
# the home and data folders of the sessions, and `shots`, where screenshots
# go ($TOLVAREN_SHOTS when set).
new_workspace() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  shots=${TOLVAREN_SHOTS:-$work/shots}
  mkdir -p "$shots" "$work/home" "$work/data"
}

# run_session WORK BIN COMMANDS [BEFORE [SERVER]]: starts BIN in a fresh Xvfb
# (SERVER: its screen and options, default "-screen 0 1280x800x24") with its
# home and data folders in WORK (disk audio to WORK/audio.raw, standard error
# added to WORK/stderr.txt), waits until its window is drawn, runs COMMANDS
# (shell text that may use $wid and $pid) and closes the window. BEFORE runs
# in the server before BIN starts.
run_session() {
  local work=$1 bin=$2 commands=$3 before=${4:-} server=${5:-"-screen 0 1280x800x24"}
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  cat > "$work/session.sh" <<SCRIPT
set -u
$before
HOME="$work/home" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw" \
  "$bin" 2>> "$work/stderr.txt" &
pid=\$!
. "$here/lib.sh"
wid=\$(wait_for_window \$pid) || exit 1
wait_for_drawn "\$wid" || echo "the window was never drawn" >&2
$commands
python3 "$here/close_window.py" "\$wid" || true
wait_for_exit \$pid || true
kill \$pid 2>/dev/null || true
wait \$pid || true
SCRIPT
  xvfb-run -a -s "$server" bash "$work/session.sh"
}

# new_library WORK BIN: a first start in WORK, which creates the library
# database; prints its path, or fails saying there is none.
new_library() {
  local work=$1 bin=$2 db
  run_session "$work" "$bin" ':' >&2
  db="$work/data/tolvaren/library.db"
  [ -f "$db" ] || { echo "FAIL: no database after the first start" >&2; return 1; }
  echo "$db"
}
