#include "cover/cover.h"

#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "support/audio_fixtures.h"
#include "support/temp_dir.h"

namespace tolvaren {
void PrintTo(ImageError e, std::ostream* os) {
    constexpr const char* kNames[] = {"NotPngOrJpeg", "TooLarge", "OverBudget", "Corrupt", "TooManyScans", "Cancelled"};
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
    return {w, h, [c](int, int) { return c; }};
}

// Red, green, blue and white quarters (top-left, top-right, bottom-left, bottom-right).
Picture quarters(int w, int h) {
    return {w, h, [w, h](int x, int y) {
                const bool right = x >= w / 2, bottom = y >= h / 2;
                return bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
            }};
}

void append(void* context, void* data, int size) {
    auto* out = static_cast<Bytes*>(context);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

Bytes png(const Picture& p) {
    stbi_write_png_compression_level = 1;  // big test pictures, made quickly
    Bytes out;
    const auto px = p.rgba();
    stbi_write_png_to_func(append, &out, p.width, p.height, 4, px.data(), p.width * 4);
    return out;
}

Bytes jpeg(const Picture& p) {
    Bytes out;
    const auto px = p.rgba();
    stbi_write_jpg_to_func(append, &out, p.width, p.height, 4, px.data(), 95);
    return out;
}

Bytes bmp(const Picture& p) {
    Bytes out;
    const auto px = p.rgba();
    stbi_write_bmp_to_func(append, &out, p.width, p.height, 4, px.data());
    return out;
}

Bytes read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Hand-made PNGs for the hostile cases.
uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
    return be32(uint32_t(data.size())) + type + data + be32(crc32(type + data));
}

// A zlib stream that inflates to `size` zero bytes (size = 1 + 258 k): a
// literal zero, then copies of 258 bytes from one byte back, 13 bits each.
std::string zeros_zlib(uint64_t size) {
    std::string out = "\x78\x01";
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
    for (uint64_t n = 1; n + 258 <= size; n += 258) {
        code(0xC5, 8);           // length 258
        code(0, 5);              // distance 1
    }
    code(0, 7);                  // end of block
    if (bits > 0) put(0, 8 - bits);
    const uint32_t adler = (uint32_t(size % 65521) << 16) | 1;  // of zeros only
    return out + be32(adler);
}

// An 8-bit RGBA PNG declaring w x h whose pixel data inflates to `inflated` bytes.
Bytes hostile_png(uint32_t w, uint32_t h, uint64_t inflated) {
    const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
    const std::string file = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
                             chunk("IDAT", zeros_zlib(inflated)) + chunk("IEND", "");
    return Bytes(file.begin(), file.end());
}

Bytes truncated(Bytes b) {
    b.resize(b.size() / 2);
    return b;
}

// The audio files every case starts from and a GIF (which the stb writer
// cannot make); made once for all tests.
const fs::path& fixtures() {
    static TempDir dir;
    static bool made = [] {
        make_tone(dir / "tone.mp3", "-c:a libmp3lame -b:a 32k -id3v2_version 0", 1);
        make_tone(dir / "tone.flac", "-c:a flac", 1);
        make_tone(dir / "tone.m4a", "-c:a aac -b:a 32k", 1);
        make_with_ffmpeg(dir / "red.gif", "ffmpeg -v error -nostdin -y -f lavfi -i color=c=red:s=8x8 -frames:v 1");
        return true;
    }();
    (void)made;
    return dir.path();
}

// Large pictures of four quarters like quarters(), made by the ffmpeg program
// (faster than drawing and encoding them here, above all under sanitizers).
Bytes ffmpeg_quarters(int w, int h, const char* ext) {
    const std::string half = std::to_string(w / 2) + "x" + std::to_string(h / 2);
    auto part = [&](const char* colour, const char* label) {
        return std::string("color=c=") + colour + ":s=" + half + ":d=1[" + label + "];";
    };
    const fs::path file = fixtures() / ("quarters-" + std::to_string(w) + "x" + std::to_string(h) + "." + ext);
    if (!fs::exists(file))
        make_with_ffmpeg(file, "ffmpeg -v error -nostdin -y -filter_complex '" + part("red", "a") + part("lime", "b") +
                                   part("blue", "c") + part("white", "d") +
                                   "[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack' -frames:v 1 -q:v 2");
    return read_bytes(file);
}

// A 4000 x 4000 blue progressive JPEG, whose every coefficient the decoder
// keeps until the last scan: with 4:2:0 subsampling (1.5 samples a pixel)
// they fit the decode's budget, without subsampling (3 a pixel) they do not.
Bytes progressive_jpeg(const char* sampling) {
    const fs::path file = fixtures() / (std::string("progressive-") + sampling + ".jpg");
    if (!fs::exists(file))
        run_command("convert -size 4000x4000 xc:blue -interlace JPEG -sampling-factor " + std::string(sampling) + " " +
                    quoted(file));
    return read_bytes(file);
}

// Four quarters as quarters(), made by ImageMagick, as an interlaced (Adam7) PNG.
Bytes interlaced_quarters(int w, int h) {
    const fs::path file = fixtures() / ("interlaced-" + std::to_string(w) + "x" + std::to_string(h) + ".png");
    if (!fs::exists(file)) {
        const std::string half = "-size " + std::to_string(w / 2) + "x" + std::to_string(h / 2);
        run_command("convert " + half + " xc:red " + half + " xc:lime +append '(' " + half + " xc:blue " + half +
                    " xc:white +append ')' -append -interlace PNG " + quoted(file));
    }
    Bytes b = read_bytes(file);
    EXPECT_TRUE(b.size() > 28 && b[28] == 1) << "the fixture is not interlaced";  // IHDR's interlace method
    return b;
}

// A grey progressive JPEG of side x side whose every coefficient is sent in
// its own scan and then refined bit by bit: 11 scans for the DC and for each
// of the 63 AC coefficients, 704 in all, each a pass over the whole picture.
Bytes many_scan_jpeg(int side, uint8_t grey) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    jpeg_mem_dest(&c, &buffer, &length);
    c.image_width = side;
    c.image_height = side;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    std::vector<jpeg_scan_info> scans;
    for (int k = 0; k < 64; ++k) {
        scans.push_back({1, {0}, k, k, 0, 10});
        for (int al = 9; al >= 0; --al) scans.push_back({1, {0}, k, k, al + 1, al});
    }
    c.scan_info = scans.data();
    c.num_scans = static_cast<int>(scans.size());
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(side), grey);
    while (c.next_scanline < c.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(buffer, buffer + length);
    std::free(buffer);
    return out;
}

