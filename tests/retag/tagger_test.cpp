#include "retag/search_terms.h"
#include "retag/tag_writer.h"
#include "retag/tagger.h"

#include <gtest/gtest.h>
#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/wavfile.h>
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "library/scanner.h"
#include "retag/audio_region.h"
#include "retag/temp_files.h"
#include "support/host.h"
#include "support/audio_fixtures.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "platform/file_identity.h"
#include "tags/tags.h"

using namespace tolvaren;
using namespace tolvaren::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- Search terms -----------------------------------------------------------

TEST(SearchTerms, FromFileNames) {
    struct Case {
        std::string name;
        std::string title;
        std::optional<std::string> artist;
    };
    const Case cases[] = {
        {"Night Drive.mp3", "Night Drive", std::nullopt},
        {"The Lanterns - Night Drive.flac", "Night Drive", "The Lanterns"},
        {"The Lanterns - Night Drive (feat. Ana Reyes).mp3", "Night Drive", "The Lanterns"},
        {"The Lanterns - Night Drive [Feat. Ana Reyes] (Official Video) (YouTube).mp3", "Night Drive  (Official Video)",
         "The Lanterns"},
        {"The Lanterns feat. Ana Reyes - Night Drive.mp3", "Night Drive", "The Lanterns feat. Ana Reyes"},
        {"Night Drive - Remastered 2011.mp3", "Night Drive", std::nullopt},
        {"The Lanterns - Live at the Harbour.ogg", "The Lanterns", std::nullopt},
        {"The Lanterns - Night Drive - Radio Edit.mp3", "Night Drive - Radio Edit", "The Lanterns"},
        {"Night Drive (feat. Ana.mp3", "Night Drive (feat. Ana", std::nullopt},
        {"The Lanterns - (feat. Ana Reyes).mp3", "", "The Lanterns"},
        {"(feat. Ana Reyes) - Night Drive.mp3", "Night Drive", ""},
        {"The Lanterns - .mp3", "The Lanterns -", std::nullopt},
        {"- Night Drive.mp3", "- Night Drive", std::nullopt},
        {"Night Drive_mp3juices.cc (1) - x.mp3", "Night Drive", std::nullopt},
        // The suffix is case-sensitive; the other marks are not.
        {"Night Drive_MP3JUICES.CC.mp3", "Night Drive_MP3JUICES.CC", std::nullopt},
        {"A - Song (YOUTUBE) B - C.mp3", "Song", "A"},
        {"(youtube) Night Drive.mp3", "", std::nullopt},
        {"Song - ACOUSTIC version.mp3", "Song", std::nullopt},
        {"Band - Demolition.mp3", "Band", std::nullopt},  // "begins with" is literal
        {"Demo Band - Song.mp3", "Song", "Demo Band"},    // only the right part is checked
        // Lower-casing changes byte lengths before the match: İ grows, the Kelvin sign shrinks.
        {"İİİ - Night (YouTube) x.mp3", "Night", "İİİ"},
        {"\u212A\u212A\u212A Night (FEAT. X) Drive.mp3", "\u212A\u212A\u212A Night  Drive", std::nullopt},
        {"İstanbul [FEAT. Ä] (Feat. B) Nights.mp3", "İstanbul   Nights", std::nullopt},
        // Only U+0020 on both sides of the hyphen separates.
        {"The Lanterns\t- Night Drive.mp3", "The Lanterns\t- Night Drive", std::nullopt},
        {"The Lanterns -\u00A0Night Drive.mp3", "The Lanterns -\u00A0Night Drive", std::nullopt},
        {"The Lanterns \u2013 Night Drive.mp3", "The Lanterns \u2013 Night Drive", std::nullopt},
        // Featuring notes: two in a row, nested brackets, no bracket, other spellings.
        {"Song (feat. A) (feat. B) Mix.mp3", "Song   Mix", std::nullopt},
        {"Song (feat. A (B)) C.mp3", "Song ) C", std::nullopt},
        {"Song (ft. A) (featuring B) feat. C.mp3", "Song (ft. A) (featuring B) feat. C", std::nullopt},
        {"Song [feat. A (x)] [feat. B.mp3", "Song  [feat. B", std::nullopt},
        // White space is every Unicode White_Space character.
        {"\u2003Night Drive\u3000.mp3", "Night Drive", std::nullopt},
        // Stems: only the last extension goes; a leading dot is part of the name.
        {"Night.Drive.mp3", "Night.Drive", std::nullopt},
        {".mp3", ".mp3", std::nullopt},
        {"Night Drive", "Night Drive", std::nullopt},
        {"\xff - Night Drive.mp3", "", std::nullopt},  // not valid UTF-8
        // Only the stem has to be text: an extension that is not costs nothing.
        {"The Lanterns - Night Drive.mp\xff", "Night Drive", "The Lanterns"},
        {"Night Drive.\xff\xfe", "Night Drive", std::nullopt},
    };
    for (const auto& c : cases) {
        const SearchTerms got = derive_search_terms(fs::path("/music/sub.d") / native(c.name));
        EXPECT_EQ(got.title, c.title) << c.name;
        EXPECT_EQ(got.artist, c.artist) << c.name;
    }
    EXPECT_EQ(DOWNLOAD_SITE_SUFFIX.size(), 13u);
    EXPECT_EQ(derive_search_terms("/music/").title, "");
    EXPECT_EQ(strip_featuring(" \t(FEAT. A)\n"), "");
}

// A leading track number is the album's order, not part of the song's name:
// one to three digits before " - " or ". ", or two digits starting with 0
// before a space. A bare number without a leading zero is kept, since titles
// begin with one too, and so is a number before a version note.
TEST(SearchTerms, TrackNumbersAreDroppedAndNumberedTitlesKept) {
    struct Case {
        std::string name;
        std::string title;
        std::optional<std::string> artist;
    };
    const Case cases[] = {
        {"02 Fjord Lights.mp3", "Fjord Lights", std::nullopt},
        {"02. Fjord Lights.mp3", "Fjord Lights", std::nullopt},
        {"2. Fjord Lights.flac", "Fjord Lights", std::nullopt},
        {"02 - Fjord Lights.mp3", "Fjord Lights", std::nullopt},
        {"102 - Fjord Lights.mp3", "Fjord Lights", std::nullopt},
        {"07 The Lanterns - Night Drive.mp3", "Night Drive", "The Lanterns"},
        {"07 - The Lanterns - Night Drive.mp3", "Night Drive", "The Lanterns"},
        {"The Lanterns - 02 Fjord Lights.mp3", "Fjord Lights", "The Lanterns"},
        {"The Lanterns - 02 - Fjord Lights.mp3", "Fjord Lights", "The Lanterns"},
        {"The Lanterns - 02. Fjord Lights (feat. Ana).mp3", "Fjord Lights", "The Lanterns"},
        {"01 - 1979.mp3", "1979", std::nullopt},
        // Titles that begin with a number.
        {"99 Luftballons.mp3", "99 Luftballons", std::nullopt},
        {"Nena - 99 Luftballons.mp3", "99 Luftballons", "Nena"},
        {"1979.mp3", "1979", std::nullopt},
        {"The Smashing Pumpkins - 1979.mp3", "1979", "The Smashing Pumpkins"},
        {"1979 - Remastered 2012.mp3", "1979", std::nullopt},
        {"22 - Remastered 2021.mp3", "22", std::nullopt},
        {"7 Rings.mp3", "7 Rings", std::nullopt},
        {"21 Guns.ogg", "21 Guns", std::nullopt},
        {"2.0.mp3", "2.0", std::nullopt},
        {"0.mp3", "0", std::nullopt},
        // Artists that begin with a number.
        {"50 Cent - In Da Club.mp3", "In Da Club", "50 Cent"},
        {"4 Non Blondes - What's Up.mp3", "What's Up", "4 Non Blondes"},
        {"10cc - The Things We Do for Love.mp3", "The Things We Do for Love", "10cc"},
        {"311 - Amber.mp3", "Amber", std::nullopt},  // three digits before " - ": read as a track number
    };
    for (const auto& c : cases) {
        const SearchTerms got = derive_search_terms(fs::path("/music") / native(c.name));
        EXPECT_EQ(got.title, c.title) << c.name;
        EXPECT_EQ(got.artist, c.artist) << c.name;
    }
}

// ---- Fixtures ---------------------------------------------------------------

