/*
 * Checks TagFile and ReadOnlyFileStream against real audio files. fixtures() encodes one file per
 * entry of format_cases() on first use and keeps them for the whole run; tests that change a file
 * work on a copy in their own TempDir, so the shared ones stay as made. The same table holds the
 * format, tag kind, fields and length each file must show, which the reading, truncation and
 * saving tests all go through. Files are often prepared or inspected with TagLib directly, so that
 * TagFile is not checked only against itself.
 */
#include "tags/tags.h"

#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacpicture.h>
#include <taglib/infotag.h>
#include <taglib/apetag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>

#include <fstream>
#include <random>

#include "support/audio_fixtures.h"
#include "tags/read_stream.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using namespace tolvaren::testing;
namespace fs = std::filesystem;

namespace {

// Part of a shell command line, hence the single quotes. The values go beyond ASCII, so a wrong
// text encoding on the way in or out shows up.
const char* const kTags = "-metadata 'title=Tëst ☃' -metadata 'artist=Ärtist' -metadata 'album=Albüm'";

// One fixture and what TagFile must report for it. A kind of none means the file carries no tag,
// and seconds is both the length to encode and the length to expect.
struct FormatCase {
    const char* name;
    std::string options;
    double seconds;
    AudioFormat format;
    std::optional<TagKind> kind;
    TagFields fields;
};

// In the order title, artist, album. In these fields none means the entry is missing, which
// differs from an empty string.
const TagFields kTagged{"Tëst ☃", "Ärtist", "Albüm"};

// A new entry here is encoded by fixtures() and then covered by each test that loops over the
// table.
std::vector<FormatCase> format_cases() {
    const std::string t = kTags;
    return {
        {"tone.mp3", "-c:a libmp3lame -b:a 32k " + t, 6, AudioFormat::Mpeg, TagKind::Id3v2, kTagged},
        {"tone.flac", "-c:a flac " + t, 1, AudioFormat::Flac, TagKind::Xiph, kTagged},
        {"tone.ogg", "-c:a libvorbis -q:a 0 " + t, 6, AudioFormat::OggVorbis, TagKind::Xiph, kTagged},
        {"tone.opus", "-c:a libopus -b:a 16k " + t, 6, AudioFormat::OggOpus, TagKind::Xiph, kTagged},
        {"tone.m4a", "-c:a aac -b:a 32k " + t, 6, AudioFormat::Mp4, TagKind::Mp4, kTagged},
        {"tone.aac", "-c:a aac -b:a 32k -f adts -write_id3v2 1 " + t, 6, AudioFormat::Aac, TagKind::Id3v2, kTagged},
        {"info.wav", "-c:a pcm_s16le " + t, 1, AudioFormat::Wav, TagKind::RiffInfo, kTagged},
        // The same WAV plus an ID3v2 chunk (added below): ID3v2 is the primary tag.
        {"id3.wav", "-c:a pcm_s16le " + t, 1, AudioFormat::Wav, TagKind::Id3v2, {"Id3 Title", std::nullopt, std::nullopt}},
        // Short enough that the encoder's delay and padding would be 4 % of it.
        {"short.mp3", "-c:a libmp3lame -b:a 32k -ar 22050 " + t, 1, AudioFormat::Mpeg, TagKind::Id3v2, kTagged},
        {"bare.mp3", "-c:a libmp3lame -b:a 32k -map_metadata -1 -id3v2_version 0", 6, AudioFormat::Mpeg, std::nullopt, {}},
        {"vbr.mp3", "", 6, AudioFormat::Mpeg, std::nullopt, {}},
    };
}

// The fixture folder, made once for all tests of this binary.
const fs::path& fixtures() {
    static TempDir dir;
    // The static's initialiser runs once, on the first call, and builds all the files; later calls
    // only return the folder.
    static bool made = [] {
        for (const auto& c : format_cases()) {
            const fs::path file = dir / c.name;
            if (std::string(c.name) == "vbr.mp3") make_vbr_mp3_without_xing(file);
            else make_tone(file, c.options, c.seconds);
        }
        // Adds the ID3v2 chunk to the finished WAV. StripNone keeps the INFO tag that ffmpeg
        // wrote, so the file carries both and the test can tell which one is preferred.
        TagLib::RIFF::WAV::File wav((dir / "id3.wav").c_str());
        wav.ID3v2Tag()->setTitle("Id3 Title");
        EXPECT_TRUE(wav.save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v4));
        return true;
    }();
    (void)made;
    return dir.path();
}

