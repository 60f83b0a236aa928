// Proxy setting texts, script answers and bypass lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "proxy/ProxyText.h"

namespace {

// Host and port start as "stale" and 7, so the table also checks that every failing case leaves ""
// and 0 rather than earlier values. The cases show which entry of a per-scheme list is chosen: the
// https entry wherever it stands, otherwise the first entry whatever its scheme. A port must lie
// in 1..65535, and text after the digits ("80abc") is ignored.
TEST(ParseProxyAddressAndPortTest, PicksOneHostAndPortOutOfASetting) {
    struct Case {
        const wchar_t* setting;
        const char* host;
        uint16_t port;
        HRESULT result;
    } cases[] = {
        {L"proxy:8080", "proxy", 8080, S_OK},
        {L"proxy", "proxy", 80, S_OK},  // no port: the browser's 80
        {L"proxy:0", "proxy", 0, E_FAIL},
        {L"=proxy:8080", "=proxy", 8080, S_OK},  // "=" at position 0: not narrowed
        {L"http=a:80;https=b:443", "b", 443, S_OK},
        {L"https=b:443;http=a:80", "b", 443, S_OK},
        {L"http=a:80;ftp=c:21", "a", 80, S_OK},
        {L"ftp=c:21", "c", 21, S_OK},
        {L"socks=d:1080;http=a:80", "d", 1080, S_OK},
        {L"::proxy::3128:9", "proxy", 3128, S_OK},  // runs of ":" are one separator
        {L"proxy:65535", "proxy", 65535, S_OK},
        {L"h:65616", "", 0, E_FAIL},  // over 65535: refused, never wrapped to 80
        {L"proxy:70000", "", 0, E_FAIL},
        {L"proxy:99999999999999999999", "", 0, E_FAIL},
        {L"https=b:65536", "", 0, E_FAIL},
        {L"[fd00::1]:65616", "", 0, E_FAIL},
        {L"pro\nxy:80", "", 0, E_FAIL},  // no control character reaches a host
        {L"proxy:80abc", "proxy", 80, S_OK},
        {L"[fd00::1]:8443", "[fd00::1]", 8443, S_OK},
        {L"http=[fd00::1]:80;https=[fd00::2]:443", "[fd00::1]", 80, S_OK},
        {L"[fd00::1]", "[fd00::1]", 80, S_OK},  // nothing after "]"
        {L"[fd00::1]:", "[fd00::1]", 80, S_OK},
        {L"[fd00::1", "", 0, E_FAIL},
        {L"fd00::1]:80", "", 0, E_FAIL},
        {L"", "", 0, E_FAIL},
        {L":::", "", 0, E_FAIL},
        {nullptr, "", 0, E_FAIL},
    };
    for (const Case& c : cases) {
        std::string host = "stale";
        uint16_t port = 7;
        // The wide setting is streamed into the failure message so a failing row names its input;
        // a null setting prints as "(null)".
        EXPECT_EQ(c.result, ParseProxyAddressAndPort(c.setting, &host, &port))
            << (c.setting ? c.setting : L"(null)");
        EXPECT_EQ(c.host, host) << (c.setting ? c.setting : L"(null)");
        EXPECT_EQ(c.port, port) << (c.setting ? c.setting : L"(null)");
    }
}

TEST(ParseProxyAddressAndPortTest, HostileSettingsStayWithinTheirText) {
    const std::wstring longHost(10000, L'h');
    std::string host;
    uint16_t port = 0;
    // A 10000-character host is copied whole into the std::string. There is no fixed limit here,
    // unlike the buffer of ParseProxyString.
    EXPECT_EQ(S_OK, ParseProxyAddressAndPort((longHost + L":81").c_str(), &host, &port));
    EXPECT_EQ(10000u, host.size());
    EXPECT_EQ(81, port);

    const std::wstring bracketed = L"[" + std::wstring(600, L'a') + L"]:82";
    EXPECT_EQ(S_OK, ParseProxyAddressAndPort(bracketed.c_str(), &host, &port));
    // 600 'a' plus both brackets gives 602: the brackets stay part of a bracketed host.
    EXPECT_EQ(602u, host.size());

    // The narrow host is made through the system code page, one byte per character here, so this
    // row depends on the machine's code page.
    EXPECT_EQ(S_OK, ParseProxyAddressAndPort(L"h\u00e9te:83", &host, &port));
    EXPECT_EQ("h\xe9te", host);  // system code page 1252
    // Only separators before a port over 65535: the parse still ends in E_FAIL.
    EXPECT_EQ(E_FAIL, ParseProxyAddressAndPort(L";;;===;;;:70000", &host, &port));
}

// The answers are shown after their first keyword. Leading blanks and tabs are skipped, and the
// host ends at ':' or ';'. A row with a null host expects the buffer untouched. " :3128" is the
// one failure that still writes an empty host and port 3128.
TEST(ParseProxyStringTest, TakesTheFirstProxyOfAnAnswer) {
    struct Case {
        const char* answer;
        bool result;
        const char* host;  // null: the buffer is left as it was
        uint16_t port;
    } cases[] = {
        {" proxy1:3128; PROXY proxy2:3128", true, "proxy1", 3128},
        {"host1:8080; PROXY host2:8080", true, "host1", 8080},
        {" proxy1", true, "proxy1", 80},
        {"\tproxy1;DIRECT", true, "proxy1", 80},
        {" proxy1:65535", true, "proxy1", 65535},
        {" proxy1:65616", false, nullptr, 9},
        {" [fd00::1]:99999", false, nullptr, 9},
        {" pro\rxy:80", false, nullptr, 9},
        {" [fd00::1]:3128", true, "[fd00::1]", 3128},
        {" [fd00::1]", true, "[fd00::1]", 80},
        {" :3128", false, "", 3128},
        {"   \t ", false, nullptr, 9},
        {"", false, nullptr, 9},
        {" [fd00::1:3128", false, nullptr, 9},
        {" fd00::1]:3128", false, nullptr, 9},
    };
    for (const Case& c : cases) {
        // The buffer holds kProxyHostSize-1 'x' and a terminator, so an untouched buffer compares
        // equal to that string.
        char host[kProxyHostSize];
        std::memset(host, 'x', sizeof(host));
        host[sizeof(host) - 1] = '\0';
        // Port 9 marks "not written": each failure listed with 9 must leave the port alone.
        uint16_t port = 9;
        EXPECT_EQ(c.result, ParseProxyString(c.answer, host, &port)) << c.answer;
        if (c.host) {
            EXPECT_STREQ(c.host, host) << c.answer;
        } else {
            EXPECT_EQ(std::string(kProxyHostSize - 1, 'x'), host) << c.answer;
        }
        EXPECT_EQ(c.port, port) << c.answer;
    }
    uint16_t port = 0;
    // A null answer must be refused before the null host buffer is touched.
    EXPECT_FALSE(ParseProxyString(nullptr, nullptr, &port));
}

TEST(ParseProxyStringTest, NeverWritesPastTheHostBuffer) {
    struct Guarded {
        // The guard follows the host buffer in one struct; any write past the buffer shows up as a
        // changed 'G'.
        char host[kProxyHostSize];
        char guard[16];
    } g;
    const std::string longHost(10000, 'h');
    std::memset(g.guard, 'G', sizeof(g.guard));
    uint16_t port = 0;
    // 10000 'h' then ":8080": the copy stops at kProxyHostSize-1 characters and is terminated. The
    // call still succeeds, but the port is never parsed, so it stays 0.
    EXPECT_TRUE(ParseProxyString((longHost + ":8080").c_str(), g.host, &port));
    EXPECT_EQ(std::string(kProxyHostSize - 1, 'h'), g.host);
    EXPECT_EQ(0, port);  // copying stopped at the limit, not at ":"
    EXPECT_EQ(std::string(16, 'G'), std::string(g.guard, 16));

    // A bracketed host that does not fit is refused, not cut.
    const std::string bracketed = " [" + std::string(300, 'a') + "]:3128";
    // The buffer and port are reset so the check can show that a refused bracketed host writes
    // neither.
    std::memset(g.host, 'x', sizeof(g.host));
    port = 5;
    EXPECT_FALSE(ParseProxyString(bracketed.c_str(), g.host, &port));
    EXPECT_EQ('x', g.host[0]);
    EXPECT_EQ(5, port);
    EXPECT_EQ(std::string(16, 'G'), std::string(g.guard, 16));
}

TEST(IsIPAddressStringTest, ClassifiesLiterals) {
    // The cases show digits and dots alone count as a literal ("..." and "1.2" do), as does any
    // text with ':' ("h:1") or a closed bracket. A trailing letter, an open bracket or "*" does
    // not.
    for (const char* address : {"10.1.2.3", "1.2", "...", "fe80::1", "[fd00::1]", "h:1"}) {
        EXPECT_TRUE(IsIPAddressString(address)) << address;
    }
    for (const char* name : {"", "host.local", "10.1.2.3a", "[fd00", "*"}) {
        EXPECT_FALSE(IsIPAddressString(name)) << name;
    }
}

// Both sides split on '.', and the fragments are compared pairwise without regard to case. '*' on
// either side matches one fragment, so "*.corp.lan" needs exactly three fragments. A destination
// "ALL" matches the entry "x".
TEST(MatchDottedPatternTest, ComparesFragmentByFragment) {
    struct Case {
        const char* entry;
        const char* destination;
        bool match;
    } cases[] = {
        {"*.corp.lan", "vpn.corp.lan", true},
        {"vpn.corp.lan", "VPN.Corp.LAN", true},
        {"*.corp.lan", "a.b.corp.lan", false},
        {"a..b", "a.b", true},  // runs of "." are one separator
        {"x", "ALL", true},
        {"", "", true},
        {"a.b", "a.*", true},  // "*" on either side
        {"a.b", "a.c", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.match, MatchDottedPattern(c.entry, c.destination))
            << c.entry << " / " << c.destination;
    }
    // Only the first 20 fragments of each side take part.
    std::string entry = "x";
    std::string destination = "x";
    // Each side becomes "x" plus 19 ".a", exactly 20 fragments.
    for (int i = 1; i < 20; ++i) {
        entry += ".a";
        destination += ".a";
    }
    // 22 fragments against 21 still match, because the parts after the 20th are never compared.
    EXPECT_TRUE(MatchDottedPattern(entry + ".b.c", destination + ".z"));
    // Here the 20th fragments differ ("a" against "ab"), so the match fails.
    EXPECT_FALSE(MatchDottedPattern(entry, destination + "b"));
    // A fragment longer than 128 characters ends the list.
    EXPECT_TRUE(MatchDottedPattern("a." + std::string(129, 'q'), "a." + std::string(200, 'r')));
}

// Entries are ';'-separated and trimmed of blanks unless they hold a wildcard. "*" covers names
// but not IP literals. A trailing ".*" entry matches a prefix with case kept ("PORTAL.*" fails).
// Bracketed addresses compare as addresses ("[fd00:0::1]" equals "[fd00::1]"). "<local>" on its
// own covers nothing.
TEST(IncludeInBypassTest, WorkedExamplesAndQuirks) {
    struct Case {
        const wchar_t* list;
        const wchar_t* destination;
        bool covered;
    } cases[] = {
        {L"*.corp.lan", L"vpn.corp.lan", true},
        {L"vpn.corp.lan", L"VPN.Corp.LAN", true},
        {L"*.corp.lan", L"a.b.corp.lan", false},
        {L"10.*", L"10.20.30.40", true},
        {L"*", L"intranet.corp", true},
        {L"*", L"10.1.2.3", false},
        {L"*.Corp.lan", L"portal.corp.lan", true},
        {L"portal.*", L"portal.corp.lan", true},
        {L"PORTAL.*", L"portal.corp.lan", false},
        {L"portal.*", L"x.portal.corp.lan", false},
        {L"[fd00:0::1]", L"[fd00::1]", true},
        {L"[fd00:0::2]", L"[fd00::1]", false},
        {L"intranet", L"10.1.2.3", false},
        {L"10.1.2.3", L"10.1.2.3", true},
        {L" 10.1.2.3 ", L"10.1.2.3", true},
        {L"fd00::*", L"[fd00::5]", true},
        {L"<local>", L"intranet", false},
        {L"<local>", L"all", false},
        {L"", L"host", false},
        {L";;;", L"host", false},
        {L"a.com;;b.com", L"b.com", true},
        {L"a.com", L"All", true},
        {L"a.com; *.b.com", L"x.b.com", false},  // wildcard entries are not trimmed
        {L"a.com;\n;b.com", L"b.com", false},    // an entry of one line feed ends the list
        {L"intranet;<local>", L"intranet", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.covered, IncludeInBypass(c.list, c.destination))
            << c.list << " / " << c.destination;
    }
    // A null list or a null destination is never covered.
    EXPECT_FALSE(IncludeInBypass(nullptr, L"host"));
    EXPECT_FALSE(IncludeInBypass(L"host", nullptr));
}

TEST(IncludeInBypassTest, HostileListsAreHandled) {
    std::wstring many;
    for (int i = 0; i < 100; ++i) {
        // 100 entries "h0.*.x" to "h99.*.x". The last one still matches, so the scan reaches the
        // end of a 100-entry list, and the middle '*' matches the single fragment "q".
        many += L"h" + std::to_wstring(i) + L".*.x;";
    }
    EXPECT_TRUE(IncludeInBypass(many.c_str(), L"h99.q.x"));
    EXPECT_FALSE(IncludeInBypass(many.c_str(), L"h100.q.x"));

    std::wstring dots;
    for (int i = 0; i < 100; ++i) {
        dots += L"a.";
    }
    // The sides differ only in their 101st fragment, which lies past the first 20.
    EXPECT_TRUE(IncludeInBypass((dots + L"b").c_str(), (dots + L"c").c_str()));  // first 20 only

    const std::wstring huge(10000, L'x');
    EXPECT_TRUE(IncludeInBypass(huge.c_str(), huge.c_str()));
    // A 10000-character wildcard entry still never covers an IP literal.
    EXPECT_FALSE(IncludeInBypass((L"*" + huge).c_str(), L"10.0.0.1"));
    const std::wstring bracketed = L"[" + std::wstring(600, L'f') + L"]";
    EXPECT_TRUE(IncludeInBypass(bracketed.c_str(), bracketed.c_str()));
    // Case folding reaches beyond ASCII: ü and Ü compare equal.
    EXPECT_TRUE(IncludeInBypass(L"m\u00fcller.corp", L"M\u00dcLLER.corp"));
    // A list with an embedded NUL ends there.
    const wchar_t withNul[] = L"a.com\0b.com";
    EXPECT_FALSE(IncludeInBypass(withNul, L"b.com"));
    // "::" is an address literal, and "*:*:*" does not cover it.
    EXPECT_FALSE(IncludeInBypass(L"*:*:*", L"::"));
}

}  // namespace
