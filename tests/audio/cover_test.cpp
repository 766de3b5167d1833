/*
 * Tests how a cover picture is found in an audio file, decoded, scaled down and handed over a
 * channel. Small pictures are drawn from a function of the pixel position and encoded in memory;
 * large ones come from the ffmpeg and convert programs, which must be installed. The attach
 * helpers write them with TagLib into copies of short tones, so the shared fixtures, made once per
 * process, stay as they were. read_cover is then checked on files, decode_cover on bytes and
 * load_cover on threads. expect_all and pixel compare the results, with a tolerance where encoding
 * or averaging moves the values.
 */
#include "audio/cover.h"

#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "library/audio_fixtures.h"
#include "support/temp_dir.h"

namespace tolvaren {
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ImageError; without it a failed comparison shows no readable name.
void PrintTo(ImageError e, std::ostream* os) {
    // Indexed by the enumerator's value, so the names must keep the order of ImageError, counted
    // from 0.
    constexpr const char* kNames[] = {"NotPngOrJpeg", "TooLarge", "OverBudget", "Corrupt"};
    *os << kNames[static_cast<int>(e)];
}
}  // namespace tolvaren

using namespace tolvaren;
using namespace tolvaren::testing;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using Rgba = std::array<uint8_t, 4>;

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kWhite{255, 255, 255, 255};

// An RGBA picture drawn by a function of the pixel position.
struct Picture {
    int width;
    int height;
    std::function<Rgba(int x, int y)> colour;

    // Renders rows from the top without padding, four bytes per pixel. In a picture 5 wide, pixel
    // (2, 1) starts at byte (1 * 5 + 2) * 4 = 28.
    std::vector<uint8_t> rgba() const {
        std::vector<uint8_t> px(size_t(width) * height * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const Rgba c = colour(x, y);
                std::copy(c.begin(), c.end(), px.begin() + (size_t(y) * width + x) * 4);
            }
        return px;
    }
};

Picture solid(int w, int h, Rgba c) {
    // The colour is captured by value because the function outlives this call.
    return {w, h, [c](int, int) { return c; }};
}

// Red, green, blue and white quarters (top-left, top-right, bottom-left, bottom-right).
Picture quarters(int w, int h) {
    return {w, h, [w, h](int x, int y) {
                // Integer halves: at width 64, column 31 is left and 32 is right. With an odd
                // width the right side gets the extra column.
                const bool right = x >= w / 2, bottom = y >= h / 2;
                return bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
            }};
}

