#!/usr/bin/env bash
# The layers point one way: util, platform, library and audio know nothing of
# the screens; the screens (ui) know nothing of the application state (app);
# ImGui's internals are reached from one file only.
set -uo pipefail
src=$1
fail=0
check() {  # $1: description, $2...: grep arguments; any match fails
  local desc=$1
  shift
  local hits
  hits=$(grep -rnE "$@" 2>/dev/null)
  if [ -n "$hits" ]; then
    echo "FAIL: $desc"
    echo "$hits"
    fail=1
  fi
}
check "core layers include GUI headers" '#include [<"](imgui|SDL_opengl|ui/|app/)' \
  "$src/util" "$src/platform" "$src/library" "$src/audio"
check "ui includes the application" '#include "app/' "$src/ui"
check "imgui_internal.h outside ui/imgui_ext.cpp" '#include [<"]imgui_internal\.h' --exclude=imgui_ext.cpp "$src"
[ "$fail" -eq 0 ] && echo "layers: ok"
exit "$fail"
