// Coverage for libFuzzer from code compiled by g++.
//
// The fuzzers are built with g++ 12 (clang 14 cannot compile libstdc++ 12's
// <expected>, which the whole code base uses, and Debian's AFL++ GCC plugin
// was built for an earlier GCC 12 release and refuses to load). g++ offers
// -fsanitize-coverage=trace-pc (a call at every basic block) and trace-cmp
// (comparison operands, which libFuzzer's own hooks take as they are).
// libFuzzer 14 dropped trace-pc: its copy of the callback only aborts, so the
// build links a copy of the runtime with that symbol made weak, and this file
// supplies the callback: it hashes each block's address with the previous
// one's into an edge counter in the section libFuzzer reads as extra
// counters. This file itself is compiled without coverage.
#include <cstdint>

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t tolvaren_edge_counters[1 << 16];

namespace {
uintptr_t previous_block = 0;
}

void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    const uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> 48;
    uint8_t& counter = tolvaren_edge_counters[(block ^ previous_block) & 0xFFFF];
    if (counter != 0xFF) ++counter;
    previous_block = block >> 1;
}

// Floating-point comparisons: g++ reports them, libFuzzer has no use for them.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
