#include "audio/ffmpeg.h"

#if TOLVAREN_FFMPEG_AT_RUN_TIME
#include <optional>

#include "platform/shared_library.h"
#endif

namespace tolvaren::ff {

namespace {

Functions g_functions;

#if TOLVAREN_FFMPEG_AT_RUN_TIME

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

}  // namespace tolvaren::ff
