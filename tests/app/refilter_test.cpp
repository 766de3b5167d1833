#include <gtest/gtest.h>

#include "app/app.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using tolvaren::testing::TempDir;

namespace {

App make_app(const TempDir& dir, const std::vector<std::array<const char*, 3>>& rows) {
    LibraryDb db = std::move(LibraryDb::open(dir / "library.db").value());
    int n = 0;
    for (const auto& r : rows)
        db.upsert_track(Track{"/m/" + std::to_string(n++), r[0], r[1], r[2], Duration{}, 0}).value();
    return App(std::move(db), AudioEngine::detached().first);
}

}  // namespace

TEST(Refilter, MatchesLowerCasedTitleArtistOrAlbum) {
    TempDir dir;
    // load_tracks orders by artist, album, title: rows get indices in that order.
    App app = make_app(dir, {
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
        app.search = c.search;
        app.refilter();
        EXPECT_EQ(app.visible, c.visible) << "search '" << c.search << "'";
    }
}

TEST(Refilter, KeepsUpWithAppendedAndReplacedTracks) {
    TempDir dir;
    App app = make_app(dir, {{"One", "A", "B"}});
    app.search = "two";
    app.refilter();
    EXPECT_TRUE(app.visible.empty());
    app.append_track(Track{"/m/new", "Two", "A", "B", Duration{}, 9});
    app.refilter();
    EXPECT_EQ(app.visible, std::vector<size_t>{1});
    EXPECT_TRUE(app.known_paths.contains("/m/new"));
    app.replace_track(0, Track{"/m/0", "Twofold", "A", "B", Duration{}, 1});
    app.refilter();
    EXPECT_EQ(app.visible, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(app.search_lower, "two");
}
