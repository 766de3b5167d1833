// The watcher thread on real folders: files copied, moved and written into
// them while it runs.
#include "library/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_fixtures.h"
#include "support/host.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using namespace tolvaren::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path& sources() {
    static TempDir dir;
    static bool made = [] {
        make_tone(dir / "long.mp3", "-c:a libmp3lame -b:a 32k -metadata title=Long", 8);
        make_tone(dir / "short.flac", "-c:a flac -metadata title=Short", 1);
        make_tone(dir / "other.flac", "-c:a flac -metadata title=Other", 1);
        return true;
    }();
    (void)made;
    return dir.path();
}

void put(const char* source, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(sources() / source, to, fs::copy_options::overwrite_existing);
}

// One event as a line, its paths relative to `base`: "Read a/b.flac Title",
// "Gone a", "Moved a -> b".
std::string describe(const ScanEvent& ev, const fs::path& base) {
    auto rel = [&](const PathString& p) { return fs::path(p).lexically_relative(base).generic_string(); };
    switch (ev.kind) {
        case ScanEvent::Kind::Read: return "Read " + rel(ev.track.path) + " " + ev.track.title;
        case ScanEvent::Kind::Gone: return "Gone " + rel(ev.track.path);
        case ScanEvent::Kind::Moved: return "Moved " + rel(ev.track.path) + " -> " + rel(ev.to);
        case ScanEvent::Kind::Unseen: return "Unseen " + std::to_string(ev.track.id);
    }
    return "?";
}

// A watcher thread over `folders`, and what it sent.
class Running {
public:
    explicit Running(std::vector<fs::path> folders) {
        auto [tx, rx] = make_channel<ScanEvent>();
        auto [more_tx, more_rx] = make_channel<fs::path>();
        rx_.emplace(std::move(rx));
        more_.emplace(std::move(more_tx));
        thread_ = std::thread(
            [folders, more = std::move(more_rx), tx = std::move(tx), this]() mutable {
                watch_folders(std::move(folders), std::move(more), std::move(tx));
                done_ = true;
            });
        for (const fs::path& folder : folders) handshake(folder);
    }
    ~Running() {
        stop();
        thread_.join();
    }

    void add(const fs::path& folder) {
        more_->send(folder);
        handshake(folder);
    }

    // Collects events until `count` distinct paths were read (or 20 s went
    // by), then a little longer, so that a file sent twice shows.
    std::map<std::string, std::vector<Track>> until(size_t count, const fs::path& base) {
        std::map<std::string, std::vector<Track>> got;
        auto gather = [&] {
            got.clear();
            for (const ScanEvent& ev : events_)
                if (ev.kind == ScanEvent::Kind::Read)
                    got[fs::path(ev.track.path).lexically_relative(base).generic_string()].push_back(ev.track);
            return got.size() >= count;
        };
        collect_until(gather);
        linger();
        gather();
        return got;
    }

    // Waits (20 s at most) until every line of `expected` was sent, as
    // `describe` writes them relative to `base`.
    void wait_for(const std::vector<std::string>& expected, const fs::path& base) {
        collect_until([&] {
            std::multiset<std::string> seen;
            for (const ScanEvent& ev : events_) seen.insert(describe(ev, base));
            return std::all_of(expected.begin(), expected.end(), [&](const std::string& line) {
                const auto it = seen.find(line);
                if (it == seen.end()) return false;
                seen.erase(it);
                return true;
            });
        });
    }

    // Everything sent so far, once the watcher had the time to send more,
    // sorted.
    std::vector<std::string> lines(const fs::path& base) {
        linger();
        std::vector<std::string> all;
        for (const ScanEvent& ev : events_) all.push_back(describe(ev, base));
        std::sort(all.begin(), all.end());
        return all;
    }

