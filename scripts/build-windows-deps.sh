#!/usr/bin/env bash
# Builds the libraries the Windows program links, for x86_64 Windows with
# Debian's MinGW-w64 toolchain, from Debian's own source packages:
#   SDL2, FFmpeg (audio demuxers, decoders and parsers the player uses, plus
#   libswresample), TagLib, SQLite (amalgamation), FreeType, FriBidi, libcurl
#   (Windows' own TLS, Schannel), the ICU common library (with stub data),
#   libjpeg-turbo, libpng and GoogleTest;
#   nlohmann/json and stb are header-only and copied from Debian's packages.
# Every library is static, so the program and the tests are single .exe files.
#
#   scripts/build-windows-deps.sh [PREFIX_CACHE]
#
# The cache (default: $TOLVAREN_WINDOWS_DEPS, else ~/.cache/tolvaren/windows-deps,
# outside any clone so that a fresh clone reuses it) holds the source packages,
# the build trees and the install prefix `x86_64-w64-mingw32/`. Each run asks
# the archive for each source package's current version (a security update
# fetches the new source); when the archive cannot be reached, the newest
# version cached is used. A library is rebuilt only when its source version,
# its recipe, the shared build steps below, the toolchain file or the
# cross compiler changes: a stamp per library records all of them. Two runs at
# once wait for each other. Prints the prefix on its last line.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${1:-${TOLVAREN_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvaren/windows-deps}}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
prefix="$cache/x86_64-w64-mingw32"
jobs=${JOBS:-2}
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
# The builds share the machine: keep them polite.
nice=(nice -n 19)

# shellcheck source=scripts/debian-source.sh
source "$here/scripts/debian-source.sh"

for tool in "$CC" "$CXX" cmake dpkg-source make tclsh; do
  command -v "$tool" >/dev/null || { echo "build-windows-deps: $tool missing: run scripts/install-deps.sh --windows" >&2; exit 1; }
done

toolchain="$here/cmake/mingw-w64.cmake"
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include" "$cache/stamps"

# One run at a time per cache: a second waits for the first, then finds its
# libraries built.
exec 8>"$cache/.lock"
flock 8

log() { echo "build-windows-deps: $*" >&2; }

