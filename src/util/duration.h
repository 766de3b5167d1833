// Durations as whole seconds plus nanoseconds, the form in which positions and
// track lengths travel between threads and are kept in memory.
#pragma once

#include <cmath>
#include <compare>
#include <cstdint>

namespace tolvaren {

struct Duration {
    uint64_t secs = 0;
    uint32_t nanos = 0;  // always below 1'000'000'000

    static constexpr uint32_t kNanosPerSec = 1'000'000'000u;

    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

    constexpr double as_secs_f64() const noexcept {
        return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
    }

    // Seconds as a double, rounded to the nearest nanosecond. Values that are
    // negative, not finite, or too large to hold give zero.
    static Duration from_secs_f64(double s) noexcept {
        if (!std::isfinite(s) || s <= 0.0 || s >= 1.8e19) return {};
        double whole = std::floor(s);
        double frac = std::round((s - whole) * 1e9);
        auto secs = static_cast<uint64_t>(whole);
        auto nanos = static_cast<uint64_t>(frac);
        if (nanos >= kNanosPerSec) {
            secs += 1;
            nanos -= kNanosPerSec;
        }
        return Duration{secs, static_cast<uint32_t>(nanos)};
    }

    static constexpr Duration from_millis(uint64_t ms) noexcept {
        return Duration{ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000u)};
    }

    static constexpr Duration from_nanos(uint64_t ns) noexcept {
        return Duration{ns / kNanosPerSec, static_cast<uint32_t>(ns % kNanosPerSec)};
    }

    constexpr uint64_t as_millis() const noexcept { return secs * 1000 + nanos / 1'000'000u; }

    constexpr bool is_zero() const noexcept { return secs == 0 && nanos == 0; }
};

}  // namespace tolvaren
