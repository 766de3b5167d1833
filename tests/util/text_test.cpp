#include "util/text.h"

#include <gtest/gtest.h>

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