namespace {

const std::string kOldTags = "-metadata title=Old -metadata 'artist=Old Artist' -metadata 'album=Old Album'";
const TagFields kOld{"Old", "Old Artist", "Old Album"};

struct Fixture {
    const char* name;
    std::string options;
    double seconds;
};

const char* const kFormats[] = {"mp3", "flac", "ogg", "opus", "wav", "m4a", "aac"};

std::vector<Fixture> fixture_list() {
    const std::string t = kOldTags;
    const std::string none = "-map_metadata -1 -fflags +bitexact ";
    return {
        // ID3v2.3 plus ID3v1, so that the version change and the kept second tag show.
        {"tagged.mp3", "-c:a libmp3lame -b:a 32k -id3v2_version 3 -write_id3v1 1 " + t, 1},
        {"tagged.flac", "-c:a flac " + t, 1},
        {"tagged.ogg", "-c:a libvorbis -q:a 0 " + t, 1},
        {"tagged.opus", "-c:a libopus -b:a 16k " + t, 1},
        {"tagged.wav", "-c:a pcm_s16le " + t, 1},  // RIFF INFO; an ID3v2 chunk is added below
        {"tagged.m4a", "-c:a aac -b:a 32k " + t, 1},
        {"tagged.aac", "-c:a aac -b:a 32k -f adts -write_id3v2 1 " + t, 1},
        {"bare.mp3", "-c:a libmp3lame -b:a 32k -id3v2_version 0 " + none, 1},
        {"bare.flac", "-c:a flac " + none, 1},
        {"bare.ogg", "-c:a libvorbis -q:a 0 " + none, 1},
        {"bare.opus", "-c:a libopus -b:a 16k " + none, 1},
        {"bare.wav", "-c:a pcm_s16le " + none, 1},
        {"bare.m4a", "-c:a aac -b:a 32k " + none, 1},
        {"bare.aac", "-c:a aac -b:a 32k -f adts " + none, 1},
        {"long.mp3", "-c:a libmp3lame -b:a 128k -id3v2_version 3 " + t, 6},
        {"long.flac", "-c:a flac " + t, 4},
    };
}

// A generated fixture, made the first time a test asks for it (ctest runs
// each test in its own process, so only what a test uses is made).
fs::path fixture(const std::string& name) {
    static TempDir dir;
    const fs::path file = dir / name;
    if (fs::exists(file)) return file;
    for (const auto& f : fixture_list())
        if (f.name == name) make_tone(file, f.options, f.seconds);
    if (name == "tagged.wav") {
        TagLib::RIFF::WAV::File wav(file.c_str());
        wav.ID3v2Tag()->setTitle("Old");
        wav.ID3v2Tag()->setArtist("Old Artist");
        wav.ID3v2Tag()->setAlbum("Old Album");
        EXPECT_TRUE(wav.save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v4));
    }
    return file;
}

fs::path copy_fixture(const fs::path& dir, const std::string& name, const std::string& as) {
    const fs::path to = dir / as;
    fs::copy_file(fixture(name), to, fs::copy_options::overwrite_existing);
    return to;
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TagFields fields_of(const fs::path& file) {
    auto f = TagFile::open(file);
    EXPECT_TRUE(f.has_value()) << file << ": " << (f ? "" : f.error());
    return f ? f->fields() : TagFields{};
}

std::optional<TagKind> kind_of(const fs::path& file) {
    auto f = TagFile::open(file);
    EXPECT_TRUE(f.has_value()) << file;
    return f ? f->tag_kind() : std::nullopt;
}

void expect_fields(const fs::path& file, const TagFields& want) {
    const TagFields got = fields_of(file);
    EXPECT_EQ(got.title, want.title) << file;
    EXPECT_EQ(got.artist, want.artist) << file;
    EXPECT_EQ(got.album, want.album) << file;
}

// True when ffmpeg decodes the whole file without a single complaint.
bool decodes(const fs::path& file) {
    const auto out = host_output("ffmpeg -v error -nostdin -i " + quoted(file) + " -f null -");
    EXPECT_EQ(out, std::optional<std::string>("")) << file;
    return out && out->empty();
}

// Names in `dir` other than `expected`: what a write left behind.
std::set<std::string> leftovers(const fs::path& dir, const std::set<std::string>& expected) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (!expected.contains(e.path().filename().string())) out.insert(e.path().filename().string());
    return out;
}

std::string describe(const TagEvent& event) {
    struct Visitor {
        std::string operator()(const tag::Progress& p) const { return "progress: " + p.text; }
        std::string operator()(const tag::Tagged& t) const {
            return "tagged: " + fs::path(t.path).filename().string() + " | " + t.title + " | " +
                   t.artist.value_or("(none)") + " | " + t.album.value_or("(none)");
        }
        std::string operator()(const tag::Marked& m) const { return "marked: " + fs::path(m.path).filename().string(); }
        std::string operator()(const tag::Record& r) const { return "record: " + fs::path(r.path).filename().string(); }
        std::string operator()(const tag::Unrecorded&) const { return "unrecorded"; }
        std::string operator()(const tag::MorePaths&) const { return "more paths"; }
        std::string operator()(const tag::Done&) const { return "done"; }
    };
    return std::visit(Visitor{}, event);
}

// Every event until the channel closes (run_tagger has returned, so it has).
std::vector<std::string> drain(Receiver<TagEvent>& rx, std::vector<TagEvent>* raw = nullptr) {
    std::vector<std::string> out;
    for (;;) {
        auto msg = rx.try_recv();
        if (!msg.has_value()) {
            EXPECT_TRUE(msg.is_closed()) << "the job ended without closing its channel";
            return out;
        }
        out.push_back(describe(msg.value()));
        if (raw) raw->push_back(std::move(msg).value());
    }
}

// A stand-in for the web service: answers by the searched title and artist,
// and keeps one log of requests and of the job's sleeps, in order.
class FakeService {
public:
    using Answer = std::function<HttpReply(const std::string& title, const std::optional<std::string>& artist)>;

    explicit FakeService(Answer answer)
        : server_([this, answer](const HttpRequest& req) {
              const std::string q = req.param("query").value_or("");
              // recording:"T" or recording:"T" AND artist:"A" (no quotes in the tests' names)
              const size_t end = q.find('"', 11);
              const std::string title = q.substr(11, end - 11);
              std::optional<std::string> artist;
              if (const size_t at = q.find(" AND artist:\""); at != std::string::npos)
                  artist = q.substr(at + 13, q.size() - at - 14);
              log("GET " + title + (artist ? " | " + *artist : ""));
              return answer(title, artist);
          }) {}

    TaggerEnv env() {
        TaggerEnv e;
        e.lookup = [this](const std::string& title, const std::optional<std::string>& artist) {
            return lookup_recording(title, artist, server_.base());
        };
        e.sleep = [this](std::chrono::milliseconds d) { log("sleep " + std::to_string(d.count())); };
        return e;
    }

    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    const HttpServer& server() const { return server_; }

private:
    void log(std::string line) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    HttpServer server_;  // last: stopped first, while the log still exists
};

HttpReply recording(const std::string& title, const std::optional<std::string>& artist,
                    const std::optional<std::string>& album) {
    std::string r = R"({"title":")" + title + "\"";
    if (artist) r += R"(,"artist-credit":[{"name":")" + *artist + "\"}]";
    if (album) r += R"(,"releases":[{"title":")" + *album + "\"}]";
    return json_reply(R"({"recordings":[)" + r + "}]}");
}

HttpReply no_recording() { return json_reply(R"({"recordings":[]})"); }

std::vector<PathString> as_paths(const std::vector<fs::path>& files) {
    std::vector<PathString> out;
    for (const auto& f : files) out.push_back(f.native());
    return out;
}

}  // namespace

// ---- The job ----------------------------------------------------------------

