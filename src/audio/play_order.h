// Which track plays next or before: pure functions over the play order (the
// visible list), the current track and the shuffle and repeat switches. The UI
// thread calls them; they hold no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "util/duration.h"

namespace tolvaren {

enum class RepeatMode { Off, One, All };

// The repeat button's cycle: Off → All → One → Off.
RepeatMode next_repeat_mode(RepeatMode mode) noexcept;

// Previous restarts the current track once more than this many whole seconds have played.
inline constexpr uint64_t RESTART_THRESHOLD_SECS = 3;

// The track after `current` in `visible`. With shuffle on, one of the entries
// other than `current`, chosen by `shuffle_nanos` (candidates[n mod count]);
// otherwise the next entry, wrapping to the first only with repeat All.
// Nothing when `current` is none, not in `visible` (shuffle off) or at the end.
std::optional<size_t> next_index(std::span<const size_t> visible, std::optional<size_t> current, bool shuffle,
                                 RepeatMode repeat, uint64_t shuffle_nanos) noexcept;

// The track the previous button starts: `current` again after more than three
// whole seconds, else the entry before it in `visible` (the last with repeat
// All, `current` again on the first entry otherwise). Shuffle plays no part.
// Nothing when `current` is none or not in `visible`.
std::optional<size_t> previous_index(std::span<const size_t> visible, std::optional<size_t> current,
                                     RepeatMode repeat, Duration position) noexcept;

// The shuffle choice's source: nanoseconds within the current second of the
// wall clock since the Unix epoch (0 for a clock set before the epoch).
uint64_t wall_clock_subsecond_nanos() noexcept;

}  // namespace tolvaren
