// The active user's proxy configuration resolved for one destination.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "common/Utility.h"
#include "proxy/SystemProxy.h"
#include "support/ConnectionSettings.h"
#include "support/ScopedGuards.h"

using proxytest::ScriptServer;
using testsupport::ConnectionSettings;

namespace {

class SystemProxyTest : public testing::Test {
protected:
    // The LocalSystem check is reset after each test, so a test that replaces it cannot affect the
    // next.
    void TearDown() override { SetLocalSystemCheck(nullptr); }

    // Choose returns the transport's choice and passes the HRESULT out, so a test can check both
    // and reassign the choice.
    static ProxyChoice Choose(const char* destination, HRESULT* hr) {
        ProxyChoice choice;
        *hr = IEProxyConfigHelper(&choice, destination);
        return choice;
    }

    ConnectionSettings settings_;
    ScriptServer server_;
};

TEST_F(SystemProxyTest, ANamedProxyIsUsedUnlessTheDestinationIsBypassed) {
    settings_.Write(0x3, "http=a:80;https=named.corp:8443", "*.local;10.*", "");
    HRESULT hr = E_UNEXPECTED;
    ProxyChoice choice = Choose("gw.example.test", &hr);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(1u, choice.useProxy);
    EXPECT_EQ(0u, choice.inBypass);
    EXPECT_EQ("named.corp", choice.host);
    EXPECT_EQ(8443, choice.port);

    choice = Choose("10.1.2.3", &hr);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0u, choice.useProxy);
    EXPECT_EQ(1u, choice.inBypass);

    ProxyConfig config;
    // The requestor's helper passes back the raw proxy and bypass texts with access type 3. For a
    // bypassed destination it gives access type 1 and an empty proxy.
    EXPECT_EQ(S_OK, ProxyConfigHelper(&config, L"gw.example.test"));
    EXPECT_EQ(3u, config.accessType);
    EXPECT_EQ(L"http=a:80;https=named.corp:8443", config.proxy);
    EXPECT_EQ(L"*.local;10.*", config.bypass);
    ProxyConfig bypassed;
    EXPECT_EQ(S_OK, ProxyConfigHelper(&bypassed, L"intranet.local"));
    EXPECT_EQ(1u, bypassed.accessType);
    EXPECT_EQ(L"", bypassed.proxy);

    // A named proxy without a port is reached on 80, as the browser does.
    settings_.Write(0x3, "noport.corp", "", "");
    choice = Choose("gw.example.test", &hr);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(1u, choice.useProxy);
    EXPECT_EQ("noport.corp", choice.host);
    EXPECT_EQ(80, choice.port);

    // A port beyond 16 bits names no proxy (it used to wrap: 65616 became 80).
    settings_.Write(0x3, "wrap.corp:65616", "", "");
    // An out-of-range port makes the whole lookup fail, and the choice's port is left at 0.
    choice = Choose("gw.example.test", &hr);
    EXPECT_EQ(E_FAIL, hr);
    EXPECT_EQ(0, choice.port);
}

TEST_F(SystemProxyTest, AScriptURLIsEvaluatedForTheDestination) {
    // The script answers "PROXY script.corp:3128; DIRECT": the transport takes the first proxy's
    // host and port, and the requestor gets that proxy as the text "script.corp:3128".
    // "direct.test" gets DIRECT, so no proxy is used.
    server_.Set("/sys.pac",
                "function FindProxyForURL(url, host) {\n"
                "  if (host == 'direct.test') return 'DIRECT';\n"
                "  return 'PROXY script.corp:3128; DIRECT';\n"
                "}\n");
    settings_.Write(0x5, "", "", server_.Url("/sys.pac"));
    HRESULT hr = E_UNEXPECTED;
    ProxyChoice choice = Choose("gw.example.test", &hr);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(1u, choice.useProxy);
    EXPECT_EQ("script.corp", choice.host);
    EXPECT_EQ(3128, choice.port);

    choice = Choose("direct.test", &hr);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0u, choice.useProxy);

    ProxyConfig config;
    EXPECT_EQ(S_OK, ProxyConfigHelper(&config, L"gw.example.test"));
    EXPECT_EQ(3u, config.accessType);
    EXPECT_EQ(L"script.corp:3128", config.proxy);

    // A script that cannot be fetched: no proxy for the tunnel, an error for the requestor.
    settings_.Write(0x5, "", "",
                    "http://127.0.0.1:" + std::to_string(proxytest::ClosedPort()) + "/x.pac");
    choice = Choose("gw.example.test", &hr);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0u, choice.useProxy);
    ProxyConfig failed;
    EXPECT_EQ(HRESULT_FROM_WIN32(12167), ProxyConfigHelper(&failed, L"gw.example.test"));
    EXPECT_EQ(1u, failed.accessType);
}

TEST_F(SystemProxyTest, NoConfigurationMeansNoProxy) {
    settings_.Write(0x1, "", "", "");
    HRESULT hr = E_UNEXPECTED;
    const ProxyChoice choice = Choose("gw.example.test", &hr);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0u, choice.useProxy);
    EXPECT_EQ(0u, choice.inBypass);
    ProxyConfig config;
    // A null destination is accepted when nothing is configured.
    EXPECT_EQ(S_OK, ProxyConfigHelper(&config, nullptr));
    EXPECT_EQ(1u, config.accessType);
}

// Whether the calling thread acts as another user: it holds an impersonation token.
bool ThreadImpersonates() {
    HANDLE token = nullptr;
    // Passing TRUE opens the token with the process's own rights. A thread that is not
    // impersonating has no token, so the open fails and reads as "not impersonating".
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        return false;
    }
    // type starts as TokenPrimary, so a failed GetTokenInformation also reads as "not
    // impersonating".
    TOKEN_TYPE type = TokenPrimary;
    DWORD size = 0;
    const bool impersonating =
        ::GetTokenInformation(token, TokenType, &type, sizeof(type), &size) &&
        type == TokenImpersonation;
    ::CloseHandle(token);
    return impersonating;
}