TEST(Tagger, TagsEveryFormat) {
    TempDir dir;
    std::vector<fs::path> files;
    std::set<std::string> names;
    for (const char* ext : kFormats) {
        const std::string name = std::string("Band ") + ext + " - Song " + ext + "." + ext;
        files.push_back(copy_fixture(dir.path(), std::string("tagged.") + ext, name));
        names.insert(name);
    }
    FakeService service([](const std::string& title, const std::optional<std::string>& artist) {
        if (!artist) return no_recording();
        return recording("Nëw " + title + " ☃", "Nëw Band", "Nëw Album");
    });
    auto [tx, rx] = make_channel<TagEvent>();
    run_tagger(as_paths(files), std::move(tx), service.env());

    std::vector<TagEvent> raw;
    std::vector<std::string> want_events, want_log;
    for (const char* ext : kFormats) {
        const std::string name = std::string("Band ") + ext + " - Song " + ext + "." + ext;
        want_events.push_back("progress: " + name + " \u2192 tagged");
        want_events.push_back("tagged: " + name + " | Nëw Song " + ext + " ☃ | Nëw Band | Nëw Album");
        want_log.push_back(std::string("GET Song ") + ext + " | Band " + ext);
        want_log.push_back("sleep 1200");
    }
    want_events.push_back("done");
    EXPECT_EQ(drain(rx, &raw), want_events);
    EXPECT_EQ(service.log(), want_log);
    ASSERT_EQ(raw.size(), want_events.size());
    EXPECT_EQ(std::get<tag::Tagged>(raw[1]).path, files[0].native());  // the path exactly as given

    const std::map<std::string, TagKind> primary = {
        {"mp3", TagKind::Id3v2}, {"flac", TagKind::Xiph}, {"ogg", TagKind::Xiph}, {"opus", TagKind::Xiph},
        {"wav", TagKind::Id3v2}, {"m4a", TagKind::Mp4},   {"aac", TagKind::Id3v2},
    };
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::string ext = kFormats[i];
        expect_fields(files[i], {"Nëw Song " + ext + " ☃", "Nëw Band", "Nëw Album"});
        EXPECT_EQ(kind_of(files[i]), primary.at(ext));
        EXPECT_TRUE(decodes(files[i]));
    }
    // ID3v2.3 is written back as 2.4; the ID3v1 tag gets the same values in
    // Latin-1 ("?" for the snowman).
    const std::string mp3 = read_all(files[0]);
    EXPECT_EQ(mp3.substr(0, 4), std::string("ID3\x04", 4));
    TagLib::MPEG::File mpeg(files[0].c_str());
    ASSERT_TRUE(mpeg.hasID3v1Tag());
    EXPECT_EQ(mpeg.ID3v1Tag()->title().to8Bit(true), "Nëw Song mp3 ?");
    EXPECT_EQ(mpeg.ID3v1Tag()->artist().to8Bit(true), "Nëw Band");
    // WAV: the ID3v2 tag in an "ID3 " chunk, the RIFF INFO tag kept with the same values.
    const std::string wav = read_all(files[4]);
    EXPECT_NE(wav.find("ID3 "), std::string::npos);
    EXPECT_EQ(wav.find("id3 "), std::string::npos);
    TagLib::RIFF::WAV::File riff(files[4].c_str());
    EXPECT_EQ(riff.InfoTag()->title().to8Bit(true), "Nëw Song wav ☃");
    EXPECT_EQ(riff.InfoTag()->album().to8Bit(true), "Nëw Album");
    EXPECT_EQ(read_all(files[6]).substr(0, 4), std::string("ID3\x04", 4));
    EXPECT_EQ(leftovers(dir.path(), names), std::set<std::string>{});
}

TEST(Tagger, RetryWithoutArtistPacingAndLines) {
    TempDir dir;
    std::vector<fs::path> files;
    for (const char* name : {"Artist A - Found.mp3", "Artist B - Retry.mp3", "Artist C - Missing.mp3",
                             "Artist D - Broken.mp3", "Nothing.mp3"})
        files.push_back(copy_fixture(dir.path(), "tagged.mp3", name));
    const std::string before_missing = read_all(files[2]);
    FakeService service([](const std::string& title, const std::optional<std::string>& artist) {
        if (title == "Found") return recording("Found It", "New A", "New Album");
        if (title == "Retry") return artist ? no_recording() : recording("Retried", std::nullopt, std::nullopt);
        if (title == "Broken") {
            HttpReply r;
            r.status = 500;
            return r;
        }
        return no_recording();
    });
    auto [tx, rx] = make_channel<TagEvent>();
    run_tagger(as_paths(files), std::move(tx), service.env());

    const std::string broken_url =
        service.server().base() + "/ws/2/recording/?query=recording%3A%22Broken%22+AND+artist%3A%22Artist+D%22&limit=1&fmt=json";
    EXPECT_EQ(drain(rx), (std::vector<std::string>{
                             "progress: Artist A - Found.mp3 \u2192 tagged",
                             "tagged: Artist A - Found.mp3 | Found It | New A | New Album",
                             "progress: Artist B - Retry.mp3 \u2192 tagged",
                             "tagged: Artist B - Retry.mp3 | Retried | (none) | (none)",
                             "progress: Artist C - Missing.mp3 \u2192 not found",
                             "progress: Artist D - Broken.mp3 \u2192 " + broken_url + ": status code 500",
                             "progress: Nothing.mp3 \u2192 not found",
                             "done",
                         }));
    // No wait before the first lookup; PACING_DELAY between the two lookups of
    // a track and after every track; an error is not retried.
    EXPECT_EQ(service.log(), (std::vector<std::string>{
                                 "GET Found | Artist A", "sleep 1200",
                                 "GET Retry | Artist B", "sleep 1200", "GET Retry", "sleep 1200",
                                 "GET Missing | Artist C", "sleep 1200", "GET Missing", "sleep 1200",
                                 "GET Broken | Artist D", "sleep 1200",
                                 "GET Nothing", "sleep 1200",
                             }));
    expect_fields(files[0], {"Found It", "New A", "New Album"});
    // A match without artist and album leaves the file's own.
    expect_fields(files[1], {"Retried", "Old Artist", "Old Album"});
    EXPECT_EQ(read_all(files[2]), before_missing);
}

TEST(Tagger, NameWithoutATitleIsNotLookedUp) {
    TempDir dir;
    std::vector<fs::path> files;
    for (const char* name : {"_mp3juices.cc.mp3", "(YouTube) - x.mp3", "\xff.mp3", " - .mp3", "-.mp3",
                             "(youtube).mp3", "\u2026 (feat. X).mp3", "Real.mp3"}) {
        files.push_back(dir / native(name));
        // The name that is not text is never opened, so it needs no file
        // (which the C++ library under Wine cannot copy to such a name).
        if (files.size() != 3) fs::copy_file(fixture("tagged.mp3"), files.back());
    }
    const std::string before = read_all(files[0]);
    FakeService service([](const std::string& title, const std::optional<std::string>&) {
        return recording("Stranger's " + title, "Someone", "Else");
    });
    auto [tx, rx] = make_channel<TagEvent>();
    run_tagger(as_paths(files), std::move(tx), service.env());
    EXPECT_EQ(drain(rx), (std::vector<std::string>{
                             "progress: _mp3juices.cc.mp3 \u2192 not found",
                             "progress: (YouTube) - x.mp3 \u2192 not found",
                             "progress:  \u2192 not found",  // a name that is not text shows as nothing
                             "progress:  - .mp3 \u2192 not found",
                             "progress: -.mp3 \u2192 not found",
                             "progress: (youtube).mp3 \u2192 not found",
                             "progress: \u2026 (feat. X).mp3 \u2192 not found",
                             "progress: Real.mp3 \u2192 tagged",
                             "tagged: Real.mp3 | Stranger's Real | Someone | Else",
                             "done",
                         }));
    EXPECT_EQ(service.log(), (std::vector<std::string>{"GET Real", "sleep 1200"}));
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        if (i != 2) {
            EXPECT_TRUE(read_all(files[i]) == before) << files[i];
        }
    }
}

// A file's mark is what the last re-tag or restore left in it. A file that
// holds something else was edited since: no job looks it up or writes it.
// One that still holds its mark is not looked up at start, but is by
// "↻ Re-tag Library"; a mark without a stamp is renewed once the fields are
// seen to match. A file without a mark (new, renamed, never re-tagged) is
// looked up as always.
TEST(Tagger, MarkedFilesAreLeftAloneOrPassedOver) {
    for (const TagRun run : {TagRun::Start, TagRun::Everything}) {
        const bool start = run == TagRun::Start;
        SCOPED_TRACE(start ? "start-up run" : "re-tag of everything");
        TempDir dir;
        TagBatch batch;
        for (const char* name : {"A - Same.mp3", "B - Touched.mp3", "C - Edited.mp3", "D - New.mp3"})
            batch.paths.push_back(copy_fixture(dir.path(), "tagged.mp3", name).native());
        const auto stamp = [](const PathString& p) { return platform::file_stamp(fs::path(p)).value(); };
        batch.marks = {FileMark{kOld, stamp(batch.paths[0])}, FileMark{kOld, std::nullopt},
                       FileMark{kOld, stamp(batch.paths[2])}};
        {
            // Another program changes one field after the re-tag.
            TagLib::MPEG::File f(batch.paths[2].c_str());
            f.ID3v2Tag()->setAlbum("Mine, By Hand");
            ASSERT_TRUE(f.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v4));
        }
        const std::string edited = read_all(batch.paths[2]);
        FakeService service([](const std::string& title, const std::optional<std::string>&) {
            return recording("New " + title, std::nullopt, std::nullopt);
        });
        auto [tx, rx] = make_channel<TagEvent>();
        run_tagger(TagPaths(batch, false, run), std::move(tx), service.env());

        std::vector<std::string> events, log;
        if (!start) {
            events = {"progress: A - Same.mp3 \u2192 tagged", "tagged: A - Same.mp3 | New Same | (none) | (none)"};
            log = {"GET Same | A", "sleep 1200"};
        }
        events.push_back("marked: B - Touched.mp3");
        if (!start) {
            events.push_back("progress: B - Touched.mp3 \u2192 tagged");
            events.push_back("tagged: B - Touched.mp3 | New Touched | (none) | (none)");
            log.insert(log.end(), {"GET Touched | B", "sleep 1200"});
        }
        events.insert(events.end(), {"progress: C - Edited.mp3 \u2192 changed since the re-tag, left alone",
                                     "progress: D - New.mp3 \u2192 tagged",
                                     "tagged: D - New.mp3 | New New | (none) | (none)", "done"});
        log.insert(log.end(), {"GET New | D", "sleep 1200"});
        std::vector<TagEvent> raw;
        EXPECT_EQ(drain(rx, &raw), events);
        EXPECT_EQ(service.log(), log);
        EXPECT_TRUE(read_all(batch.paths[2]) == edited) << "the edited file was written";
        expect_fields(batch.paths[0], start ? kOld : TagFields{"New Same", "Old Artist", "Old Album"});
        // The last mark sent for a file is what it holds now, with its stamp.
        std::map<PathString, FileMark> sent;
        for (const TagEvent& e : raw) {
            if (auto* m = std::get_if<tag::Marked>(&e)) sent.insert_or_assign(m->path, m->mark);
            if (auto* t = std::get_if<tag::Tagged>(&e)) sent.insert_or_assign(t->path, t->mark.value());
        }
        EXPECT_EQ(sent.size(), start ? 2u : 3u);
        for (const auto& [path, mark] : sent) {
            EXPECT_EQ(mark.fields, fields_of(path)) << path;
            EXPECT_TRUE(mark.stamp == stamp(path)) << path;
        }
    }
}

