/*
 * Fills one table of FFmpeg function pointers, which the ff:: wrappers call through, and supplies
 * the callbacks that let FFmpeg read from a std::FILE*. A build switch decides whether the table
 * comes from shared libraries opened at run time or from functions linked in. load() must succeed
 * before a wrapper is called, as the pointers start out null.
 */
#include "audio/ffmpeg.h"

#include <cerrno>
#include <cstdio>

#include "platform/file_io.h"

#if TOLVAREN_FFMPEG_AT_RUN_TIME
#include <optional>

#include "platform/shared_library.h"
#endif

namespace tolvaren::ff {

namespace {

Functions g_functions;

#if TOLVAREN_FFMPEG_AT_RUN_TIME

// Two steps, so that the version macro is expanded before it is quoted: a major version of 59
// gives "59", not the macro's name.
#define TOLVAREN_STRINGIFY_(x) #x
#define TOLVAREN_STRINGIFY(x) TOLVAREN_STRINGIFY_(x)

// The libraries by the names of the major versions the headers describe,
// each after those it depends on.
std::expected<void, std::string> load_libraries() {
    auto open = [](const char* name) { return platform::SharedLibrary::open(name); };
    auto avutil = open("libavutil.so." TOLVAREN_STRINGIFY(LIBAVUTIL_VERSION_MAJOR));
    if (!avutil) return std::unexpected(avutil.error());
    auto swresample = open("libswresample.so." TOLVAREN_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR));
    if (!swresample) return std::unexpected(swresample.error());
    auto avcodec = open("libavcodec.so." TOLVAREN_STRINGIFY(LIBAVCODEC_VERSION_MAJOR));
    if (!avcodec) return std::unexpected(avcodec.error());
    auto avformat = open("libavformat.so." TOLVAREN_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR));
    if (!avformat) return std::unexpected(avformat.error());
    // Filled locally first: a failed lookup returns with g_functions still all null, never half
    // set.
    Functions f;
#define TOLVAREN_FFMPEG_LOOK_UP(lib, name) \
    if (auto found = lib->function(#name, f.name); !found) return found;
    TOLVAREN_FFMPEG_FUNCTIONS(TOLVAREN_FFMPEG_LOOK_UP)
#undef TOLVAREN_FFMPEG_LOOK_UP
    g_functions = f;
    return {};
}

#else

std::expected<void, std::string> load_libraries() {
// The leading :: picks FFmpeg's own function over the ff:: wrapper of the same name.
#define TOLVAREN_FFMPEG_LINKED(lib, name) g_functions.name = &::name;
    TOLVAREN_FFMPEG_FUNCTIONS(TOLVAREN_FFMPEG_LINKED)
#undef TOLVAREN_FFMPEG_LINKED
    return {};
}

#endif

}  // namespace

std::expected<void, std::string> load() {
    // Loaded once, by whichever thread asks first; the others wait for it.
    static const std::expected<void, std::string> loaded = load_libraries();
    return loaded;
}

const Functions& functions() noexcept { return g_functions; }

int read_stdio(void* opaque, uint8_t* buf, int size) {
    auto* f = static_cast<std::FILE*>(opaque);
    const size_t n = std::fread(buf, 1, static_cast<size_t>(size), f);
    // fread gives 0 both at the end and on an error, so ferror tells them apart; a short read
    // still returns its bytes.
    if (n == 0) return std::ferror(f) ? AVERROR(EIO) : AVERROR_EOF;
    return static_cast<int>(n);
}

int64_t seek_stdio(void* opaque, int64_t offset, int whence) {
    auto* f = static_cast<std::FILE*>(opaque);
    if (whence & AVSEEK_SIZE) {
        // A size query must not move the stream, so the position is saved and restored.
        const int64_t here = platform::tell_file(f);
        if (here < 0 || platform::seek_file(f, 0, SEEK_END) != 0) return AVERROR(EIO);
        const int64_t size = platform::tell_file(f);
        if (platform::seek_file(f, here, SEEK_SET) != 0) return AVERROR(EIO);
        return size;
    }
    // FFmpeg may add this flag to whence; seek_file needs the plain SEEK_ value.
    whence &= ~AVSEEK_FORCE;
    if (platform::seek_file(f, offset, whence) != 0) return AVERROR(errno);
    return platform::tell_file(f);
}

}  // namespace tolvaren::ff