// For each read of the user's browser configuration, whether the thread impersonated then.
std::vector<bool> g_readsImpersonated;
// The hook notes whether the read happened while impersonating, then forwards to the WinHTTP read,
// so both helpers still get real settings.
BOOL WINAPI ReadNotingTheUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
    g_readsImpersonated.push_back(ThreadImpersonates());
    return ::WinHttpGetIEProxyConfigForCurrentUser(config);
}

// As LocalSystem both helpers read the configuration while impersonating the console user and
// are themselves again afterwards; as anyone else they impersonate nobody.
TEST_F(SystemProxyTest, AsLocalSystemTheConsoleUserIsImpersonatedAndReverted) {
    settings_.Write(0x3, "named.corp:8080", "", "");
    testsupport::ScopedSeam<UserProxyConfigRead> read(&SetUserProxyConfigRead, &ReadNotingTheUser);
    for (const bool localSystem : {true, false}) {
        SCOPED_TRACE(localSystem ? "as LocalSystem" : "as a user");
        // Replacing the check lets the test take the LocalSystem path without running as
        // LocalSystem.
        SetLocalSystemCheck(localSystem ? LocalSystemCheck([] { return true; })
                                        : LocalSystemCheck([] { return false; }));
        g_readsImpersonated.clear();
        HRESULT hr = E_UNEXPECTED;
        const ProxyChoice choice = Choose("gw.example.test", &hr);
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ("named.corp", choice.host);
        EXPECT_FALSE(ThreadImpersonates()) << "the transport's helper reverted";
        ProxyConfig config;
        EXPECT_EQ(S_OK, ProxyConfigHelper(&config, L"gw.example.test"));
        EXPECT_EQ(L"named.corp:8080", config.proxy);
        EXPECT_FALSE(ThreadImpersonates()) << "the requestor's helper reverted";
        // Exactly two reads, one per helper, each impersonating exactly when the LocalSystem path
        // was taken.
        EXPECT_EQ(std::vector<bool>(2, localSystem), g_readsImpersonated);
    }
}

}  // namespace

namespace {

int g_reads = 0;
// Counts the reads and otherwise forwards, so the lookups see the real settings written by
// settings_.
BOOL WINAPI CountingRead(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
    ++g_reads;
    return ::WinHttpGetIEProxyConfigForCurrentUser(config);
}
// The failing read sets ERROR_WINHTTP_INTERNAL_ERROR, which both helpers report as
// HRESULT_FROM_WIN32 of that code.
BOOL WINAPI FailingRead(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* /*config*/) {
    ++g_reads;
    ::SetLastError(ERROR_WINHTTP_INTERNAL_ERROR);
    return FALSE;
}

// One request's two lookups share one read of the user's configuration, strings and failure
// included, except as LocalSystem, where each finds its user itself and reads.
TEST_F(SystemProxyTest, ARequestsLookupsShareOneReadUnlessLocalSystem) {
    settings_.Write(0x3, "named.corp:8080", "*.local", "");
    for (const bool localSystem : {false, true}) {
        SCOPED_TRACE(localSystem ? "as LocalSystem" : "as a user");
        SetLocalSystemCheck(localSystem ? LocalSystemCheck([] { return true; })
                                        : LocalSystemCheck([] { return false; }));
        testsupport::ScopedSeam<UserProxyConfigRead> read(&SetUserProxyConfigRead, &CountingRead);
        g_reads = 0;
        // One reading shared by the three lookups below acts as a per-request cache.
        UserProxyConfigReading reading;
        ProxyConfig config;
        EXPECT_EQ(S_OK, ProxyConfigHelper(&config, L"gw.example.test", &reading));
        EXPECT_EQ(L"named.corp:8080", config.proxy);
        EXPECT_EQ(L"*.local", config.bypass);
        ProxyChoice choice;
        EXPECT_EQ(S_OK, IEProxyConfigHelper(&choice, "gw.example.test", &reading));
        EXPECT_EQ("named.corp", choice.host);
        EXPECT_EQ(8080, choice.port);
        ProxyChoice bypassed;
        EXPECT_EQ(S_OK, IEProxyConfigHelper(&bypassed, "intranet.local", &reading));
        EXPECT_EQ(1u, bypassed.inBypass);
        // As a user the three lookups share one read. As LocalSystem each lookup reads, which
        // makes 3.
        EXPECT_EQ(localSystem ? 3 : 1, g_reads);

        // Forgotten, the next lookup reads again.
        reading.Forget();
        EXPECT_EQ(S_OK, IEProxyConfigHelper(&choice, "gw.example.test", &reading));
        // After Forget the cache is empty: 1+1=2 as a user, 3+1=4 as LocalSystem.
        EXPECT_EQ(localSystem ? 4 : 2, g_reads);
    }

    SetLocalSystemCheck(LocalSystemCheck([] { return false; }));
    testsupport::ScopedSeam<UserProxyConfigRead> read(&SetUserProxyConfigRead, &FailingRead);
    g_reads = 0;
    UserProxyConfigReading reading;
    ProxyConfig config;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_WINHTTP_INTERNAL_ERROR),
              ProxyConfigHelper(&config, L"gw.example.test", &reading));
    ProxyChoice choice;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_WINHTTP_INTERNAL_ERROR),
              IEProxyConfigHelper(&choice, "gw.example.test", &reading));
    // The failure is kept like a success: the second helper gets the same error without a second
    // read.
    EXPECT_EQ(1, g_reads);
}

}  // namespace
