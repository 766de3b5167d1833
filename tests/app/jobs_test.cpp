// The re-tag job and the cover loader as the frame update runs them: what
// each message does to the library, the database and the screen's state.
#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "retag/musicbrainz.h"
#include "support/audio_fixtures.h"
#include "support/host.h"
#include "support/http_server.h"
#include "ui/harness.h"

using namespace tolvaren;
using tolvaren::testing::native;
using namespace std::chrono_literals;
using tolvaren::testing::UiHarness;

namespace {

using Library = tolvaren::testing::TestApp;

// Runs frames until `done` holds (5 s at most).
template <class Done>
bool frames_until(UiHarness& ui, Done done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
        ui.frame();
    }
    return done();
}

// A solid PNG picture of w × h.
TagLib::ByteVector png(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    TagLib::ByteVector out;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
            static_cast<TagLib::ByteVector*>(ctx)->append(TagLib::ByteVector(static_cast<const char*>(data),
                                                                             static_cast<unsigned>(size)));
        },
        &out, w, h, 3, rgb.data(), w * 3);
    return out;
}

// A JPEG picture of w × h random pixels: noise compresses badly, so decoding
// it takes a while (tens of milliseconds at 1024 × 1024: many frames).
TagLib::ByteVector noisy_jpeg(int w, int h) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    uint32_t x = 2463534242u;
    for (uint8_t& b : rgb) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    TagLib::ByteVector out;
    stbi_write_jpg_to_func(
        [](void* ctx, void* data, int size) {
            static_cast<TagLib::ByteVector*>(ctx)->append(TagLib::ByteVector(static_cast<const char*>(data),
                                                                             static_cast<unsigned>(size)));
        },
        &out, w, h, 3, rgb.data(), 95);
    return out;
}

// An MP3 tone with, when `picture` is not empty, that picture in its ID3v2 tag.
std::filesystem::path mp3_with_cover(const std::filesystem::path& file, const TagLib::ByteVector& picture) {
    EXPECT_TRUE(tolvaren::testing::make_tone(file, "-c:a libmp3lame -b:a 32k", 1.0));
    if (!picture.isEmpty()) {
        TagLib::MPEG::File f(file.c_str());
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
        frame->setMimeType(picture.startsWith("\xff\xd8") ? "image/jpeg" : "image/png");
        frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        frame->setPicture(picture);
        f.ID3v2Tag(true)->addFrame(frame);
        EXPECT_TRUE(f.save());
    }
    return file;
}

// Threads of this process named `wanted` (Linux; none counted elsewhere).
int threads_named([[maybe_unused]] std::string_view wanted) {
    int n = 0;
#ifdef __linux__  // (under Wine, /proc is Linux's, without Windows' thread names)
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == wanted;
    }
#endif
    return n;
}

int art_loader_threads() { return threads_named("art-loader"); }

// A texture API that records what the App asks of the GPU.
struct RecordingTextures {
    struct Created {
        uint32_t width, height;
        uint8_t first_red;
    };
    std::vector<Created> created;
    std::vector<intptr_t> released;
    intptr_t next = 1;

    TextureApi api() {
        TextureApi t;
        t.create = [this](const std::string& name, const uint8_t* rgba, uint32_t w, uint32_t h) {
            EXPECT_EQ(name, "album_art");
            created.push_back({w, h, rgba[0]});
            return std::optional<Texture>(Texture{reinterpret_cast<ImTextureID>(next++), w, h});
        };
        t.release = [this](const Texture& tex) { released.push_back(reinterpret_cast<intptr_t>(tex.id)); };
        return t;
    }
};

}  // namespace

