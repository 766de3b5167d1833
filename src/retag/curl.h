// libcurl's functions as the lookup calls them: net::name(...) for libcurl's
// name(...). Where libcurl comes as a shared library (Linux) it is loaded the
// first time a lookup needs it, not with the program: with the two dozen
// libraries it pulls in (TLS, Kerberos, LDAP, SSH) it took about a third of
// the loader's time before main(), and a start with an empty library never
// looks anything up. Where libcurl is linked into the program (Windows) the
// calls go straight to it.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>
#include <utility>

// Every libcurl function the lookup calls.
#define TOLVAREN_CURL_FUNCTIONS(X) \
    X(curl_global_init)            \
    X(curl_easy_init)              \
    X(curl_easy_setopt)            \
    X(curl_easy_perform)           \
    X(curl_easy_getinfo)           \
    X(curl_easy_strerror)          \
    X(curl_easy_cleanup)

namespace tolvaren::net {

struct Functions {
#define TOLVAREN_CURL_POINTER(name) decltype(&::name) name = nullptr;
    TOLVAREN_CURL_FUNCTIONS(TOLVAREN_CURL_POINTER)
#undef TOLVAREN_CURL_POINTER
};

// Makes libcurl ready to call: loads it and runs its global set-up the first
// time (later calls return the first call's result at once). Fails with the
// reason when the library or one of its functions is missing, or its set-up
// fails. Any thread.
std::expected<void, std::string> load();

// The functions; valid once load() succeeded.
const Functions& functions() noexcept;

// The names are in parentheses: curl.h makes curl_easy_setopt and
// curl_easy_getinfo macros of three arguments.
#define TOLVAREN_CURL_CALL(name)                                  \
    template <class... Args>                                      \
    inline auto(name)(Args&&... args) {                           \
        return (functions().name)(std::forward<Args>(args)...);   \
    }
TOLVAREN_CURL_FUNCTIONS(TOLVAREN_CURL_CALL)
#undef TOLVAREN_CURL_CALL

}  // namespace tolvaren::net
