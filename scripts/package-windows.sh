#!/usr/bin/env bash
# Packs the Windows program into a zip a user unpacks and runs:
#   scripts/package-windows.sh path/to/tolvaren.exe dist/tolvaren-windows-x64.zip
# The program is linked statically; this checks that it needs no DLL beyond
# those every Windows 10/11 x64 installation has, and fails otherwise.
set -euo pipefail
exe=$1
zip_out=$2
here=$(cd "$(dirname "$0")/.." && pwd)

# Windows' own DLLs (system32), compared case-insensitively.
system_dlls=(advapi32.dll bcrypt.dll comdlg32.dll crypt32.dll gdi32.dll imm32.dll kernel32.dll msvcrt.dll
  ole32.dll oleaut32.dll opengl32.dll secur32.dll setupapi.dll shell32.dll shlwapi.dll user32.dll version.dll
  winmm.dll ws2_32.dll wldap32.dll normaliz.dll dwmapi.dll uxtheme.dll hid.dll cfgmgr32.dll iphlpapi.dll)
missing=0
while read -r dll; do
  lower=$(echo "$dll" | tr 'A-Z' 'a-z')
  case "$lower" in api-ms-win-*) continue ;; esac
  if [[ " ${system_dlls[*]} " != *" $lower "* ]]; then
    echo "package-windows: $exe needs $dll, which Windows does not ship" >&2
    missing=1
  fi
done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ "$missing" -eq 0 ] || exit 1

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/Tolvaren"
cp "$exe" "$stage/Tolvaren/tolvaren.exe"
x86_64-w64-mingw32-strip "$stage/Tolvaren/tolvaren.exe"
cat > "$stage/Tolvaren/README.txt" <<TXT
Tolvaren $(sed -n 's/^project(Tolvaren VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt") for Windows 10 and 11 (64-bit)

Run tolvaren.exe. Nothing needs to be installed: the program is this one file.
Your library is kept in %APPDATA%\\tolvaren\\library.db.
TXT
sed -i 's/$/\r/' "$stage/Tolvaren/README.txt"
mkdir -p "$(dirname "$zip_out")"
rm -f "$zip_out"
zip_abs=$(cd "$(dirname "$zip_out")" && pwd)/$(basename "$zip_out")
(cd "$stage" && zip -qr -9 "$zip_abs" Tolvaren)
echo "package-windows: $zip_out ($(du -h "$zip_out" | cut -f1))"
