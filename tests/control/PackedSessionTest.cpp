/*
 * Checks how UnpackSessionString splits packed text at '@' and picks the cookie, language and
 * browser type out of its tokens, and how IsCleanSessionInput judges a host and those unpacked
 * values. A key matches a token when it appears anywhere in it, with ASCII letters in any case.
 * The value is then the token's tail after as many characters as the key has. The parameterised
 * cases trace that rule through empty, repeated, huge, non-ASCII and NUL-bearing input.
 */
#include "control/PackedSession.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// One row of the table: the packed input and the three values expected from it. The generator
// lambda turns name into the test's suffix, so each name must be unique and made only of letters,
// digits or underscores.
struct UnpackCase {
    const char* name;
    std::wstring packed;
    std::wstring cookie;
    std::wstring language;
    std::wstring browserType;
};

// Found by gtest through argument lookup, so a failing row is reported by its name rather than by
// a dump of its wide strings.
void PrintTo(const UnpackCase& c, std::ostream* os) {
    *os << c.name;
}

class UnpackSessionStringTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(UnpackSessionStringTest, GivesTheValuesOfTheLastMatchingTokens) {
    const UnpackCase& c = GetParam();
    // Passing size instead of relying on a terminator lets the EmbeddedNul row count all 13
    // characters.
    PackedSessionValues values = UnpackSessionString(c.packed.data(), c.packed.size());
    EXPECT_EQ(values.cookie, c.cookie);
    EXPECT_EQ(values.language, c.language);
    EXPECT_EQ(values.browserType, c.browserType);
}

const std::wstring kLongCookie(10000, L'x');

// In KeyAtEndOfToken the token is 21 characters long, and skipping the 10 of "VPNCookie=" leaves
// "kVPNCookie=". In TwoKeysInOneToken the cookie key matches first, and skipping 10 of its 26
// characters leaves "uage=VPNCookie=q".
INSTANTIATE_TEST_SUITE_P(
    Shapes, UnpackSessionStringTest,
    ::testing::Values(
        UnpackCase{"AllThree", L"VPNCookie=abc@PortalLanguage=en@BrowserType=2", L"abc", L"en",
                   L"2"},
        UnpackCase{"Empty", L"", L"", L"", L""}, UnpackCase{"OnlyAt", L"@", L"", L"", L""},
        UnpackCase{"OnlyAts", L"@@@@", L"", L"", L""},
        UnpackCase{"KeyWithoutValue", L"VPNCookie=@PortalLanguage=@BrowserType=", L"", L"", L""},
        UnpackCase{"EmptyTokensSkipped", L"@@VPNCookie=x@@", L"x", L"", L""},
        // The value is the token's tail, not the text after the key.
        UnpackCase{"KeyInsideToken", L"xVPNCookie=ab", L"=ab", L"", L""},
        UnpackCase{"KeyAtEndOfToken", L"abcdefghijkVPNCookie=", L"kVPNCookie=", L"", L""},
        UnpackCase{"LaterTokenWins", L"VPNCookie=first@VPNCookie=second", L"second", L"", L""},
        UnpackCase{"LaterEmptyKeyDoesNotClear", L"VPNCookie=first@VPNCookie=", L"first", L"", L""},
        UnpackCase{"KeysInOtherCases", L"vpncookie=a@PORTALLANGUAGE=fr@browsertype=1", L"a", L"fr",
                   L"1"},
        UnpackCase{"MixedCaseKey", L"VpNcOoKiE=z", L"z", L"", L""},
        UnpackCase{"UnknownTokensIgnored", L"foo@bar=1@VPNCookie=c", L"c", L"", L""},
        // A token holding two keys counts for the first rule that matches (cookie first).
        UnpackCase{"TwoKeysInOneToken", L"PortalLanguage=VPNCookie=q", L"uage=VPNCookie=q", L"",
                   L""},
        UnpackCase{"NonAscii", L"VPNCookie=\u00e9\u4e2d\u6587@PortalLanguage=\u65e5\u672c",
                   L"\u00e9\u4e2d\u6587", L"\u65e5\u672c", L""},
        // Non-ASCII look-alikes of key letters do not fold to ASCII.
        UnpackCase{"KelvinSignIsNotK", L"VPNCoo\u212aie=v", L"", L"", L""},
        UnpackCase{"TenKilobytes", L"VPNCookie=" + kLongCookie + L"@BrowserType=3", kLongCookie,
                   L"", L"3"},
        UnpackCase{"TenKilobytesOfAts", std::wstring(10240, L'@'), L"", L"", L""},
        UnpackCase{"EmbeddedNul", std::wstring(L"VPNCookie=a\0b", 13), std::wstring(L"a\0b", 3),
                   L"", L""}),
    [](const ::testing::TestParamInfo<UnpackCase>& info) { return std::string(info.param.name); });

TEST(UnpackSessionString, NullTextGivesEmptyValues) {
    PackedSessionValues values = UnpackSessionString(nullptr, 0);
    EXPECT_TRUE(values.cookie.empty());
    EXPECT_TRUE(values.language.empty());
    EXPECT_TRUE(values.browserType.empty());
}

// Thirteen characters cover only "VPNCookie=abc". Reading further would reach the second token,
// and the later token would win with "zzz".
TEST(UnpackSessionString, ReadsOnlyTheGivenLength) {
    const wchar_t text[] = L"VPNCookie=abc@VPNCookie=zzz";
    PackedSessionValues values = UnpackSessionString(text, 13);
    EXPECT_EQ(values.cookie, L"abc");
}

}  // namespace

TEST(IsCleanSessionInput, RefusesControlCharactersInHostCookieAndLanguage) {
    struct Case {
        const wchar_t* host;
        const wchar_t* packed;
        bool clean;
    };
    const Case cases[] = {
        {L"gw.example", L"VPNCookie=TQsession=abc@PortalLanguage=en", true},
        {L"gw.example\r\nX-Injected: 1", L"VPNCookie=TQsession=abc", false},
        {L"gw.example", L"VPNCookie=TQsession=abc\r\nX-Injected: 1@PortalLanguage=en", false},
        {L"gw.example", L"VPNCookie=TQsession=abc@PortalLanguage=en\nX", false},
        {L"gw.example", L"VPNCookie=a\x7f", false},
    };
    for (const Case& c : cases) {
        const std::wstring packed = c.packed;
        // Each row is unpacked first, so a control character anywhere in the cookie or the
        // language makes the input count as unclean. The address of the packed text is printed to
        // tell which row failed.
        EXPECT_EQ(c.clean,
                  IsCleanSessionInput(c.host, UnpackSessionString(packed.c_str(), packed.size())))
            << static_cast<const void*>(c.packed);
    }
}