// Gives a test its own copy to change, under the name in `as` if there is one, which lets content
// and extension disagree. An earlier copy of that name is replaced.
fs::path copy_fixture(const TempDir& dir, const char* name, const char* as = nullptr) {
    const fs::path to = dir / (as ? as : name);
    fs::copy_file(fixtures() / name, to, fs::copy_options::overwrite_existing);
    return to;
}

// Binary mode matters on Windows, where text mode would alter line endings and break the byte
// comparisons.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares field by field, so a failure names the field that differs.
void expect_fields(const TagFields& got, const TagFields& want, const std::string& what) {
    EXPECT_EQ(got.title, want.title) << what;
    EXPECT_EQ(got.artist, want.artist) << what;
    EXPECT_EQ(got.album, want.album) << what;
}

}  // namespace

TEST(Tags, ReadsEveryFormatsTagAndDuration) {
    for (const auto& c : format_cases()) {
        SCOPED_TRACE(c.name);
        auto file = TagFile::open(fixtures() / c.name);
        // ASSERT leaves the test at the first file that does not open; going on would read a
        // result that is not there.
        ASSERT_TRUE(file.has_value()) << file.error();
        EXPECT_EQ(file->format(), c.format);
        EXPECT_EQ(file->tag_kind(), c.kind);
        expect_fields(file->fields(), c.fields, c.name);
        // The margin is 1 % of the length: 60 ms for a 6 s file but only 10 ms for a 1 s one, so
        // short.mp3 passes only if the encoder's delay and padding are not counted.
        EXPECT_NEAR(file->duration().as_secs_f64(), c.seconds, c.seconds * 0.01);
    }
}

TEST(Tags, VbrMp3WithoutXingHeaderIsMeasuredByItsFrames) {
    // TagLib's own figure for this file is far off; ours must not be.
    {
        // Closed before the file is opened again: Windows refuses a second
        // opening of a file that TagLib holds open for writing.
        TagLib::MPEG::File raw((fixtures() / "vbr.mp3").c_str());
        ASSERT_TRUE(raw.audioProperties());
        // Without a Xing header the file holds no frame count to read the length from.
        EXPECT_EQ(raw.audioProperties()->xingHeader(), nullptr);
        const double taglib_secs = raw.audioProperties()->lengthInMilliseconds() / 1000.0;
        // Guards the fixture: if TagLib's figure came within 1 % of 6 s, the check of our own
        // figure below would prove nothing.
        EXPECT_GT(std::abs(taglib_secs - 6.0), 0.06) << "fixture no longer shows the fault";
    }
    auto ours = TagFile::open(fixtures() / "vbr.mp3");
    ASSERT_TRUE(ours.has_value()) << ours.error();
    EXPECT_NEAR(ours->duration().as_secs_f64(), 6.0, 0.06);
}

TEST(Tags, FirstEntryEmptyTextAndMissingFields) {
    TempDir dir;
    // ID3v2 with an empty title frame and no album.
    const fs::path mp3 = copy_fixture(dir, "tone.mp3");
    // The first byte of each text frame, 3, says the text is UTF-8, so TIT2 holds an encoding byte
    // and no text. The lengths are given because the strings are raw bytes: 1 + 2 for the Ä + 5
    // for "rtist" is 8.
    write_raw_id3v2(mp3, {{"TIT2", std::string("\x03", 1)}, {"TPE1", std::string("\x03\xc3\x84rtist", 8)}});
    // Vorbis comments with two ARTIST entries and no TITLE.
    const fs::path flac = copy_fixture(dir, "tone.flac");
    {
        TagLib::FLAC::File f(flac.c_str());
        // The false adds a second entry in place of replacing the one from the fixture.
        f.xiphComment()->addField("ARTIST", "Second", false);
        f.xiphComment()->removeFields("TITLE");
        ASSERT_TRUE(f.save());
    }
    auto m = TagFile::open(mp3);
    ASSERT_TRUE(m.has_value());
    // The empty title frame reads as an empty string, while the album, which has no frame at all,
    // reads as none.
    expect_fields(m->fields(), {"", "Ärtist", std::nullopt}, "mp3");
    auto f = TagFile::open(flac);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->fields().artist, "Ärtist");  // the first of the two entries
    EXPECT_EQ(f->fields().title, std::nullopt);
}

