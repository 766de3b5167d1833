// The gain a track plays with: which tag, the peak's limit, and the album
// rule along the play order.
#include "transport/loudness.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/host.h"
#include "transport/play_order.h"

using namespace tolvaren;

TEST(Loudness, FactorFromTheChosenGainHeldBelowThePeak) {
    const Loudness full{-6.0, 0.5, 2.0, 0.9};
    struct Case {
        const char* what;
        Loudness tags;
        GainKind kind;
        double db;  // the expected factor in dB
    };
    const Case cases[] = {
        {"off", full, GainKind::None, 0.0},
        {"track", full, GainKind::Track, -6.0},
        // +2 dB would take the 0.9 peak past full scale: held at 1/0.9.
        {"album, limited by its peak", full, GainKind::Album, -20.0 * std::log10(0.9)},
        {"album falls back to track", {-6.0, 0.5, std::nullopt, std::nullopt}, GainKind::Album, -6.0},
        {"track falls back to album", {std::nullopt, std::nullopt, 2.0, 0.5}, GainKind::Track, 2.0},
        {"untagged", {}, GainKind::Album, 0.0},
        {"absurd gains are held", {200.0, std::nullopt, std::nullopt, std::nullopt}, GainKind::Track, 30.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(20.0 * std::log10(loudness_factor(c.tags, c.kind)), c.db, 1e-4) << c.what;
    EXPECT_EQ(loudness_factor(full, GainKind::None), 1.0f);  // exactly: Off leaves samples as decoded
}

TEST(Loudness, AlbumGainWhileTheNeighboursShareTheAlbum) {
    auto track = [](const char* album) { return Track{tolvaren::testing::native("/m/x"), "t", "a", album, Duration{}, 0}; };
    const TrackStore tracks(std::vector<Track>{track("A"), track("A"), track("B"), track(""), track("")});
    const std::vector<size_t> visible{0, 1, 2, 3, 4};
    Transport t;
    EXPECT_EQ(gain_for(t, tracks, visible, 0), GainKind::None);
    t.loudness = LoudnessMode::Track;
    EXPECT_EQ(gain_for(t, tracks, visible, 0), GainKind::Track);
    t.loudness = LoudnessMode::Album;
    EXPECT_EQ(gain_for(t, tracks, visible, 0), GainKind::Album);
    EXPECT_EQ(gain_for(t, tracks, visible, 1), GainKind::Album);
    EXPECT_EQ(gain_for(t, tracks, visible, 2), GainKind::Track);  // alone of its album here
    EXPECT_EQ(gain_for(t, tracks, visible, 3), GainKind::Track);  // no album: no album gain
    const std::vector<size_t> apart{0, 2, 1};
    EXPECT_EQ(gain_for(t, tracks, apart, 0), GainKind::Track);  // separated in the play order
    EXPECT_EQ(loudness_mode_from_name(loudness_mode_name(LoudnessMode::Album)), LoudnessMode::Album);
    EXPECT_EQ(loudness_mode_from_name("nonsense"), LoudnessMode::Off);
}
