#include "library/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <fstream>
#include <functional>

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include "support/audio_fixtures.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using namespace tolvaren::testing;
namespace fs = std::filesystem;

namespace {

// A tagged MP3 and an untagged one, made once.
const fs::path& sources() {
    static TempDir dir;
    static bool made = [] {
        make_tone(dir / "tagged.mp3",
                  "-c:a libmp3lame -b:a 32k -metadata title=Title -metadata artist=Artist -metadata album=Album", 6);
        make_tone(dir / "bare.mp3", "-c:a libmp3lame -b:a 32k -map_metadata -1 -id3v2_version 0", 1);
        make_tone(dir / "tagged.flac", "-c:a flac -metadata title=Flac", 1);
        return true;
    }();
    (void)made;
    return dir.path();
}

void put(const fs::path& source_name, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(sources() / source_name, to, fs::copy_options::overwrite_existing);
}

// Everything a scan of `folders` sends, in order.
std::vector<ScanEvent> scan_all(std::vector<fs::path> folders) {
    auto [tx, rx] = make_channel<ScanEvent>();
    scan_folders(std::move(folders), std::move(tx));
    std::vector<ScanEvent> out;
    for (auto m = rx.try_recv(); m.has_value(); m = rx.try_recv()) out.push_back(std::move(m).value());
    return out;
}

std::multiset<std::string> paths_of(const std::vector<ScanEvent>& events, const fs::path& base) {
    std::multiset<std::string> out;
    for (const auto& e : events) out.insert(fs::path(e.track.path).lexically_relative(base).generic_string());
    return out;
}

}  // namespace

TEST(ReadTrack, TagsAndFallbacks) {
    TempDir dir;
    put("tagged.mp3", dir / "t.mp3");
    put("bare.mp3", dir / "My Song.v2.mp3");

    auto t = read_track(dir / "t.mp3");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->title, "Title");
    EXPECT_EQ(t->artist, "Artist");
    EXPECT_EQ(t->album, "Album");
    EXPECT_EQ(t->id, 0);
    EXPECT_EQ(t->path, (dir / "t.mp3").native());
    EXPECT_NEAR(t->duration.as_secs_f64(), 6.0, 0.06);

    auto bare = read_track(dir / "My Song.v2.mp3");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->title, "My Song.v2");
    EXPECT_EQ(bare->artist, "Unknown Artist");
    EXPECT_EQ(bare->album, "Unknown Album");

    // A name that is not valid Unicode, no title tag. Windows stores such
    // names; Wine, which keeps files on the host's UTF-8 file system, cannot.
    const fs::path bad_name = dir / native("bad\xff" "name.mp3");
    std::error_code ec;
    fs::copy_file(sources() / "bare.mp3", bad_name, ec);
    if (!ec) {
        auto bad = read_track(bad_name);
        ASSERT_TRUE(bad.has_value());
        EXPECT_EQ(bad->title, "Unknown");
        EXPECT_EQ(bad->path, bad_name.native());
    } else {
        std::printf("this file system cannot store a name that is not valid Unicode: %s\n", ec.message().c_str());
    }

    // An empty title is kept, not replaced by the stem.
    put("bare.mp3", dir / "empty.mp3");
    write_raw_id3v2(dir / "empty.mp3", {{"TIT2", std::string("\x03", 1)}});
    auto empty = read_track(dir / "empty.mp3");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->title, "");
    EXPECT_EQ(empty->artist, "Unknown Artist");

    EXPECT_FALSE(read_track(dir / "missing.mp3").has_value());
}

