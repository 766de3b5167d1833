/*
 * Holds the one sink pointer that the inline probe() functions test.
 */
#include "ui/probe.h"

namespace tolvaren {

namespace detail {
std::vector<ProbeItem>* g_probe_sink = nullptr;
}

void set_probe_sink(std::vector<ProbeItem>* sink) { detail::g_probe_sink = sink; }

}  // namespace tolvaren