TEST(Tags, ExtensionRule) {
    struct Case {
        const char* name;
        std::optional<std::string> ext;
    };
    // None and an empty string differ: ".mp3" is a hidden file without an extension, while "Song."
    // has one that is empty. Lowering reaches beyond ASCII (Ä to ä), and an extension that is not
    // valid UTF-8 gives none. That last literal is split because "\xffaac" would be read as one
    // long hex escape.
    const Case cases[] = {
        {"Song.MP3", "mp3"},     {"Song.Flac", "flac"}, {"a.b.OGG", "ogg"},       {".mp3", std::nullopt},
        {"mp3", std::nullopt},   {"..", std::nullopt},  {"Song.mp3.txt", "txt"},  {"Song.", ""},
        {".hidden.wav", "wav"},  {"x.ÄAC", "äac"},      {"x.\xff" "aac", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_extension(fs::path("/d") / native(c.name)), c.ext) << c.name;
    // Only the last extension is removed, so dots within the name stay.
    EXPECT_EQ(file_stem_text("/d/a.b.mp3"), "a.b");
    EXPECT_EQ(file_stem_text(native("/d/\xff.mp3")), std::nullopt);
    EXPECT_EQ(format_for_extension("wma"), std::nullopt);
    EXPECT_EQ(format_for_extension("m4a"), AudioFormat::Mp4);
}

TEST(Tags, FormatComesFromTheExtensionNotTheContent) {
    TempDir dir;
    // MP3 bytes under a FLAC name: opening must fail, as the name picks the parser and the content
    // does not fit it.
    const fs::path as_flac = copy_fixture(dir, "tone.mp3", "tone.flac");
    const fs::path as_wma = copy_fixture(dir, "tone.mp3", "tone.wma");
    // An upper-case extension must be accepted like a lower-case one.
    const fs::path upper = copy_fixture(dir, "tone.mp3", "Tone.MP3");
    EXPECT_FALSE(TagFile::open(as_flac).has_value());
    EXPECT_FALSE(TagFile::open(as_wma).has_value());
    EXPECT_TRUE(TagFile::open(upper).has_value());
    EXPECT_FALSE(TagFile::open(dir.path()).has_value());  // a folder
    // A folder whose name has a good extension must still be turned away.
    fs::create_directory(dir / "folder.mp3");
    EXPECT_FALSE(TagFile::open(dir / "folder.mp3").has_value());
    EXPECT_FALSE(TagFile::open(dir / "missing.mp3").has_value());
}

TEST(Tags, BadFilesFailWithoutHarm) {
    TempDir dir;
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string noise(8192, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    // Garbage and zero-byte files of every format fail to parse.
    for (const char* ext : {"mp3", "flac", "ogg", "opus", "wav", "m4a", "aac"}) {
        const fs::path zero = dir / (std::string("zero.") + ext);
        const fs::path junk = dir / (std::string("junk.") + ext);
        write_bytes(zero, "");
        write_bytes(junk, noise);
        EXPECT_FALSE(TagFile::open(zero).has_value()) << zero;
        EXPECT_FALSE(TagFile::open(junk).has_value()) << junk;
    }
    // A header that promises more than the file holds.
    write_bytes(dir / "bigtag.aac", std::string("ID3\x04\x00\x00\x7f\x7f\x7f\x7f", 10));
    // The four size bytes carry 7 bits each, so 7F 7F 7F 7F promises 268,435,455 bytes of tag in a
    // file of 10 bytes.
    EXPECT_FALSE(TagFile::open(dir / "bigtag.aac").has_value());
    // Files cut short anywhere either fail or give a sane result; none crashes.
    for (const auto& c : format_cases()) {
        const std::string whole = read_all(fixtures() / c.name);
        // The cuts fall in the first bytes, within or soon after the headers, in the middle of the
        // file and one byte before its end.
        for (size_t cut : {size_t{4}, size_t{20}, size_t{100}, whole.size() / 3, whole.size() - 1}) {
            const fs::path part = dir / (std::string("cut_") + c.name);
            write_bytes(part, whole.substr(0, cut));
            auto f = TagFile::open(part);
            if (f) {
                // A cut file may open with a shorter length, but never with one above the whole
                // file's, give or take 1 %.
                EXPECT_LE(f->duration().as_secs_f64(), c.seconds * 1.01) << c.name << " cut at " << cut;
            }
        }
    }
    // Cut inside the tag or before the first audio frame: no audio, skipped.
    for (const char* name : {"tone.mp3", "tone.flac", "tone.aac"}) {
        const fs::path part = dir / (std::string("short_") + name);
        write_bytes(part, read_all(fixtures() / name).substr(0, 20));
        EXPECT_FALSE(TagFile::open(part).has_value()) << name;
    }
}

TEST(Tags, SetFieldsAndSaveKeepsAudioAndOtherTags) {
    TempDir dir;
    const TagFields new_fields{"Nëw Title", "Nëw Artist", "Nëw Album"};
    for (const auto& c : format_cases()) {
        // Files without a tag are left out, since saving does not create one; a later test covers
        // them.
        if (!c.kind) continue;
        SCOPED_TRACE(c.name);
        const fs::path file = copy_fixture(dir, c.name);
        // Measured before the change and compared exactly below, because rewriting the tag must
        // not alter what is measured of the audio.
        const Duration before = TagFile::open(file)->duration();
        {
            auto f = TagFile::open(file, TagFile::Mode::ReadWrite);
            ASSERT_TRUE(f.has_value()) << f.error();
            f->set_fields(new_fields);
            auto saved = f->save();
            ASSERT_TRUE(saved.has_value()) << saved.error();
        }
        // Opened afresh after the writer above has gone out of scope, so the fields come from the
        // disk and not from memory.
        auto again = TagFile::open(file);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->tag_kind(), c.kind);
        expect_fields(again->fields(), new_fields, c.name);
        EXPECT_EQ(again->duration(), before);
    }
    // ID3v2 is written as version 2.4, in a WAV in an upper-case "ID3 " chunk,
    // and the RIFF INFO tag beside it is kept.
    EXPECT_EQ(read_all(dir / "tone.mp3")[3], '\x04');
    // The byte after "ID3" is the tag's major version.
    EXPECT_EQ(read_all(dir / "tone.aac").substr(0, 4), std::string("ID3\x04", 4));
    const std::string wav = read_all(dir / "id3.wav");
    EXPECT_NE(wav.find("ID3 "), std::string::npos);
    EXPECT_EQ(wav.find("id3 "), std::string::npos);
    TagLib::RIFF::WAV::File raw((dir / "id3.wav").c_str());
    // Read with TagLib itself, as TagFile reports the ID3v2 tag for this file. The true asks for
    // UTF-8, and the title is still the one ffmpeg wrote.
    EXPECT_EQ(raw.InfoTag()->title().to8Bit(true), "Tëst ☃");
}

TEST(Tags, SaveRefusesReadOnlyOpeningAndLeavesUntaggedFilesAlone) {
    TempDir dir;
    const fs::path tagged = copy_fixture(dir, "tone.mp3");
    auto ro = TagFile::open(tagged);
    // Setting fields on a file opened for reading is allowed; it is the save that must report an
    // error.
    ro->set_fields({"X", std::nullopt, std::nullopt});
    EXPECT_FALSE(ro->save().has_value());

    const fs::path bare = copy_fixture(dir, "bare.mp3");
    const std::string before = read_all(bare);
    auto f = TagFile::open(bare, TagFile::Mode::ReadWrite);
    ASSERT_TRUE(f.has_value());
    f->set_fields({"X", "Y", "Z"});
    // Saving counts as a success here although nothing is written, as there is no tag to hold the
    // fields.
    EXPECT_TRUE(f->save().has_value());
    EXPECT_EQ(read_all(bare), before);  // no tag is created
}

TEST(Tags, PicturesInStoredOrder) {
    TempDir dir;
    const fs::path mp3 = copy_fixture(dir, "tone.mp3");
    {
        TagLib::MPEG::File f(mp3.c_str());
        // The back cover goes in first, so a reader that sorted by type or put the front cover
        // first would fail.
        for (auto [type, bytes] : {std::pair{TagLib::ID3v2::AttachedPictureFrame::BackCover, "back"},
                                   std::pair{TagLib::ID3v2::AttachedPictureFrame::FrontCover, "front"}}) {
            auto* pic = new TagLib::ID3v2::AttachedPictureFrame;
            pic->setType(type);
            pic->setMimeType("image/png");
            pic->setPicture(TagLib::ByteVector(bytes));
            // The tag takes ownership of the frame, so it must not be deleted here. The same goes
            // for the picture given to the FLAC file below.
            f.ID3v2Tag()->addFrame(pic);
        }
        ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone));
    }
    const fs::path flac = copy_fixture(dir, "tone.flac");
    {
        TagLib::FLAC::File f(flac.c_str());
        auto* pic = new TagLib::FLAC::Picture;
        pic->setType(TagLib::FLAC::Picture::FrontCover);
        pic->setMimeType("image/jpeg");
        pic->setData(TagLib::ByteVector("jpeg"));
        f.addPicture(pic);
        ASSERT_TRUE(f.save());
    }
    // Turns the picture bytes into strings, so they compare easily with the literals and print
    // readably on failure.
    auto as_text = [](const std::vector<PictureBytes>& pics) {
        std::vector<std::string> out;
        for (const auto& p : pics) out.emplace_back(p.begin(), p.end());
        return out;
    };
    EXPECT_EQ(as_text(TagFile::open(mp3)->pictures()), (std::vector<std::string>{"back", "front"}));
    EXPECT_EQ(as_text(TagFile::open(flac)->pictures()), (std::vector<std::string>{"jpeg"}));
    // A file without pictures gives an empty list.
    EXPECT_TRUE(TagFile::open(fixtures() / "tone.ogg")->pictures().empty());
}