TEST(ScanFolders, AcceptsByExtensionFollowsLinksAndSkipsErrors) {
    TempDir dir;
    const fs::path root = dir / "music";
    put("tagged.mp3", root / "Song.MP3");
    put("tagged.flac", root / "Song.Flac");
    put("tagged.mp3", root / "sub" / "deeper" / "a.mp3");
    put("tagged.mp3", root / ".mp3");
    put("tagged.mp3", root / "mp3");
    put("tagged.mp3", root / "Song.mp3.txt");
    put("tagged.mp3", root / "song.wma");           // no reader: never sent
    put("tagged.mp3", root / "looks_like.flac");    // content does not match
    write_bytes(root / "zero.mp3", "");
    write_bytes(root / "junk.flac", std::string(4096, 'x'));
    fs::create_directories(root / "folder.mp3");
    put("tagged.mp3", root / "folder.mp3" / "inside.mp3");
    // Links: a loop back to an ancestor, a broken link, and a link to a
    // folder outside (followed; its files appear under the link's path).
    // The C++ library makes no links on Windows: there the walk is checked
    // without them.
    put("tagged.mp3", dir / "outside" / "o.mp3");
    std::error_code ec;
    fs::create_directory_symlink("..", root / "sub" / "loop", ec);
    const bool links = !ec;
    if (links) {
        fs::create_symlink(root / "nowhere.mp3", root / "broken.mp3");
        fs::create_directory_symlink(dir / "outside", root / "linked");
        fs::create_symlink(root / "Song.MP3", root / "alias.mp3");
    } else {
        std::printf("no symbolic links here (%s): checked without them\n", ec.message().c_str());
    }

    const auto events = scan_all({dir / "missing", root});
    std::multiset<std::string> expected{"Song.MP3", "Song.Flac", "sub/deeper/a.mp3", "folder.mp3/inside.mp3"};
    if (links) expected.insert({"linked/o.mp3", "alias.mp3"});
    EXPECT_EQ(paths_of(events, root), expected);
    for (const auto& e : events) EXPECT_EQ(e.track.id, 0);
}

TEST(ScanFolders, FoldersInListOrderEachRealFolderOnce) {
    TempDir dir;
    put("tagged.mp3", dir / "a" / "1.mp3");
    put("tagged.mp3", dir / "b" / "2.mp3");
    std::error_code ec;
    fs::create_directory_symlink(dir / "a", dir / "a-link", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    // "a" is the folder "a-link" already led to: the first path wins.
    const auto events = scan_all({dir / "b", dir / "a-link", dir / "a"});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].track.path, (dir / "b" / "2.mp3").native());
    EXPECT_EQ(events[1].track.path, (dir / "a-link" / "1.mp3").native());
}

TEST(ScanFolders, AMeshOfFolderLinksGivesOneTrackPerFile) {
    // Nine folders, each linking to the other eight: every path through the
    // mesh is a new path, so a walk that only refuses links back into an
    // ancestor never ends.
    TempDir dir;
    const fs::path root = dir / "music";
    constexpr int kFolders = 9;
    auto numbered = [](std::string prefix, int i) { return prefix.append(std::to_string(i)); };
    for (int i = 0; i < kFolders; ++i) put("bare.mp3", root / numbered("f", i) / numbered("song", i).append(".mp3"));
    std::error_code ec;
    for (int i = 0; i < kFolders && !ec; ++i)
        for (int j = 0; j < kFolders && !ec; ++j)
            if (i != j) fs::create_directory_symlink(root / numbered("f", j), root / numbered("f", i) / numbered("to", j), ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

    auto [tx, rx] = make_channel<ScanEvent>();
    std::thread scanner([root, tx = std::move(tx)]() mutable { scan_folders({root}, std::move(tx)); });
    std::map<std::string, int> per_file;
    size_t received = 0;
    for (auto m = rx.recv(); m.has_value(); m = rx.recv()) {
        ++per_file[fs::path(m.value().track.path).filename().string()];
        if (++received > 10 * kFolders) break;  // runaway walk: dropping the receiver stops it
    }
    { auto gone = std::move(rx); }
    scanner.join();
    EXPECT_EQ(received, size_t{kFolders});
    ASSERT_EQ(per_file.size(), size_t{kFolders});
    for (const auto& [name, count] : per_file) EXPECT_EQ(count, 1) << name;
}

TEST(RunFolderDialog, SendsThePickersOneResult) {
    for (std::optional<fs::path> result : {std::optional<fs::path>("/picked"), std::optional<fs::path>()}) {
        auto [tx, rx] = make_channel<std::optional<fs::path>>();
        run_folder_dialog(std::move(tx), [&] { return result; });
        auto got = rx.try_recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got.value(), result);
        EXPECT_TRUE(rx.try_recv().is_closed());
    }
    // The receiver gone: the send fails quietly.
    auto [tx, rx] = make_channel<std::optional<fs::path>>();
    { auto gone = std::move(rx); }
    run_folder_dialog(std::move(tx), [] { return std::optional<fs::path>("/x"); });
}

namespace {

// What a first scan learned: every file's stamp, as the start-up rescan gets them.
// The stamps of what a scan read, each file's track id its place in `events` + 1.
KnownStamps stamps_of(const std::vector<ScanEvent>& events) {
    KnownStamps known;
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].stamp) known.add(events[i].track.path, events[i].stamp->stamp, static_cast<int64_t>(i + 1));
    return known;
}

