#include "util/text.h"

#include <gtest/gtest.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "util/duration.h"

using namespace tolvaren;

TEST(Text, LowerCasesFullUnicode) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"ABC xyz", "abc xyz"},
        {"ÀÉÎ", "àéî"},
        {"İstanbul", "i\xCC\x87stanbul"},  // İ lower-cases to i + combining dot above (one byte longer)
        {"ΟΔΟΣ", "οδος"},                    // final sigma
        {"Ⱥ", "ⱥ"},                          // 2-byte upper, 3-byte lower
        {"ẞ", "ß"},
        {"\xFF" "A", "\xEF\xBF\xBD" "a"},    // invalid byte becomes U+FFFD
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;

    // Appending keeps what is there, also when the lower-casing grows by more
    // than the room first given to it.
    std::string upper, lower;
    for (int i = 0; i < 40; ++i) upper += "İ", lower += "i\xCC\x87";
    std::string out("kept\0", 5);
    append_lower(out, upper);
    EXPECT_EQ(out, std::string("kept\0", 5) + lower);
}

// ICU's own full lower-casing, root locale, for comparison.
std::string icu_lower(const std::string& text) {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &err);
    std::string out(text.size() * 3 + 16, '\0');
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &err);
    ucasemap_close(map);
    out.resize(U_SUCCESS(err) ? static_cast<size_t>(n) : 0);
    return out;
}

std::string utf8(UChar32 c) {
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    return std::string(buf, static_cast<size_t>(n));
}

// Lower-casing takes a shortcut for most characters; every character of the
// Basic Multilingual Plane, alone, between letters and at a word's end (where
// Σ becomes ς), and a sample beyond it, comes out exactly as ICU has it.
TEST(Text, LowerCasingAgreesWithIcuForEveryCharacter) {
    size_t differing = 0;
    for (UChar32 c = 0x80; c < 0x10000; ++c) {
        if (U_IS_SURROGATE(c)) continue;
        const std::string ch = utf8(c);
        const std::string between = std::string("A").append(ch).append("B").append(ch);
        const std::string at_ends = std::string("\xCE\xA3").append(ch).append(" ").append(ch).append(ch).append("\xCE\xA3");
        for (const std::string& text : {ch, between, at_ends}) {
            if (to_lower(text) != icu_lower(text)) {
                if (++differing < 10) ADD_FAILURE() << "U+" << std::hex << c;
            }
        }
    }
    EXPECT_EQ(differing, 0u);
    for (UChar32 c : {0x10400, 0x1E900, 0x1F600, 0x10FFFF}) {
        const std::string text = std::string("X").append(utf8(c)).append("\xC3\x89");
        EXPECT_EQ(to_lower(text), icu_lower(text)) << std::hex << c;
    }
    // Bytes that are not UTF-8 (an overlong form, a surrogate, a cut
    // sequence) after characters the shortcut takes: U+FFFD, as ICU's path gives.
    EXPECT_EQ(to_lower("\xC3\x89\xE0\x80\xAFZ"), "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
    EXPECT_EQ(to_lower("\xC3\x89\xED\xA0\x80"), "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(to_lower("\xC3\x89\xC3"), "\xC3\xA9\xEF\xBF\xBD");
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("\xC2\xA0" "x" "\xE3\x80\x80"), "x");  // NBSP and ideographic space
    EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
    EXPECT_EQ(trim("   "), "");
}

TEST(Text, Utf8ValidationAndLossyConversion) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x8E\xB5"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));           // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));       // surrogate
    EXPECT_FALSE(is_valid_utf8("abc\xE2\x82"));        // truncated
    EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(to_utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Duration, SecondsConversions) {
    EXPECT_EQ(Duration::from_secs_f64(1.5), (Duration{1, 500'000'000}));
    EXPECT_EQ(Duration::from_secs_f64(2.9999999999), (Duration{3, 0}));
    EXPECT_EQ(Duration::from_secs_f64(-1.0), Duration{});
    EXPECT_EQ(Duration::from_secs_f64(1e300), Duration{});
    EXPECT_EQ(Duration::from_secs_f64(std::numeric_limits<double>::quiet_NaN()), Duration{});
    EXPECT_DOUBLE_EQ((Duration{75, 250'000'000}).as_secs_f64(), 75.25);
    EXPECT_LT((Duration{1, 999'999'999}), (Duration{2, 0}));
}