    // Asks the watcher to end (by closing the channel it takes folders
    // from) and waits for it; a watcher that does not end ends the test
    // program, as the thread could not be joined.
    void stop() {
        more_.reset();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (!done_) {
            std::fprintf(stderr, "the watcher thread did not stop when asked\n");
            std::abort();
        }
    }

private:
    template <class Done>
    void collect_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline) receive(50ms);
    }

    void linger() {
        const auto until = std::chrono::steady_clock::now() + 2 * kWatchQuiet + 300ms;
        while (std::chrono::steady_clock::now() < until) receive(50ms);
    }

    void receive(std::chrono::milliseconds timeout) {
        auto m = rx_->recv_timeout(timeout);
        if (m.has_value()) events_.push_back(std::move(m.value()));
    }

    // Returns once `folder` is watched: a file written there is read back
    // (written again until it is, as the watch starts on the thread), then
    // deleted, so that nothing more of it comes; what was sent is cleared.
    void handshake(const fs::path& folder) {
        const fs::path probe = folder / "probe.flac";
        const std::string read = "Read probe.flac Short";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto seen = [&] {
            return std::any_of(events_.begin(), events_.end(),
                               [&](const ScanEvent& ev) { return describe(ev, folder) == read; });
        };
        // Windows refuses to replace or delete a file another program (the
        // watcher reading it) has open: such a refusal is tried again.
        auto again = [&](auto&& op) {
            for (int i = 0; i < 200; ++i) {
                std::error_code ec;
                op(ec);
                if (!ec) return;
                receive(50ms);
            }
        };
        while (!seen() && std::chrono::steady_clock::now() < deadline) {
            again([&](std::error_code& ec) {
                fs::copy_file(sources() / "short.flac", probe, fs::copy_options::overwrite_existing, ec);
            });
            const auto next = std::chrono::steady_clock::now() + 1s;
            while (!seen() && std::chrono::steady_clock::now() < next) receive(50ms);
        }
        ASSERT_TRUE(seen()) << "the watcher never watched " << folder;
        again([&](std::error_code& ec) { fs::remove(probe, ec); });
        wait_for({"Gone probe.flac"}, folder);
        events_.clear();
    }

    std::optional<Receiver<ScanEvent>> rx_;
    std::optional<Sender<fs::path>> more_;
    std::thread thread_;
    std::atomic<bool> done_ = false;
    std::vector<ScanEvent> events_;
};

}  // namespace

TEST(Watcher, FilesCopiedMovedOrPutInNewFoldersAreReadOnce) {
    // Wine reports changes only in the folders it has opened itself, and not
    // the way these cases wait for them; the Windows watcher is followed
    // under Wine by the real program's test (tests/e2e/wine_test.sh).
    if (under_wine()) GTEST_SKIP() << "Wine's change notification differs from Windows' here";
    TempDir dir;
    const fs::path music = dir / "music";
    fs::create_directories(music / "old");
    put("short.flac", music / "there-before.flac");
    Running watcher({music});

    put("short.flac", music / "copied.flac");
    // Wine watches only the folders below the root that it has opened
    // itself; Windows watches the whole tree.
    const bool deep = !under_wine();
    if (deep) put("short.flac", music / "old" / "deep.flac");
    else std::printf("under Wine: a file in a folder that was there before the watch is not checked\n");
    put("short.flac", music / "new" / "sub" / "in-new-folder.flac");  // folders made, then the file
    put("short.flac", dir / "outside" / "album" / "moved-in.flac");
    fs::rename(dir / "outside" / "album", music / "album");  // a whole folder moved in
    put("short.flac", dir / "download.part");
    fs::rename(dir / "download.part", music / "downloaded.flac");
    std::ofstream(music / "notes.txt") << "not audio";

    const auto got = watcher.until(deep ? 5 : 4, music);
    std::vector<std::string> paths;
    for (const auto& [path, events] : got) {
        paths.push_back(path);
        EXPECT_EQ(events.size(), 1u) << path;
        EXPECT_EQ(events[0].title, "Short") << path;
    }
    std::vector<std::string> expected{"album/moved-in.flac", "copied.flac", "downloaded.flac",
                                      "new/sub/in-new-folder.flac"};
    if (deep) expected.push_back("old/deep.flac");
    EXPECT_EQ(paths, expected);
}