// Callback for the stb writers, which may deliver one file in several pieces; hence it adds to the
// Bytes behind `context` and never replaces them.
void append(void* context, void* data, int size) {
    auto* out = static_cast<Bytes*>(context);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

Bytes png(const Picture& p) {
    // This is a global of the stb writer, so the level stays in force for later calls too.
    stbi_write_png_compression_level = 1;  // big test pictures, made quickly
    Bytes out;
    const auto px = p.rgba();
    stbi_write_png_to_func(append, &out, p.width, p.height, 4, px.data(), p.width * 4);
    return out;
}

// JPEG is lossy and has no alpha: the writer ignores the fourth channel. Pictures made here are
// therefore compared with a tolerance, and their expected alpha is 255.
Bytes jpeg(const Picture& p) {
    Bytes out;
    const auto px = p.rgba();
    stbi_write_jpg_to_func(append, &out, p.width, p.height, 4, px.data(), 95);
    return out;
}

// A well-formed picture in a format the decoder must refuse, so a refusal can't be put down to
// damaged data.
Bytes bmp(const Picture& p) {
    Bytes out;
    const auto px = p.rgba();
    stbi_write_bmp_to_func(append, &out, p.width, p.height, 4, px.data());
    return out;
}

// A file that can't be opened gives an empty vector, not an error; a caller that depends on the
// content has to check for that.
Bytes read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Hand-made PNGs for the hostile cases.
uint32_t crc32(const std::string& bytes) {
    // The CRC-32 that PNG uses: the register starts as all ones and is inverted at the end.
    // Hostile files need correct checksums, or they could be refused for a bad one before the
    // property under test matters.
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial
        // is applied just when the bit shifted out is 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Most significant byte first, as PNG and zlib store their numbers: 258 becomes 00 00 01 02.
std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The length counts the data alone, while the checksum covers type and data. An empty IEND chunk
// is thus 4 + 4 + 0 + 4 = 12 bytes with a length field of 0.
std::string chunk(const std::string& type, const std::string& data) {
    return be32(uint32_t(data.size())) + type + data + be32(crc32(type + data));
}

// A zlib stream that inflates to `size` zero bytes (size = 1 + 258 k): a
// literal zero, then copies of 258 bytes from one byte back, 13 bits each.
std::string zeros_zlib(uint64_t size) {
    std::string out = "\x78\x01";
    // Bits waiting to fill a byte, the earliest lowest. Fewer than 8 remain between calls of put,
    // so adding the few bits of one call can't overflow 32.
    uint32_t acc = 0;
    int bits = 0;
    auto put = [&](uint32_t value, int count) {  // least significant bit first
        acc |= value << bits;
        bits += count;
        while (bits >= 8) {
            out += char(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
    };
    auto code = [&](uint32_t c, int len) {  // Huffman codes go most significant bit first
        for (int i = len - 1; i >= 0; --i) put((c >> i) & 1, 1);
    };
    put(1, 1);                   // final block
    put(1, 2);                   // fixed Huffman codes
    code(0x30, 8);               // literal 0
    // Each turn adds 258 bytes to the one literal: size 259 takes one turn, since 1 + 258 <= 259.
    // For a size not of the form 1 + 258 k the stream would come out shorter than `size` and the
    // checksum below would not match.
    for (uint64_t n = 1; n + 258 <= size; n += 258) {
        // Length 258 is symbol 285. The fixed codes for symbols 280 to 287 start at 0xC0, so this
        // one is 0xC0 + 5 = 0xC5.
        code(0xC5, 8);           // length 258
        code(0, 5);              // distance 1
    }
    code(0, 7);                  // end of block
    // Fills the last byte with zero bits, because the checksum has to start on a byte boundary.
    if (bits > 0) put(0, 8 - bits);
    // Adler-32 keeps two sums. The low one starts at 1 and zeros leave it there; the high one adds
    // the low one for each byte, which gives size mod 65521. For 259 bytes the result is
    // 0x01030001.
    const uint32_t adler = (uint32_t(size % 65521) << 16) | 1;  // of zeros only
    return out + be32(adler);
}

// An 8-bit RGBA PNG declaring w x h whose pixel data inflates to `inflated` bytes.
Bytes hostile_png(uint32_t w, uint32_t h, uint64_t inflated) {
    // Depth 8, colour type 6 (RGBA), then zeros for compression, filter and interlace. The
    // explicit length 5 is needed because the string would otherwise end at the first zero byte
    // and leave IHDR three bytes short of 13.
    const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
    const std::string file = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
                             chunk("IDAT", zeros_zlib(inflated)) + chunk("IEND", "");
    return Bytes(file.begin(), file.end());
}

// Keeps the first half, signature included, so the format is still recognised and the failure has
// to come from decoding.
Bytes truncated(Bytes b) {
    b.resize(b.size() / 2);
    return b;
}

// The audio files every case starts from and a GIF (which the stb writer
// cannot make); made once for all tests.
const fs::path& fixtures() {
    static TempDir dir;
    // Initialising a static runs the commands once, however many tests ask. The MP3 is written
    // without an ID3v2 tag, which the case "no tag at all" relies on.
    static bool made = [] {
        make_tone(dir / "tone.mp3", "-c:a libmp3lame -b:a 32k -id3v2_version 0", 1);
        make_tone(dir / "tone.flac", "-c:a flac", 1);
        make_tone(dir / "tone.m4a", "-c:a aac -b:a 32k", 1);
        run_command("ffmpeg -v error -nostdin -y -f lavfi -i color=c=red:s=8x8 -frames:v 1 " + quoted(dir / "red.gif"));
        return true;
    }();
    (void)made;
    return dir.path();
}

// Large pictures of four quarters like quarters(), made by the ffmpeg program
// (faster than drawing and encoding them here, above all under sanitizers).
Bytes ffmpeg_quarters(int w, int h, const char* ext) {
    // Four parts of half the size are stacked, so `w` and `h` must be even to get exactly the size
    // asked for: 2100 x 1400 is made of parts of 1050 x 700.
    const std::string half = std::to_string(w / 2) + "x" + std::to_string(h / 2);
    auto part = [&](const char* colour, const char* label) {
        return std::string("color=c=") + colour + ":s=" + half + ":d=1[" + label + "];";
    };
    // Size and extension are in the name, so a repeated request finds the earlier file and skips
    // the encoding.
    const fs::path file = fixtures() / ("quarters-" + std::to_string(w) + "x" + std::to_string(h) + "." + ext);
    if (!fs::exists(file))
        run_command("ffmpeg -v error -nostdin -y -filter_complex '" + part("red", "a") + part("lime", "b") +
                    part("blue", "c") + part("white", "d") + "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack' " +
                    "-frames:v 1 -q:v 2 " + quoted(file));
    return read_bytes(file);
}

// The decoder's worst case at the largest size accepted: a 4000 x 4000 blue
// progressive JPEG (every scan kept in memory) without chroma subsampling.
Bytes progressive_jpeg() {
    const fs::path file = fixtures() / "progressive.jpg";
    if (!fs::exists(file))
        run_command("convert -size 4000x4000 xc:blue -interlace JPEG -sampling-factor 1x1 " + quoted(file));
    return read_bytes(file);
}

TagLib::ByteVector to_taglib(const Bytes& b) {
    return TagLib::ByteVector(reinterpret_cast<const char*>(b.data()), static_cast<unsigned>(b.size()));
}

using PictureType = TagLib::ID3v2::AttachedPictureFrame::Type;
// A picture to embed. The type uses ID3v2's numbering for all three containers, and the order in a
// vector of these is the order of storing, which the cases depend on.
struct Attached {
    PictureType type;
    Bytes bytes;
};

void attach_id3v2(const fs::path& mp3, const std::vector<Attached>& pictures) {
    TagLib::MPEG::File f(mp3.c_str());
    // The title keeps the tag from being empty: TagLib does not write an empty ID3v2 tag, and the
    // case "tag without picture" needs one in the file.
    f.ID3v2Tag(true)->setTitle("Tone");
    for (const auto& p : pictures) {
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
        frame->setType(p.type);
        // Declared as PNG whatever the bytes are. The JPEG case must still show its cover, so the
        // format has to be told from the data.
        frame->setMimeType("image/png");
        frame->setPicture(to_taglib(p.bytes));
        // The tag takes ownership of the frame, which is why it is created with a plain new and
        // not deleted here.
        f.ID3v2Tag()->addFrame(frame);
    }
    // A fatal assertion leaves just this helper, not the test that called it, and requires the
    // helper to return void.
    ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4));
}

void attach_flac(const fs::path& flac, const std::vector<Attached>& pictures) {
    TagLib::FLAC::File f(flac.c_str());
    for (const auto& p : pictures) {
        auto* pic = new TagLib::FLAC::Picture;
        // FLAC took over the picture type numbers of ID3v2, so the value can be cast. addPicture
        // below takes ownership of the block.
        pic->setType(static_cast<TagLib::FLAC::Picture::Type>(p.type));
        pic->setData(to_taglib(p.bytes));
        f.addPicture(pic);
    }
    ASSERT_TRUE(f.save());
}

void attach_mp4(const fs::path& m4a, const std::vector<Attached>& pictures) {
    TagLib::MP4::File f(m4a.c_str());
    TagLib::MP4::CoverArtList list;
    // Stored with format Unknown, so the container gives the reader no hint whether the data is
    // JPEG or PNG.
    for (const auto& p : pictures) list.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::Unknown, to_taglib(p.bytes)));
    f.tag()->setItem("covr", TagLib::MP4::Item(list));
    ASSERT_TRUE(f.save());
}

