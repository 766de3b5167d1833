// Host name lookups kept on this machine, for tests of code that asks a web
// service by its public name and cannot be given another address: in a
// program linked with no_network.cpp, every name other than "localhost" and
// numeric addresses is answered "unknown host" (as on a machine without a
// network) and recorded, so no packet leaves the machine and a test can see
// which names were asked. Linux only: the program's own getaddrinfo takes
// the C library's place for every library it loads, libcurl included.
#pragma once

#include <string>
#include <vector>

namespace tolvaren::testing {

// Whether lookups are guarded in this build (false on Windows).
bool network_guarded();

// The names refused so far, oldest first, from any thread.
std::vector<std::string> refused_host_names();

}  // namespace tolvaren::testing