// A JPEG whose frame header claims w x h (the data is that of a small one).
Bytes jpeg_claiming(uint16_t w, uint16_t h, Bytes b = jpeg(solid(16, 16, kRed))) {
    for (size_t i = 2; i + 9 < b.size(); ++i)
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {  // SOF: length, precision, height, width
            b[i + 5] = uint8_t(h >> 8), b[i + 6] = uint8_t(h);
            b[i + 7] = uint8_t(w >> 8), b[i + 8] = uint8_t(w);
            return b;
        }
    ADD_FAILURE() << "no SOF marker";
    return b;
}

TagLib::ByteVector to_taglib(const Bytes& b) {
    return TagLib::ByteVector(reinterpret_cast<const char*>(b.data()), static_cast<unsigned>(b.size()));
}

using PictureType = TagLib::ID3v2::AttachedPictureFrame::Type;
struct Attached {
    PictureType type;
    Bytes bytes;
};

void attach_id3v2(const fs::path& mp3, const std::vector<Attached>& pictures) {
    TagLib::MPEG::File f(mp3.c_str());
    f.ID3v2Tag(true)->setTitle("Tone");
    for (const auto& p : pictures) {
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
        frame->setType(p.type);
        frame->setMimeType("image/png");
        frame->setPicture(to_taglib(p.bytes));
        f.ID3v2Tag()->addFrame(frame);
    }
    ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4));
}

void attach_flac(const fs::path& flac, const std::vector<Attached>& pictures) {
    TagLib::FLAC::File f(flac.c_str());
    for (const auto& p : pictures) {
        auto* pic = new TagLib::FLAC::Picture;
        pic->setType(static_cast<TagLib::FLAC::Picture::Type>(p.type));
        pic->setData(to_taglib(p.bytes));
        f.addPicture(pic);
    }
    ASSERT_TRUE(f.save());
}

