#!/usr/bin/env bash
# Starts the real binary where it must not run, and checks that it says so in
# one line on standard error, exits 1 and leaves the library alone: no lock
# file, no database. 1. no display at all; 2. a lock file it may not write
# (as nobody:nogroup; skipped when that is impossible); 3. a lookup base that
# is not an http(s) URL.
set -euo pipefail
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT; [ -n "${KEEP:-}" ] && trap - EXIT
fail() { echo "FAIL: $*"; for f in "$work"/err*.txt; do echo "--- $f"; cat "$f"; done; exit 1; }

# expect_refusal NAME PATTERN: the run whose stderr is in $work/errNAME.txt and
# status in $status ended with status 1 and one line matching PATTERN.
expect_refusal() {
  local err="$work/err$1.txt"
  [ "$status" -eq 1 ] || fail "$1: status $status"
  [ "$(wc -l < "$err")" -eq 1 ] || fail "$1: not one line on stderr"
  grep -Eq "$2" "$err" || fail "$1: unexpected line"
  echo "$1: $(cat "$err")"
}

# 1. No X display and no Wayland display: SDL would fall back to a window
# nobody sees. XDG_RUNTIME_DIR is private so that no Wayland socket is found.
mkdir -p "$work/home" "$work/data" "$work/run"
chmod 700 "$work/run"
set +e
env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER HOME="$work/home" XDG_DATA_HOME="$work/data" \
  XDG_RUNTIME_DIR="$work/run" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9 \
  timeout 20 "$bin" > /dev/null 2> "$work/errdisplay.txt"
status=$?
set -e
expect_refusal display '^Error: cannot initialise video: '
[ -z "$(ls -A "$work/data")" ] || fail "display: the data folder was touched: $(find "$work/data")"

run_xvfb() { xvfb-run -a -s "-ac -screen 0 1280x800x24" "$@"; }

# A program that does not refuse runs on: timeout ends it (status 124).

# 2. instance.lock belongs to someone else and may not be written.
if setpriv --reuid=nobody --regid=nogroup --clear-groups true 2> /dev/null; then
  chmod 755 "$work"
  mkdir -p "$work/locked/tolvaren" "$work/nhome"
  chown nobody:nogroup "$work/locked/tolvaren" "$work/nhome"
  echo "none" > "$work/locked/tolvaren/instance.lock"
  chmod 444 "$work/locked/tolvaren/instance.lock"
  set +e
  HOME="$work/nhome" XDG_DATA_HOME="$work/locked" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null \
    TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9 \
    run_xvfb timeout 20 setpriv --reuid=nobody --regid=nogroup --clear-groups "$bin" > /dev/null 2> "$work/errlock.txt"
  status=$?
  set -e
  # xvfb-run's own noise is not the program's.
  sed -i '/^xvfb-run: /d' "$work/errlock.txt"
  expect_refusal lock "^cannot lock $work/locked/tolvaren/instance.lock: Permission denied\$"
  [ ! -e "$work/locked/tolvaren/library.db" ] || fail "lock: library.db was created"
else
  echo "lock: skipped (cannot run as nobody:nogroup here)"
fi

# 3. A lookup base that is not an http(s) URL is refused before anything else.
mkdir -p "$work/data3"
set +e
HOME="$work/home" XDG_DATA_HOME="$work/data3" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null \
  TOLVAREN_LOOKUP_BASE="file:///etc" run_xvfb timeout 20 "$bin" > /dev/null 2> "$work/errbase.txt"
status=$?
set -e
sed -i '/^xvfb-run: /d' "$work/errbase.txt"
expect_refusal base '^Error: TOLVAREN_LOOKUP_BASE: '
[ -z "$(ls -A "$work/data3")" ] || fail "base: the data folder was touched"
echo "e2e refuse: ok"
