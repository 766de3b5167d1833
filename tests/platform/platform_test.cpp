// The platform layer on the system the tests run on (Linux, or Windows
// under Wine).
#include "platform/display_scale.h"
#include "platform/file_identity.h"
#include "platform/path_text.h"
#include "platform/file_io.h"
#include "platform/fonts.h"
#include "platform/instance_lock.h"
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "support/host.h"
#include "support/temp_dir.h"
#include "util/text.h"

using namespace tolvaren;
using tolvaren::testing::native;
using tolvaren::testing::TempDir;
namespace fs = std::filesystem;

// Each row is taken from path to bytes and back. The bytes of a Unicode path must equal the UTF-8
// text, while those of any other path must fail is_valid_utf8, so the two kinds can be told apart
// by the bytes alone. file_name_text has a value for the Unicode rows only.
TEST(PathBytes, UnicodePathsAreUtf8AndOthersRoundTrip) {
    struct Case {
        const char* path;  // "\xE9" and the like: not valid Unicode (see native())
        bool unicode;
    };
    // The two names that differ only in \xE9 against \xE8 are there for the check on duplicates
    // below: a conversion that put one substitute for every bad byte would give both the same
    // bytes.
    const Case cases[] = {
        {"/music/a.mp3", true},        {"/music/caf\xC3\xA9 \xF0\x9F\x8E\xB5.flac", true},
        {"/music/caf\xE9.mp3", false}, {"/music/caf\xE8.mp3", false},
        {"/m/\xFF", false},            {"/m/\xED\xA0\x80x", false},
    };
    std::vector<std::string> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto path = native(c.path);
        const std::string bytes = platform::path_to_bytes(path);
        // The exact bytes of a non-Unicode path are not fixed here; they only have to be invalid
        // as UTF-8, convert back to the same path and differ from the other rows.
        if (c.unicode) {
            EXPECT_EQ(bytes, c.path);
        }
        EXPECT_EQ(is_valid_utf8(bytes), c.unicode);
        EXPECT_EQ(platform::path_from_bytes(bytes), path);
        EXPECT_EQ(platform::file_name_text(fs::path(path)).has_value(), c.unicode);
        seen.push_back(bytes);
    }
    // No two paths share their bytes.
    std::sort(seen.begin(), seen.end());
    // Sorting has put equal strings side by side, so adjacent_find meets any duplicate.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    // Bytes no path gives still make a path.
    EXPECT_FALSE(platform::path_from_bytes("\xC0\xAF").empty());
}

// Identity belongs to the folder, not to its spelling: a/b/.. leads back to a and must give the
// same id. The folder b is created because the system resolves the dots through it. A folder that
// does not exist has no id.
TEST(FolderIdentity, SameFolderUnderTwoSpellingsDifferentFoldersApart) {
    TempDir dir;
    fs::create_directories(dir / "a" / "b");
    fs::create_directories(dir / "c");
    const auto a = platform::folder_id(dir / "a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(platform::folder_id(dir / "a" / "b" / ".."), a);
    EXPECT_NE(platform::folder_id(dir / "c"), a);
    EXPECT_EQ(platform::folder_id(dir / "missing"), std::nullopt);
}

TEST(FileAccess, OpensAnyNameAndSeeksPast4GiB) {
    TempDir dir;
    const fs::path file = dir / fs::path(u8"caf\u00e9 \u266a.bin");
    std::ofstream(file, std::ios::binary) << "0123456789";
    std::FILE* f = platform::open_file(file, false);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(platform::seek_file(f, 4, SEEK_SET), 0);
    EXPECT_EQ(std::fgetc(f), '4');
    // Offsets past 32 bits are kept (a long is 32 bits on Windows).
    const int64_t far = int64_t{5} << 30;
    ASSERT_EQ(platform::seek_file(f, far, SEEK_SET), 0);
    EXPECT_EQ(platform::tell_file(f), far);
    // Seeking past the end wrote nothing, so the end of the file is still at its ten bytes.
    ASSERT_EQ(platform::seek_file(f, 0, SEEK_END), 0);
    EXPECT_EQ(platform::tell_file(f), 10);
    std::fclose(f);
    EXPECT_EQ(platform::open_file(dir / "missing.bin", false), nullptr);
}

// Opening a library and looking up a symbol both give either a value or an error text. The library
// and function are ones that the system itself provides, so nothing has to be built for the test.
TEST(SharedLibrary, LoadsALibraryAndFindsItsFunctionsOrSaysWhy) {
#ifdef _WIN32
    const char* present = "kernel32.dll";
    const char* function = "GetTickCount64";
#else
    const char* present = "libm.so.6";
    const char* function = "fabs";
#endif
    auto lib = platform::SharedLibrary::open(present);
    ASSERT_TRUE(lib.has_value()) << lib.error();
    auto address = lib->symbol(function);
    ASSERT_TRUE(address.has_value()) << address.error();
#ifndef _WIN32
    // The address is called through the signature of fabs, which proves that it is the function
    // and not just some non-null value. 2.5 is exact in binary, so plain equality holds.
    EXPECT_EQ(reinterpret_cast<double (*)(double)>(*address)(-2.5), 2.5);
#endif
    auto missing_function = lib->symbol("tolvaren_no_such_function");
    ASSERT_FALSE(missing_function.has_value());
    // The error must name the symbol that was asked for, so that a log tells which function a
    // library lacks.
    EXPECT_NE(missing_function.error().find("tolvaren_no_such_function"), std::string::npos);
    auto missing = platform::SharedLibrary::open("tolvaren-no-such-library.so.1");
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().empty());
}

