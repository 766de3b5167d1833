/*
 * Checks which track comes after or before the current one, given the visible tracks, shuffle,
 * repeat and the playing position. One table drives both directions, so a row states the next and
 * the previous track for the same situation. The number behind a shuffled pick is passed in by the
 * caller, which lets the tests expect exact tracks.
 */
#include "transport/play_order.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace tolvaren;

namespace {

constexpr auto none = std::nullopt;

TEST(PlayOrder, NextAndPrevious) {
    using R = RepeatMode;
    struct Case {
        const char* what;
        std::vector<size_t> visible;
        // A track index, not a place in visible: with {1, 4, 7} and current 4, the neighbours are
        // 7 and 1.
        std::optional<size_t> current;
        bool shuffle;
        R repeat;
        Duration position;
        std::optional<size_t> next;
        std::optional<size_t> previous;
    };
    // The two sides of the restart threshold: 3.9 s still steps back, exactly 4 s already
    // restarts.
    const Duration s0{}, s3_9{3, 900'000'000}, s4{4, 0};
    const Case cases[] = {
        {"nothing started", {0, 1, 2}, none, false, R::All, s4, none, none},
        {"middle", {0, 1, 2}, 1, false, R::Off, s0, 2, 0},
        {"visible skips hidden tracks", {1, 4, 7}, 4, false, R::Off, s0, 7, 1},
        {"last, repeat off", {0, 1, 2}, 2, false, R::Off, s0, none, 1},
        {"last, repeat one", {0, 1, 2}, 2, false, R::One, s0, none, 1},
        {"last, repeat all wraps", {0, 1, 2}, 2, false, R::All, s0, 0, 1},
        {"first, repeat off restarts", {0, 1, 2}, 0, false, R::Off, s0, 1, 0},
        {"first, repeat all goes to last", {0, 1, 2}, 0, false, R::All, s0, 1, 2},
        {"3.9 s still steps back", {0, 1, 2}, 1, false, R::Off, s3_9, 2, 0},
        {"4 s restarts", {0, 1, 2}, 1, false, R::Off, s4, 2, 1},
        {"current hidden by the search", {0, 2}, 1, false, R::All, s0, none, none},
        {"current hidden, 4 s restarts", {0, 2}, 1, false, R::All, s4, none, 1},
        {"empty order", {}, 3, false, R::All, s0, none, none},
        {"shuffle with only the current track", {5}, 5, true, R::All, s0, none, 5},
        {"shuffle: previous ignores it", {0, 1, 2}, 2, true, R::Off, s0, 0, 1},
    };
    for (const auto& c : cases) {
        // The final 0 picks the first candidate in shuffle rows: {0, 1, 2} without current 2 gives
        // 0.
        EXPECT_EQ(next_index(c.visible, c.current, c.shuffle, c.repeat, 0), c.next) << c.what;
        EXPECT_EQ(previous_index(c.visible, c.current, c.repeat, c.position), c.previous) << c.what;
    }
}

TEST(PlayOrder, ShufflePicksAmongTheOthersByTheClockNanoseconds) {
    const std::vector<size_t> visible{3, 8, 5, 9};
    // Candidates for current 8 are 3, 5, 9 in visible order: candidates[n mod 3].
    EXPECT_EQ(next_index(visible, 8, true, RepeatMode::Off, 0), 3u);
    EXPECT_EQ(next_index(visible, 8, true, RepeatMode::Off, 1), 5u);
    // 999,999,998 mod 3 is 2, the last candidate.
    EXPECT_EQ(next_index(visible, 8, true, RepeatMode::Off, 999'999'998), 9u);
    // The current track need not be in the order; shuffle never ends the play order.
    EXPECT_EQ(next_index(visible, 4, true, RepeatMode::Off, 5), 8u);
    std::set<size_t> seen;
    // Twelve consecutive numbers cover the three candidates four times, so the set also proves
    // that current 9 is never picked.
    for (uint64_t n = 0; n < 12; ++n) seen.insert(*next_index(visible, 9, true, RepeatMode::Off, n));
    EXPECT_EQ(seen, (std::set<size_t>{3, 8, 5}));

    const uint64_t nanos = wall_clock_subsecond_nanos();
    EXPECT_LT(nanos, 1'000'000'000u);
}

TEST(PlayOrder, RepeatCycle) {
    EXPECT_EQ(next_repeat_mode(RepeatMode::Off), RepeatMode::All);
    EXPECT_EQ(next_repeat_mode(RepeatMode::All), RepeatMode::One);
    EXPECT_EQ(next_repeat_mode(RepeatMode::One), RepeatMode::Off);
}

}  // namespace
