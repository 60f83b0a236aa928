// Digest answers against published and independently computed vectors, the challenge parser
// over malformed and hostile challenges, and the choice among the schemes a 407 offers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tunnel/ProxyDigest.h"
#include "tunnel/ProxyTunnel.h"

namespace {

// The value of name="..." (or name=value) in an answer, "" when absent.
std::string Field(const std::string& answer, const std::string& name) {
    // Tries the quoted form first and returns the text up to the next quote, without unescaping;
    // otherwise it returns the bare form up to the next comma or the end. For example, in
    // qop=auth, response="ab", "qop" gives auth and "response" gives ab.
    const std::string quoted = name + "=\"";
    size_t at = answer.find(quoted);
    if (at != std::string::npos) {
        at += quoted.size();
        return answer.substr(at, answer.find('"', at) - at);
    }
    at = answer.find(name + "=");
    if (at == std::string::npos) {
        return std::string();
    }
    at += name.size() + 1;
    const size_t end = answer.find(',', at);
    return answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Values from the RFC 7616 example, reused in several cases so their responses can be compared
// with the published ones.
const char kRfc7616Nonce[] = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
const char kRfc7616Cnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
const char kRfc7616Opaque[] = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";

// RFC 7616 section 3.9.1 and RFC 2617 section 3.5 (the published responses), and vectors for
// what those examples do not cover, computed with another implementation of the hashes.
TEST(ProxyDigest, AnswersMatchKnownVectors) {
    // The shared challenge offers both qops and an opaque; each case appends its own algorithm.
    const std::string rfc7616 =
        std::string("realm=\"http-auth@example.org\", qop=\"auth, auth-int\", ") + "nonce=\"" +
        kRfc7616Nonce + "\", opaque=\"" + kRfc7616Opaque + "\"";
    struct Case {
        const char* name;
        std::string challenge;
        const char* user;
        const char* password;
        const char* uri;
        const char* cnonce;
        const char* response;
    } cases[] = {
        {"RFC 7616 MD5", rfc7616 + ", algorithm=MD5", "Mufasa", "Circle of Life", "/dir/index.html",
         kRfc7616Cnonce, "8ca523f5e9506fed4657c9700eebdbec"},
        {"RFC 7616 SHA-256", rfc7616 + ", algorithm=SHA-256", "Mufasa", "Circle of Life",
         "/dir/index.html", kRfc7616Cnonce,
         "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
        {"RFC 2617",
         "realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
         "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
         "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
         "Mufasa", "Circle Of Life", "/dir/index.html", "0a4f113b",
         "6629fae49393a05397450978507c4ef1"},
        {"SHA-256-sess", rfc7616 + ", algorithm=SHA-256-sess", "Mufasa", "Circle of Life",
         "/dir/index.html", kRfc7616Cnonce,
         "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7"},
        {"MD5-sess", rfc7616 + ", algorithm=MD5-sess", "Mufasa", "Circle of Life",
         "/dir/index.html", kRfc7616Cnonce, "e783283f46242139c486a698fec7211d"},
        {"no qop (RFC 2069)",
         "realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"", "Mufasa",
         "Circle Of Life", "/dir/index.html", "", "670fd8c2df070c60b045671b8b24ff02"},
        // The name and password in code page 1252, hashed and sent as UTF-8.
        {"charset UTF-8",
         "realm=\"api@example.org\", qop=auth, algorithm=SHA-256, charset=UTF-8, "
         "nonce=\"5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK\"",
         "J\xe4s\xf8n Doe", "Secret, or not?", "/doe.json",
         "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v",
         "b6d5cb9c3000ea2385250005e294d7132b260b8fd08940d2377373493cee8cc4"},
    };
    // Each case parses its challenge, answers with nonce count 1, and checks the echoed fields as
    // well as the response.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DigestChallenge challenge;
        ASSERT_TRUE(ParseDigestChallenge(c.challenge, &challenge));
        SecretString answer;
        // A nonce count of 1 must appear as eight hex digits, 00000001, when qop is in use.
        ASSERT_TRUE(BuildDigestAnswer(challenge, c.user, SecretString(c.password), "GET", c.uri,
                                      c.cnonce, 1, &answer));
        const std::string text = answer.c_str();
        EXPECT_EQ(c.response, Field(text, "response")) << text;
        EXPECT_EQ(c.uri, Field(text, "uri"));
        EXPECT_EQ(challenge.nonce, Field(text, "nonce"));
        // When auth is offered, the answer picks plain auth even if auth-int is listed too;
        // without qop, the RFC 2069 form carries no cnonce at all.
        if (challenge.qopAuth) {
            EXPECT_EQ("00000001", Field(text, "nc"));
            EXPECT_EQ(c.cnonce, Field(text, "cnonce"));
            EXPECT_EQ("auth", Field(text, "qop"));
        } else {
            EXPECT_EQ(std::string::npos, text.find("cnonce")) << text;
        }
        // Opaque is echoed only when the challenge carried one; otherwise Field finds nothing and
        // gives "".
        EXPECT_EQ(challenge.hasOpaque ? challenge.opaque : "", Field(text, "opaque"));
    }

    // The whole answer to the RFC 7616 SHA-256 challenge, as that example shows it.
    DigestChallenge challenge;
    ASSERT_TRUE(ParseDigestChallenge(rfc7616 + ", algorithm=SHA-256", &challenge));
    SecretString answer;
    ASSERT_TRUE(BuildDigestAnswer(challenge, "Mufasa", SecretString("Circle of Life"), "GET",
                                  "/dir/index.html", kRfc7616Cnonce, 1, &answer));
    // The field order is fixed: username, realm, uri, algorithm, nonce, nc, cnonce, qop, response,
    // opaque, with algorithm, nc and qop unquoted.
    EXPECT_EQ(std::string("username=\"Mufasa\", realm=\"http-auth@example.org\", "
                          "uri=\"/dir/index.html\", algorithm=SHA-256, nonce=\"") +
                  kRfc7616Nonce + "\", nc=00000001, cnonce=\"" + kRfc7616Cnonce +
                  "\", qop=auth, response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697"
                  "cf8db5856cb6c1\", opaque=\"" +
                  kRfc7616Opaque + "\"",
              answer.c_str());
}

TEST(ProxyDigest, UserNamesGoHashedOrEncodedAsTheProxyAsks) {
    // With userhash=true the name is replaced by a hex digest and flagged with userhash=true; with
    // charset=UTF-8 a non-ASCII name moves to the username* form.
    DigestChallenge challenge;
    ASSERT_TRUE(ParseDigestChallenge(
        "realm=\"http-auth@example.org\", qop=auth, algorithm=SHA-256, userhash=true, nonce=n",
        &challenge));
    SecretString answer;
    ASSERT_TRUE(
        BuildDigestAnswer(challenge, "Mufasa", SecretString("pw"), "GET", "/", "c", 1, &answer));
    std::string text = answer.c_str();
    EXPECT_EQ("a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6",
              Field(text, "username"));
    EXPECT_NE(std::string::npos, text.find(", userhash=true")) << text;
    // The plain name must appear nowhere in the answer.
    EXPECT_EQ(std::string::npos, text.find("Mufasa")) << text;

    ASSERT_TRUE(ParseDigestChallenge("realm=r, qop=auth, charset=UTF-8, nonce=n", &challenge));
    ASSERT_TRUE(BuildDigestAnswer(challenge, "J\xe4s\xf8n Doe", SecretString("pw"), "GET", "/", "c",
                                  1, &answer));
    text = answer.c_str();
    // The code page 1252 bytes come out as two-byte UTF-8 sequences, percent-encoded with the
    // space as %20, in the first field of the answer.
    EXPECT_EQ(0u, text.find("username*=UTF-8''J%C3%A4s%C3%B8n%20Doe, ")) << text;
}

// What comes from the proxy goes back quoted and escaped: nothing it sends can end the header
// line or add a parameter of its own.
TEST(ProxyDigest, EchoedValuesAreEscaped) {
    DigestChallenge challenge;
    // Backslash escapes hide a quote inside the realm and a fake response= inside the nonce; the
    // parser must keep both as data.
    ASSERT_TRUE(ParseDigestChallenge(
        "realm=\"a\\\"b\\\\\", nonce=\"x\\\", response=\\\"evil\", opaque=\"o\"", &challenge));
    EXPECT_EQ("a\"b\\", challenge.realm);
    EXPECT_EQ("x\", response=\"evil", challenge.nonce);
    SecretString answer;
    // Without qop in the challenge, the empty client nonce does not appear in the answer.
    ASSERT_TRUE(BuildDigestAnswer(challenge, "bo\"b", SecretString("pw"), "CONNECT", "gw:443", "",
                                  1, &answer));
    const std::string text = answer.c_str();
    // The fake response= stays escaped inside the nonce, and the real response field follows it.
    EXPECT_EQ(0u, text.find("username=\"bo\\\"b\", realm=\"a\\\"b\\\\\", uri=\"gw:443\", "
                            "nonce=\"x\\\", response=\\\"evil\", response=\""))
        << text;
    // Parsed again, the answer gives back exactly what the challenge held.
    DigestChallenge again;
    // Parsing the answer again must return exactly the values the challenge held.
    ASSERT_TRUE(ParseDigestChallenge(text, &again));
    EXPECT_EQ(challenge.realm, again.realm);
    EXPECT_EQ(challenge.nonce, again.nonce);
    EXPECT_EQ(challenge.opaque, again.opaque);
}

TEST(ProxyDigest, ChallengesThatCannotBeAnsweredAreRefused) {
    // One character over the value bound, while the case with exactly kDigestValueLimit characters
    // must still parse.
    const std::string longValue(kDigestValueLimit + 1, 'n');
    // The nonce plus kDigestParameterLimit more parameters, so one over the limit in all.
    std::string manyParameters = "nonce=n";
    for (int i = 0; i < kDigestParameterLimit; ++i) {
        manyParameters += ", p" + std::to_string(i) + "=v";
    }
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    } cases[] = {
        {"plain", "realm=\"r\", nonce=\"n\", qop=\"auth\"", true},
        {"bare values, odd spacing", "realm = r ,nonce=abc/+=,,qop=auth ,stale=TRUE", true},
        {"a value at its bound", "nonce=\"" + std::string(kDigestValueLimit, 'n') + "\"", true},
        {"unknown parameters", "nonce=n, domain=\"/a /b\", x-ext=1", true},
        {"empty", "", false},
        {"no nonce", "realm=\"r\", qop=auth", false},
        {"empty nonce", "nonce=\"\"", false},
        {"only auth-int", "nonce=n, qop=\"auth-int\"", false},
        {"unknown algorithm", "nonce=n, algorithm=SHA-512-256", false},
        {"session algorithm without qop", "nonce=n, algorithm=MD5-sess", false},
        {"unterminated quote", "nonce=\"abc", false},
        {"escape at the end", "nonce=\"abc\\", false},
        {"line break inside a value", "nonce=\"a\r\nX-Evil: 1\"", false},
        {"control character in a bare value", std::string("nonce=a\x01", 8), false},
        {"NUL inside a value", std::string("nonce=\"a\0b\"", 11), false},
        {"repeated nonce", "nonce=a, nonce=b", false},
        {"no equals sign", "nonce", false},
        {"garbage between parameters", "nonce=a b=c", false},
        {"a value over its bound", "nonce=\"" + longValue + "\"", false},
        {"too many parameters", manyParameters, false},
        {"quote inside a bare value", "nonce=a\"b", false},
    };
    // Only acceptance or refusal is checked here; the parsed fields of one case are checked below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DigestChallenge challenge;
        EXPECT_EQ(c.parses, ParseDigestChallenge(c.text, &challenge));
    }
    DigestChallenge challenge;
    // Shows what the bare-value case yields: "=" and "/" stay part of a bare value, the empty item
    // between commas is skipped, and stale=TRUE counts as true.
    ASSERT_TRUE(ParseDigestChallenge("realm = r ,nonce=abc/+=,,qop=auth ,stale=TRUE", &challenge));
    EXPECT_EQ("abc/+=", challenge.nonce);
    EXPECT_TRUE(challenge.stale);
    EXPECT_TRUE(challenge.qopAuth);
}