# The newest version of PKG's source among the .dsc files in DIR (printed as
# "VERSION FILE"), compared as Debian compares versions.
newest_dsc() {
  local dir=$1 f v best="" best_file=""
  for f in "$dir"/*.dsc; do
    [ -f "$f" ] || continue
    v=$(sed -n 's/^Version: //p' "$f" | head -n 1)
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v best_file=$f; fi
  done
  [ -n "$best" ] && echo "$best $best_file"
}

# The version of PKG's source the archive offers now (the newest it lists),
# or nothing when the archive cannot be asked.
archive_version() {
  [ "${#debsrc_opts[@]}" -gt 0 ] || debsrc_update
  apt-cache "${debsrc_opts[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' |
    while read -r v; do echo "$v"; done | sort -V | tail -n 1
}

# The unpacked source tree of Debian's source package PKG (Debian's patches
# applied); sets `src` and `version`. The source is fetched again when the
# archive has a version the cache does not.
unpack() {
  local pkg=$1 dsc cached wanted
  cached=$(newest_dsc "$cache/src/$pkg" || true)
  wanted=$(archive_version "$pkg" || true)
  if [ -z "$cached" ] || { [ -n "$wanted" ] && dpkg --compare-versions "$wanted" gt "${cached%% *}"; }; then
    log "fetching Debian's source package $pkg${wanted:+ $wanted}"
    if debsrc_fetch "$pkg" "$cache/src/$pkg"; then
      cached=$(newest_dsc "$cache/src/$pkg" || true)
    elif [ -z "$cached" ]; then
      log "cannot fetch $pkg"
      exit 1
    else
      log "cannot fetch $pkg $wanted: building the cached ${cached%% *}"
    fi
  fi
  dsc=${cached#* }
  version=${cached%% *}
  # An epoch's ":" would confuse make in the paths.
  src="$cache/tree/$pkg-${version//:/_}"
  if [ ! -f "$src/.unpacked" ]; then
    rm -rf "$src"
    mkdir -p "$cache/tree"
    dpkg-source --no-check -x "$dsc" "$src" >/dev/null
    touch "$src/.unpacked"
  fi
}

# Runs the recipe function NAME for Debian's source package PKG unless its
# stamp says this version was built with this recipe.
build() {
  local name=$1 pkg=$2 recipe stamp
  unpack "$pkg"
  # What shapes the build: the recipe, the shared steps every recipe uses,
  # the toolchain file and the cross compilers.
  recipe=$( { declare -f "recipe_$name" cmake_build; cat "$toolchain"; "$CC" --version; "$CXX" --version; } |
    sha256sum | cut -c1-16)
  stamp="$cache/stamps/$name"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version $recipe" ]; then
    return 0
  fi
  log "building $name from $pkg $version"
  local start=$SECONDS
  rm -rf "$cache/build/$name"
  mkdir -p "$cache/build/$name"
  # In a subshell of its own so that `set -e` holds inside the recipe.
  local rc
  set +e
  (
    set -e
    cd "$cache/build/$name"
    "recipe_$name"
  ) > "$cache/build/$name.log" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    log "$name failed; the last lines of $cache/build/$name.log:"
    tail -n 40 "$cache/build/$name.log" >&2
    exit 1
  fi
  echo "$version $recipe" > "$stamp"
  log "$name built in $((SECONDS - start)) s"
}

cmake_build() {
  "${nice[@]}" cmake -S "$src${1:-}" -B . -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DTOLVAREN_WINDOWS_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF "${@:2}"
  "${nice[@]}" cmake --build . -j"$jobs"
  cmake --install .
}


recipe_sdl2() {
  # SDL2main is not used: the program has a plain main(), and SDL is built
  # with SDL_MAIN_HANDLED so that it needs no SDL_SetMainReady either.
  # Only the window, its events and the sound: no game controllers, haptics,
  # sensors or battery status.
  cmake_build "" -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL2_DISABLE_SDL2MAIN=ON \
    -DSDL_STATIC_PIC=OFF -DCMAKE_C_FLAGS="-DSDL_MAIN_HANDLED" \
    -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_SENSOR=OFF -DSDL_POWER=OFF
  # Users keep their own main() too, and choose their subsystem themselves
  # (the tests are console programs, the player a window program).
  sed -i -e 's/ -lmingw32//g; s/ -lSDL2main//g; s/ -mwindows//g' \
    -e 's|^Cflags: \(.*\)$|Cflags: \1 -DSDL_MAIN_HANDLED|' "$prefix/lib/pkgconfig/sdl2.pc"
}

recipe_ffmpeg() {
  # Only what the player needs: content probing among these demuxers, their
  # decoders and parsers, and the resampler. No programs, no network, no
  # hardware or external libraries.
  "${nice[@]}" "$src/configure" --prefix="$prefix" --enable-cross-compile --target-os=mingw32 --arch=x86_64 \
    --cross-prefix=$host- --cc="$CC" --cxx="$CXX" \
    --enable-static --disable-shared --disable-programs --disable-doc --disable-debug \
    --disable-autodetect --disable-network --disable-everything --enable-w32threads \
    --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc \
    --enable-avformat --enable-avcodec --enable-swresample \
    --enable-demuxer=wav,flac,ogg,mp3,mov,aac \
    --enable-decoder=pcm_u8,pcm_s16le,pcm_s24le,pcm_s32le,pcm_f32le,pcm_f64le,pcm_alaw,pcm_mulaw \
    --enable-decoder=adpcm_ms,adpcm_ima_wav,flac,vorbis,opus,mp1,mp1float,mp2,mp2float,mp3,mp3float,aac,alac \
    --enable-parser=flac,vorbis,opus,mpegaudio,aac \
    --disable-x86asm
  "${nice[@]}" make -j"$jobs"
  make install
}

recipe_taglib() {
  # Debian's TagLib takes utf8-cpp from its package (header-only); zlib (for
  # compressed ID3v2 frames) from Debian's MinGW package, as on Linux.
  cmake_build "" -DCMAKE_CXX_FLAGS="-I/usr/include/utf8cpp" -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_BINDINGS=OFF \
    -DWITH_ZLIB=ON -DZLIB_INCLUDE_DIR=/usr/$host/include -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DENABLE_STATIC_RUNTIME=OFF
  # Users of the static library must not ask for dllimport.
  sed -i 's|^Cflags: \(.*\)$|Cflags: \1 -DTAGLIB_STATIC|' "$prefix/lib/pkgconfig/taglib.pc"
}

recipe_sqlite() {
  # The amalgamation is generated from the source tree (needs tclsh), then
  # compiled on its own with the options the library uses.
  CC=gcc "$src/configure" --disable-tcl >/dev/null
  make CC=gcc sqlite3.c sqlite3.h sqlite3ext.h
  "${nice[@]}" "$CC" -O2 -c sqlite3.c -o sqlite3.o -DSQLITE_THREADSAFE=1 -DSQLITE_DEFAULT_FOREIGN_KEYS=0 \
    -DSQLITE_ENABLE_FTS5 -DSQLITE_OMIT_LOAD_EXTENSION
  "$AR" rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$prefix/include/"
  local v
  v=$(sed -n 's/^#define SQLITE_VERSION[[:space:]]*"\(.*\)"/\1/p' sqlite3.h)
  cat > "$prefix/lib/pkgconfig/sqlite3.pc" <<PC
prefix=$prefix
Name: SQLite
Description: SQL database engine (amalgamation)
Version: $v
Libs: -L\${prefix}/lib -lsqlite3
Cflags: -I\${prefix}/include
PC
}

recipe_freetype() {
  # zlib from Debian's MinGW package: FreeType's own copy would clash with it.
  cmake_build "" -DFT_REQUIRE_ZLIB=ON -DZLIB_INCLUDE_DIR=/usr/$host/include -DZLIB_LIBRARY=/usr/$host/lib/libz.a \
    -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON \
    -DFT_DISABLE_BROTLI=ON
}

recipe_fribidi() {
  # The library alone (no programs, tests or manual pages), from the release
  # tarball's own configure and its pre-generated Unicode tables.
  "${nice[@]}" "$src/configure" --host=$host --prefix="$prefix" --enable-static --disable-shared \
    --disable-debug --disable-deprecated --disable-dependency-tracking >/dev/null
  "${nice[@]}" make -C lib -j"$jobs"
  make -C lib install
  make install-pkgconfigDATA
}

recipe_curl() {
  # HTTP(S) only, TLS by Windows (Schannel, the system's certificate store),
  # gzip by zlib (Debian's MinGW build of it).
  cmake_build "" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON -DENABLE_UNICODE=ON -DCURL_USE_LIBPSL=OFF \
    -DZLIB_INCLUDE_DIR=/usr/$host/include -DZLIB_LIBRARY=/usr/$host/lib/libz.a
  # zlib by name, so that it is linked after libcurl.
  sed -i -e 's|^Cflags: \(.*\)$|Cflags: \1 -DCURL_STATICLIB|' -e "s| /usr/$host/lib/libz.a| -lz|g" \
    "$prefix/lib/pkgconfig/libcurl.pc"
}

recipe_icu() {
  # The common library alone, with ICU's stub data: case mapping and the
  # character properties the program asks for (lower-casing, White_Space,
  # UTF-8 checks) are compiled into the code; nothing loads a data file.
  local c=$src/source/common
  local flags=(-O2 -std=c++17 -DU_COMMON_IMPLEMENTATION -DU_STATIC_IMPLEMENTATION -DU_ATTRIBUTE_DEPRECATED=
               -DU_DISABLE_RENAMING=0 -I"$c")
  mkdir -p obj
  ls "$c"/*.cpp "$src/source/stubdata/stubdata.cpp" |
    "${nice[@]}" xargs -P"$jobs" -I{} sh -c '"$0" "${@}" -c "{}" -o "obj/$(basename {} .cpp).o"' "$CXX" "${flags[@]}"
  for f in "$c"/*.c; do [ -f "$f" ] && "${nice[@]}" "$CC" -O2 -DU_COMMON_IMPLEMENTATION -DU_STATIC_IMPLEMENTATION -I"$c" -c "$f" -o "obj/$(basename "$f" .c).o"; done
  rm -f "$prefix/lib/libicuuc.a"
  "$AR" rcs "$prefix/lib/libicuuc.a" obj/*.o
  rm -rf "$prefix/include/unicode"
  cp -r "$c/unicode" "$prefix/include/unicode"
  cat > "$prefix/lib/pkgconfig/icu-uc.pc" <<PC
prefix=$prefix
Name: icu-uc
Description: ICU common library (static, stub data)
Version: ${version%%-*}
Libs: -L\${prefix}/lib -licuuc
Cflags: -I\${prefix}/include -DU_STATIC_IMPLEMENTATION
PC
}

recipe_libjpeg() {
  # The library alone, without the TurboJPEG API and without SIMD (which
  # would need nasm): cover pictures are decoded scaled down, so the plain C
  # code is fast enough.
  cmake_build "" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF \
    -DWITH_JPEG8=OFF -DWITH_JAVA=OFF
}

recipe_libpng() {
  # zlib from Debian's MinGW package, as for the other libraries; no
  # programs, no tests.
  cmake_build "" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_INCLUDE_DIR=/usr/$host/include -DZLIB_LIBRARY=/usr/$host/lib/libz.a
}

recipe_googletest() {
  cmake_build "" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
}

recipe_headers() {
  # Header-only libraries, from Debian's own packages on this machine.
  rm -rf "$prefix/include/nlohmann" "$prefix/include/stb" "$prefix/share/cmake/nlohmann_json"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/include/stb "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

# Two chains of builds run side by side: much of a build is a configure
# step on one core, so a second chain keeps the other core busy. Each chain
# balances about half of the work (FFmpeg and SDL2 are the long ones); the
# package lists are read once, before either starts.
debsrc_update
chain_a() {
  build ffmpeg ffmpeg
  build taglib taglib
  build icu icu
  build libpng libpng1.6
  build googletest googletest
}
chain_b() {
  build sdl2 libsdl2
  build curl curl
  build sqlite sqlite3
  build freetype freetype
  build fribidi fribidi
  build libjpeg libjpeg-turbo
}
chain_a &
a=$!
chain_b &
b=$!
failed=0
wait "$a" || failed=1
wait "$b" || failed=1
[ "$failed" -eq 0 ] || { log "a library failed to build"; exit 1; }
# The header copies are redone whenever the Debian packages' versions change.
version="$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)+$(dpkg-query -W -f='${Version}' libstb-dev)"
hstamp="$cache/stamps/headers"
if [ ! -f "$hstamp" ] || [ "$(cat "$hstamp")" != "$version" ]; then
  recipe_headers
  echo "$version" > "$hstamp"
fi
echo "$prefix"
