/*
 * Defines getaddrinfo in the test program itself, so that on Linux a lookup passes through here
 * first: local names go on to the real function, others are noted in g_refused under g_mutex and
 * fail.
 */
#include "support/no_network.h"

#include <mutex>

#if defined(__linux__)
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <strings.h>
#endif

namespace tolvaren::testing {

namespace {
std::mutex g_mutex;
std::vector<std::string> g_refused;
}  // namespace

#if defined(__linux__)
bool network_guarded() { return true; }
#else
bool network_guarded() { return false; }
#endif

std::vector<std::string> refused_host_names() {
    std::lock_guard lock(g_mutex);
    return g_refused;
}

#if defined(__linux__)
namespace {
bool local_name(const char* node) {
    // Large enough for an IPv6 address, the longer of the two that inet_pton writes.
    unsigned char addr[16];
    return strcasecmp(node, "localhost") == 0 || inet_pton(AF_INET, node, addr) == 1 ||
           inet_pton(AF_INET6, node, addr) == 1;
}
}  // namespace
#endif

}  // namespace tolvaren::testing

#if defined(__linux__)
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) noexcept {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    // RTLD_NEXT finds the next definition after this one in the library search order; an ordinary
    // call by name would come back here and recurse.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node == nullptr || tolvaren::testing::local_name(node)) return real(node, service, hints, res);
    {
        std::lock_guard lock(tolvaren::testing::g_mutex);
        tolvaren::testing::g_refused.emplace_back(node);
    }
    return EAI_NONAME;
}
#endif
