#!/usr/bin/env bash
# Runs a Windows program under Wine: the emulator CMake and CTest use for the
# Windows build's tests. The Wine prefix is $WINEPREFIX, else one kept for the
# tests in the user's cache; it is made on first use (which takes a while).
#   wine-run.sh PROGRAM.exe ARGS...   runs the program
#   wine-run.sh --prepare             only makes the prefix
set -euo pipefail
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tolvaren
# shellcheck source=cmake/wine-fonts.sh
. "$(dirname "${BASH_SOURCE[0]}")/wine-fonts.sh"
# The tests' prefix is kept per font set: Wine registers the fonts it finds
# in the prefix, and a prefix made with other fonts would keep them.
wine_known_fonts "$cache/wine-fonts"
export WINEPREFIX=${WINEPREFIX:-$cache/wine-prefix-$WINE_FONTS_HASH}
export WINEDEBUG=${WINEDEBUG:--all}
# No desktop integration, no Mono or Gecko installer prompts.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winemenubuilder.exe=d;mscoree=d;mshtml=d}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || wine wineboot --init >/dev/null 2>&1
    wineserver --wait || true
  ) 9>"$WINEPREFIX.lock"
fi
[ "${1:-}" = "--prepare" ] && exit 0
# Wine starts helper processes (its desktop, its services) that outlive the
# program and inherit its standard output and error. Were those the pipes CTest
# reads, CTest would wait for them to close long after the test ended: the
# program writes into a file instead, shown when it has ended.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
set +e
wine "$@" >"$out" 2>&1
status=$?
set -e
cat "$out"
exit "$status"