TEST(Watcher, AFileStillBeingWrittenIsReadWhenComplete) {
    // Wine reports changes only in the folders it has opened itself, and not
    // the way these cases wait for them; the Windows watcher is followed
    // under Wine by the real program's test (tests/e2e/wine_test.sh).
    if (under_wine()) GTEST_SKIP() << "Wine's change notification differs from Windows' here";
    TempDir dir;
    const fs::path music = dir / "music";
    fs::create_directories(music);
    Running watcher({music});

    std::ifstream in(sources() / "long.mp3", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    {
        // Half the file, then a pause well past the quiet time, then the rest.
        std::ofstream out(music / "slow.mp3", std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
        out.flush();
        std::this_thread::sleep_for(4 * kWatchQuiet);
        out.write(bytes.data() + bytes.size() / 2, static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
    }
    const auto got = watcher.until(1, music);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got.begin()->second.size(), 1u) << "read before it was complete";
    EXPECT_NEAR(got.begin()->second[0].duration.as_secs_f64(), 8.0, 0.1);
}

TEST(Watcher, ABurstOfFilesIsReadOnceEachAndALaterFolderJoins) {
    // Wine reports changes only in the folders it has opened itself, and not
    // the way these cases wait for them; the Windows watcher is followed
    // under Wine by the real program's test (tests/e2e/wine_test.sh).
    if (under_wine()) GTEST_SKIP() << "Wine's change notification differs from Windows' here";
    TempDir dir;
    const fs::path music = dir / "music";
    const fs::path later = dir / "later";
    fs::create_directories(music);
    fs::create_directories(later);
    Running watcher({music});
    watcher.add(later);

    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i) put("short.flac", music / ("burst-" + std::to_string(i) + ".flac"));
    put("short.flac", later / "late.flac");
    const auto got = watcher.until(kFiles + 1, dir.path());
    EXPECT_EQ(got.size(), size_t{kFiles + 1});
    EXPECT_TRUE(got.contains("later/late.flac"));
    for (const auto& [path, events] : got) EXPECT_EQ(events.size(), 1u) << path;
}

// Files and folders renamed, moved, deleted and replaced while the watcher
// runs. Each step is done, then what it should bring is waited for; at the
// end what was sent must be exactly what the steps brought. Folders are made
// while the watcher runs: Wine watches only those (see above).
TEST(Watcher, RenamesMovesAndDeletionsAreFollowed) {
    // Wine reports changes only in the folders it has opened itself, and not
    // the way these cases wait for them; the Windows watcher is followed
    // under Wine by the real program's test (tests/e2e/wine_test.sh).
    if (under_wine()) GTEST_SKIP() << "Wine's change notification differs from Windows' here";
    struct Step {
        std::function<void(const fs::path& music, const fs::path& outside)> act;
        std::vector<std::string> brings;
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& music, const fs::path& outside)> before;
        std::vector<Step> steps;
    };
    using P = const fs::path&;
    const std::vector<Case> cases = {
        {"a file renamed moves its row and is read under its new name",
         [](P music, P) { put("short.flac", music / "a.flac"); },
         {{[](P music, P) { fs::rename(music / "a.flac", music / "b.flac"); },
           {"Moved a.flac -> b.flac", "Read b.flac Short"}},
          // Renamed to a name the library does not take: it left the library.
          {[](P music, P) { fs::rename(music / "b.flac", music / "b.flac.bak"); }, {"Gone b.flac"}}}},
        {"a file saved over by renaming a new one onto it is read again",
         [](P music, P) { put("short.flac", music / "track.flac"); },
         {{[](P music, P) {
               put("other.flac", music / ".track.flac.part");
               fs::rename(music / ".track.flac.part", music / "track.flac");
           },
           {"Read track.flac Other"}}}},
        {"a file deleted is gone; a file of another kind is no news",
         [](P music, P) {
             put("short.flac", music / "a.flac");
             std::ofstream(music / "notes.txt") << "not audio";
         },
         {{[](P music, P) {
               fs::remove(music / "a.flac");
               fs::remove(music / "notes.txt");
           },
           // Windows cannot tell a folder deleted from a file.
           under_wine() ? std::vector<std::string>{"Gone a.flac", "Gone notes.txt"}
                        : std::vector<std::string>{"Gone a.flac"}}}},
        {"a folder renamed keeps being watched under its new name; its files are not read again",
         [](P, P) {},
         {{[](P music, P) {
               put("short.flac", music / "keep" / "old.flac");
               fs::create_directories(music / "keep" / "sub");
           },
           {"Read keep/old.flac Short"}},
          {[](P music, P) {
               fs::rename(music / "keep", music / "keep2");
               put("short.flac", music / "keep2" / "new.flac");
               put("short.flac", music / "keep2" / "sub" / "deep.flac");
           },
           {"Moved keep -> keep2", "Read keep2/new.flac Short", "Read keep2/sub/deep.flac Short"}},
          // And again, moved below another folder.
          {[](P music, P) {
               fs::create_directories(music / "artist");
               fs::rename(music / "keep2", music / "artist" / "keep");
               put("short.flac", music / "artist" / "keep" / "sub" / "deeper.flac");
           },
           {"Moved keep2 -> artist/keep", "Read artist/keep/sub/deeper.flac Short"}}}},
        {"a folder deleted and another made in its place is watched",
         [](P, P) {},
         {{[](P music, P) { put("short.flac", music / "album" / "a.flac"); }, {"Read album/a.flac Short"}},
          {[](P music, P) { fs::remove_all(music / "album"); }, {"Gone album/a.flac", "Gone album"}},
          // The file system may give the new folder the old one's identity.
          // A file put elsewhere afterwards shows that the watcher has seen
          // the new folder before anything is put in it.
          {[](P music, P) {
               fs::create_directory(music / "album");
               put("short.flac", music / "marker.flac");
           },
           {"Read marker.flac Short"}},
          {[](P music, P) { put("short.flac", music / "album" / "b.flac"); }, {"Read album/b.flac Short"}}}},
        {"a folder moved out is gone and no longer watched; moved back in it is new",
         [](P, P) {},
         {{[](P music, P) { put("short.flac", music / "album" / "a.flac"); }, {"Read album/a.flac Short"}},
          {[](P music, P outside) { fs::rename(music / "album", outside / "album"); }, {"Gone album"}},
          {[](P, P outside) { put("short.flac", outside / "album" / "late.flac"); }, {}},
          {[](P music, P outside) { fs::rename(outside / "album", music / "album-back"); },
           {"Read album-back/a.flac Short", "Read album-back/late.flac Short"}},
          {[](P music, P) { put("short.flac", music / "album-back" / "later.flac"); },
           {"Read album-back/later.flac Short"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path music = dir / "music";
        const fs::path outside = dir / "outside";
        fs::create_directories(music);
        fs::create_directories(outside);
        c.before(music, outside);
        Running watcher({music});
        std::vector<std::string> brought;
        for (const Step& step : c.steps) {
            step.act(music, outside);
            watcher.wait_for(step.brings, music);
            brought.insert(brought.end(), step.brings.begin(), step.brings.end());
        }
        std::sort(brought.begin(), brought.end());
        EXPECT_EQ(watcher.lines(music), brought);
    }
}

// Links back to their parent folder, moved in while the watcher runs: each
// real folder is watched once, and the watcher goes on taking changes and
// stops when asked.
TEST(Watcher, ALinkLoopMovedInIsWalkedOnce) {
    if (under_wine()) GTEST_SKIP() << "links to folders need privileges on Windows";
    TempDir dir;
    const fs::path music = dir / "music";
    fs::create_directories(music);
    put("short.flac", music / "there-before.flac");
    put("short.flac", dir / "outside" / "sub" / "in-loop.flac");
    fs::create_directory_symlink("..", dir / "outside" / "sub" / "up1");
    fs::create_directory_symlink("..", dir / "outside" / "sub" / "up2");
    Running watcher({music});

    fs::rename(dir / "outside" / "sub", music / "sub");
    watcher.wait_for({"Read sub/in-loop.flac Short"}, music);
    put("short.flac", music / "later" / "after.flac");
    watcher.wait_for({"Read later/after.flac Short"}, music);
    // Nothing read twice, nothing read through the links.
    EXPECT_EQ(watcher.lines(music),
              (std::vector<std::string>{"Read later/after.flac Short", "Read sub/in-loop.flac Short"}));
    watcher.stop();
}
