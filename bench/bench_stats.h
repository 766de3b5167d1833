// Figures over repeated runs, for the benchmark programs.
#pragma once

#include <algorithm>
#include <vector>

namespace tolvaren::bench {

// The middle value (the upper one of the two middle ones for an even count);
// `values` must not be empty.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace tolvaren::bench