// The playlist on screen follows a re-tag of one of its tracks, as the library does.
TEST(Retag, OpenPlaylistShowsTheNewValues) {
    Library lib({{"Old", "Old Artist", "Old Album"}, {"Other", "B", "C"}}, {"Mix"});
    UiHarness ui(lib.app);
    lib.show_playlist("Mix", {"Old"});
    ui.frame();
    ASSERT_TRUE(ui.shows("Old"));
    auto [tx, rx] = make_channel<TagEvent>();
    lib.app.tag_rx = std::move(rx);
    lib.app.tagging = true;
    tx.send(tag::Tagged{PathString(lib.app.tracks()[lib.index_of("Old")].path), "New Title", "New Artist", "New Album"});
    ui.frames(2);
    ASSERT_EQ(lib.app.playlist_tracks.size(), 1u);
    EXPECT_EQ(lib.app.playlist_tracks[0].title, "New Title");
    EXPECT_EQ(lib.app.playlist_tracks[0].artist, "New Artist");
    EXPECT_TRUE(ui.shows("New Title"));
    EXPECT_FALSE(ui.shows("Old"));
}

TEST(Retag, FrameUpdateAppliesEachMessage) {
    Library lib({{"Old", "Old Artist", "Old Album"}, {"Other", "B", "C"}});
    UiHarness ui(lib.app);
    const PathString path(lib.app.tracks()[lib.index_of("Old")].path);
    const int64_t id = lib.id_of("Old");
    lib.app.list.search = "new";
    lib.app.refilter();

    auto [tx, rx] = make_channel<TagEvent>();
    lib.app.tag_rx = std::move(rx);
    lib.app.tagging = true;
    tx.send(tag::Progress{"Old.mp3 → tagged", 2, 5});
    // A match without album keeps the track's album; one for a path not in the library does nothing.
    tx.send(tag::Tagged{path, "New Title", "New Artist", std::nullopt});
    tx.send(tag::Tagged{native("/not/in/library.mp3"), "X", "Y", "Z"});
    ui.frame();
    EXPECT_EQ(lib.app.tag_status, "Re-tagging 2 / 5 · Old.mp3 → tagged");
    const TrackView t = lib.app.tracks()[lib.index_of("New Title")];
    EXPECT_EQ(t.id, id);
    EXPECT_EQ(t.artist, "New Artist");
    EXPECT_EQ(t.album, "Old Album");
    EXPECT_EQ(lib.app.visible(), std::vector<size_t>{lib.index_of("New Title")});  // the search follows
    const std::vector<Track> stored = lib.app.db.load_tracks().value().to_vector();
    ASSERT_EQ(stored.size(), 2u);
    bool found = false;
    for (const Track& s : stored)
        found = found || (s.id == id && s.title == "New Title" && s.artist == "New Artist" && s.album == "Old Album");
    EXPECT_TRUE(found);
    EXPECT_TRUE(ui.shows(tag_status_line(lib.app.tag_status)));

    // Done ends the job and empties the status.
    tx.send(tag::Done{});
    ui.frame();
    EXPECT_FALSE(lib.app.tagging);
    EXPECT_EQ(lib.app.tag_status, "");
    EXPECT_FALSE(lib.app.tag_rx);

    // A channel that closes without Done ends the job and keeps the last line.
    auto [tx2, rx2] = make_channel<TagEvent>();
    lib.app.tag_rx = std::move(rx2);
    lib.app.tagging = true;
    tx2.send(tag::Progress{"x.mp3 → not found"});
    { auto gone = std::move(tx2); }
    ui.frame();
    EXPECT_FALSE(lib.app.tagging);
    EXPECT_EQ(lib.app.tag_status, "x.mp3 → not found");
    EXPECT_FALSE(lib.app.tag_rx);
}

