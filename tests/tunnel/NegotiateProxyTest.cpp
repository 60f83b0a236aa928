// Negotiate at the proxy: the token rounds against a stand-in security package behind the SSPI
// seam (scripted statuses and tokens, a scripted proxy), and the real thing against squid with
// negotiate_kerberos_auth in a realm of its own, with the test user's ticket, without it, and
// with explicit credentials.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "support/KerberosPeer.h"
#include "support/LogCapture.h"
#include "support/TunnelTestSupport.h"
#include "tunnel/CProxyDataTransport.h"
#include "tunnel/ProxyTunnel.h"
#include "tunnel/SspiFunctions.h"
#include "tunnel/SspiProxyAuth.h"

using tunneltest::AnswerInTurn;
using tunneltest::PeerPort;
using tunneltest::ReceiveHead;
using tunneltest::ScriptedPeer;
using tunneltest::SendText;

namespace {

// One answer of the stand-in package: its status and token (reported: a size it claims instead
// of the token's own).
struct PackageStep {
    // A negative status makes FakeInitializeA return before the output buffer is touched, so a
    // token on a failing step is never written or sent.
    SECURITY_STATUS status;
    std::string token;
    // When nonzero, this is written to the output buffer's cbBuffer in place of the token's
    // length, while only the token's own bytes are copied; the oversized-token case uses it to
    // claim one byte more than the area.
    unsigned long reported = 0;
};

// Shared state of the fake SSPI functions: the script they answer from, what they were handed, and
// counters of the handles they gave out. Tests reset it to a default value before each case so
// that nothing carries over.
struct FakePackage {
    std::vector<PackageStep> steps;
    // Index of the next step FakeInitializeA answers with; after a run it also counts the calls
    // that took a step from the script.
    size_t next = 0;
    // FakeAcquireA returns this after recording the identity; any value but SEC_E_OK hands out no
    // credentials handle, so nothing is counted.
    SECURITY_STATUS acquireStatus = SEC_E_OK;
    SECURITY_STATUS completeStatus = SEC_E_OK;
    std::string package;
    std::string target;
    bool explicitIdentity = false;
    std::string user;
    std::string domain;
    // A token is recorded before the script is consulted, so a token that arrives on a call which
    // then fails is still listed.
    std::vector<std::string> inputs;  // the proxy's tokens as the package got them
    int completions = 0;
    // Each handle handed out adds one and each free subtracts one, so a zero after a case means
    // the frees balanced the handles made.
    int liveCredentials = 0;
    int liveContexts = 0;
};
// The single instance that every fake reads and writes; each case loop resets it so that one case
// cannot see another's counters.
FakePackage g_package;

// Records the package name, and whether an explicit identity came with it, before checking the
// scripted status, so a refused acquisition still shows what identity was offered.
SECURITY_STATUS SEC_ENTRY FakeAcquireA(SEC_CHAR*, SEC_CHAR* package, ULONG, void*, void* authData,
                                       SEC_GET_KEY_FN, void*, PCredHandle credentials, PTimeStamp) {
    g_package.package = package;
    g_package.explicitIdentity = authData != nullptr;
    if (authData != nullptr) {
        const auto* identity = static_cast<const SEC_WINNT_AUTH_IDENTITY_A*>(authData);
        // User and Domain are taken by their length fields, not up to a NUL; a zero length gives
        // an empty string.
        g_package.user.assign(reinterpret_cast<const char*>(identity->User), identity->UserLength);
        g_package.domain.assign(reinterpret_cast<const char*>(identity->Domain),
                                identity->DomainLength);
    }
    if (g_package.acquireStatus != SEC_E_OK) {
        return g_package.acquireStatus;
    }
    // The handle's value is arbitrary; only the count of live credentials is checked.
    credentials->dwLower = 1;
    credentials->dwUpper = 0;
    ++g_package.liveCredentials;
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY FakeFreeCredentials(PCredHandle) {
    --g_package.liveCredentials;
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY FakeInitializeA(PCredHandle, PCtxtHandle existing, SEC_CHAR* target,
                                          ULONG, ULONG, ULONG, PSecBufferDesc input, ULONG,
                                          PCtxtHandle context, PSecBufferDesc output, PULONG,
                                          PTimeStamp) {
    g_package.target = target;
    // Only calls with an input descriptor record a token; the first round passes none, which is
    // why one-round cases expect no inputs.
    if (input != nullptr) {
        const SecBuffer& in = input->pBuffers[0];
        g_package.inputs.emplace_back(static_cast<const char*>(in.pvBuffer), in.cbBuffer);
    }
    // Running past the script is answered with SEC_E_INTERNAL_ERROR rather than with a read past
    // the vector.
    if (g_package.next >= g_package.steps.size()) {
        return SEC_E_INTERNAL_ERROR;
    }
    const PackageStep& step = g_package.steps[g_package.next++];
    if (step.status < 0) {
        return step.status;
    }
    SecBuffer& out = output->pBuffers[0];
    // The output buffer is checked against the token's size, so when the big-ticket case is
    // granted, the caller has offered at least kNegotiateTokenArea bytes.
    if (step.token.size() > out.cbBuffer) {
        return SEC_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(out.pvBuffer, step.token.data(), step.token.size());
    out.cbBuffer = step.reported != 0 ? step.reported : static_cast<ULONG>(step.token.size());
    // Only a call without an existing context creates one, so a multi-round exchange counts a
    // single context however many rounds it takes.
    if (existing == nullptr) {
        context->dwLower = 2;
        context->dwUpper = 0;
        ++g_package.liveContexts;
    }
    return step.status;
}

SECURITY_STATUS SEC_ENTRY FakeDeleteContext(PCtxtHandle) {
    --g_package.liveContexts;
    return SEC_E_OK;
}

// Counts calls and answers with completeStatus, which stays SEC_E_OK unless a test sets it.
SECURITY_STATUS SEC_ENTRY FakeComplete(PCtxtHandle, PSecBufferDesc) {
    ++g_package.completions;
    return g_package.completeStatus;
}

// Builds a 407 reply offering Negotiate. An empty token gives a bare "Negotiate" line, which the
// refused case uses as a rejection after the final token; otherwise the token follows
// Base64-encoded after a space.
std::string Challenge(const std::string& token) {
    return "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate" +
           (token.empty() ? std::string() : " " + make_base64_string2(token)) +
           "\r\nContent-Length: 0\r\n\r\n";
}

// A reply that accepts the CONNECT and so ends the exchange.
const char kGrant[] = "HTTP/1.1 200 Connection established\r\n\r\n";

// Counts occurrences, searching again from one past each match, so overlapping matches also count:
// Count("aaa", "aa") is 2.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

using NegotiateProxyTest = tunneltest::ProxyTransportTest;

class NegotiateSeamTest : public NegotiateProxyTest {
protected:
    // Starts from the real functions and replaces the five that the exchange uses, so any entry
    // not replaced still goes to the real SSPI; the package state is reset before the seam is
    // installed.
    void SetUp() override {
        NegotiateProxyTest::SetUp();
        g_package = FakePackage();
        SspiFunctions functions = RealSspiFunctions();
        functions.acquireCredentialsHandleA = FakeAcquireA;
        functions.freeCredentialsHandle = FakeFreeCredentials;
        functions.initializeSecurityContextA = FakeInitializeA;
        functions.deleteSecurityContext = FakeDeleteContext;
        functions.completeAuthToken = FakeComplete;
        SetSspiFunctions(&functions);
    }
    void TearDown() override {
        // Transports are closed while the fakes are still installed, and only after that is the
        // seam reset.
        CloseTransports();
        SetSspiFunctions(nullptr);
        NegotiateProxyTest::TearDown();
    }
};

// The rounds of one exchange: what the package answers, what the proxy replies, and how the
// exchange ends. Every token the package made goes to the proxy, every token of the proxy's
// reaches the package as it was sent, no token either way reaches the log, and credentials and
// context are freed.
TEST_F(NegotiateSeamTest, TokenRoundsEndAsThePackageAndTheProxySay) {
    const std::string kerberos = std::string("\x60\x82\x02\xb4 kerberos ticket", 20);
    // Exactly kNegotiateTokenArea bytes, the largest token that must still fit the output buffer.
    const std::string big(kNegotiateTokenArea, 'k');
    struct Case {
        const char* name;
        std::vector<PackageStep> steps;
        std::vector<std::string> replies;
        bool granted;
        // The expected GetError() value, 0 when the tunnel is granted.
        uint32_t error;
        size_t requests;                  // CONNECT requests the proxy saw
        std::vector<std::string> inputs;  // the proxy's tokens given to the package
        // Text the log must contain; an empty string skips that check.
        const wchar_t* logged;
    } cases[] = {
        {"one token, granted", {{SEC_E_OK, kerberos}}, {kGrant}, true, 0, 1, {}, L""},
        {"a big ticket fits the area", {{SEC_E_OK, big}}, {kGrant}, true, 0, 1, {}, L""},
        {"two rounds, granted",
         {{SEC_I_CONTINUE_NEEDED, "first"}, {SEC_E_OK, "second"}},
         {Challenge("challenge"), kGrant},
         true,
         0,
         2,
         {"challenge"},
         L"Attempting Negotiate Proxy-Authorization phase 3"},
        {"completion asked for",
         {{SEC_I_COMPLETE_AND_CONTINUE, "first"}, {SEC_I_COMPLETE_NEEDED, "second"}},
         {Challenge("challenge"), kGrant},
         true,
         0,
         2,
         {"challenge"},
         L"negotiate_build_msg_win: CompleteAuthToken finished"},
        {"refused after the token",
         {{SEC_E_OK, kerberos}},
         {Challenge("")},
         false,
         803,
         1,
         {},
         L"get_proxy_authenticate finished, method:5"},
        {"no credentials for a first token",
         {{SEC_E_NO_CREDENTIALS, ""}},
         {},
         false,
         803,
         0,
         {},
         L"InitializeSecurityContext failed, error 0x8009030e"},
        {"the package fails an answer",
         {{SEC_I_CONTINUE_NEEDED, "first"}, {SEC_E_LOGON_DENIED, ""}},
         {Challenge("challenge")},
         false,
         803,
         1,
         {"challenge"},
         L"HTTP proxy: no Negotiate answer to the challenge"},
        {"a token larger than the area",
         {{SEC_E_OK, "ticket", static_cast<unsigned long>(kNegotiateTokenArea + 1)}},
         {},
         false,
         803,
         0,
         {},
         L"CompleteAuthToken failed, out_sec_buf.cbBuffer(12001) > len(12000)"},
        // The proxy's token is bounded by the reply's line, and must be Base64.
        {"the proxy's token outgrows its line",
         {{SEC_I_CONTINUE_NEEDED, "first"}},
         {Challenge(std::string(kProxyLineLimit, 'c'))},
         false,
         802,
         1,
         {},
         L"HTTP proxy: a reply line is longer than 8192 bytes"},
        {"the proxy's token is not Base64",
         {{SEC_I_CONTINUE_NEEDED, "first"}},
         {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate !!!!\r\nContent-Length: 0\r\n\r\n"},
         false,
         802,
         1,
         {},
         L"HTTP proxy: the Negotiate challenge is not a token"},
        // A proxy that never ends the rounds is answered three times, then the exchange ends.
        {"endless rounds",
         {{SEC_I_CONTINUE_NEEDED, "t0"},
          {SEC_I_CONTINUE_NEEDED, "t1"},
          {SEC_I_CONTINUE_NEEDED, "t2"},
          {SEC_I_CONTINUE_NEEDED, "t3"},
          {SEC_I_CONTINUE_NEEDED, "t4"}},
         {Challenge("c1"), Challenge("c2"), Challenge("c3"), Challenge("c4"), Challenge("c5")},
         false,
         803,
         4,
         {"c1", "c2", "c3"},
         L"negotiate_phase_next: the exchange is over, no answer after 3"},
    };
    // Every case runs with a fresh package, a fresh log capture and its own scripted peer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case so that the counters, the recorded inputs and the step index all start at
        // zero.
        g_package = FakePackage();
        g_package.steps = c.steps;
        testsupport::LogCapture log;
        ASSERT_TRUE(log.ok());
        settings_.authMethod = PROXY_AUTH_NEGOTIATE;
        settings_.proxyName = "proxy.corp.test";
        // Emptying the user and clearing the password selects the logged-on user's credentials,
        // which explicitIdentity confirms below.
        settings_.user[0] = '\0';
        settings_.password.Clear();
        std::string heads;
        {
            // The scripted peer is given this case's replies in order.
            ScriptedPeer peer(AnswerInTurn(c.replies));
            Open(peer.port(), "gw", 443);
            EXPECT_EQ(c.granted, proxy_->Init());
            EXPECT_EQ(c.error, proxy_->GetError());
            // A refusal with 803 must leave Negotiate as the configured method.
            if (!c.granted && c.error == 803) {
                EXPECT_EQ(PROXY_AUTH_NEGOTIATE, settings_.authMethod);
            }
            // Transports close before Heads is read, and the peer's scope ends right after, so the
            // checks below see a finished exchange.
            CloseTransports();
            heads = peer.Heads();
        }
        EXPECT_EQ("Negotiate", g_package.package);
        // The target is the proxy name with an "HTTP/" prefix, whatever the case.
        EXPECT_EQ("HTTP/proxy.corp.test", g_package.target);
        EXPECT_FALSE(g_package.explicitIdentity) << "the logged-on user's credentials";
        // Counting the request line gives the number of CONNECTs. In the endless case t0..t3 go
        // out as four requests, answering c1..c3, and c4 gets no answer.
        EXPECT_EQ(c.requests, Count(heads, "CONNECT gw:443 HTTP/1.1\r\n"));
        EXPECT_EQ(c.inputs, g_package.inputs);
        // Each token the package made went out, in order, one per request.
        size_t made = 0;
        // Walks the steps the package took, stopping at the request count, at a failing status or
        // at a reported size, since none of these produce a sent token. For example, "the package
        // fails an answer" took two steps but sent one request, so only step 0 is checked.
        for (size_t i = 0; i < g_package.next && made < c.requests; ++i) {
            const PackageStep& step = c.steps[i];
            if (step.status < 0 || step.reported != 0) {
                break;
            }
            EXPECT_NE(std::string::npos, heads.find("Proxy-Authorization: Negotiate " +
                                                    make_base64_string2(step.token) + "\r\n"))
                << "token " << i;
            ++made;
        }
        EXPECT_EQ(c.requests, made);
        if (c.logged[0] != L'\0') {
            EXPECT_TRUE(log.Contains(c.logged)) << "missing log text";
        }
        // Neither the package's tokens nor the proxy's may appear in the log in Base64 form; the
        // log is wide text, so each encoding is widened byte by byte before the search.
        for (const PackageStep& step : c.steps) {
            if (!step.token.empty()) {
                const std::string encoded = make_base64_string2(step.token);
                EXPECT_FALSE(log.Contains(std::wstring(encoded.begin(), encoded.end())));
            }
        }
        for (const std::string& input : c.inputs) {
            const std::string encoded = make_base64_string2(input);
            EXPECT_FALSE(log.Contains(std::wstring(encoded.begin(), encoded.end())));
        }
        if (c.requests > 0) {
            // Any request that was sent must have been logged with its token masked.
            EXPECT_TRUE(log.Contains(L"Proxy-Authorization: Negotiate *****"));
        }
        // Every handle the fakes made must be freed, on success and on each failure path, and the
        // stored SSPI state must be cleared.
        EXPECT_EQ(0, g_package.liveCredentials);
        EXPECT_EQ(0, g_package.liveContexts);
        EXPECT_FALSE(settings_.sspiState);
    }
}

// The identity the package gets: the logged-on user's without a saved password, else the saved
// user with the domain split off; a failed acquisition asks for credentials with a domain.
TEST_F(NegotiateSeamTest, CredentialsComeFromTheRecord) {
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        SECURITY_STATUS acquire;
        bool explicitIdentity;
        const char* packageUser;
        const char* packageDomain;
    } cases[] = {
        {"logged-on user", "", "", SEC_E_OK, false, "", ""},
        {"realm and user", "ORVEL.TEST\\kerbuser", "pw", SEC_E_OK, true, "kerbuser", "ORVEL.TEST"},
        {"user alone", "kerbuser", "pw", SEC_E_OK, true, "kerbuser", ""},
        {"no credentials to be had", "", "", SEC_E_NO_CREDENTIALS, false, "", ""},
    };
    // Each case scripts one OK token and a granting proxy, so the outcome depends only on the
    // acquisition status and the saved record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_package = FakePackage();
        g_package.acquireStatus = c.acquire;
        g_package.steps = {{SEC_E_OK, "ticket"}};
        settings_.authMethod = PROXY_AUTH_NEGOTIATE;
        settings_.proxyName = "proxy.corp.test";
        std::strcpy(settings_.user, c.user);
        settings_.password.Assign(c.password);
        ScriptedPeer peer(AnswerInTurn({kGrant}));
        Open(peer.port(), "gw", 443);
        EXPECT_EQ(c.acquire == SEC_E_OK, proxy_->Init());
        // A failed acquisition gives 803, the same error value as a proxy refusal.
        EXPECT_EQ(c.acquire == SEC_E_OK ? 0u : 803u, proxy_->GetError());
        EXPECT_EQ(c.explicitIdentity, g_package.explicitIdentity);
        EXPECT_EQ(c.packageUser, g_package.user);
        EXPECT_EQ(c.packageDomain, g_package.domain);
        CloseTransports();
    }
}

// Real Kerberos: squid with negotiate_kerberos_auth grants the test user's ticket, asks again
// (803) without one, and grants explicit credentials of the realm; no token reaches the log.
TEST_F(NegotiateProxyTest, SquidWithKerberosGrantsTheTicketOrTheRealmsCredentials) {
    // PeerPort gives 0 when the squid peer did not start, and the test stops there.
    const uint16_t port = PeerPort(testsupport::kKerberosPeer);
    ASSERT_NE(0, port) << "the Negotiate proxy did not start";
    const std::string account =
        std::string(testsupport::kKerberosRealm) + "\\" + testsupport::kKerberosUser;
    struct Case {
        const char* name;
        bool ticket;
        std::string user;
        const char* password;
        bool granted;
    } cases[] = {
        {"the user's ticket", true, "", "", true},
        {"no ticket", false, "", "", false},
        {"no ticket, the realm's credentials", false, account, testsupport::kKerberosPassword,
         true},
        {"no ticket, a wrong password", false, account, "Wr0ng-Pass", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held only in cases without a ticket, and released at the end of the iteration.
        std::unique_ptr<testsupport::NoKerberosTicket> noTicket;
        if (!c.ticket) {
            noTicket = std::make_unique<testsupport::NoKerberosTicket>();
            ASSERT_TRUE(noTicket->ok());
        }
        testsupport::LogCapture log;
        ASSERT_TRUE(log.ok());
        // An echo server behind the proxy lets a round trip through the tunnel show that it was
        // granted.
        tunneltest::EchoServer gateway;
        Open(port, "127.0.0.1", gateway.port());
        settings_.authMethod = PROXY_AUTH_NEGOTIATE;
        settings_.proxyName = testsupport::kKerberosProxyName;
        std::strcpy(settings_.user, c.user.c_str());
        settings_.password.Assign(c.password);
        EXPECT_EQ(c.granted, proxy_->Init());
        EXPECT_EQ(c.granted ? 0u : 803u, proxy_->GetError());
        if (c.granted) {
            EXPECT_EQ("through the tunnel", tunneltest::EchoThrough(proxy_, "through the tunnel"));
        } else {
            // A refusal keeps Negotiate selected.
            EXPECT_EQ(PROXY_AUTH_NEGOTIATE, settings_.authMethod);
        }
        CloseTransports();
        // A Kerberos token starts with the bytes 0x60 0x82, "YII" in Base64.
        EXPECT_FALSE(log.Contains(L"Negotiate YII"));
        // A second token prefix must also be absent from the log.
        EXPECT_FALSE(log.Contains(L"Negotiate TlRMTVNT"));
        // The password, when one was given, must not reach the log either.
        if (c.password[0] != '\0') {
            const std::string password = c.password;
            EXPECT_FALSE(log.Contains(std::wstring(password.begin(), password.end())));
        }
    }
}

}  // namespace