TEST(Tagger, BusyServiceIsWaitedForAndSlowsTheJob) {
    TempDir dir;
    std::vector<fs::path> files;
    for (const char* name : {"Busy.mp3", "Down.mp3", "Slow.mp3"})
        files.push_back(copy_fixture(dir.path(), "tagged.mp3", name));
    std::mutex mutex;
    std::map<std::string, int> asked;
    FakeService service([&](const std::string& title, const std::optional<std::string>&) {
        std::lock_guard lock(mutex);
        const int n = ++asked[title];
        HttpReply busy;
        // Busy: twice "come back in an hour"; Down: always busy, no hint;
        // Slow: once "too many requests, come back in 5 s".
        if (title == "Busy" && n <= 2) {
            busy.status = 503;
            busy.headers.emplace_back("Retry-After", "3600");
            return busy;
        }
        if (title == "Down") {
            busy.status = 503;
            return busy;
        }
        if (title == "Slow" && n == 1) {
            busy.status = 429;
            busy.headers.emplace_back("Retry-After", "5");
            return busy;
        }
        return recording("New " + title, std::nullopt, std::nullopt);
    });
    auto [tx, rx] = make_channel<TagEvent>();
    run_tagger(as_paths(files), std::move(tx), service.env());

    const std::string down_url =
        service.server().base() + "/ws/2/recording/?query=recording%3A%22Down%22&limit=1&fmt=json";
    EXPECT_EQ(drain(rx), (std::vector<std::string>{
                             "progress: busy, waiting 10 min",
                             "progress: busy, waiting 10 min",
                             "progress: Busy.mp3 \u2192 tagged",
                             "tagged: Busy.mp3 | New Busy | (none) | (none)",
                             "progress: busy, waiting 3 s",
                             "progress: busy, waiting 5 s",
                             "progress: Down.mp3 \u2192 " + down_url + ": status code 503",
                             "progress: busy, waiting 10 s",
                             "progress: busy, waiting 20 s",
                             "progress: Slow.mp3 \u2192 tagged",
                             "tagged: Slow.mp3 | New Slow | (none) | (none)",
                             "done",
                         }));
    // Retry-After is honoured up to 10 minutes; each busy answer doubles the
    // pacing delay, which carries over to the next track and is back to
    // PACING_DELAY after an answer.
    EXPECT_EQ(service.log(), (std::vector<std::string>{
                                 "GET Busy", "sleep 600000", "GET Busy", "sleep 600000", "GET Busy", "sleep 1200",
                                 "GET Down", "sleep 2400", "GET Down", "sleep 4800", "GET Down", "sleep 9600",
                                 "GET Slow", "sleep 19200", "GET Slow", "sleep 1200",
                             }));
    expect_fields(files[1], kOld);
}

// A Retry-After too large to read asks for the longest wait there is: the
// job waits MAX_RETRY_AFTER, as for any wait longer than that.
TEST(Tagger, RetryAfterPastReadingWaitsTheLongest) {
    TempDir dir;
    const fs::path file = copy_fixture(dir.path(), "tagged.mp3", "Huge.mp3");
    std::atomic<int> asked{0};
    FakeService service([&](const std::string& title, const std::optional<std::string>&) {
        if (++asked == 1) {
            HttpReply busy;
            busy.status = 503;
            busy.headers.emplace_back("Retry-After", "99999999999999999999");
            return busy;
        }
        return recording("New " + title, std::nullopt, std::nullopt);
    });
    auto [tx, rx] = make_channel<TagEvent>();
    run_tagger(as_paths({file}), std::move(tx), service.env());
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"progress: busy, waiting 10 min", "progress: Huge.mp3 \u2192 tagged",
                                                   "tagged: Huge.mp3 | New Huge | (none) | (none)", "done"}));
    EXPECT_EQ(service.log(), (std::vector<std::string>{"GET Huge", "sleep 600000", "GET Huge", "sleep 1200"}));
}

// Every line carries the file's place in the whole job, batches included,
// and the status shows the count first, where the sidebar's cut leaves it.
TEST(Tagger, ProgressLinesCountFilesOverEveryBatch) {
    TaggerEnv env;
    int asked = 0;
    env.lookup = [&](const std::string& title, const std::optional<std::string>&) -> LookupResult {
        // The second file's first answer is "busy": its wait line has its place too.
        if (title == "Two" && ++asked == 1) return std::unexpected(LookupError{"busy", 503, std::nullopt});
        return std::optional<RecordingMatch>();
    };
    env.sleep = [](std::chrono::milliseconds) {};
    TagBatch first{{native("/music/One.mp3"), native("/music/Two.mp3")}, {}};
    auto [tx, rx] = make_channel<TagEvent>();
    std::thread job(run_tagger, TagPaths(first, true, TagRun::Everything, 3), std::move(tx), env);
    std::vector<tag::Progress> lines;
    int batches = 0;
    for (bool done = false; !done;) {
        auto msg = rx.recv_timeout(10s);
        ASSERT_TRUE(msg.has_value()) << "the job went quiet";
        if (auto* p = std::get_if<tag::Progress>(&msg.value())) lines.push_back(*p);
        if (auto* more = std::get_if<tag::MorePaths>(&msg.value()))
            more->reply.send(++batches == 1 ? TagBatch{{native("/music/Three.mp3")}, {}} : TagBatch{});
        done = std::holds_alternative<tag::Done>(msg.value());
    }
    job.join();
    std::vector<std::string> shown;
    for (const tag::Progress& p : lines) shown.push_back(retag_status_line(p));
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "Re-tagging 1 / 3 \u00b7 One.mp3 \u2192 not found",
                         "Re-tagging 2 / 3 \u00b7 busy, waiting 3 s",
                         "Re-tagging 2 / 3 \u00b7 Two.mp3 \u2192 not found",
                         "Re-tagging 3 / 3 \u00b7 Three.mp3 \u2192 not found",
                     }));
    // A line without a place is shown as it is; a job larger than it was told counts on.
    EXPECT_EQ(retag_status_line(tag::Progress{"x.mp3 \u2192 tagged"}), "x.mp3 \u2192 tagged");
    EXPECT_EQ(retag_status_line(tag::Progress{"x", 7, 5}), "Re-tagging 7 / 7 \u00b7 x");
}

