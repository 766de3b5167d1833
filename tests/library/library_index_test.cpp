// The in-memory library: search keys, the visible list and the path and id
// lookups stay in step through every change.
#include "library/library_index.h"
#include "support/host.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

using namespace tolvaren;
using tolvaren::testing::native;

namespace {

LibraryIndex make_index(const std::vector<std::array<const char*, 3>>& rows) {
    std::vector<Track> tracks;
    int64_t n = 0;
    for (const auto& r : rows) {
        tracks.push_back(Track{native("/m/" + std::to_string(n)), r[0], r[1], r[2], Duration{}, n + 1});
        ++n;
    }
    return LibraryIndex(TrackStore(tracks));
}

}  // namespace

TEST(LibraryIndex, RefilterMatchesLowerCasedTitleArtistOrAlbum) {
    LibraryIndex index = make_index({
                                {"Straße", "a1", "x"},          // 0
                                {"ΟΔΟΣ", "a2", "x"},            // 1: final sigma
                                {"Ⱥpple", "a3", "x"},           // 2: 2-byte upper, 3-byte lower
                                {"plain", "a4", "İstanbul"},    // 3
                                {"nothing", "a5", "Here"},      // 4
                            });
    struct Case {
        const char* search;
        std::vector<size_t> visible;
    };
    const Case cases[] = {
        {"", {0, 1, 2, 3, 4}},
        {"STRASSE", {}},  // lower-casing does not fold ß to ss
        {"straße", {0}},
        {"ΟΔΟΣ", {1}},     // the search lower-cases its final sigma the same way
        {"οδος", {1}},
        {"ⱥ", {2}},
        {"Ⱥ", {2}},
        {"İst", {3}},
        {"A", {0, 1, 2, 3, 4}},  // every artist starts with "a"
        {"a5", {4}},
        {"a1x", {}},             // no match across the title/artist/album boundary
        {"zzz", {}},
        {" ", {}},               // no trimming
    };
    for (const auto& c : cases) {
        index.refilter(c.search);
        EXPECT_EQ(index.visible(), c.visible) << "search '" << c.search << "'";
        for (size_t i = 0; i < index.size(); ++i) {
            const bool listed = std::find(c.visible.begin(), c.visible.end(), i) != c.visible.end();
            EXPECT_EQ(index.matches(index.tracks()[i].to_track(), index.search_lower()), listed) << c.search << " " << i;
        }
    }
}

TEST(LibraryIndex, AppendAndReplaceKeepTheSearchAndLookupsInStep) {
    LibraryIndex index = make_index({{"One", "A", "B"}});
    index.refilter("Two");
    EXPECT_EQ(index.search_lower(), "two");
    EXPECT_TRUE(index.visible().empty());

    // A new track that matches joins the visible list at once; one that does not, stays out.
    index.append(Track{native("/m/new"), "Two", "A", "B", Duration{}, 9});
    index.append(Track{native("/m/other"), "Three", "A", "B", Duration{}, 10});
    EXPECT_EQ(index.visible(), std::vector<size_t>{1});
    EXPECT_TRUE(index.contains(native("/m/new")));
    EXPECT_EQ(index.index_of_id(10), 2u);

    // Replacing texts changes what the search finds, both ways.
    index.replace(0, Track{native("/m/0"), "Twofold", "A", "B", Duration{}, 1});
    EXPECT_EQ(index.visible(), (std::vector<size_t>{0, 1}));
    index.replace(1, Track{native("/m/new"), "Four", "A", "B", Duration{}, 9});
    EXPECT_EQ(index.visible(), std::vector<size_t>{0});
    index.refilter("four");
    EXPECT_EQ(index.visible(), std::vector<size_t>{1});
    index.refilter("");
    EXPECT_EQ(index.visible(), (std::vector<size_t>{0, 1, 2}));

    // A replaced path and id move their lookups; longer and shorter keys keep the later ones right.
    index.replace(0, Track{native("/m/renamed"), "A much longer title than before", "A", "B", Duration{}, 1});
    EXPECT_FALSE(index.contains(native("/m/0")));
    EXPECT_EQ(index.index_of_path(native("/m/renamed")), 0u);
    index.refilter("three");
    EXPECT_EQ(index.visible(), std::vector<size_t>{2});
    index.replace(2, Track{native("/m/other"), "x", "A", "B", Duration{}, 10});
    EXPECT_TRUE(index.visible().empty());

    // Ids out of order, a changed id, and a path held twice (the first track has it).
    index.append(Track{native("/m/renamed"), "copy", "A", "B", Duration{}, 5});
    EXPECT_EQ(index.index_of_path(native("/m/renamed")), 0u);
    EXPECT_EQ(index.index_of_id(5), 3u);
    index.replace(1, Track{native("/m/new"), "Four", "A", "B", Duration{}, 42});
    EXPECT_EQ(index.index_of_id(9), std::nullopt);
    EXPECT_EQ(index.index_of_id(42), 1u);
    EXPECT_EQ(index.index_of_id(10), 2u);
    index.replace(0, Track{native("/m/elsewhere"), "t", "A", "B", Duration{}, 1});
    EXPECT_EQ(index.index_of_path(native("/m/renamed")), 3u);
    EXPECT_EQ(index.index_of_path(native("/m/elsewhere")), 0u);
}