// ReplayGain from each tag kind that carries it, R128 from Opus comments
// (towards the ReplayGain reference: +5 dB), and what does not parse.
TEST(Tags, ReadsLoudnessFromEveryTagKind) {
    TempDir dir;
    const std::string rg =
        "-metadata REPLAYGAIN_TRACK_GAIN='-6.50 dB' -metadata REPLAYGAIN_TRACK_PEAK=0.988 "
        "-metadata REPLAYGAIN_ALBUM_GAIN='+1.25 dB' -metadata REPLAYGAIN_ALBUM_PEAK=1.2";
    // In the order track gain, track peak, album gain, album peak; none stands for a value the
    // file does not give.
    const Loudness tagged{-6.5, 0.988, 1.25, 1.2};
    struct Case {
        const char* name;
        std::string options;
        Loudness want;
    };
    // R128 gains are stored in steps of 1/256 dB: -512 is -2 dB and 256 is +1 dB, and the 5 dB
    // shift makes them 3 and 6. In bad.flac neither a gain that is no number nor a negative peak
    // may come through, so nothing is reported.
    const Case cases[] = {
        {"rg.mp3", "-c:a libmp3lame -b:a 32k " + rg, tagged},  // ID3v2 TXXX
        {"rg.flac", "-c:a flac " + rg, tagged},                 // Vorbis comments
        {"rg.ogg", "-c:a libvorbis -q:a 0 " + rg, tagged},
        {"r128.opus", "-c:a libopus -b:a 16k -metadata R128_TRACK_GAIN=-512 -metadata R128_ALBUM_GAIN=256",
         {-2.0 + 5.0, std::nullopt, 1.0 + 5.0, std::nullopt}},
        {"bad.flac", "-c:a flac -metadata REPLAYGAIN_TRACK_GAIN=loud -metadata REPLAYGAIN_TRACK_PEAK=-1", {}},
        {"m4a.m4a", "-c:a aac -b:a 32k", {-3.0, 0.5, std::nullopt, std::nullopt}},  // freeform items, below
        {"ape.mp3", "-c:a libmp3lame -b:a 32k -id3v2_version 0", {std::nullopt, std::nullopt, -4.0, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        make_tone(file, c.options, 1);
        if (std::string(c.name) == "m4a.m4a") {
            TagLib::MP4::File f(file.c_str());
            // TagLib names a freeform MP4 item "----:", then its domain, a colon and its name.
            f.tag()->setItem("----:com.apple.iTunes:replaygain_track_gain", TagLib::StringList("-3.00 dB"));
            f.tag()->setItem("----:com.apple.iTunes:replaygain_track_peak", TagLib::StringList("0.500000"));
            ASSERT_TRUE(f.save());
        }
        if (std::string(c.name) == "ape.mp3") {
            TagLib::MPEG::File f(file.c_str());
            // The true makes TagLib create the APE tag, which the file does not have yet. Only the
            // album gain is set, so the other three values must read as none.
            f.APETag(true)->addValue("REPLAYGAIN_ALBUM_GAIN", "-4 dB");
            ASSERT_TRUE(f.save(TagLib::MPEG::File::APE, TagLib::File::StripNone));
        }
        auto tags = TagFile::open(file);
        ASSERT_TRUE(tags.has_value()) << tags.error();
        // Compares all four values at once, so a value that should be missing fails the test as
        // well as a wrong one.
        EXPECT_EQ(tags->loudness(), c.want);
    }
}

// The read stream keeps a few blocks of the file: whatever TagLib asks for,
// in any order and size (across blocks, larger than a block, past the end,
// after seeks from the start, the current place and the end), it gets the
// file's own bytes, as from the file itself.
TEST(ReadStream, GivesTheFilesBytesForAnyReadsAndSeeks) {
    TempDir dir;
    const auto file = dir / "bytes.bin";
    // Five full blocks and a part of one, so reads also meet a last block that is not full.
    const long size = 5 * ReadOnlyFileStream::kBlockSize + 123;
    std::string bytes(static_cast<size_t>(size), '\0');
    std::mt19937 rng(11);
    for (char& c : bytes) c = static_cast<char>(rng());
    // The temporary stream closes at the end of this statement, so all the bytes are in the file
    // before it is opened for reading.
    std::ofstream(file, std::ios::binary).write(bytes.data(), size);

    ReadOnlyFileStream stream(file);
    ASSERT_TRUE(stream.isOpen());
    EXPECT_EQ(stream.length(), size);
    // The test's own account of where the stream must be; each step makes the same move on both,
    // and they are compared at its end.
    long pos = 0;
    for (int step = 0; step < 3000; ++step) {
        const int what = static_cast<int>(rng() % 4);
        if (what == 0) {
            // Reaches up to 99 bytes past the end, which is allowed: the place is kept and a read
            // there gives nothing.
            const long to = static_cast<long>(rng() % static_cast<unsigned>(size + 100));
            stream.seek(to, TagLib::IOStream::Beginning);
            pos = to;
        } else if (what == 1) {
            // From -20000 to 19999, so the move can go either way and may point before the start.
            const long by = static_cast<long>(rng() % 40000) - 20000;
            stream.seek(by, TagLib::IOStream::Current);
            if (pos + by >= 0) pos += by;  // a place before the start is refused
        } else if (what == 2) {
            const long back = -static_cast<long>(rng() % 200);
            stream.seek(back, TagLib::IOStream::End);
            pos = size + back;
        } else {
            // About a third of the reads ask for up to 69,999 bytes and the others for up to 299,
            // to mix long reads with many small ones close together.
            const unsigned long n = rng() % 3 == 0 ? rng() % 70000 : rng() % 300;
            const TagLib::ByteVector got = stream.readBlock(n);
            // A read stops at the end of the file: 300 bytes asked for 100 before the end give
            // 100, and at or past the end it gives 0.
            const long expect = pos >= size ? 0 : std::min<long>(static_cast<long>(n), size - pos);
            ASSERT_EQ(static_cast<long>(got.size()), expect) << "step " << step;
            // The min keeps substr within range: it throws for a start past the end, but at
            // exactly the end it gives an empty string.
            ASSERT_EQ(std::string(got.data(), got.size()), bytes.substr(static_cast<size_t>(std::min(pos, size)),
                                                                       static_cast<size_t>(expect)))
                << "step " << step << " at " << pos;
            pos += expect;
        }
        // Checked after each step, so a wrong place is reported where it arises and not at some
        // later read.
        ASSERT_EQ(stream.tell(), pos) << "step " << step;
    }
}
