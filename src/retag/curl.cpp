#include "retag/curl.h"

#if TOLVAREN_CURL_AT_RUN_TIME
#include "platform/shared_library.h"
#endif

namespace tolvaren::net {

namespace {

Functions g_functions;

#if TOLVAREN_CURL_AT_RUN_TIME

// libcurl's file name has kept its ABI number 4 since 2006 (7.16).
std::expected<void, std::string> load_library() {
    auto curl = platform::SharedLibrary::open("libcurl.so.4");
    if (!curl) return std::unexpected(curl.error());
    Functions f;
#define TOLVAREN_CURL_LOOK_UP(name) \
    if (auto found = curl->function(#name, f.name); !found) return found;
    TOLVAREN_CURL_FUNCTIONS(TOLVAREN_CURL_LOOK_UP)
#undef TOLVAREN_CURL_LOOK_UP
    g_functions = f;
    return {};
}

#else

std::expected<void, std::string> load_library() {
#define TOLVAREN_CURL_LINKED(name) g_functions.name = &::name;
    TOLVAREN_CURL_FUNCTIONS(TOLVAREN_CURL_LINKED)
#undef TOLVAREN_CURL_LINKED
    return {};
}

#endif

// libcurl's global set-up is not safe to race with a first easy handle on
// every platform, so it runs once, before the first handle.
std::expected<void, std::string> load_and_set_up() {
    if (auto loaded = load_library(); !loaded) return loaded;
    if (const CURLcode rc = g_functions.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return std::unexpected(std::string("libcurl's set-up failed: ") + g_functions.curl_easy_strerror(rc));
    return {};
}

}  // namespace

std::expected<void, std::string> load() {
    // Loaded once, by whichever thread asks first; the others wait for it.
    static const std::expected<void, std::string> loaded = load_and_set_up();
    return loaded;
}

const Functions& functions() noexcept { return g_functions; }

}  // namespace tolvaren::net