// A FLAC whose primary tag (the Vorbis comment ffmpeg writes) has no picture,
// with an ID3v2 tag holding one placed before the stream.
void prepend_id3v2(const fs::path& flac, const std::vector<Attached>& pictures) {
    TagLib::ID3v2::Tag tag;
    tag.setTitle("Tone");
    for (const auto& p : pictures) {
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
        frame->setType(p.type);
        frame->setPicture(to_taglib(p.bytes));
        tag.addFrame(frame);
    }
    const TagLib::ByteVector rendered = tag.render();
    // Must be read before the output stream below opens the same file, since opening with trunc
    // empties it.
    const Bytes stream = read_bytes(flac);
    std::ofstream out(flac, std::ios::binary | std::ios::trunc);
    out.write(rendered.data(), rendered.size());
    out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    // Flushes the buffered bytes to disk; TagLib opens the file by name next and would otherwise
    // see an incomplete one.
    out.close();
    // The case only means something when TagLib sees both tags.
    TagLib::FLAC::File f(flac.c_str());
    ASSERT_TRUE(f.hasXiphComment());
    ASSERT_TRUE(f.hasID3v2Tag());
    ASSERT_EQ(f.ID3v2Tag()->frameListMap()["APIC"].size(), pictures.size());
}

// Every pixel within `tolerance` of `colour` in each channel.
void expect_all(const CoverImage& img, Rgba colour, int tolerance, const std::string& what) {
    // Checked first because the loop takes the channel from i % 4, and because an empty image
    // would pass the loop without a single comparison.
    ASSERT_EQ(img.pixels.size(), size_t(img.width) * img.height * 4) << what;
    for (size_t i = 0; i < img.pixels.size(); ++i)
        if (std::abs(int(img.pixels[i]) - int(colour[i % 4])) > tolerance) {
            ADD_FAILURE() << what << ": byte " << i << " is " << int(img.pixels[i]) << ", expected "
                          << int(colour[i % 4]);
            // Stops at the first wrong byte: a 2048 x 2048 cover has 16,777,216 of them, and a
            // failure for each would bury the report.
            return;
        }
}