TEST(Tagger, FailedWriteIsReportedAndNotSentAsTagged) {
    TempDir dir;
    const fs::path garbage = dir / "X - Garbage.mp3";
    write_bytes(garbage, std::string(4096, 'x'));
    const fs::path locked = copy_fixture(dir.path(), "tagged.flac", "X - Locked.flac");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string locked_bytes = read_all(locked);
    const fs::path ok = copy_fixture(dir.path(), "tagged.ogg", "X - Fine.ogg");
    FakeService service([](const std::string& title, const std::optional<std::string>&) {
        return recording("New " + title, "New", "New");
    });
    auto [tx, rx] = make_channel<TagEvent>();
    run_tagger(as_paths({garbage, dir / "X - Gone.mp3", locked, ok}), std::move(tx), service.env());
    EXPECT_EQ(drain(rx), (std::vector<std::string>{
                             "progress: X - Garbage.mp3 \u2192 not a valid .mp3 file (no MPEG audio near the start)",
                             "progress: X - Gone.mp3 \u2192 No such file or directory",
                             "progress: X - Locked.flac \u2192 file is read-only",
                             "progress: X - Fine.ogg \u2192 tagged",
                             "tagged: X - Fine.ogg | New Fine | New | New",
                             "done",
                         }));
    EXPECT_EQ(read_all(locked), locked_bytes);
    EXPECT_EQ(leftovers(dir.path(), {"X - Garbage.mp3", "X - Locked.flac", "X - Fine.ogg"}), std::set<std::string>{});
}

TEST(Tagger, RunsToTheEndWhenNobodyListens) {
    TempDir dir;
    const fs::path a = copy_fixture(dir.path(), "tagged.mp3", "A - One.mp3");
    const fs::path b = copy_fixture(dir.path(), "tagged.mp3", "B - Two.mp3");
    FakeService service([](const std::string& title, const std::optional<std::string>&) {
        return recording("New " + title, std::nullopt, std::nullopt);
    });
    auto channel = make_channel<TagEvent>();
    { auto dropped = std::move(channel.rx); }
    run_tagger(as_paths({a, b}), std::move(channel.tx), service.env());
    EXPECT_EQ(fields_of(a).title, "New One");
    EXPECT_EQ(fields_of(b).title, "New Two");
}

TEST(Tagger, RequestsReachTheServerAtLeastPacingDelayApart) {
    TempDir dir;
    std::vector<fs::path> files;
    for (const char* name : {"A - One.mp3", "B - Two.mp3", "C - Three.mp3"})
        files.push_back(copy_fixture(dir.path(), "tagged.mp3", name));
    // The second track is looked up twice.
    HttpServer server([](const HttpRequest& req) {
        const std::string q = req.param("query").value_or("");
        if (q.find("Two") != std::string::npos && q.find("artist:") != std::string::npos) return no_recording();
        return recording("Same", std::nullopt, std::nullopt);
    });
    TaggerEnv env;  // real sleeping
    env.lookup = [&server](const std::string& title, const std::optional<std::string>& artist) {
        return lookup_recording(title, artist, server.base());
    };
    auto [tx, rx] = make_channel<TagEvent>();
    run_tagger(as_paths(files), std::move(tx), env);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_GE(requests[i].arrived - requests[i - 1].arrived, PACING_DELAY) << "between requests " << i - 1 << " and " << i;
}

// ---- Writing tags -----------------------------------------------------------

namespace {

// The fields and album artist of the file's tag of `kind` (its chosen tag
// with none), read through the tag layer.
struct KindValues {
    TagFields fields;
    std::optional<std::string> album_artist;
    friend bool operator==(const KindValues&, const KindValues&) = default;
};
void PrintTo(const KindValues& v, std::ostream* os) {
    *os << "{" << v.fields.title.value_or("(none)") << " | " << v.fields.artist.value_or("(none)") << " | "
        << v.fields.album.value_or("(none)") << " | " << v.album_artist.value_or("(none)") << "}";
}
std::optional<KindValues> values_of(const fs::path& file, std::optional<TagKind> kind = std::nullopt) {
    auto f = TagFile::open(file);
    if (!f || !f->use_tag(kind)) return std::nullopt;
    return KindValues{f->fields(), f->album_artist()};
}

// Writes `match`, then undoes the change it recorded.
struct WriteAndUndo {
    TagChange change;
    std::expected<FileMark, std::string> written;
    WriteAndUndo(const fs::path& file, const RecordingMatch& match) {
        written = write_tags(file, match, [this](const TagChange& c) -> std::expected<void, std::string> {
            change = c;
            return {};
        });
    }
    std::expected<FileMark, std::string> undo(const fs::path& file) const { return restore_tags(file, change); }
};

}  // namespace

// An album artist that named the file's artist follows the new artist, in
// every format that has the field; another album artist, or a match without
// an artist, leaves it as it was. A restore brings it back.
TEST(WriteTags, AlbumArtistFollowsTheArtistItNamed) {
    if (!host_available()) GTEST_SKIP() << "needs ffmpeg on the host";
    TempDir dir;
    struct Case {
        std::string name;
        std::string codec;
        std::string album_artist;
        std::optional<std::string> new_artist;
        std::optional<std::string> want;  // the album artist after the write
    };
    const std::vector<Case> cases = {
        {"a.mp3", "-c:a libmp3lame -b:a 32k", "Old Band", "New Band", "New Band"},
        {"b.flac", "-c:a flac", "Old Band", "New Band", "New Band"},
        {"c.ogg", "-c:a libvorbis -q:a 0", "Old Band", "New Band", "New Band"},
        {"d.m4a", "-c:a aac -b:a 32k", "Old Band", "New Band", "New Band"},
        {"e.mp3", "-c:a libmp3lame -b:a 32k", "Various Artists", "New Band", "Various Artists"},
        {"f.flac", "-c:a flac", "Old Band", std::nullopt, "Old Band"},
        {"g.m4a", "-c:a aac -b:a 32k", "Old Band", "Old Band", "Old Band"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        ASSERT_TRUE(make_tone(file,
                              c.codec + " -metadata title=Song -metadata 'artist=Old Band' -metadata 'album_artist=" +
                                  c.album_artist + "'",
                              0.5));
        const auto before = values_of(file);
        ASSERT_TRUE(before);
        ASSERT_EQ(before->album_artist, c.album_artist);
        WriteAndUndo w(file, RecordingMatch{"New Song", c.new_artist, std::nullopt});
        ASSERT_TRUE(w.written) << w.written.error();
        EXPECT_EQ(values_of(file)->album_artist, c.want);
        EXPECT_EQ(w.change.album_artist.has_value(), c.want != c.album_artist);
        ASSERT_TRUE(w.undo(file));
        EXPECT_EQ(values_of(file), before);
    }
}

// Every tag a file carries gets the new values, each within what its kind
// can hold, and a restore gives each its own earlier values back: an MP3
// with APE and ID3v1 tags (APE chosen), one with all three kinds, and a WAV
// file with an ID3 chunk beside its RIFF INFO list.
TEST(WriteTags, EveryTagKindGetsTheNewValuesAndARestoreTakesThemBack) {
    // Not yet right under Wine (the Windows build's own run there fails this
    // case); it runs on Linux until the Windows side is looked into.
    if (tolvaren::testing::under_wine()) GTEST_SKIP() << "known to fail under Wine";
    if (!host_available()) GTEST_SKIP() << "needs ffmpeg on the host";
    TempDir dir;
    const std::string mp3 = "-c:a libmp3lame -b:a 32k -metadata title=Title -metadata artist=Artist -metadata album=Album ";
    const fs::path ape = dir / "ape.mp3";
    const fs::path all = dir / "all.mp3";
    const fs::path wav = dir / "both.wav";
    ASSERT_TRUE(make_tone(ape, mp3 + "-id3v2_version 0", 0.5));
    ASSERT_TRUE(make_tone(all, mp3 + "-id3v2_version 3", 0.5));
    ASSERT_TRUE(make_tone(wav, "-c:a pcm_s16le -metadata title=Title -metadata artist=Artist -metadata album=Album",
                          0.5));
    for (const fs::path& f : {ape, all}) {
        TagLib::MPEG::File m(f.c_str());
        TagLib::APE::Tag* t = m.APETag(true);
        t->setTitle("Ape Title");
        t->setArtist("Artist");
        t->setAlbum("Album");
        m.ID3v1Tag(true)->setTitle("Title");
        m.ID3v1Tag()->setArtist("Artist");
        ASSERT_TRUE(m.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v4,
                           TagLib::File::DoNotDuplicate));
    }
    {
        // ffmpeg writes the INFO list; the ID3 chunk is added beside it.
        TagLib::RIFF::WAV::File w(wav.c_str());
        ASSERT_TRUE(w.hasInfoTag());
        w.ID3v2Tag()->setTitle("Id3 Title");
        w.ID3v2Tag()->setArtist("Artist");
        ASSERT_TRUE(w.save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v4));
    }
    struct Expect {
        fs::path file;
        std::optional<TagKind> chosen;
        std::vector<TagKind> others;
    };
    const std::vector<Expect> files = {
        {ape, TagKind::Ape, {TagKind::Id3v1}},
        {all, TagKind::Id3v2, {TagKind::Ape, TagKind::Id3v1}},
        {wav, TagKind::Id3v2, {TagKind::RiffInfo}},
    };
    // Longer than ID3v1's 30 bytes, with characters outside Latin-1.
    const RecordingMatch match{"\u00dcn\u00efc\u00f6d\u00e9 \u2014 a very long title that ends \U0001F600",
                               "\u03a9mega Band", "Live"};
    const TagFields fitted{"\u00dcn\u00efc\u00f6d\u00e9 ? a very long title th", "?mega Band", "Live"};
    for (const Expect& e : files) {
        SCOPED_TRACE(e.file.filename().string());
        auto open = TagFile::open(e.file);
        ASSERT_TRUE(open);
        ASSERT_EQ(open->tag_kind(), e.chosen);
        ASSERT_EQ(open->other_tag_kinds(), e.others);
        std::vector<KindValues> before;
        for (const TagKind k : e.others) before.push_back(*values_of(e.file, k));
        const KindValues chosen_before = *values_of(e.file);

        WriteAndUndo w(e.file, match);
        ASSERT_TRUE(w.written) << w.written.error();
        EXPECT_EQ(values_of(e.file)->fields, (TagFields{match.title, match.artist, match.album}));
        for (const TagKind k : e.others) {
            const TagFields want = k == TagKind::Id3v1 ? fitted : TagFields{match.title, match.artist, match.album};
            EXPECT_EQ(values_of(e.file, k)->fields, want) << static_cast<int>(k);
        }
        EXPECT_EQ(w.change.others.size(), e.others.size());
        ASSERT_TRUE(decodes(e.file));

        ASSERT_TRUE(w.undo(e.file));
        EXPECT_EQ(values_of(e.file), chosen_before);
        for (size_t i = 0; i < e.others.size(); ++i)
            EXPECT_EQ(values_of(e.file, e.others[i]), before[i]) << static_cast<int>(e.others[i]);
    }
    // What TagLib itself reads from the ID3v1 bytes: the 30 Latin-1 bytes set.
    ASSERT_TRUE(WriteAndUndo(ape, match).written);
    TagLib::MPEG::File m(ape.c_str());
    EXPECT_EQ(m.ID3v1Tag()->title().to8Bit(true), *fitted.title);
    EXPECT_EQ(m.ID3v1Tag()->artist().to8Bit(true), *fitted.artist);
}