void attach_mp4(const fs::path& m4a, const std::vector<Attached>& pictures) {
    TagLib::MP4::File f(m4a.c_str());
    TagLib::MP4::CoverArtList list;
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
    const Bytes stream = read_bytes(flac);
    std::ofstream out(flac, std::ios::binary | std::ios::trunc);
    out.write(rendered.data(), rendered.size());
    out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    out.close();
    // The case only means something when TagLib sees both tags.
    TagLib::FLAC::File f(flac.c_str());
    ASSERT_TRUE(f.hasXiphComment());
    ASSERT_TRUE(f.hasID3v2Tag());
    ASSERT_EQ(f.ID3v2Tag()->frameListMap()["APIC"].size(), pictures.size());
}

// Every pixel within `tolerance` of `colour` in each channel.
void expect_all(const CoverImage& img, Rgba colour, int tolerance, const std::string& what) {
    ASSERT_EQ(img.pixels.size(), size_t(img.width) * img.height * 4) << what;
    for (size_t i = 0; i < img.pixels.size(); ++i)
        if (std::abs(int(img.pixels[i]) - int(colour[i % 4])) > tolerance) {
            ADD_FAILURE() << what << ": byte " << i << " is " << int(img.pixels[i]) << ", expected "
                          << int(colour[i % 4]);
            return;
        }
}

Rgba pixel(const CoverImage& img, uint32_t x, uint32_t y) {
    const uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

struct FileCase {
    const char* name;
    const char* base;  // fixture file the case starts from
    std::function<void(const fs::path&)> tag;
    std::optional<Rgba> shown;  // none: no cover
    uint32_t width = 0, height = 0;
    int tolerance = 0;
};

}  // namespace

TEST(Cover, ReadsTheFirstPictureOfTheChosenTag) {
    const Bytes gif = read_bytes(fixtures() / "red.gif");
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
        const fs::path file = dir / (std::to_string(n++) + base);
        if (c.base) fs::copy_file(fixtures() / c.base, file);
        c.tag(file);
        const std::optional<CoverImage> cover = read_cover(file);
        ASSERT_EQ(cover.has_value(), c.shown.has_value());
        if (!cover) continue;
        EXPECT_EQ(cover->width, c.width);
        EXPECT_EQ(cover->height, c.height);
        expect_all(*cover, *c.shown, c.tolerance, c.name);
    }
}

