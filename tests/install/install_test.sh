#!/usr/bin/env bash
# `cmake --install` of a built tree into a temporary prefix: exactly the
# program, its desktop entry, its icons and its metainfo; the desktop entry
# and the metainfo pass the desktop's own validators; each icon has its size
# and is the 512-px picture scaled, not a blank or a stretched crop.
set -euo pipefail
# Re-tag lookups go to a closed port on this machine, never to the public service.
export TOLVAREN_LOOKUP_BASE=http://127.0.0.1:9
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > "$prefix/install.log" || { cat "$prefix/install.log"; exit 1; }
rm "$prefix/install.log"
fail=0
id=$(sed -n 's/^TOLVAREN_APP_ID:STRING=//p' "$build/CMakeCache.txt")

want="bin/tolvaren
share/applications/tolvaren.desktop
share/icons/hicolor/128x128/apps/tolvaren.png
share/icons/hicolor/256x256/apps/tolvaren.png
share/icons/hicolor/48x48/apps/tolvaren.png
share/icons/hicolor/512x512/apps/tolvaren.png
share/metainfo/$id.metainfo.xml"
got=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$got" != "$(LC_ALL=C sort <<<"$want")" ]; then
  echo "FAIL: installed tree:"; echo "$got"; fail=1
fi
[ -x "$prefix/bin/tolvaren" ] || { echo "FAIL: the program is not executable"; fail=1; }

desktop-file-validate "$prefix/share/applications/tolvaren.desktop" || { echo "FAIL: desktop-file-validate"; fail=1; }
appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" || { echo "FAIL: appstreamcli validate"; fail=1; }
# The metainfo's launchable is the installed desktop entry.
appstreamcli validate-tree --no-net "$prefix" || { echo "FAIL: appstreamcli validate-tree"; fail=1; }
grep -q '^Icon=tolvaren$' "$prefix/share/applications/tolvaren.desktop" || { echo "FAIL: Icon="; fail=1; }

reference="$prefix/reference.png"
for size in 48 128 256 512; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/tolvaren.png"
  dims=$(identify -format '%wx%h' "$icon")
  [ "$dims" = "${size}x${size}" ] || { echo "FAIL: $size px icon is $dims"; fail=1; continue; }
  # Against ImageMagick's own scaling of the drawn icon: the same picture.
  convert "$prefix/share/icons/hicolor/512x512/apps/tolvaren.png" -resize "${size}x${size}" "$reference"
  error=$( (compare -metric RMSE "$icon" "$reference" null: 2>&1 || true) | sed 's/.*(\(.*\))/\1/')
  awk -v e="$error" 'BEGIN { exit !(e < 0.06) }' || { echo "FAIL: $size px icon differs from the picture ($error)"; fail=1; }
  echo "icon $size: ok (rmse $error)"
done
rm -f "$reference"
[ "$fail" = 0 ] && echo "install: ok"
exit "$fail"
