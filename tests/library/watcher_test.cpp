// The watcher thread on real folders: files copied, moved and written into
// them while it runs.
#include "library/watcher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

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
        return true;
    }();
    (void)made;
    return dir.path();
}

// A watcher thread over `folders`, and what it sent, by path.
class Running {
public:
    explicit Running(std::vector<fs::path> folders) {
        auto [tx, rx] = make_channel<ScanEvent>();
        auto [more_tx, more_rx] = make_channel<fs::path>();
        rx_.emplace(std::move(rx));
        more_.emplace(std::move(more_tx));
        thread_ = std::thread([folders = std::move(folders), more = std::move(more_rx), tx = std::move(tx)]() mutable {
            watch_folders(std::move(folders), std::move(more), std::move(tx));
        });
        // Watching starts on the thread: give it the moment it takes.
        std::this_thread::sleep_for(300ms);
    }
    ~Running() {
        more_.reset();  // ends the watcher
        thread_.join();
    }

    void add(const fs::path& folder) {
        more_->send(folder);
        std::this_thread::sleep_for(300ms);
    }

    // Collects events until `count` distinct paths came (or 20 s went by),
    // then a little longer, so that a file sent twice shows.
    const std::map<std::string, std::vector<Track>>& until(size_t count, const fs::path& base) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto linger = std::chrono::steady_clock::time_point::max();
        while (std::chrono::steady_clock::now() < std::min(deadline, linger)) {
            auto m = rx_->recv_timeout(50ms);
            if (m.has_value()) {
                const Track& t = m.value().track;
                got_[fs::path(t.path).lexically_relative(base).generic_string()].push_back(t);
            }
            if (got_.size() >= count && linger == std::chrono::steady_clock::time_point::max())
                linger = std::chrono::steady_clock::now() + 2 * kWatchQuiet + 300ms;
        }
        return got_;
    }

private:
    std::optional<Receiver<ScanEvent>> rx_;
    std::optional<Sender<fs::path>> more_;
    std::thread thread_;
    std::map<std::string, std::vector<Track>> got_;
};

void put(const char* source, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(sources() / source, to, fs::copy_options::overwrite_existing);
}

}  // namespace

TEST(Watcher, FilesCopiedMovedOrPutInNewFoldersAreReadOnce) {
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

    const auto& got = watcher.until(deep ? 5 : 4, music);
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
    const auto& got = watcher.until(1, music);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got.begin()->second.size(), 1u) << "read before it was complete";
    EXPECT_NEAR(got.begin()->second[0].duration.as_secs_f64(), 8.0, 0.1);
}

TEST(Watcher, ABurstOfFilesIsReadOnceEachAndALaterFolderJoins) {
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
    const auto& got = watcher.until(kFiles + 1, dir.path());
    EXPECT_EQ(got.size(), size_t{kFiles + 1});
    EXPECT_TRUE(got.contains("later/late.flac"));
    for (const auto& [path, events] : got) EXPECT_EQ(events.size(), 1u) << path;
}
