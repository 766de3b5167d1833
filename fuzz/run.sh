#!/usr/bin/env bash
# Builds the fuzzers and runs each for FUZZ_SECONDS (default 60), niced.
#   fuzz/run.sh [read_track|frame_walk|musicbrainz_answer ...]
# The code is compiled by g++ with -fsanitize-coverage=trace-pc,trace-cmp and
# AddressSanitizer (UndefinedBehaviorSanitizer too for our own code), against
# a TagLib built the same way from Debian's source package, and linked with
# libFuzzer (see fuzz/coverage.cpp for why not clang or AFL++).
# Everything lands in $FUZZ_BUILD (default build-fuzz): the growing corpus in
# corpus/<target>, crashes and slow inputs in findings/<target>.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${TOLVAREN_DEPS_CACHE:-$here/.deps}
build=${FUZZ_BUILD:-$here/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(read_track frame_walk musicbrainz_answer)

coverage="-fsanitize-coverage=trace-pc,trace-cmp"
common="-O1 -g -fno-omit-frame-pointer -fsanitize=address $coverage"

# Configure checks build test programs, which would not link with the
# coverage calls and no libFuzzer: each project is configured plain first and
# gets its flags on a second pass, when those checks are done and cached.

# TagLib, instrumented, once (again when the flags change). NDEBUG keeps its
# debug messages, one per oddity, off standard error.
taglib="$cache/taglib-fuzz"
taglib_flags="$common -DNDEBUG"
if [ ! -f "$taglib/lib/libtag.a" ] || [ "$(cat "$taglib/flags" 2>/dev/null)" != "$taglib_flags" ]; then
  echo "fuzz: building an instrumented TagLib (a few minutes, once)"
  rm -rf "$cache/taglib-fuzz-build"
  cmake -S "$cache/taglib" -B "$cache/taglib-fuzz-build" -DCMAKE_BUILD_TYPE=None \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_BINDINGS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DWITH_ZLIB=ON \
    -DCMAKE_INSTALL_PREFIX="$taglib" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  grep -Eq "^#define +HAVE_ZLIB 1" "$cache/taglib-fuzz-build/config.h"  # as Debian builds it
  cmake -S "$cache/taglib" -B "$cache/taglib-fuzz-build" -DCMAKE_C_FLAGS="$taglib_flags" \
    -DCMAKE_CXX_FLAGS="$taglib_flags" >/dev/null
  nice -n 10 cmake --build "$cache/taglib-fuzz-build" -j2 >/dev/null 2>&1
  rm -rf "$taglib"
  cmake --install "$cache/taglib-fuzz-build" >/dev/null
  echo "$taglib_flags" > "$taglib/flags"
fi

# The fuzzers: our code gets UndefinedBehaviorSanitizer too, fatal.
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=None -DTOLVAREN_FUZZ=ON -DTOLVAREN_TESTS=OFF -DTOLVAREN_BENCH=OFF \
  -DTOLVAREN_DEPS_CACHE="$cache" -DTOLVAREN_FUZZ_TAGLIB="$taglib" >/dev/null
cmake -S "$here" -B "$build" -DTOLVAREN_FUZZ_FLAGS="${common// /;};-fsanitize=undefined;-fno-sanitize-recover=undefined" >/dev/null
nice -n 10 cmake --build "$build" -j2 --target fuzz_make_corpus "${targets[@]/%/_fuzzer}" >/dev/null

# Seeds: the regression corpus's small entries and a short tagged file of
# each format made by ffmpeg.
seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz/fuzz_make_corpus" "$seeds" --seeds >/dev/null
if command -v ffmpeg >/dev/null; then
  tmp=$(mktemp -d)
  i=0
  for spec in "mp3:-c:a libmp3lame -b:a 32k" "flac:-c:a flac" "ogg:-c:a libvorbis" "opus:-c:a libopus" \
              "wav:-c:a pcm_u8" "m4a:-c:a aac -b:a 24k" "aac:-c:a aac -b:a 24k -f adts -write_id3v2 1"; do
    ext=${spec%%:*}
    # shellcheck disable=SC2086
    ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.3 -ac 1 ${spec#*:} \
      -metadata title=Seed -metadata artist=Fuzz "$tmp/seed.$ext"
    { printf "\\$(printf %03o "$i")"; cat "$tmp/seed.$ext"; } > "$seeds/read_track/real.$ext"
    case $ext in mp3|aac) cp "$tmp/seed.$ext" "$seeds/frame_walk/real.$ext" ;; esac
    i=$((i + 1))
  done
  rm -rf "$tmp"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  echo "fuzz: $t for ${seconds}s"
  # A slow input (over 10 s) counts as a finding, as does a crash or 2 GB of memory.
  nice -n 10 "$build/fuzz/${t}_fuzzer" "$build/corpus/$t" "$seeds/$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -dict="$here/fuzz/tags.dict" \
    -artifact_prefix="$build/findings/$t/" -print_final_stats=1 >"$build/$t.log" 2>&1 || status=1
  grep -E "^(stat::|Done|#[0-9]+ *DONE)|ERROR|SUMMARY" "$build/$t.log" | tail -12 || true
  ls "$build/findings/$t"
done
exit $status
