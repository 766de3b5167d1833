#!/usr/bin/env bash
# The layers point one way. Each source folder may include only itself and
# the folders below it, in this order (a folder's line lists what it sees):
#   util       -
#   platform   util
#   tags       util platform
#   library    util platform tags
#   audio      util platform
#   retag      util platform tags library audio
#   cover      util platform tags
#   transport  util platform tags library audio
#   ui         everything but app
#   app        everything
# Every folder under src/ must have a line, so a new one cannot slip past.
# ImGui and the GL headers belong to ui and app; ImGui's internals are reached
# from one file only. The platform layer's files come in pairs (see below).
set -uo pipefail
src=$1
fail=0
declare -A sees=(
  [util]=""
  [platform]="util"
  [tags]="util platform"
  [library]="util platform tags"
  [retag]="util platform tags library audio"
  [cover]="util platform tags"
  [audio]="util platform"
  [transport]="util platform tags library audio"
  [ui]="util platform tags library retag cover audio transport"
  [app]="util platform tags library retag cover audio transport ui"
)
report() {  # $1: description, $2: the offending lines
  echo "FAIL: $1"
  echo "$2"
  fail=1
}
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  if [ -z "${sees[$folder]+set}" ]; then
    report "src/$folder has no place in the layer order" "$dir"
    continue
  fi
  allowed="$folder ${sees[$folder]}"
  pattern="#include \"($(tr ' ' '|' <<<"$allowed"))/"
  hits=$(grep -rnE '^#include "[a-z_]+/' "$dir" | grep -vE ":[0-9]+:$pattern")
  [ -n "$hits" ] && report "$folder includes a folder above it or beside it" "$hits"
  case $folder in
    ui | app) ;;
    *)
      hits=$(grep -rnE '#include [<"](imgui|SDL_opengl|GL/)' "$dir")
      [ -n "$hits" ] && report "$folder includes GUI headers" "$hits"
      ;;
  esac
done
# The platform layer: every facility has a Linux and a Windows file of the
# same name (the error helpers excepted, which are each side's own).
for file in "$src"/platform/linux_*.cpp "$src"/platform/windows_*.cpp; do
  name=$(basename "$file" .cpp)
  name=${name#linux_}
  name=${name#windows_}
  [ "$name" = error ] && continue
  for side in linux windows; do
    [ -f "$src/platform/${side}_$name.cpp" ] || report "platform: $name has no ${side}_$name.cpp" "$file"
  done
  [ -f "$src/platform/$name.h" ] || report "platform: $name has no header $name.h" "$file"
done
hits=$(grep -rnE '#include [<"]imgui_internal\.h' --exclude=imgui_ext.cpp "$src")
[ -n "$hits" ] && report "imgui_internal.h outside ui/imgui_ext.cpp" "$hits"
[ "$fail" -eq 0 ] && echo "layers: ok"
exit "$fail"