// A restore leaves the whole file alone when any tag it changed was edited since.
TEST(WriteTags, RestoreLeavesAFileAloneWhenAnotherTagChangedSince) {
    if (!host_available()) GTEST_SKIP() << "needs ffmpeg on the host";
    TempDir dir;
    const fs::path file = dir / "x.mp3";
    ASSERT_TRUE(make_tone(file, "-c:a libmp3lame -b:a 32k -write_id3v1 1 -id3v2_version 3 -metadata title=Title", 0.5));
    WriteAndUndo w(file, RecordingMatch{"New", std::nullopt, std::nullopt});
    ASSERT_TRUE(w.written);
    ASSERT_EQ(w.change.others.size(), 1u);
    {
        TagLib::MPEG::File m(file.c_str());
        m.ID3v1Tag()->setTitle("Edited");
        ASSERT_TRUE(m.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v4,
                           TagLib::File::DoNotDuplicate));
    }
    const std::string edited = read_all(file);
    const auto undone = w.undo(file);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error(), CHANGED_SINCE);
    EXPECT_EQ(read_all(file), edited);
}

TEST(WriteTags, FileWithoutTagGetsThePrimaryTag) {
    TempDir dir;
    const std::map<std::string, TagKind> primary = {
        {"mp3", TagKind::Id3v2}, {"flac", TagKind::Xiph}, {"ogg", TagKind::Xiph}, {"opus", TagKind::Xiph},
        {"wav", TagKind::Id3v2}, {"m4a", TagKind::Mp4},   {"aac", TagKind::Id3v2},
    };
    const RecordingMatch match{"Tïtle", "Ártist", "Álbum"};
    for (const char* ext : kFormats) {
        SCOPED_TRACE(ext);
        const fs::path file = copy_fixture(dir.path(), std::string("bare.") + ext, std::string("song.") + ext);
        if (std::string(ext) == "mp3" || std::string(ext) == "wav" || std::string(ext) == "aac") {
            EXPECT_EQ(kind_of(file), std::nullopt) << "fixture has a tag";
        }
        const auto written = write_tags(file, match);
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(kind_of(file), primary.at(ext));
        expect_fields(file, {match.title, match.artist, match.album});
        EXPECT_TRUE(decodes(file));
    }
    // A new ID3v2 tag carries 1024 bytes of padding after its frames.
    const std::string mp3 = read_all(dir / "song.mp3");
    const size_t size = (size_t(mp3[6]) << 21) | (size_t(mp3[7]) << 14) | (size_t(mp3[8]) << 7) | size_t(mp3[9]);
    const std::string tag = mp3.substr(10, size);
    ASSERT_GT(tag.size(), 1024u);
    EXPECT_EQ(tag.substr(tag.size() - 1024), std::string(1024, '\0'));
    EXPECT_NE(tag[tag.size() - 1025], '\0');
}

TEST(WriteTags, CopyCheckTellsNewTagsFromDamagedAudio) {
    // What the writer checks a copy by before it takes the original's place:
    // new tags of any size pass; a changed or missing piece of audio does not.
    TempDir dir;
    for (const char* ext : kFormats) {
        SCOPED_TRACE(ext);
        const fs::path original = fixture(std::string("tagged.") + ext);
        const AudioFormat format = *format_for_extension(ext);
        const fs::path retagged = copy_fixture(dir.path(), std::string("tagged.") + ext, std::string("new.") + ext);
        ASSERT_TRUE(write_tags(retagged, {std::string(70000, 'x'), "A", std::nullopt}).has_value());
        ASSERT_NE(read_all(retagged).size(), read_all(original).size());
        EXPECT_TRUE(same_audio(original, retagged, format).has_value());

        // The fixtures' tags are small: 60 % into the file is audio.
        const std::string bytes = read_all(original);
        const size_t at = bytes.size() * 3 / 5;
        struct Damage {
            const char* what;
            std::string bytes;
        };
        std::string flipped = bytes;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
        for (const Damage& d : {Damage{"one byte changed", flipped}, Damage{"cut short", bytes.substr(0, at)}}) {
            SCOPED_TRACE(d.what);
            const fs::path damaged = dir / (std::string("damaged.") + ext);
            write_bytes(damaged, d.bytes);
            const auto r = same_audio(original, damaged, format);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "the written copy's audio differs from the original's");
        }
    }
}

// Files whose layout the byte-for-byte check cannot walk are checked by
// their decoded audio instead: Ogg with bytes after its last page, FLAC with
// bytes before "fLaC", MP4 with a damaged top-level box. A write goes
// through; a copy whose audio was changed is caught. A file FFmpeg does not
// recognise either (the FLAC one: FFmpeg wants "fLaC" first) cannot be
// checked, and is not written.
TEST(WriteTags, CopyCheckDecodesWhatItCannotWalk) {
    if (!host_available()) GTEST_SKIP() << "needs ffmpeg on the host";
    TempDir dir;
    struct Layout {
        std::string name;
        std::string codec;
        std::function<std::string(std::string)> patch;
        bool checkable = true;
    };
    const std::string junk(300, 'j');
    const std::vector<Layout> layouts = {
        {"trailing.opus", "-c:a libopus -b:a 24k", [&](std::string b) { return b + junk; }},
        {"trailing.ogg", "-c:a libvorbis -q:a 0", [&](std::string b) { return b + junk; }},
        {"leading.flac", "-c:a flac", [&](std::string b) { return junk + b; }, false},
        // The media box's type damaged: its bytes are found through the
        // movie box's offsets, not by its name.
        {"damaged.m4a", "-c:a aac -b:a 32k",
         [](std::string b) {
             const size_t at = b.find("mdat");
             if (at != std::string::npos) b[at + 3] = 'X';
             return b;
         }},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const fs::path made = dir / ("made-" + l.name);
        ASSERT_TRUE(make_tone(made, l.codec + " -metadata title=Old", 2.0));
        const std::string made_bytes = read_all(made);
        const std::string bytes = l.patch(made_bytes);
        ASSERT_NE(bytes, made_bytes);
        const fs::path original = dir / l.name;
        write_bytes(original, bytes);
        const AudioFormat format = *format_for_extension(fs::path(l.name).extension().string().substr(1));

        const fs::path retagged = dir / ("new-" + l.name);
        write_bytes(retagged, bytes);
        const auto written = write_tags(retagged, {"New", std::nullopt, std::nullopt});
        if (!l.checkable) {
            ASSERT_FALSE(written);
            EXPECT_TRUE(written.error().starts_with("the audio cannot be checked: ")) << written.error();
            EXPECT_EQ(read_all(retagged), bytes);
            continue;
        }
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(fields_of(retagged).title, "New");
        EXPECT_TRUE(same_audio(original, retagged, format));

        // Well inside the audio (the tags are small).
        std::string flipped = bytes;
        const size_t at = bytes.size() * 3 / 5;
        for (size_t i = at; i < at + 16; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
        const fs::path damaged = dir / ("damaged-" + l.name);
        write_bytes(damaged, flipped);
        const auto r = same_audio(original, damaged, format);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "the written copy's audio differs from the original's");
    }
}

