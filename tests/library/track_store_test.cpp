#include "library/track_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host.h"

using namespace tolvaren;
using tolvaren::testing::native;

namespace {

std::vector<Track> varied_tracks() {
    return {
        Track{native("/m/a.mp3"), "Title", "Artist", "Album", Duration{200, 5}, 7},
        Track{native("/m/b.flac"), "", "", "", Duration{}, 3},  // empty texts next to each other
        Track{native("/m/Ünï/c.ogg"), std::string("nul\0inside", 10), "Ølaf", "音楽", Duration{1, 999'999'999}, 12},
        Track{native("/m/d.mp3"), "a long title " + std::string(400'000, 'x'), "x", "", Duration{60, 0}, 1},
    };
}

}  // namespace

TEST(TrackStore, HoldsEveryFieldOfEveryTrack) {
    const std::vector<Track> tracks = varied_tracks();
    const TrackStore store(tracks);
    ASSERT_EQ(store.size(), tracks.size());
    EXPECT_EQ(store.to_vector(), tracks);
    for (size_t i = 0; i < tracks.size(); ++i) EXPECT_TRUE(tracks[i] == store[i]) << i;
    EXPECT_THROW((void)store.at(tracks.size()), std::out_of_range);
}

TEST(TrackStore, ReplacesInPlace) {
    std::vector<Track> tracks = varied_tracks();
    TrackStore store(tracks);
    // From a view into the store itself: its texts must survive the store
    // growing (and freeing its old buffer) while the new entry is written.
    for (int round = 0; round < 20; ++round) store.set(1, store[3]);
    tracks[1] = tracks[3];
    store.set(3, Track{native("/m/e.mp3"), "New", "Other", "Place", Duration{9, 0}, 40}.view());
    tracks[3] = Track{native("/m/e.mp3"), "New", "Other", "Place", Duration{9, 0}, 40};
    EXPECT_EQ(store.to_vector(), tracks);
}
