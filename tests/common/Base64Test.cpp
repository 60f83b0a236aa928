/*
 * Checks the Base64 encoder's output and its exact size function, then the decoder's handling of
 * padding, characters outside the alphabet and an output buffer that is too small.
 * Base64EncodedSize counts a terminator too, so an encoded string is always one character shorter
 * than the size it reports.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/Base64.h"

namespace {

TEST(Base64Test, KnownVectorsAndRoundTripsOfEveryShortLength) {
    EXPECT_EQ("", make_base64_string2(std::string()));
    EXPECT_EQ("Zg==", make_base64_string2(std::string("f")));
    EXPECT_EQ("Zm8=", make_base64_string2(std::string("fo")));
    EXPECT_EQ("Zm9v", make_base64_string2(std::string("foo")));
    EXPECT_EQ("+/8=", make_base64_string2(std::string("\xfb\xff")));
    // Lengths 0 to 64 cover every remainder modulo 3, and mixing the length into the byte pattern
    // gives each length different content.
    for (size_t length = 0; length <= 64; ++length) {
        std::string bytes;
        for (size_t i = 0; i < length; ++i) {
            bytes += static_cast<char>((i * 37 + length) & 0xff);
        }
        const std::string text = make_base64_string2(bytes);
        EXPECT_EQ(Base64EncodedSize(length) - 1, text.size()) << length;
        std::string back;
        ASSERT_TRUE(Base64Decode(text, &back)) << length;
        EXPECT_EQ(bytes, back) << length;
    }
}

TEST(Base64Test, EncodedSizeIsExactAndNeverWraps) {
    EXPECT_EQ(1u, Base64EncodedSize(0));
    EXPECT_EQ(5u, Base64EncodedSize(1));
    EXPECT_EQ(5u, Base64EncodedSize(3));
    EXPECT_EQ(9u, Base64EncodedSize(4));
    // With max all ones, max / 4 * 3 bytes make max / 4 groups of 4 characters, max - 3 in all,
    // plus the terminator gives max - 2; one byte more starts another group whose size no longer
    // fits in size_t, and that is reported as 0.
    const size_t max = static_cast<size_t>(-1);
    EXPECT_EQ(0u, Base64EncodedSize(max));
    EXPECT_EQ(max - 2, Base64EncodedSize(max / 4 * 3));
    EXPECT_EQ(0u, Base64EncodedSize(max / 4 * 3 + 1));
    // A size too large to encode fails cleanly instead of wrapping to a small allocation.
    const uint8_t byte = 0;
    EXPECT_EQ("", make_base64_string2(&byte, max));
    EXPECT_EQ("", make_base64_string2(nullptr, 3));
}

TEST(Base64Test, DecoderRefusesMalformedGroupsAndStopsOutsideTheAlphabet) {
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"QUJD", 3},      {"QUI=", 2},      {"QQ==", 1}, {"QQ=A", -1},  // a letter after '='
        {"Q===", -1},                                                   // three '='
        {"====", -1},     {"QQ==QUJD", -1},                             // data after a padded group
        {"QU!D", -1},                   // outside the alphabet inside a group
        {"QUJD!QUJD", 3},               // stops at a group that starts outside the alphabet
        {"QUJD QUJD", 3}, {"QUJ", -1},  // incomplete group
        {"", 0},
    };
    for (const Case& c : cases) {
        uint8_t out[16] = {};
        EXPECT_EQ(c.result, Base64Decode(c.text, out, sizeof(out))) << c.text;
    }
    // A three-byte group is refused whole rather than written in part into a two-byte buffer.
    uint8_t small[2];
    EXPECT_EQ(-1, Base64Decode("QUJD", small, sizeof(small)));  // never past the output
    EXPECT_EQ(-1, Base64Decode(nullptr, small, sizeof(small)));
}

}  // namespace