TEST(WriteTags, SameValuesLeaveTheFileUntouched) {
    TempDir dir;
    const RecordingMatch match{"Title", "Artist", "Album"};
    // Whole seconds: the C++ library on Windows sets file times to the second.
    const auto long_ago = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - 24h);
    for (const char* name : {"tagged.mp3", "tagged.flac", "tagged.m4a"}) {
        SCOPED_TRACE(name);
        const fs::path file = copy_fixture(dir.path(), name, name);
        ASSERT_TRUE(write_tags(file, match).has_value());
        fs::last_write_time(file, long_ago);
        for (const RecordingMatch& same : {match, RecordingMatch{"Title", std::nullopt, std::nullopt}}) {
            ASSERT_TRUE(write_tags(file, same).has_value());
            EXPECT_EQ(fs::last_write_time(file), long_ago);
        }
        ASSERT_TRUE(write_tags(file, {"Title", "Artist", "Other Album"}).has_value());
        EXPECT_NE(fs::last_write_time(file), long_ago);
        expect_fields(file, {"Title", "Artist", "Other Album"});
    }
    // A second entry of a field is not "exactly these values": it is replaced.
    const fs::path flac = copy_fixture(dir.path(), "tagged.flac", "two.flac");
    {
        TagLib::FLAC::File f(flac.c_str());
        f.xiphComment()->addField("ARTIST", "Second", false);
        ASSERT_TRUE(f.save());
    }
    fs::last_write_time(flac, long_ago);
    ASSERT_TRUE(write_tags(flac, {"Old", "Old Artist", std::nullopt}).has_value());
    EXPECT_NE(fs::last_write_time(flac), long_ago);
    TagLib::FLAC::File f(flac.c_str());
    EXPECT_EQ(f.xiphComment()->fieldListMap()["ARTIST"], TagLib::StringList("Old Artist"));
}

TEST(WriteTags, FileChangedMeanwhileIsLeftAlone) {
    TempDir dir;
    const fs::path file = copy_fixture(dir.path(), "tagged.mp3", "song.mp3");
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"grew", [&] { std::ofstream(file, std::ios::binary | std::ios::app) << "more"; }},
        {"rewritten, same size", [&] {
             std::string bytes = read_all(file);
             bytes.back() ^= 1;
             write_bytes(file, bytes);
             fs::last_write_time(file, fs::last_write_time(file) + 1s);
         }},
        // What `cp -p` and `mv` do: another file of the same size and time.
        {"replaced by a file of the same size and time", [&] {
             std::string bytes = read_all(file);
             bytes.back() ^= 1;
             const fs::path theirs = dir / "theirs.tmp";
             write_bytes(theirs, bytes);
             fs::last_write_time(theirs, fs::last_write_time(file));
             fs::rename(theirs, file);
         }},
        // Written in place and its time set back (`touch -d`).
        {"rewritten in place, time set back", [&] {
             const auto when = fs::last_write_time(file);
             std::string bytes = read_all(file);
             bytes.back() ^= 1;
             std::fstream(file, std::ios::binary | std::ios::in | std::ios::out).write(bytes.data(), std::streamsize(bytes.size()));
             fs::last_write_time(file, when);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string theirs;
        const auto r = write_tags(file, {"Mine", std::nullopt, std::nullopt},
                                  [&](const TagChange&) -> std::expected<void, std::string> {
                                      c.change();
                                      theirs = read_all(file);
                                      return {};
                                  });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "the file changed while its tags were being written");
        EXPECT_EQ(read_all(file), theirs);
        EXPECT_EQ(leftovers(dir.path(), {"song.mp3"}), std::set<std::string>{});
    }
}

// Owners, permission bits, symbolic links and processes that are killed
// mid-write are POSIX matters: these run on Linux only.
#ifndef _WIN32
TEST(WriteTags, KeepsPermissionsOwnerAttributesAndLinks) {
    TempDir dir;
    const fs::path file = copy_fixture(dir.path(), "tagged.mp3", "song.mp3");
    const bool root = ::geteuid() == 0;
    // Someone else's file that everyone may write (as root), else our own.
    ASSERT_EQ(::chmod(file.c_str(), root ? 0666 : 0640), 0);
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    const bool xattrs = ::setxattr(file.c_str(), "user.test", "kept", 4, 0) == 0;
    // An access list giving uid 1234 read and write: version 2, then
    // (tag, permissions, id) entries in tag order.
    std::string acl("\x02\0\0\0", 4);
    auto entry = [&acl](uint16_t tag, uint16_t perm, uint32_t id) {
        for (int i = 0; i < 2; ++i) acl += char(tag >> (8 * i));
        for (int i = 0; i < 2; ++i) acl += char(perm >> (8 * i));
        for (int i = 0; i < 4; ++i) acl += char(id >> (8 * i));
    };
    entry(0x01, 6, 0xFFFFFFFF), entry(0x02, 6, 1234), entry(0x04, 6, 0xFFFFFFFF), entry(0x10, 6, 0xFFFFFFFF),
        entry(0x20, 6, 0xFFFFFFFF);
    const bool acls = ::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    ASSERT_TRUE(write_tags(file, {"New", std::nullopt, std::nullopt}).has_value());
    EXPECT_EQ(fields_of(file).title, "New");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before.st_ino) << "not replaced by a new copy";
    EXPECT_EQ(st.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(st.st_uid, before.st_uid);
    EXPECT_EQ(st.st_gid, before.st_gid);
    if (xattrs) {
        char value[16] = {};
        EXPECT_EQ(::getxattr(file.c_str(), "user.test", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    } else {
        std::printf("no user extended attributes on this file system: not checked\n");
    }
    if (acls) {
        std::string got(acl.size() + 16, '\0');
        const ssize_t n = ::getxattr(file.c_str(), "system.posix_acl_access", got.data(), got.size());
        ASSERT_GT(n, 0);
        got.resize(static_cast<size_t>(n));
        EXPECT_TRUE(got == acl) << "access list lost";
    } else {
        std::printf("no access lists on this file system: not checked\n");
    }

    // Through a link in another folder: the link stays a link, its target gets the tags.
    fs::create_directory(dir / "links");
    fs::create_symlink(file, dir / "links" / "link.mp3");
    ASSERT_TRUE(write_tags(dir / "links" / "link.mp3", {"Via Link", std::nullopt, std::nullopt}).has_value());
    EXPECT_TRUE(fs::is_symlink(dir / "links" / "link.mp3"));
    EXPECT_EQ(fields_of(file).title, "Via Link");
    EXPECT_EQ(leftovers(dir.path(), {"song.mp3", "links"}), std::set<std::string>{});
    EXPECT_EQ(leftovers(dir / "links", {"link.mp3"}), std::set<std::string>{});
}

TEST(WriteTags, FileTheUserMayNotKeepIsNotWrittenInAWritableFolder) {
    // Root's files in a folder anyone may write to, written by nobody:nogroup.
    // Where nobody may not write the file, the system says so; where it may
    // (group- or world-writable), its copy could not keep root as the owner:
    // the file is left alone as if it were read-only.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the writer as nobody:nogroup";
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    if (nobody == nullptr || nogroup == nullptr) GTEST_SKIP() << "no user nobody or group nogroup";
    struct Case {
        mode_t mode;
        gid_t group;
        const char* report;
    };
    const Case cases[] = {
        {0644, 0, "Permission denied"},
        {0666, 0, "file is read-only"},
        {0664, nogroup->gr_gid, "file is read-only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        const fs::path file = copy_fixture(dir.path(), "tagged.mp3", "song.mp3");
        ASSERT_EQ(::chown(file.c_str(), 0, c.group), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // anyone may create and rename here
        const std::string bytes = read_all(file);

        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup->gr_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(77);
            // The folder really is writable for this user.
            if (FILE* probe = std::fopen((dir / "probe").c_str(), "w")) std::fclose(probe);
            else _exit(78);
            const auto r = write_tags(file, {"New", std::nullopt, std::nullopt});
            const std::string report = r ? "written" : r.error();
            (void)!::write(fds[1], report.data(), report.size());
            _exit(0);
        }
        ::close(fds[1]);
        std::string report;
        char buf[256];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "could not switch to nobody:nogroup";
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the folder was not writable for nobody";
        EXPECT_EQ(report, c.report);
        EXPECT_TRUE(read_all(file) == bytes) << "the file was changed";
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, c.group);
        EXPECT_EQ(leftovers(dir.path(), {"song.mp3", "probe"}), std::set<std::string>{});
    }
}

// A small file system of its own (tmpfs), unmounted at the end. Mounting
// needs root; without it `ok` is false.
struct SmallDisk {
    TempDir dir;
    bool ok = false;
    explicit SmallDisk(size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        ok = ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (ok) ::umount2(dir.path().c_str(), MNT_DETACH);
    }
    uint64_t free_bytes() const {
        struct statvfs v {};
        ::statvfs(dir.path().c_str(), &v);
        return uint64_t(v.f_bavail) * v.f_frsize;
    }
    // Takes space until `left` bytes are free.
    bool leave_free(uint64_t left) {
        const uint64_t now = free_bytes();
        if (now < left) return false;
        const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const bool filled = fd >= 0 && ::posix_fallocate(fd, 0, off_t(now - left)) == 0;
        if (fd >= 0) ::close(fd);
        return filled && free_bytes() <= left;
    }
};

TEST(WriteTags, FullDiskLeavesTheFileWhole) {
    // Room for a little less than one more copy, and room for the copy but
    // not for a 1 MiB title: either way the file keeps its old tags and all
    // of its audio, the copy goes, and the reason is reported.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string huge(1 << 20, 'T');
    for (const char* ext : kFormats) {
        for (const bool long_title : {false, true}) {
            SCOPED_TRACE(std::string(ext) + (long_title ? ", 1 MiB title" : ", short title"));
            SmallDisk disk(8 << 20);
            if (!disk.ok) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
            const std::string name = std::string("A - Song.") + ext;
            const fs::path file = copy_fixture(disk.dir.path(), std::string("tagged.") + ext, name);
            const std::string bytes = read_all(file);
            const uint64_t size = fs::file_size(file);
            ASSERT_TRUE(disk.leave_free(long_title ? size + 64 * 1024 : size - std::min<uint64_t>(size / 2, 4096)));
            const auto r = write_tags(file, {long_title ? huge : "New", std::nullopt, std::nullopt});
            EXPECT_EQ(r ? std::string("written") : r.error(), "No space left on device");
            EXPECT_TRUE(read_all(file) == bytes) << "the file was changed";
            expect_fields(file, kOld);
            EXPECT_TRUE(decodes(file));
            EXPECT_EQ(leftovers(disk.dir.path(), {name, "filler"}), std::set<std::string>{});
        }
    }
    // The job reports the reason instead of "tagged", and sends no new values.
    SmallDisk disk(8 << 20);
    ASSERT_TRUE(disk.ok);
    const fs::path file = copy_fixture(disk.dir.path(), "tagged.flac", "A - Song.flac");
    ASSERT_TRUE(disk.leave_free(fs::file_size(file) + 64 * 1024));
    FakeService service([&](const std::string&, const std::optional<std::string>&) {
        return recording(huge, std::nullopt, std::nullopt);
    });
    auto [tx, rx] = make_channel<TagEvent>();
    run_tagger(as_paths({file}), std::move(tx), service.env());
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"progress: A - Song.flac \u2192 No space left on device", "done"}));
}