// Does no bounds check. Callers assert the image's width, height and buffer size first and pass
// coordinates inside them.
Rgba pixel(const CoverImage& img, uint32_t x, uint32_t y) {
    const uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

struct FileCase {
    const char* name;
    // Null means nothing is copied: the case writes its own file in `tag` or leaves the path
    // missing.
    const char* base;  // fixture file the case starts from
    std::function<void(const fs::path&)> tag;
    std::optional<Rgba> shown;  // none: no cover
    // Size and tolerance are compared just when `shown` holds a colour; cases without a cover
    // leave them at 0.
    uint32_t width = 0, height = 0;
    int tolerance = 0;
};

}  // namespace

TEST(Cover, ReadsTheFirstPictureOfTheChosenTag) {
    const Bytes gif = read_bytes(fixtures() / "red.gif");
    // Empty bytes would be refused as well, so without this check the GIF cases could pass
    // although no GIF was made.
    ASSERT_FALSE(gif.empty());
    const PictureType front = PictureType::FrontCover, back = PictureType::BackCover;
    const std::vector<FileCase> cases = {
        {"back cover stored first is shown", "tone.mp3",
         [&](const fs::path& f) { attach_id3v2(f, {{back, png(solid(6, 4, kBlue))}, {front, png(solid(8, 8, kRed))}}); },
         kBlue, 6, 4},
        {"JPEG in ID3v2", "tone.mp3", [&](const fs::path& f) { attach_id3v2(f, {{front, jpeg(solid(16, 8, kGreen))}}); },
         kGreen, 16, 8, 8},
        {"FLAC picture block", "tone.flac", [&](const fs::path& f) { attach_flac(f, {{front, png(solid(5, 7, kRed))}}); },
         kRed, 5, 7},
        {"MP4 cover art", "tone.m4a", [&](const fs::path& f) { attach_mp4(f, {{front, jpeg(solid(8, 8, kBlue))}}); },
         kBlue, 8, 8, 8},
        {"picture only in a tag other than the primary one", "tone.flac",
         [&](const fs::path& f) { prepend_id3v2(f, {{front, png(solid(8, 8, kRed))}}); }, std::nullopt},
        {"tag without picture", "tone.mp3", [&](const fs::path& f) { attach_id3v2(f, {}); }, std::nullopt},
        {"no tag at all", "tone.mp3", [](const fs::path&) {}, std::nullopt},
        {"GIF", "tone.mp3", [&](const fs::path& f) { attach_id3v2(f, {{front, gif}}); }, std::nullopt},
        {"BMP", "tone.mp3", [&](const fs::path& f) { attach_id3v2(f, {{front, bmp(solid(8, 8, kRed))}}); },
         std::nullopt},
        {"GIF first, PNG second: only the first is tried", "tone.mp3",
         [&](const fs::path& f) { attach_id3v2(f, {{front, gif}, {back, png(solid(8, 8, kRed))}}); }, std::nullopt},
        {"truncated JPEG", "tone.mp3",
         [&](const fs::path& f) { attach_id3v2(f, {{front, truncated(jpeg(quarters(64, 64)))}}); }, std::nullopt},
        {"not an audio file", nullptr, [](const fs::path& f) { write_bytes(f, "ID3 but nothing else"); }, std::nullopt},
        {"missing file", nullptr, [](const fs::path&) {}, std::nullopt},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = c.base ? c.base : "none.mp3";
        // The running number gives each case its own file, such as "0tone.mp3", and the extension
        // of the base stays at the end.
        const fs::path file = dir / (std::to_string(n++) + base);
        if (c.base) fs::copy_file(fixtures() / c.base, file);
        c.tag(file);
        const std::optional<CoverImage> cover = read_cover(file);
        // Fatal on purpose: past this line cover and expected colour are both present or both
        // absent, which the dereferences below rely on.
        ASSERT_EQ(cover.has_value(), c.shown.has_value());
        if (!cover) continue;
        EXPECT_EQ(cover->width, c.width);
        EXPECT_EQ(cover->height, c.height);
        expect_all(*cover, *c.shown, c.tolerance, c.name);
    }
}