// The files a scan read; the ids of the known files it did not come across
// go to `unseen`.
std::vector<ScanEvent> rescan(const fs::path& root, KnownStamps known, std::vector<int64_t>* unseen = nullptr) {
    auto [tx, rx] = make_channel<ScanEvent>();
    scan_folders({root}, std::move(tx), std::move(known));
    std::vector<ScanEvent> out;
    for (auto m = rx.try_recv(); m.has_value(); m = rx.try_recv()) {
        if (m.value().kind == ScanEvent::Kind::Unseen) {
            if (unseen != nullptr) unseen->push_back(m.value().track.id);
            continue;
        }
        out.push_back(std::move(m).value());
    }
    return out;
}

}  // namespace

TEST(ScanFolders, ARescanWithStampsReadsOnlyNewAndChangedFiles) {
    TempDir dir;
    const fs::path root = dir / "music";
    for (const char* name : {"same.mp3", "tags.mp3", "touched.mp3", "rewritten.mp3", "old-name.mp3", "was-file.mp3",
                             "d/linked.mp3", "moved/kept.mp3"})
        put("tagged.mp3", root / name);
    const auto first = scan_all({root});
    ASSERT_EQ(first.size(), 8u);
    for (const auto& e : first) ASSERT_TRUE(e.stamp.has_value()) << e.track.path;

    // One change of each kind; "same.mp3" stays as it was.
    struct Case {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> read;  // what the rescan must read because of it
    };
    const auto old_time = fs::last_write_time(root / "rewritten.mp3");
    std::error_code links_ec;
    fs::create_directory_symlink(dir / "music", dir / "probe-link", links_ec);
    if (links_ec) std::printf("no symbolic links here (%s): checked without them\n", links_ec.message().c_str());
    std::vector<Case> cases = {
        {"a new file", [&] { put("tagged.flac", root / "new.flac"); }, {"new.flac"}},
        {"edited tags",
         [&] {
             TagLib::MPEG::File f((root / "tags.mp3").c_str());
             f.ID3v2Tag(true)->setTitle("Edited");
             ASSERT_TRUE(f.save());
         },
         {"tags.mp3"}},
        {"touched, same content",
         [&] { fs::last_write_time(root / "touched.mp3", fs::file_time_type::clock::now() + std::chrono::hours(1)); },
         {"touched.mp3"}},
        {"same size and time, other content",
         [&] {
             std::fstream f(root / "rewritten.mp3", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(-16, std::ios::end);
             f.write("0123456789abcdef", 16);
             f.close();
             fs::last_write_time(root / "rewritten.mp3", old_time);
         },
         {"rewritten.mp3"}},
        {"renamed", [&] { fs::rename(root / "old-name.mp3", root / "new-name.mp3"); }, {"new-name.mp3"}},
        {"replaced by a folder",
         [&] {
             fs::remove(root / "was-file.mp3");
             put("tagged.mp3", root / "was-file.mp3" / "inside.mp3");
         },
         {"was-file.mp3/inside.mp3"}},
    };
    const std::vector<Case> link_cases = {
        {"a folder replaced by a link to other files",
         [&] {
             put("tagged.mp3", dir / "elsewhere" / "linked.mp3");
             fs::remove_all(root / "d");
             fs::create_directory_symlink(dir / "elsewhere", root / "d", links_ec);
         },
         {"d/linked.mp3"}},
        {"a folder moved away and linked back: the same files",
         [&] {
             fs::rename(root / "moved", dir / "moved");
             fs::create_directory_symlink(dir / "moved", root / "moved", links_ec);
         },
         {}},
    };
    if (!links_ec) cases.insert(cases.end(), link_cases.begin(), link_cases.end());
    std::multiset<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        expected.insert(c.read.begin(), c.read.end());
    }

    std::vector<int64_t> unseen;
    const auto second = rescan(root, stamps_of(first), &unseen);
    EXPECT_EQ(paths_of(second, root), expected);
    // The known files it did not come across: the renamed one's old name and
    // the file a folder replaced.
    std::set<std::string> not_found;
    for (int64_t id : unseen)
        not_found.insert(fs::relative(fs::path(first[static_cast<size_t>(id - 1)].track.path), root).string());
    EXPECT_EQ(not_found, (std::set<std::string>{"old-name.mp3", "was-file.mp3"}));
    // What the rescan read is read as a full scan reads it.
    for (const auto& e : second) {
        auto full = read_track(e.track.path);
        ASSERT_TRUE(full.has_value());
        EXPECT_EQ(e.track, *full);
    }
    // Without stamps every file is read.
    EXPECT_EQ(rescan(root, {}).size(), 9u);
}