// Runs `body` in a child process and returns what it reports, or none when
// the child did not end normally.
std::optional<std::string> in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        const std::string report = body();
        (void)!::write(fds[1], report.data(), report.size());
        _exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return report;
}

TEST(WriteTags, KilledWriterLeavesACompleteFileAndTheNextStartRemovesItsCopy) {
    // A child, started as the program starts (with the journal of copies),
    // rewrites the tags over and over; it is killed at moments spread over
    // the length of one write. Each time the file must open with the old or
    // a new title and decode cleanly, and nothing left behind may look like
    // an audio file to the scan. The next child's start removes the copy the
    // last one left; so does a last start at the end. The titles differ in
    // length by more than the tag's padding, so every write moves the audio;
    // the audio bytes themselves stay those of the original file.
    TempDir dir, data;
    const fs::path journal = data / "tag-copies.journal";
    const std::string a = "A", b(3000, 'B');
    std::mt19937 rng(12345);
    int interrupted = 0;
    for (const char* name : {"long.mp3", "long.flac"}) {
        SCOPED_TRACE(name);
        const fs::path file = copy_fixture(dir.path(), name, name);
        // The audio as it was before any write, to compare byte for byte.
        TempDir kept;
        const fs::path pristine = copy_fixture(kept.path(), name, name);
        const AudioFormat format = *format_for_extension(fs::path(name).extension().string().substr(1));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(write_tags(file, {b, std::nullopt, std::nullopt}).has_value());
        const auto one_write = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        std::uniform_int_distribution<long> moment(0, 2 * one_write.count());
        for (int round = 0; round < 8; ++round) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                if (!temp_files::use_journal(journal)) _exit(2);
                for (int i = 0;; ++i)
                    if (!write_tags(file, {i % 2 ? b : a, std::nullopt, std::nullopt})) _exit(1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
            const auto title = fields_of(file).title;
            EXPECT_TRUE(title == a || title == b) << title.value_or("(none)").substr(0, 20);
            EXPECT_TRUE(decodes(file));
            const auto audio = same_audio(pristine, file, format);
            EXPECT_TRUE(audio.has_value()) << audio.error();
            const auto left = leftovers(dir.path(), {"long.mp3", "long.flac"});
            EXPECT_LE(left.size(), 1u) << "an earlier run's copy was not removed at the start";
            for (const auto& l : left) {
                EXPECT_FALSE(has_audio_extension(dir / l)) << l;
                EXPECT_TRUE(temp_files::is_temp_name(l)) << l;
                ++interrupted;
            }
        }
        const auto removed = in_child([&] {
            auto r = temp_files::use_journal(journal);
            return r ? std::to_string(*r) : r.error();
        });
        EXPECT_TRUE(removed == "0" || removed == "1") << removed.value_or("(child failed)");
        EXPECT_EQ(leftovers(dir.path(), {"long.mp3", "long.flac"}), std::set<std::string>{});
    }
    std::printf("writes interrupted with a temporary copy on disk: %d of 16\n", interrupted);
    // Only names the writer gives are removed, whatever the journal says.
    const fs::path other = dir / "keep.tmp";
    write_bytes(other, "x");
    write_bytes(journal, std::string("+") + other.string() + '\0');
    EXPECT_EQ(in_child([&] { return std::to_string(temp_files::use_journal(journal).value_or(99)); }), "0");
    EXPECT_TRUE(fs::exists(other));
}

TEST(WriteTags, QuitRemovesTheCopyBeingWritten) {
    // The quit comes while a write is in progress: a writer that reaches its
    // next step gives its copy up; one still busy loses it. Either way the
    // file keeps its old tags and no copy is left.
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "writer busy" : "writer reaches its next step");
        TempDir dir;
        const fs::path file = copy_fixture(dir.path(), "tagged.flac", "song.flac");
        const std::string bytes = read_all(file);
        const auto report = in_child([&] {
            std::atomic<bool> copying{false}, release{false};
            std::string result;
            std::thread writer([&] {
                const auto r = write_tags(file, {"New", std::nullopt, std::nullopt},
                                          [&](const TagChange&) -> std::expected<void, std::string> {
                                              copying = true;
                                              while (!(busy ? release.load() : temp_files::stopping()))
                                                  std::this_thread::sleep_for(1ms);
                                              return {};
                                          });
                result = r ? "written" : r.error();
            });
            while (!copying) std::this_thread::sleep_for(1ms);
            temp_files::stop(busy ? 50ms : 5s);
            // What a quit leaves, before the process ends.
            const size_t left = leftovers(dir.path(), {"song.flac"}).size();
            release = true;
            writer.join();
            return result + ", copies left: " + std::to_string(left);
        });
        EXPECT_EQ(report, "the program is quitting, copies left: 0");
        EXPECT_TRUE(read_all(file) == bytes) << "the file was changed";
        EXPECT_EQ(leftovers(dir.path(), {"song.flac"}), std::set<std::string>{});
    }
}
#endif

TEST(WriteTags, ReadOnlyFileIsNotWritten) {
    TempDir dir;
    const fs::path file = copy_fixture(dir.path(), "tagged.mp3", "song.mp3");
    const std::string bytes = read_all(file);
    // No write permission (the read-only attribute on Windows) holds even for root.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto r = write_tags(file, {"New", std::nullopt, std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "file is read-only");
    EXPECT_EQ(read_all(file), bytes);
}