TEST(Cover, RefusesHostilePicturesWithoutDecodingThem) {
    const Bytes jpg = jpeg(quarters(64, 64));
    Bytes garbled = jpg;
    // Damage starts a third of the way in, so the signature survives. XOR with a nonzero value
    // changes each byte it touches, whatever it held.
    for (size_t i = garbled.size() / 3; i < garbled.size(); i += 7) garbled[i] ^= 0x5A;
    // An RGBA row takes 4 bytes per pixel plus a filter byte. 8000 x 8000 needs 8000 * 32,001 =
    // 256,008,000 bytes and the stream supplies 258,000,001, so size is the reason to refuse it,
    // not missing data. 64 x 64 needs 64 * 257 = 16,448 bytes but inflates to 541,800,001, so its
    // dimensions pass and the budget has to stop it.
    const struct {
        const char* name;
        Bytes bytes;
        ImageError error;
    } cases[] = {
        {"header claiming 100,000 x 100,000", hostile_png(100'000, 100'000, 1 + 258), ImageError::TooLarge},
        // Inflates to the full 256 MiB the header promises.
        {"8000 x 8000 of zeros", hostile_png(8000, 8000, 1 + 258 * uint64_t(1'000'000)), ImageError::TooLarge},
        // A small image whose data inflates far beyond its size.
        {"64 x 64 inflating to 512 MiB", hostile_png(64, 64, 1 + 258 * uint64_t(2'100'000)), ImageError::OverBudget},
        {"truncated JPEG", truncated(jpg), ImageError::Corrupt},
        {"truncated PNG", truncated(png(quarters(64, 64))), ImageError::Corrupt},
        {"JPEG signature, then garbage", garbled, ImageError::Corrupt},
        {"GIF", read_bytes(fixtures() / "red.gif"), ImageError::NotPngOrJpeg},
        {"BMP", bmp(solid(4, 4, kRed)), ImageError::NotPngOrJpeg},
        {"nothing", {}, ImageError::NotPngOrJpeg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cover = decode_cover(c.bytes);
        // Has to be fatal, because error() may be read only when there is no value.
        ASSERT_FALSE(cover.has_value());
        EXPECT_EQ(cover.error(), c.error);
    }
}

TEST(Cover, ScalesLargePicturesDownKeepingTheirAspect) {
    // Columns alternating between transparent red and opaque blue.
    const Picture stripes{4096, 2, [](int x, int) { return x % 2 ? kBlue : Rgba{255, 0, 0, 0}; }};
    // Black and white alternate in both directions, so each 2 x 2 block holds two pixels of each.
    const Picture checker{4096, 64, [](int x, int y) { return (x + y) % 2 ? kWhite : Rgba{0, 0, 0, 255}; }};
    // The longer side is brought to the limit and the other follows: 2100 x 1400 becomes 2048 wide
    // and 1400 * 2048 / 2100 = 1365.3, so 1365 high. A `max_side` of 8192 does not lift the bound
    // of 2048, and a picture already within the limits is not enlarged.
    const struct {
        const char* name;
        Bytes bytes;
        uint32_t max_side;
        uint32_t width, height;
        std::optional<Rgba> solid;  // none: the four quarters
    } cases[] = {
        {"2100 x 1400 JPEG, default limits", ffmpeg_quarters(2100, 1400, "jpg"), COVER_MAX_SIDE, 2048, 1365, {}},
        {"3000 x 1500 JPEG, GPU limit 1000", ffmpeg_quarters(3000, 1500, "jpg"), 1000, 1000, 500, {}},
        {"1500 x 3000 PNG, GPU allows 8192", ffmpeg_quarters(1500, 3000, "png"), 8192, 1024, 2048, {}},
        {"1000 x 1000 JPEG fits as it is", ffmpeg_quarters(1000, 1000, "jpg"), COVER_MAX_SIDE, 1000, 1000, {}},
        {"4000 x 4000 progressive JPEG", progressive_jpeg(), COVER_MAX_SIDE, 2048, 2048, kBlue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cover = decode_cover(c.bytes, {.max_side = c.max_side});
        // The streamed message is evaluated only on failure, so error() is not called on a result
        // that holds a cover.
        ASSERT_TRUE(cover.has_value()) << ::testing::PrintToString(cover.error());
        ASSERT_EQ(cover->width, c.width);
        ASSERT_EQ(cover->height, c.height);
        ASSERT_EQ(cover->pixels.size(), size_t(c.width) * c.height * 4);
        if (c.solid) {
            expect_all(*cover, *c.solid, 8, c.name);
            continue;
        }
        // Each quarter's centre keeps its colour: rows and columns are where they were.
        const uint32_t w = c.width, h = c.height;
        // The centres lie far from the borders between quarters, where scaling and JPEG mix
        // neighbouring colours. At 2048 x 1365 they are columns 512 and 1536, rows 341 and 1023.
        const std::pair<std::pair<uint32_t, uint32_t>, Rgba> spots[] = {
            {{w / 4, h / 4}, kRed}, {{3 * w / 4, h / 4}, kGreen}, {{w / 4, 3 * h / 4}, kBlue}, {{3 * w / 4, 3 * h / 4}, kWhite}};
        for (const auto& [at, colour] : spots) {
            const Rgba got = pixel(*cover, at.first, at.second);
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], colour[k], 8) << at.first << "," << at.second;
        }
    }

    // Each output pixel averages the two it replaces: a one-pixel checkerboard
    // becomes an even grey (picking pixels would give black or white)...
    const auto grey = decode_cover(png(checker));
    ASSERT_TRUE(grey.has_value());
    EXPECT_EQ(grey->width, 2048u);
    EXPECT_EQ(grey->height, 32u);
    // The mean of 0 and 255 is 127.5, so a tolerance of 1 accepts rounding either way. It is the
    // stored values that are averaged; a mean taken in linear light would be near 188.
    expect_all(*grey, {128, 128, 128, 255}, 1, "checkerboard");

    // ...and a transparent pixel lends the average no colour.
    const auto blue = decode_cover(png(stripes));
    ASSERT_TRUE(blue.has_value());
    EXPECT_EQ(blue->width, 2048u);
    EXPECT_EQ(blue->height, 1u);
    // Colours are weighted by alpha: red counts 0 and blue 255, which leaves pure blue, and alpha
    // itself averages to 127.5. A plain mean would give a purple of about 128 red and 128 blue.
    expect_all(*blue, {0, 0, 255, 128}, 1, "half transparent");
}