// The path lookup against a plain scan, through many appends and renames
// over a small pool of paths: the table grows several times, paths are held
// by several tracks at once, and removals shift long probe runs.
TEST(LibraryIndex, PathLookupsMatchAScanThroughAppendsAndRenames) {
    std::mt19937 rng(3);
    std::vector<PathString> pool;
    for (int i = 0; i < 200; ++i) pool.push_back(native("/p/" + std::to_string(i)));
    std::vector<Track> start;
    for (int i = 0; i < 20; ++i) start.push_back(Track{pool[rng() % pool.size()], "t", "a", "b", Duration{}, i + 1});
    LibraryIndex index{TrackStore(start)};
    std::vector<PathString> model;
    for (const Track& t : start) model.push_back(t.path);
    for (int step = 0; step < 4000; ++step) {
        const PathString& path = pool[rng() % pool.size()];
        if (rng() % 3 == 0) {
            index.append(Track{path, "t", "a", "b", Duration{}, static_cast<int64_t>(model.size() + 1)});
            model.push_back(path);
        } else {
            const size_t at = rng() % model.size();
            index.replace(at, Track{path, "t", "a", "b", Duration{}, static_cast<int64_t>(at + 1)});
            model[at] = path;
        }
        if (step % 100 != 99) continue;
        for (const PathString& p : pool) {
            const auto first = std::find(model.begin(), model.end(), p);
            const std::optional<size_t> expected =
                first == model.end() ? std::nullopt : std::optional(static_cast<size_t>(first - model.begin()));
            ASSERT_EQ(index.index_of_path(p), expected) << "step " << step;
        }
    }
}

// Typing a search a key at a time and erasing it (which narrows the previous
// result, or searches everything again) finds what a plain scan finds.
TEST(LibraryIndex, TypedSearchesMatchAPlainScan) {
    std::mt19937 rng(11);
    const char* words[] = {"Echo", "echoes", "Night", "ÉCHO", "Straße", "音楽", "e", "ho 1", "Echo 1"};
    std::vector<std::array<const char*, 3>> rows;
    for (int i = 0; i < 1000; ++i)
        rows.push_back({words[rng() % std::size(words)], words[rng() % std::size(words)], i % 50 ? "x" : "echo 12"});
    LibraryIndex index = make_index(rows);
    index.append(Track{native("/m/late"), "late ECHO 1", "a", "b", Duration{}, 5000});
    auto scan = [&](const std::string& search) {
        std::vector<size_t> out;
        const std::string needle = to_lower(search);
        for (size_t i = 0; i < index.size(); ++i) {
            const TrackView t = index.tracks()[i];
            if (to_lower(t.title).find(needle) != std::string::npos ||
                to_lower(t.artist).find(needle) != std::string::npos ||
                to_lower(t.album).find(needle) != std::string::npos)
                out.push_back(i);
        }
        return out;
    };
    for (const std::string typed : {"echo 12", "ÉCHO", "straße", "音楽x", "ho 1"}) {
        std::string search;
        for (size_t n = 1; n <= typed.size(); ++n) {
            search = typed.substr(0, n);
            if (!is_valid_utf8(search)) continue;
            index.refilter(search);
            ASSERT_EQ(index.visible(), scan(search)) << search;
        }
        while (!search.empty()) {
            search.pop_back();
            if (!is_valid_utf8(search)) continue;
            index.refilter(search);
            ASSERT_EQ(index.visible(), scan(search)) << search;
        }
    }
    // Erasing back to a search shows its kept answer, but never one from
    // before the tracks changed.
    index.refilter("echo 1");
    index.refilter("echo 12");
    index.append(Track{native("/m/later"), "echo 1 later", "a", "b", Duration{}, 5001});
    index.refilter("echo 1");
    EXPECT_EQ(index.visible(), scan("echo 1"));
    index.refilter("echo 12");
    const std::vector<size_t> before = scan("echo 1");
    size_t other = 0;  // a track that did not match
    while (std::find(before.begin(), before.end(), other) != before.end()) ++other;
    Track now = index.tracks()[other].to_track();
    now.title = "echo 1 now";
    index.replace(other, now);
    index.refilter("echo 1");
    EXPECT_EQ(index.visible(), scan("echo 1"));
}

// A library large enough that its path lookups and search keys are built on
// the index thread after loading: every path and id is found, and a search
// finds what a scan does, also when the index was moved while being built
// (the program moves its App, and with it the index, right after loading),
// and whether the ids are the usual row numbers or far apart.
TEST(LibraryIndex, ALargeLibraryIsIndexedWhole) {
    const size_t n = LibraryIndex::kParallelBuild + 123;
    for (const int64_t id_step : {int64_t{1}, int64_t{1000}}) {
        std::vector<Track> tracks;
        for (size_t i = 0; i < n; ++i)
            tracks.push_back(Track{native("/big/" + std::to_string(i)), "Title " + std::to_string(i), "Ärtist",
                                   i % 7 ? "Album" : "Seventh", Duration{}, static_cast<int64_t>(n - i) * id_step});
        LibraryIndex built_here{TrackStore(tracks)};
        LibraryIndex index(std::move(built_here));
        // Replaced while its own build runs: that build is dropped.
        LibraryIndex other{TrackStore(tracks)};
        other = std::move(index);
        for (size_t i = 0; i < n; i += 97) {
            ASSERT_EQ(other.index_of_id(tracks[i].id), i);
            ASSERT_EQ(other.index_of_path(tracks[i].path), i);
        }
        EXPECT_EQ(other.index_of_path(tracks[n - 1].path), n - 1);
        EXPECT_EQ(other.index_of_id(int64_t{1} << 40), std::nullopt);
        other.refilter("SEVENTH");
        std::vector<size_t> sevenths;
        for (size_t i = 0; i < n; i += 7) sevenths.push_back(i);
        EXPECT_EQ(other.visible(), sevenths);
        other.refilter("ärtist");
        EXPECT_EQ(other.visible().size(), n);
        // Dropped while building: nothing is left running on freed tracks.
        { LibraryIndex dropped{TrackStore(tracks)}; }
    }
}
