// Secrets in log lines: cookie values, authorization values and NTLM tokens become "*****".
#include <gtest/gtest.h>

#include <string>

#include "common/SecretMask.h"

// Each item separated by ";" keeps its name and the first "=", and the rest of the value becomes
// "*****". An item with no "=" is masked whole ("abc"), while an empty value stays empty
// ("name="). Empty items, spacing and non-ASCII values are handled as the cases show.
TEST(SecretMask, CookieLists) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"", L""},
        {L"abc", L"*****"},
        {L"TQsession=abc", L"TQsession=*****"},
        {L"TQsession=abc; RIZuzezadudo=1", L"TQsession=*****; RIZuzezadudo=*****"},
        {L"a=b=c==", L"a=*****"},  // Base64 values keep nothing after the first "="
        {L"=ab", L"=*****"},
        {L"name=", L"name="},
        {L"a=1;;b=2; ", L"a=*****;;b=*****; "},
        {L"  x=\u00e4\u00f6 ", L"  x=***** "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskCookieList(c.in), c.out) << c.in;
    }
    // The narrow-string variant follows the same rule.
    EXPECT_EQ(MaskCookieListA("TQsession=abc; b=2"), "TQsession=*****; b=*****");
}

// Fields are separated by "@". A VPNCookie value is masked wherever the name appears, in any case,
// even after other characters ("xVPNCookie"), and every occurrence is masked. PortalLanguage and
// BrowserType values are kept as they are.
TEST(SecretMask, PackedSessionKeepsLanguageAndBrowserType) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"VPNCookie=TQsession=abc@PortalLanguage=de@BrowserType=0",
         L"VPNCookie=TQsession=*****@PortalLanguage=de@BrowserType=0"},
        {L"@@vpncookie=second@@", L"@@vpncookie=*****@@"},
        {L"xVPNCookie=ab@PORTALLANGUAGE=fr", L"xVPNCookie=*****@PORTALLANGUAGE=fr"},
        {L"VPNCookie=", L"VPNCookie="},
        {L"PortalLanguage=en", L"PortalLanguage=en"},
        {L"VPNCookie=a@VPNCookie=b", L"VPNCookie=*****@VPNCookie=*****"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskPackedSession(c.in), c.out) << c.in;
    }
}

// Cookie header values are masked as in cookie lists. For the two Authorization headers, the
// scheme word (Basic, NTLM) stays and only the token after it is masked, with or without a space
// after the colon.
TEST(SecretMask, HttpHeadsKeepEverythingButTheSecrets) {
    const std::string request =
        "GET /prx/000/http/localhost/sessionext/get-timeleft HTTP/1.1\r\n"
        "Host: gw:443\r\n"
        "cookie: TQsession=s3cret; RIZuzezadudo=1\r\n"
        "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
        "Authorization:NTLM TlRMTVNTUAADAAAA\r\n"
        "\r\n";
    EXPECT_EQ(MaskHttpSecretsA(request),
              "GET /prx/000/http/localhost/sessionext/get-timeleft HTTP/1.1\r\n"
              "Host: gw:443\r\n"
              "cookie: TQsession=*****; RIZuzezadudo=*****\r\n"
              "Proxy-Authorization: Basic *****\r\n"
              "Authorization:NTLM *****\r\n"
              "\r\n");

    // An NTLM challenge token is masked, while a Basic realm and a bare Negotiate are kept.
    // Set-Cookie masks only the first pair's value and leaves attributes such as path and secure,
    // unlike a cookie list. A line ending in a bare "\n" is kept.
    const std::wstring reply =
        L"HTTP/1.1 407 Proxy Authentication Required\r\n"
        L"Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n"
        L"Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
        L"Proxy-Authenticate: Negotiate\r\n"
        L"Set-Cookie: TQsession=x; path=/; secure\r\n"
        L"Set-Cookie: TQsession=y\r\n"
        L"Content-Length: 0\n";
    EXPECT_EQ(MaskHttpSecrets(reply),
              L"HTTP/1.1 407 Proxy Authentication Required\r\n"
              L"Proxy-Authenticate: NTLM *****\r\n"
              L"Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
              L"Proxy-Authenticate: Negotiate\r\n"
              L"Set-Cookie: TQsession=*****; path=/; secure\r\n"
              L"Set-Cookie: TQsession=*****\r\n"
              L"Content-Length: 0\n");

    // A value without a scheme word is all secret; a bare token line stays as it is.
    EXPECT_EQ(MaskHttpSecretsA("Proxy-Authorization: dXNlcjpwYXNz"), "Proxy-Authorization: *****");
    // Text with no header name followed by a colon passes through unchanged.
    EXPECT_EQ(MaskHttpSecretsA("no header here\r\n"), "no header here\r\n");
}

// A session cookie carried in a path, a redirect location or a reply body.
TEST(SecretMask, SessionValuesInAnyText) {
    // The TQsession name matches in any case, and the value ends at "&", a space, "#", "," or a
    // quote. An empty value stays empty, and a bare "session=" is not touched.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/portal/x?TQsession=abc123&lang=en", "/portal/x?TQsession=*****&lang=en"},
        {"GET /a?tqsession=abc HTTP/1.1", "GET /a?tqsession=***** HTTP/1.1"},
        {"Location: https://gw/x;TQSESSION=zz#top", "Location: https://gw/x;TQSESSION=*****#top"},
        {"ret=1,TQsession=v1,idle_warning=30", "ret=1,TQsession=*****,idle_warning=30"},
        {"<a href=\"/?TQsession=q\">TQsession=r</a>",
         "<a href=\"/?TQsession=*****\">TQsession=*****</a>"},
        {"TQsession=", "TQsession="},
        {"TQsession=a TQsession=b", "TQsession=***** TQsession=*****"},
        {"session=keep", "session=keep"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskSessionValuesA(c.in), c.out) << c.in;
        // The wide inputs are built by widening each ASCII character, so both variants must give
        // the same text.
        const std::string in = c.in, out = c.out;
        EXPECT_EQ(MaskSessionValues(std::wstring(in.begin(), in.end())),
                  std::wstring(out.begin(), out.end()))
            << c.in;
    }
    // Request heads get the same: the request line and a redirect's Location.
    EXPECT_EQ(MaskHttpSecretsA("GET /p?TQsession=abc HTTP/1.1\r\nLocation: /q?TQsession=d\r\n"),
              "GET /p?TQsession=***** HTTP/1.1\r\nLocation: /q?TQsession=*****\r\n");
}
