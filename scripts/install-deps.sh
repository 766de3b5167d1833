#!/usr/bin/env bash
# Installs the Debian packages Tolvaren needs to build, run and test, and fetches
# Dear ImGui's source package into a cache folder outside git.
#   scripts/install-deps.sh          build + run dependencies
#   scripts/install-deps.sh --test   also the test tools
#   scripts/install-deps.sh --bench  also the peers the benchmarks compare with
#   scripts/install-deps.sh --windows  also the Windows cross toolchain, Wine
#                                    and the tools the Windows build and its tests use
#   scripts/install-deps.sh --fuzz   also libFuzzer's runtime and TagLib's source (make fuzz)
# Idempotent: installs only what is missing; reuses the source cache when present.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${TOLVAREN_DEPS_CACHE:-$here/.deps}

build_pkgs=(
  build-essential cmake pkg-config ccache
  libsdl2-dev libgl-dev libgl1-mesa-dri
  libfreetype-dev libfontconfig-dev libfribidi-dev
  libsqlite3-dev libicu-dev libfmt-dev
  libtag1-dev zlib1g-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libstb-dev libcurl4-openssl-dev nlohmann-json3-dev libsystemd-dev
  libjpeg62-turbo-dev libpng-dev
  zenity xz-utils dpkg-dev
)
test_pkgs=(
  libgtest-dev libbenchmark-dev zlib1g-dev flac
  xvfb xauth xdotool imagemagick sqlite3 ffmpeg openssl
  python3 python3-xlib
  dbus-daemon playerctl desktop-file-utils appstream
  fuse3 python3-fusepy
  pulseaudio pulseaudio-utils
)

bench_pkgs=(mpd mpc)

# The Windows build: MinGW-w64 (POSIX threads flavour), the tools that build
# the libraries from Debian's source packages, Wine to run the tests, zip.
windows_pkgs=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  dpkg-dev tcl make libutfcpp-dev nlohmann-json3-dev libstb-dev wine wine64 zip
)

# libFuzzer's runtime comes with clang's; TagLib's source package builds with
# the system's utf8cpp.
fuzz_pkgs=(libclang-rt-14-dev binutils libutfcpp-dev)

# The fonts (scripts/font-packages says which script each is for).
mapfile -t font_pkgs < <(grep -v '^#' "$here/scripts/font-packages")
build_pkgs+=("${font_pkgs[@]}")

want=("${build_pkgs[@]}")
case "${1:-}" in
  --test) want+=("${test_pkgs[@]}") ;;
  --bench) want+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  --windows) want+=("${test_pkgs[@]}" "${windows_pkgs[@]}") ;;
  --fuzz) want+=("${test_pkgs[@]}" "${fuzz_pkgs[@]}") ;;
esac

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Downloads Debian's source package $1 into "$cache/src" (see debian-source.sh:
# the machine's apt configuration is never edited).
# shellcheck source=scripts/debian-source.sh
source "$here/scripts/debian-source.sh"
fetch_source() { debsrc_fetch "$1" "$cache/src"; }

# Dear ImGui 1.86 from Debian's source package. The prebuilt library uses 16-bit
# characters, so we compile the sources ourselves with 32-bit characters.
imgui_dir="$cache/imgui"
if [ ! -f "$imgui_dir/imgui.cpp" ]; then
  fetch_source imgui
  tarball=$(ls "$cache"/src/imgui_1.86*.orig.tar.* | head -n 1)
  rm -rf "$imgui_dir" "$cache/unpack"
  mkdir -p "$cache/unpack"
  tar -xf "$tarball" -C "$cache/unpack"
  mv "$cache"/unpack/* "$imgui_dir"
  rmdir "$cache/unpack"
  test -f "$imgui_dir/imgui.cpp"
  echo "install-deps: Dear ImGui source in $imgui_dir"
fi

# TagLib's source package (Debian's patches applied), for the fuzzers'
# coverage-instrumented build of the very version the program links.
if [ "${1:-}" = "--fuzz" ] && [ ! -f "$cache/taglib/CMakeLists.txt" ]; then
  version=$(dpkg-query -W -f='${Version}' libtag1-dev)
  fetch_source "taglib=$version"
  rm -rf "$cache/taglib"
  (cd "$cache/src" && dpkg-source -x "taglib_${version#*:}.dsc" "$cache/taglib" >/dev/null 2>&1)
  test -f "$cache/taglib/CMakeLists.txt"
  echo "install-deps: TagLib source in $cache/taglib"
fi