// A track without a picture of its own shows the one kept in its folder.
TEST(Cover, FolderPictureStandsInForAMissingEmbeddedOne) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, Bytes>> files;  // relative to the album folder
        const char* track;                                 // relative to the album folder
        std::optional<Rgba> shown;
        bool embedded = false;  // the track holds a green picture of its own
    };
    const Bytes red = png(solid(4, 4, kRed)), blue = jpeg(solid(8, 8, kBlue)), white = png(solid(4, 4, kWhite));
    const Bytes junk{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'};
    const std::vector<Case> cases = {
        {"cover.jpg", {{"cover.jpg", blue}}, "t.mp3", kBlue},
        {"any case", {{"FoLdEr.JPEG", blue}}, "t.mp3", kBlue},
        {"front.png", {{"front.png", red}}, "t.mp3", kRed},
        {"album.PNG", {{"album.PNG", red}}, "t.mp3", kRed},
        {"names in order: cover before folder", {{"folder.png", red}, {"Cover.png", white}}, "t.mp3", kWhite},
        {"names before extensions", {{"album.jpg", blue}, {"front.png", red}}, "t.mp3", kRed},
        {"extensions in order", {{"cover.png", red}, {"cover.jpeg", blue}}, "t.mp3", kBlue},
        {"other names are not covers", {{"back.jpg", blue}, {"cover.gif", red}, {"covers.png", red}}, "t.mp3",
         std::nullopt},
        {"a folder is not a picture", {{"cover.jpg/x", red}, {"folder.png", white}}, "t.mp3", kWhite},
        {"an unreadable picture shows none, not the next", {{"cover.jpg", junk}, {"folder.png", red}}, "t.mp3",
         std::nullopt},
        {"the embedded picture wins", {{"cover.png", red}}, "t.mp3", kGreen, true},
        {"disc folder: the album's picture", {{"cover.png", red}}, "CD1/t.mp3", kRed},
        {"disc folder named with a space", {{"folder.jpg", blue}}, "Disc 2/t.mp3", kBlue},
        {"disc folder with its own picture", {{"cover.png", red}, {"disk_03/cover.png", white}}, "disk_03/t.mp3",
         kWhite},
        {"not a disc folder: the parent is not looked at", {{"cover.png", red}}, "Extras/t.mp3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir album;
        for (const auto& [name, bytes] : c.files) {
            fs::create_directories((album / name).parent_path());
            write_bytes(album / name, std::string(bytes.begin(), bytes.end()));
        }
        const fs::path track = album / c.track;
        fs::create_directories(track.parent_path());
        fs::copy_file(fixtures() / "tone.mp3", track);
        if (c.embedded) attach_id3v2(track, {{PictureType::FrontCover, png(solid(2, 2, kGreen))}});
        const std::optional<CoverImage> cover = read_cover(track);
        ASSERT_EQ(cover.has_value(), c.shown.has_value());
        if (cover) expect_all(*cover, *c.shown, 8, c.name);
    }
    for (const char* name : {"CD1", "cd 2", "Disc-10", "DISK_3", "disc2"}) EXPECT_TRUE(is_disc_folder_name(name)) << name;
    for (const char* name : {"CD", "Discs 1", "disc one", "cd1a", "Bonus CD1"}) EXPECT_FALSE(is_disc_folder_name(name)) << name;
}

TEST(Cover, RefusesHostilePicturesWithoutDecodingThem) {
    const Bytes jpg = jpeg(quarters(64, 64));
    Bytes garbled = jpg;
    for (size_t i = garbled.size() / 3; i < garbled.size(); i += 7) garbled[i] ^= 0x5A;
    std::atomic<bool> cancelled{true};
    const struct {
        const char* name;
        Bytes bytes;
        ImageError error;
        const std::atomic<bool>* cancel = nullptr;
    } cases[] = {
        {"PNG header claiming 100,000 x 100,000", hostile_png(100'000, 100'000, 1 + 258), ImageError::TooLarge},
        {"PNG header claiming 65536 x 32769 (just over 2^31 pixels)", hostile_png(65536, 32769, 1 + 258),
         ImageError::TooLarge},
        {"JPEG header claiming 65000 x 65000", jpeg_claiming(65000, 65000), ImageError::TooLarge},
        {"JPEG header claiming 65535 x 100", jpeg_claiming(65535, 100), ImageError::TooLarge},
        // Even the DC coefficients alone and a bit a block for the others
        // take 250 MB.
        {"grey progressive JPEG claiming 40000 x 40000", jpeg_claiming(40000, 40000, many_scan_jpeg(64, 90)),
         ImageError::OverBudget},
        // A single row of 2^31 - 1 pixels: 8 GiB a row.
        {"PNG of one row 2^31 - 1 pixels wide", hostile_png(0x7FFFFFFF, 1, 1 + 258), ImageError::OverBudget},
        {"truncated JPEG", truncated(jpg), ImageError::Corrupt},
        {"truncated PNG", truncated(png(quarters(64, 64))), ImageError::Corrupt},
        {"JPEG signature, then garbage", garbled, ImageError::Corrupt},
        {"GIF", read_bytes(fixtures() / "red.gif"), ImageError::NotPngOrJpeg},
        {"BMP", bmp(solid(4, 4, kRed)), ImageError::NotPngOrJpeg},
        {"nothing", {}, ImageError::NotPngOrJpeg},
        {"JPEG while told to stop", jpg, ImageError::Cancelled, &cancelled},
        {"PNG while told to stop", png(quarters(64, 64)), ImageError::Cancelled, &cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cover = decode_cover(c.bytes, {}, c.cancel);
        ASSERT_FALSE(cover.has_value());
        EXPECT_EQ(cover.error(), c.error);
    }
}

TEST(Cover, PngDataBeyondItsSizeIsNeverInflated) {
    // Zlib streams of zeros: 8000 x 8000 transparent pixels (256 MiB
    // inflated, read a row at a time), and a 64 x 64 picture followed by
    // 512 MiB more, of which nothing past the picture is inflated.
    const struct {
        const char* name;
        Bytes bytes;
        uint32_t width, height;
    } cases[] = {
        {"8000 x 8000 of zeros", hostile_png(8000, 8000, 1 + 258 * uint64_t(1'000'000)), 2048, 2048},
        {"64 x 64 inflating to 512 MiB", hostile_png(64, 64, 1 + 258 * uint64_t(2'100'000)), 64, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cover = decode_cover(c.bytes);
        ASSERT_TRUE(cover.has_value()) << ::testing::PrintToString(cover.error());
        EXPECT_EQ(cover->width, c.width);
        EXPECT_EQ(cover->height, c.height);
        expect_all(*cover, {0, 0, 0, 0}, 0, c.name);
    }
}

TEST(Cover, ProgressiveJpegKeepsOnlyTheCoefficientsItsScaleReads) {
    // A busy 1000 x 800 progressive picture, decoded at every scale once with
    // all its coefficients (4.6 MiB of them without subsampling) and once
    // within a budget too small for that: the pixels must not differ at all.
    const fs::path png_file = fixtures() / "busy.png";
    make_with_ffmpeg(png_file,
                     "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=1000x800 -vf noise=alls=20:allf=u -frames:v 1");
    // Each budget is below what libjpeg's own arrays take (4.6 MiB without
    // subsampling, 2.3 MiB with 4:2:0), so every decode within it goes
    // through the store. With 4:2:0 the chroma is decoded at twice the
    // scale, so scales 4/8 and 7/8 need nearly every coefficient.
    const struct {
        const char* sampling;
        size_t budget;
        std::vector<uint32_t> sides;  // 125 px a step of libjpeg's scale
    } cases[] = {
        {"1x1", size_t{9} << 19, {125, 250, 375, 500, 625, 750, 875}},
        {"2x2", size_t{2} << 20, {125, 250, 375, 625}},
    };
    for (const auto& c : cases) {
        const fs::path file = fixtures() / (std::string("busy-") + c.sampling + ".jpg");
        run_command("convert " + quoted(png_file) + " -quality 95 -interlace JPEG -sampling-factor " + c.sampling +
                    " " + quoted(file));
        const Bytes bytes = read_bytes(file);
        for (uint32_t side : c.sides) {
            SCOPED_TRACE(std::string(c.sampling) + ", longest side " + std::to_string(side));
            DecodeLimits all;
            all.max_side = side;
            DecodeLimits tight = all;
            tight.max_bytes = c.budget;
            const auto expected = decode_image(bytes.data(), bytes.size(), all);
            const auto got = decode_image(bytes.data(), bytes.size(), tight);
            ASSERT_TRUE(expected.has_value());
            ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(got.error());
            EXPECT_EQ(got->width, int(side));
            EXPECT_EQ(got->width, expected->width);
            EXPECT_EQ(got->height, expected->height);
            EXPECT_TRUE(got->pixels == expected->pixels);
        }
    }
    // At full size every coefficient is needed: within that budget the
    // picture comes at the largest scale that fits, 7/8.
    DecodeLimits tight;
    tight.max_bytes = size_t{9} << 19;
    const Bytes full = read_bytes(fixtures() / "busy-1x1.jpg");
    const auto smaller = decode_image(full.data(), full.size(), tight);
    ASSERT_TRUE(smaller.has_value()) << ::testing::PrintToString(smaller.error());
    EXPECT_EQ(smaller->width, 875);
    EXPECT_EQ(smaller->height, 700);
}

TEST(Cover, ProgressiveJpegWithHundredsOfScansIsStopped) {
    const Bytes many = many_scan_jpeg(512, 200);
    const auto refused = decode_cover(many);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ImageError::TooManyScans);

    // The picture itself is sound: allowed its scans, it decodes.
    DecodeLimits patient;
    patient.max_scans = 1000;
    const auto decoded = decode_image(many.data(), many.size(), patient);
    ASSERT_TRUE(decoded.has_value()) << ::testing::PrintToString(decoded.error());
    EXPECT_EQ(decoded->width, 512);
    CoverImage img{decoded->pixels, 512, 512};
    expect_all(img, {200, 200, 200, 255}, 2, "many scans");
}

TEST(Cover, ScalesLargePicturesDownKeepingTheirAspect) {
    // Columns alternating between transparent red and opaque blue.
    const Picture stripes{4096, 2, [](int x, int) { return x % 2 ? kBlue : Rgba{255, 0, 0, 0}; }};
    const Picture checker{4096, 64, [](int x, int y) { return (x + y) % 2 ? kWhite : Rgba{0, 0, 0, 255}; }};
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
        {"4000 x 4000 progressive JPEG, 4:2:0", progressive_jpeg("2x2"), COVER_MAX_SIDE, 2048, 2048, kBlue},
        // libjpeg alone would keep 96 MiB of coefficients.
        {"4000 x 4000 progressive JPEG, 4:4:4", progressive_jpeg("1x1"), COVER_MAX_SIDE, 2048, 2048, kBlue},
        {"5000 x 5000 JPEG", ffmpeg_quarters(5000, 5000, "jpg"), COVER_MAX_SIDE, 2048, 2048, {}},
        {"9000 x 3000 JPEG, GPU allows 8192", ffmpeg_quarters(9000, 3000, "jpg"), 8192, 2048, 683, {}},
        {"5000 x 3000 PNG", ffmpeg_quarters(5000, 3000, "png"), COVER_MAX_SIDE, 2048, 1229, {}},
        {"4096 x 4096 interlaced PNG", interlaced_quarters(4096, 4096), COVER_MAX_SIDE, 2048, 2048, {}},
        {"5000 x 2000 interlaced PNG, GPU limit 1000", interlaced_quarters(5000, 2000), 1000, 1000, 400, {}},
        {"300 x 200 interlaced PNG fits as it is", interlaced_quarters(300, 200), COVER_MAX_SIDE, 300, 200, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cover = decode_cover(c.bytes, {.max_side = c.max_side});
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
    expect_all(*grey, {128, 128, 128, 255}, 1, "checkerboard");

    // ...and a transparent pixel lends the average no colour.
    const auto blue = decode_cover(png(stripes));
    ASSERT_TRUE(blue.has_value());
    EXPECT_EQ(blue->width, 2048u);
    EXPECT_EQ(blue->height, 1u);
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
        std::thread(load_cover, file, std::move(tx), CoverLimits{}, nullptr).join();
        auto msg = rx.try_recv();
        ASSERT_TRUE(msg.has_value());
        ASSERT_EQ(msg.value().has_value(), has_cover);
        if (has_cover) expect_all(*msg.value(), kGreen, 0, "cover");
        EXPECT_TRUE(rx.try_recv().is_closed());  // one message, and the sender is gone
    }

    // Quick track changes: five loaders at once, the first four superseded
    // (their receivers dropped) before they finish. They end without harm;
    // the last one delivers.
    std::vector<std::thread> loaders;
    std::optional<Receiver<std::optional<CoverImage>>> last;
    for (int i = 0; i < 5; ++i) {
        auto [tx, rx] = make_channel<std::optional<CoverImage>>();
        loaders.emplace_back(load_cover, with, std::move(tx), CoverLimits{}, nullptr);
        if (i == 4) last.emplace(std::move(rx));
    }
    for (auto& t : loaders) t.join();
    auto msg = last->try_recv();
    ASSERT_TRUE(msg.has_value());
    ASSERT_TRUE(msg.value().has_value());
    expect_all(*msg.value(), kGreen, 0, "last cover");
    EXPECT_TRUE(last->try_recv().is_closed());
}

namespace {

// Threads of this process now, and those named "art-loader" (on Linux; none
// counted elsewhere).
std::pair<int, int> thread_counts() {
    int all = 0, loaders = 0;
#ifdef __linux__  // (under Wine, /proc is Linux's, without Windows' thread names)
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        ++all;
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        loaders += name == "art-loader";
    }
#endif
    return {all, loaders};
}

// A field of /proc/self/status in KiB; -1 where there is none.
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

}  // namespace

TEST(Cover, QuickTrackChangesCostOneDecodeAtATime) {
    // Three tracks with large grainy covers (a few MB each, like scans),
    // told apart by their shapes.
    TempDir dir;
    const std::pair<int, int> shapes[] = {{4000, 4000}, {4000, 3000}, {4000, 2000}};
    std::vector<fs::path> tracks;
    for (const auto& [w, h] : shapes) {
        const fs::path jpg = dir / (std::to_string(h) + ".jpg");
        make_with_ffmpeg(jpg, "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=" + std::to_string(w) + "x" +
                                  std::to_string(h) + " -vf noise=alls=12:allf=u -frames:v 1 -q:v 2");
        tracks.push_back(dir / (std::to_string(h) + ".mp3"));
        fs::copy_file(fixtures() / "tone.mp3", tracks.back());
        attach_id3v2(tracks.back(), {{PictureType::FrontCover, read_bytes(jpg)}});
    }

    std::optional<CoverLoader> loader(CoverLoader::start());
    // The thread names itself as it starts.
    for (int i = 0; i < 100 && thread_counts().second == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto [threads_before, loaders_before] = thread_counts();
    EXPECT_EQ(loaders_before, thread_counts().first ? 1 : 0);
    // The peak resident size from here on (writing 5 resets it).
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rss_before = status_kib("VmRSS");

    // 60 changes at 30 a second, each superseding the last, as the UI does.
    constexpr int kRequests = 60;
    std::vector<Receiver<CoverLoader::Result>> receivers;
    int most_threads = 0, most_loaders = 0;
    for (int i = 0; i < kRequests; ++i) {
        auto [tx, rx] = make_channel<CoverLoader::Result>();
        loader->request(tracks[size_t(i) % tracks.size()], std::move(tx));
        receivers.push_back(std::move(rx));
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
        const auto [threads, loaders] = thread_counts();
        most_threads = std::max(most_threads, threads);
        most_loaders = std::max(most_loaders, loaders);
    }
    // The latest request's picture comes.
    auto last = receivers.back().recv_timeout(std::chrono::seconds(60));
    ASSERT_TRUE(last.has_value());
    ASSERT_TRUE(last.value().has_value());
    const auto [w, h] = shapes[size_t(kRequests - 1) % tracks.size()];
    EXPECT_EQ(last.value()->width, 2048u);
    EXPECT_EQ(last.value()->height, uint32_t(2048 * h / w));
    EXPECT_TRUE(receivers.back().recv_timeout(std::chrono::seconds(5)).is_closed());

    // Every earlier request was dropped while waiting or stopped in its
    // decode: few pictures reached a receiver, and every channel is closed
    // (the loader keeps no sender of a request it has given up).
    int delivered = 0;
    for (size_t i = 0; i + 1 < receivers.size(); ++i) {
        auto msg = receivers[i].try_recv();
        if (msg.has_value()) {
            delivered += msg.value().has_value();
            msg = receivers[i].try_recv();
        }
        EXPECT_TRUE(msg.is_closed()) << "request " << i;
    }
    EXPECT_LT(delivered, kRequests / 2);

    if (!thread_counts().first) GTEST_SKIP() << "no /proc/self/task here";
    EXPECT_EQ(most_loaders, 1);
    EXPECT_LE(most_threads, threads_before);
    const long peak = status_kib("VmHWM");
    std::printf("threads at most %d (art-loader %d); resident %ld KiB before, peak %ld KiB\n", most_threads,
                most_loaders, rss_before, peak);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "resident size is the sanitizer's here";
#else
    // One decode's budget (64 MiB), a picture's bytes and two results of
    // 16 MiB: far below 256 MiB.
    EXPECT_LT(peak - rss_before, 256 * 1024) << "peak " << peak << " KiB, before " << rss_before << " KiB";
#endif
}

TEST(Cover, LoaderStopsAtOnceWhenDropped) {
    // Dropping the loader stops the decode under way: a picture whose
    // hundreds of scans would otherwise be decoded to the end.
    TempDir dir;
    const fs::path track = dir / "many.mp3";
    fs::copy_file(fixtures() / "tone.mp3", track);
    attach_id3v2(track, {{PictureType::FrontCover, many_scan_jpeg(1024, 90)}});
    auto [tx, rx] = make_channel<CoverLoader::Result>();
    {
        CoverLoader loader = CoverLoader::start();
        loader.request(track, std::move(tx));
    }
    // The thread is gone: its sender too.
    auto msg = rx.try_recv();
    if (msg.has_value()) {
        EXPECT_FALSE(msg.value().has_value());
        msg = rx.try_recv();
    }
    EXPECT_TRUE(msg.is_closed());
    EXPECT_EQ(thread_counts().second, 0);
}