TEST(Fonts, TheFirstFaceDrawsLatinAndSomeFaceTheSymbols) {
    const auto faces = platform::font_faces();
    ASSERT_FALSE(faces.empty()) << "no installed font found";
    for (char32_t c : U"AZaz09") {
        // Looping over a string literal also visits its terminating zero, which is no character to
        // look for.
        if (c == 0) continue;
        EXPECT_TRUE(faces.front().covers(c)) << faces.front().file.string();
    }
    for (char32_t c : U"\u25B6\u23F8\u266A") {
        if (c == 0) continue;
        // The symbols may come from any face in the chain; only the Latin letters and digits have
        // to be in the first.
        EXPECT_TRUE(std::any_of(faces.begin(), faces.end(), [&](const platform::FontFace& f) { return f.covers(c); }))
            << "U+" << std::hex << static_cast<uint32_t>(c);
    }
    EXPECT_FALSE(faces.front().covers(0x10FFFD));  // a private-use code point no UI font has
}

// A face is told regular by its own style bits and weight, whatever its file
// or family is called; the first face of the chain is a regular one.
TEST(Fonts, RegularFacesAreToldByWhatTheySayOfThemselves) {
#ifdef _WIN32
    const std::filesystem::path dejavu = "Z:\\usr\\share\\fonts\\truetype\\dejavu";
#else
    const std::filesystem::path dejavu = "/usr/share/fonts/truetype/dejavu";
#endif
    struct Case {
        const char* file;
        bool italic;  // asked for
        bool regular;
    };
    // The same file can appear with both values of italic: DejaVuSans-Oblique.ttf is refused as an
    // upright face and accepted as an italic one. Weight counts in both cases, so the bold oblique
    // is refused even when italic is asked for. A file that does not exist gives false.
    const Case cases[] = {
        {"DejaVuSans.ttf", false, true},          {"DejaVuSans-Bold.ttf", false, false},
        {"DejaVuSans-Oblique.ttf", false, false}, {"DejaVuSans-Oblique.ttf", true, true},
        {"DejaVuSans-BoldOblique.ttf", true, false}, {"DejaVuSans-ExtraLight.ttf", false, false},
        {"DejaVuSans.ttf", true, false},          {"no-such-font.ttf", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::is_regular_face(dejavu / c.file, 0, c.italic), c.regular) << c.file << " italic " << c.italic;

    const auto faces = platform::font_faces();
    ASSERT_FALSE(faces.empty());
    EXPECT_TRUE(platform::is_regular_face(faces.front().file, faces.front().index)) << faces.front().file.string();
    // A system without an italic face passes; if one is offered, it must hold up as a regular
    // italic.
    if (auto italic = platform::italic_font_face()) {
        EXPECT_TRUE(platform::is_regular_face(italic->file, italic->index, true)) << italic->file.string();
    }
}

// The scale is the DPI divided by 96, rounded to eighths and kept between 1 and 4: 120 / 96 is
// 1.25, while 100 / 96 is about 1.04 and becomes 1. Eighths are exact in a float, so the results
// can be compared with plain equality.
TEST(DisplayScale, FromGdkScaleAndXftDpi) {
    struct Case {
        const char* gdk_scale;
        const char* xft_dpi;
        float scale;
    };
    const Case cases[] = {
        {nullptr, nullptr, 1.0f},      // nothing set: 100 %
        {nullptr, "96", 1.0f},         {nullptr, "144", 1.5f},   {nullptr, "120", 1.25f},
        {nullptr, "144.0\n", 1.5f},    // as xrdb may leave it
        {nullptr, "192", 2.0f},        {nullptr, "100", 1.0f},   // near 96: the nearest eighth
        {nullptr, "72", 1.0f},         // below 96 keeps the designed sizes
        {nullptr, "9999", 4.0f},       {nullptr, "0", 1.0f},     {nullptr, "-144", 1.0f},
        {nullptr, "dpi", 1.0f},        {nullptr, "", 1.0f},      {nullptr, "144px", 1.0f},
        {"2", nullptr, 2.0f},          {"2", "144", 2.0f},       // GDK_SCALE wins
        {"1", "144", 1.0f},            {"1.5", "144", 1.5f},     // not whole: unset, the resource holds
        {"0", "144", 1.5f},            {"x", nullptr, 1.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::content_scale_from(c.gdk_scale, c.xft_dpi), c.scale)
            << (c.gdk_scale ? c.gdk_scale : "(unset)") << " / " << (c.xft_dpi ? c.xft_dpi : "(unset)");
    struct Resources {
        const char* text;
        std::optional<std::string> dpi;
    };
    // The resource name has to match whole, so Xft.dpix does not count, and the blanks around the
    // value are dropped.
    const Resources resources[] = {
        {"Xft.dpi:\t144\n", "144"},
        {"Xft.antialias:\t1\nXft.dpi:   120\nXft.hinting:\t1\n", "120"},
        {"Xft.dpi: 96\nXft.dpi: 192", "192"},  // the last one counts
        {"Xcursor.size:\t24\n", std::nullopt},
        {"Xft.dpix:\t144\n! Xft.dpi is a comment\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Resources& r : resources) EXPECT_EQ(platform::xft_dpi_of(r.text), r.dpi) << r.text;
    EXPECT_EQ(platform::scale_of_dpi(0.0), 1.0f);
    EXPECT_EQ(platform::scale_of_dpi(168.0), 1.75f);
}

TEST(InstanceLock, HeldUntilReleasedWithItsNote) {
    TempDir dir;
    const auto file = dir / "instance.lock";
    // Reading the note before the file exists gives an empty string, not a failure.
    EXPECT_EQ(platform::read_instance_note(file), "");
    {
        auto lock = platform::InstanceLock::acquire(file);
        ASSERT_TRUE(lock) << lock.error().message;
        // The second attempt comes from the same process, so the lock must shut out another handle
        // and not just another process.
        auto second = platform::InstanceLock::acquire(file);
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().held);
        // The longer note goes first on purpose: if the second write did not cut the file, the end
        // of this one would still follow the shorter name.
        ASSERT_TRUE(lock->write_note("org.mpris.MediaPlayer2.tolvaren.instance12345"));
        ASSERT_TRUE(lock->write_note("org.mpris.MediaPlayer2.tolvaren"));  // a shorter one replaces it whole
        EXPECT_EQ(platform::read_instance_note(file), "org.mpris.MediaPlayer2.tolvaren");
        // Moving the lock keeps it held.
        platform::InstanceLock moved = std::move(*lock);
        EXPECT_FALSE(platform::InstanceLock::acquire(file));
    }
    // The end of the block destroyed the moved lock, and that alone must free the file for a new
    // acquire.
    EXPECT_TRUE(platform::InstanceLock::acquire(file));
    // A folder that cannot hold the file: an error, not "held".
    auto nowhere = platform::InstanceLock::acquire(dir / "missing" / "instance.lock");
    ASSERT_FALSE(nowhere);
    EXPECT_FALSE(nowhere.error().held);
    EXPECT_FALSE(nowhere.error().message.empty());
}