// The program's end stops its workers and waits for them, so none is still
// inside libcurl or TagLib while the program's static objects go: here the
// re-tag waits on a service that never answers.
TEST(Workers, AreStoppedAndJoinedWhenTheAppGoes) {
#ifndef __linux__
    GTEST_SKIP() << "threads are counted by name in /proc";
#endif
    tolvaren::testing::HttpServer silent([](const tolvaren::testing::HttpRequest&) {
        tolvaren::testing::HttpReply reply;
        reply.mode = tolvaren::testing::HttpReply::Mode::Silent;
        return reply;
    });
    tolvaren::testing::TempDir files;
    {
        Library lib;
        const auto a = mp3_with_cover(files / "The Band - First.mp3", {});
        lib.app.library.append(Track{a.native(), "t", "art", "alb", Duration{1, 0}, 0});
        const std::string base = silent.base();
        lib.app.tagger_env.lookup = [base](const std::string& title, const std::optional<std::string>& artist) {
            return lookup_recording(title, artist, base);  // the default bounds: 90 s
        };
        lib.app.start_retag();
        for (int i = 0; i < 500 && silent.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(silent.requests().size(), 1u);
        ASSERT_EQ(threads_named("tagger"), 1);
    }
    EXPECT_EQ(threads_named("tagger"), 0);
}

TEST(Retag, StartRetagRunsOnceOverTheLibrary) {
    tolvaren::testing::TempDir files;
    Library empty;
    empty.app.start_retag();  // an empty library: no job
    EXPECT_FALSE(empty.app.tagging);

    Library lib;
    const auto a = mp3_with_cover(files / "The Band - First.mp3", {});
    const auto b = mp3_with_cover(files / "Second.mp3", {});
    for (const auto& f : {a, b}) lib.app.library.append(Track{f.native(), "t", "art", "alb", Duration{1, 0}, 0});
    int lookups = 0;
    lib.app.tagger_env.lookup = [&lookups](const std::string& title, const std::optional<std::string>& artist) {
        ++lookups;
        return LookupResult(RecordingMatch{title + "!", artist.value_or("Someone"), std::nullopt});
    };
    lib.app.tagger_env.sleep = [](std::chrono::milliseconds) {};
    UiHarness ui(lib.app);
    lib.app.start_retag();
    EXPECT_TRUE(lib.app.tagging);
    EXPECT_EQ(lib.app.tag_status, "Starting…");
    ui.frame();
    ui.click("↻ Re-tag Library");  // dimmed while the job runs: nothing
    ASSERT_TRUE(frames_until(ui, [&] { return !lib.app.tagging; }));
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(lib.app.tracks()[0].title, "First!");
    EXPECT_EQ(lib.app.tracks()[0].artist, "The Band");
    EXPECT_EQ(lib.app.tracks()[0].album, "alb");  // no album in the match: kept
    EXPECT_EQ(lib.app.tracks()[1].artist, "Someone");
    TagLib::MPEG::File written(a.c_str());
    EXPECT_EQ(written.ID3v2Tag()->title().to8Bit(true), "First!");

    // "↻ Re-tag Library" starts the next run.
    ui.click("↻ Re-tag Library");
    EXPECT_TRUE(lib.app.tagging);
    ASSERT_TRUE(frames_until(ui, [&] { return !lib.app.tagging; }));
    EXPECT_EQ(lookups, 4);
}

// A large library reaches the job in batches as it goes: every track of the
// library as it was when the job started is looked up once, in order, and a
// track added meanwhile is left for the next run.
TEST(Retag, ALargeLibraryIsHandedOverInBatchesInOrder) {
    tolvaren::testing::TempDir files;
    Library lib;
    constexpr int kTracks = 1234;
    for (int i = 0; i < kTracks; ++i) {
        const auto file = files / ("Band - Song " + std::to_string(i) + ".mp3");  // never written: each write fails
        lib.app.library.append(Track{file.native(), "t", "a", "b", Duration{1, 0}, 0});
    }
    std::mutex m;
    std::vector<std::string> titles;
    lib.app.tagger_env.lookup = [&](const std::string& title, const std::optional<std::string>&) {
        std::lock_guard lock(m);
        titles.push_back(title);
        return LookupResult(std::optional<RecordingMatch>{});
    };
    lib.app.tagger_env.sleep = [](std::chrono::milliseconds) {};
    UiHarness ui(lib.app);
    lib.app.start_retag();
    lib.app.library.append(Track{(files / "Band - Late.mp3").native(), "t", "a", "b", Duration{1, 0}, 0});
    ASSERT_TRUE(frames_until(ui, [&] { return !lib.app.tagging; }));
    std::vector<std::string> expected;
    for (int i = 0; i < kTracks; ++i) {
        // Looked up with the artist, then once more without it.
        expected.push_back("Song " + std::to_string(i));
        expected.push_back("Song " + std::to_string(i));
    }
    std::lock_guard lock(m);
    EXPECT_EQ(titles, expected);
}

TEST(Retag, StartsWithTheProgramOnlyWhenTheLibraryHasTracks) {
#ifdef _WIN32
    GTEST_SKIP() << "the library lives in Windows' roaming application-data folder, which the test cannot move";
#endif
    // The start-up job asks a local service here, never the public one.
    tolvaren::testing::HttpServer service(
        [](const tolvaren::testing::HttpRequest&) { return tolvaren::testing::json_reply(R"({"recordings":[]})"); });
    tolvaren::testing::set_env("SDL_AUDIODRIVER", "dummy");
    for (const size_t tracks : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(tracks);
        tolvaren::testing::TempDir data;
        tolvaren::testing::set_env("XDG_DATA_HOME", data.path().string());
        std::filesystem::create_directories(data / "tolvaren");
        {
            LibraryDb db = std::move(LibraryDb::open(data / "tolvaren" / "library.db").value());
            for (size_t i = 0; i < tracks; ++i) {
                const auto file = data / ("The Band - Song " + std::to_string(i) + ".mp3");
                db.upsert_track(Track{file.native(), "Song", "The Band", "", Duration{1, 0}, 0}).value();
            }
        }
        const size_t asked_before = service.requests().size();
        auto app = App::create({}, nullptr, service.base());
        ASSERT_TRUE(app) << app.error();
        ASSERT_EQ(app->tracks().size(), tracks);
        if (tracks == 0) {
            EXPECT_FALSE(app->tagging);
            EXPECT_FALSE(app->tag_rx);
            EXPECT_EQ(app->tag_status, "");
            UiHarness ui(*app);
            ui.frames(3);
            EXPECT_FALSE(app->tagging);
            EXPECT_EQ(service.requests().size(), asked_before);
        } else {
            // Running before the first frame, and shown in it.
            EXPECT_TRUE(app->tagging);
            EXPECT_TRUE(app->tag_rx);
            EXPECT_EQ(app->tag_status, "Starting…");
            UiHarness ui(*app);
            ui.frame();
            EXPECT_TRUE(app->tagging);
            EXPECT_TRUE(ui.shows(tag_status_line(app->tag_status)));
            // Its first lookup reached the service for the first file; the
            // file's line says what came of it, after its place in the job.
            // The job goes on, paced, in the background.
            const std::string line = "Re-tagging 1 / " + std::to_string(tracks) + " · The Band - Song 0.mp3 → ";
            ASSERT_TRUE(frames_until(ui, [&] { return app->tag_status.starts_with(line); }))
                << app->tag_status;
            const std::vector<tolvaren::testing::HttpRequest> asked = service.requests();
            ASSERT_GT(asked.size(), asked_before);
            EXPECT_EQ(asked[asked_before].path(), "/ws/2/recording/");
            EXPECT_NE(asked[asked_before].param("query").value_or("").find("Song 0"), std::string::npos)
                << asked[asked_before].target;
        }
        app->on_exit();
    }
}

TEST(Cover, FollowsTheCurrentTrackAndShowsOnlyTheLatest) {
    tolvaren::testing::TempDir files;
    Library lib;
    const auto red = mp3_with_cover(files / "red.mp3", png(40, 20, 250, 0, 0));
    const auto none = mp3_with_cover(files / "none.mp3", {});
    std::vector<std::filesystem::path> greens;
    for (int i = 0; i < 5; ++i) greens.push_back(mp3_with_cover(files / ("green" + std::to_string(i) + ".mp3"),
                                                                png(30 + i, 30, 0, 250, static_cast<uint8_t>(i))));
    for (const auto& f : {red, none}) lib.app.library.append(Track{f.native(), f.stem().string(), "a", "b", {}, 0});
    for (const auto& f : greens) lib.app.library.append(Track{f.native(), f.stem().string(), "a", "b", {}, 0});
    RecordingTextures gpu;
    lib.app.cover.textures = gpu.api();
    UiHarness ui(lib.app);

    lib.app.play_track(0);
    ui.frame();
    ASSERT_TRUE(frames_until(ui, [&] { return lib.app.cover.texture.has_value(); }));
    ASSERT_EQ(gpu.created.size(), 1u);
    EXPECT_EQ(gpu.created[0].width, 40u);
    EXPECT_EQ(gpu.created[0].height, 20u);
    EXPECT_EQ(gpu.created[0].first_red, 250);
    EXPECT_TRUE(ui.shows("cover"));

    // The same track again: no new load.
    lib.app.play_track(0);
    ui.frames(3);
    EXPECT_FALSE(lib.app.cover.loading());
    EXPECT_EQ(gpu.created.size(), 1u);

    // A track without a picture: the old cover goes in that very frame.
    lib.app.play_track(1);
    ui.frame();
    EXPECT_FALSE(lib.app.cover.texture);
    EXPECT_EQ(gpu.released.size(), 1u);
    EXPECT_TRUE(frames_until(ui, [&] { return !lib.app.cover.loading(); }));
    EXPECT_FALSE(lib.app.cover.texture);
    EXPECT_TRUE(ui.shows("♪"));

    // Five quick changes: the last one's picture is the one that stays. (A
    // load that finishes within its frame may show for that frame; one that
    // is superseded before it arrives is never shown.)
    for (size_t i = 2; i < 7; ++i) {
        lib.app.play_track(i);
        ui.frame();
    }
    ASSERT_TRUE(frames_until(ui, [&] { return !lib.app.cover.loading(); }));
    ui.frames(20);
    // All of them went through the one loader thread.
    EXPECT_LE(art_loader_threads(), 1);
    ASSERT_TRUE(lib.app.cover.texture);
    ASSERT_GE(gpu.created.size(), 2u);
    EXPECT_EQ(gpu.created.back().width, 34u);  // green4, the last
    EXPECT_EQ(gpu.released.size(), gpu.created.size() - 1);  // every earlier one released
}

TEST(Cover, PlaceholderShowsWhileTheLoadRuns) {
    tolvaren::testing::TempDir files;
    Library lib;
    const auto red = mp3_with_cover(files / "red.mp3", png(40, 20, 250, 0, 0));
    const auto slow = mp3_with_cover(files / "slow.mp3", noisy_jpeg(1024, 1024));
    for (const auto& f : {red, slow}) lib.app.library.append(Track{f.native(), f.stem().string(), "a", "b", {}, 0});
    RecordingTextures gpu;
    lib.app.cover.textures = gpu.api();
    lib.app.now_playing_open = true;
    UiHarness ui(lib.app);
    lib.app.play_track(0);
    ui.frame();
    ASSERT_TRUE(frames_until(ui, [&] { return lib.app.cover.texture.has_value(); }));
    ASSERT_TRUE(ui.shows("cover") && ui.shows("panel cover"));

    // While the next track's picture is decoded, neither the old cover nor
    // the new one shows: the placeholders do, in the bar and in the panel.
    lib.app.play_track(1);
    int frames_under_way = 0, frames_wrong = 0;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    for (ui.frame(); lib.app.cover.loading() && std::chrono::steady_clock::now() < give_up; ui.frame()) {
        ++frames_under_way;
        const bool placeholders = ui.shows("♪") && ui.shows("panel ♪");
        const bool a_cover = lib.app.cover.texture || ui.shows("cover") || ui.shows("panel cover");
        frames_wrong += !placeholders || a_cover;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(frames_under_way, 0) << "the load ended within its first frame; no frame saw it under way";
    EXPECT_EQ(frames_wrong, 0) << "of " << frames_under_way << " frames";
    EXPECT_EQ(gpu.released.size(), 1u);  // the red one, when the track changed

    // Once it arrives the picture replaces the placeholders.
    ASSERT_FALSE(lib.app.cover.loading()) << "the load did not end";
    ASSERT_TRUE(lib.app.cover.texture);
    ui.frame();
    EXPECT_TRUE(ui.shows("cover") && ui.shows("panel cover"));
    EXPECT_FALSE(ui.shows("♪") || ui.shows("panel ♪"));
    ASSERT_EQ(gpu.created.size(), 2u);
    EXPECT_EQ(gpu.created[1].width, 1024u);
}