TEST(ProxyDigest, ClientNoncesAreFresh) {
    // Each nonce is 32 lowercase hex characters, and two calls must give different values.
    const std::string a = NewDigestClientNonce();
    const std::string b = NewDigestClientNonce();
    EXPECT_EQ(32u, a.size());
    EXPECT_EQ(std::string::npos, a.find_first_not_of("0123456789abcdef"));
    EXPECT_NE(a, b);
}

// Among several offered schemes, the first wins, except that Digest is taken over Basic wherever
// both are listed; a Digest challenge this side cannot answer does not count.
TEST(ProxySchemeChoice, DigestIsPreferredOverBasic) {
    const std::string basic = "Proxy-Authenticate: Basic realm=\"b\"";
    const std::string digest = "Proxy-Authenticate: Digest realm=\"d\", nonce=\"n1\", qop=auth";
    const std::string digest2 = "Proxy-Authenticate: Digest realm=\"d\", nonce=\"n2\", qop=auth";
    const std::string ntlm = "Proxy-Authenticate: NTLM";
    const std::string unanswerable =
        "Proxy-Authenticate: Digest nonce=\"n\", algorithm=SHA-512-256";
    // NTLM listed first wins over both others, an unanswerable Digest is skipped so that Basic or
    // nothing follows, and with two Digests the first one's nonce n1 is kept.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        uint32_t method;
        const char* challenge;  // null: none stored
    } cases[] = {
        {"basic, then digest",
         {basic, digest},
         PROXY_AUTH_DIGEST,
         "realm=\"d\", nonce=\"n1\", qop=auth"},
        {"digest, then basic",
         {digest, basic},
         PROXY_AUTH_DIGEST,
         "realm=\"d\", nonce=\"n1\", qop=auth"},
        {"two digests: the first",
         {digest, digest2},
         PROXY_AUTH_DIGEST,
         "realm=\"d\", nonce=\"n1\", qop=auth"},
        {"unanswerable digest, then basic", {unanswerable, basic}, PROXY_AUTH_BASIC, "realm=\"b\""},
        {"ntlm, then basic", {ntlm, basic}, PROXY_AUTH_NTLM, nullptr},
        {"basic, then ntlm", {basic, ntlm}, PROXY_AUTH_BASIC, "realm=\"b\""},
        {"ntlm, then digest", {ntlm, digest}, PROXY_AUTH_NTLM, nullptr},
        {"only an unanswerable digest", {unanswerable}, PROXY_AUTH_NONE, nullptr},
    };
    // Each case builds a complete 407 head holding only the listed lines, with a fresh record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyReplyHead head;
        head.status = 407;
        head.complete = true;
        head.lines = c.lines;
        ProxyAuthRecord settings;
        // The returned method is the choice. For Digest and Basic the text after the scheme name
        // is stored as the challenge; for NTLM and for none nothing is stored.
        EXPECT_EQ(c.method, get_proxy_authenticate(head, settings));
        EXPECT_EQ(c.challenge != nullptr, settings.hasChallenge);
        EXPECT_EQ(c.challenge != nullptr ? c.challenge : "", settings.challenge);
    }
}

}  // namespace