TEST(Cover, LoaderSendsOneMessage) {
    TempDir dir;
    const fs::path with = dir / "with.mp3", without = dir / "without.mp3";
    fs::copy_file(fixtures() / "tone.mp3", with);
    fs::copy_file(fixtures() / "tone.mp3", without);
    attach_id3v2(with, {{PictureType::FrontCover, png(solid(4, 4, kGreen))}});

    for (const auto& [file, has_cover] : {std::pair{with, true}, std::pair{without, false}}) {
        SCOPED_TRACE(file.filename().string());
        auto [tx, rx] = make_channel<std::optional<CoverImage>>();
        // Joining before the receive means the loader has finished, so a single try_recv without
        // waiting is enough to see its message.
        std::thread(load_cover, file, std::move(tx), CoverLimits{}).join();
        auto msg = rx.try_recv();
        ASSERT_TRUE(msg.has_value());
        // Two layers: the outer value says a message came, the inner one whether it holds a cover.
        // A file without a picture still sends a message, with an empty inner value.
        ASSERT_EQ(msg.value().has_value(), has_cover);
        if (has_cover) expect_all(*msg.value(), kGreen, 0, "cover");
        EXPECT_TRUE(rx.try_recv().is_closed());  // one message, and the sender is gone
    }

    // Quick track changes: five loaders at once, the first four superseded
    // (their receivers dropped) before they finish. They end without harm;
    // the last one delivers.
    std::vector<std::thread> loaders;
    // Declared outside the loop so that the fifth receiver outlives its iteration; the other four
    // are destroyed at the end of theirs, whether or not their loader has sent yet.
    std::optional<Receiver<std::optional<CoverImage>>> last;
    for (int i = 0; i < 5; ++i) {
        auto [tx, rx] = make_channel<std::optional<CoverImage>>();
        loaders.emplace_back(load_cover, with, std::move(tx), CoverLimits{});
        if (i == 4) last.emplace(std::move(rx));
    }
    // All threads are joined before the first fatal assertion: leaving the test with a joinable
    // thread in the vector would terminate the process.
    for (auto& t : loaders) t.join();
    auto msg = last->try_recv();
    ASSERT_TRUE(msg.has_value());
    ASSERT_TRUE(msg.value().has_value());
    expect_all(*msg.value(), kGreen, 0, "last cover");
    EXPECT_TRUE(last->try_recv().is_closed());
}
