// Automatic proxy scripts evaluated in process, through the helper program, or from the store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ProxyTestSupport.h"
#include "proxy/BrowserProxySetting.h"
#include "proxy/ProxyScript.h"
#include "proxy/ProxyText.h"
#include "support/LogCapture.h"

using proxytest::ReadProxyIni;
using proxytest::ScriptServer;
using proxytest::WriteProxyIni;

namespace {

struct Answer {
    bool result = false;
    std::string host;
    uint16_t port = 0;
    uint8_t socks = 0;
};

Answer Evaluate(const std::string& url, bool comServer = false, const char* gateway = "gw.test") {
    char host[kProxyHostSize] = {};
    Answer a;
    a.result = ParseProxyAndSet(url.c_str(), gateway, host, &a.port, &a.socks, comServer);
    a.host = host;
    return a;
}

// The helper program (or a stand-in) where the launcher finds it: the user's temporary folder.
class HelperInTempFolder {
public:
    explicit HelperInTempFolder(const char* source) {
        path_ = GetCurrentUserTempDir() + L"ZIZEvev.exe";
        if (source) {
            const std::wstring from = MultiByteToWideString(std::string(source), CP_ACP);
            copied_ = ::CopyFileW(from.c_str(), path_.c_str(), FALSE) != FALSE;
        } else {
            ::DeleteFileW(path_.c_str());
        }
    }
    ~HelperInTempFolder() {
        // The program may still be ending: retry the removal for a short while.
        for (int i = 0;
             i < 50 && !::DeleteFileW(path_.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND;
             ++i) {
            ::Sleep(100);
        }
    }
    bool copied() const { return copied_; }

private:
    std::wstring path_;
    bool copied_ = false;
};

class ProxyScriptTest : public testing::Test {
protected:
    void SetUp() override {
        proxytest::RemoveProxyStore();
        // Nothing else may answer for the helper program.
        wchar_t system[MAX_PATH] = {};
        ::GetSystemDirectoryW(system, MAX_PATH);
        ASSERT_FALSE(PathExists(std::wstring(system) + L"\\ZIZEvev.exe"));
    }
    void TearDown() override { proxytest::RemoveProxyStore(); }

    ScriptServer server_;
};

TEST_F(ProxyScriptTest, InProcessAnswersAreClassifiedByTheirFirstEntry) {
    struct Case {
        const char* answer;
        bool result;
        const char* host;
        uint16_t port;
        uint8_t socks;
    } cases[] = {
        {"PROXY p:8080; DIRECT", true, "p", 8080, 0},
        {"PROXY   p2:81", true, "p2", 81, 0},
        {"DIRECT", false, "", 0, 0},
        {"DIRECT; PROXY q:1", false, "", 0, 0},
        {"SOCKS s:1080", true, "s", 1080, 1},
        {"PROXY", false, "", 0, 0},  // five characters: malformed
        {"PROXY [fd00::1", false, "", 0, 0},
        {"proxy p:1", false, "", 0, 0},  // the keywords are case-sensitive
        {"", false, "", 0, 0},
    };
    for (const Case& c : cases) {
        server_.SetAnswer("/a.pac", c.answer);
        const Answer a = Evaluate(server_.Url("/a.pac"));
        EXPECT_EQ(c.result, a.result) << c.answer;
        EXPECT_EQ(c.host, a.host) << c.answer;
        EXPECT_EQ(c.port, a.port) << c.answer;
        EXPECT_EQ(c.socks, a.socks) << c.answer;
    }
    EXPECT_FALSE(ParseProxyAndSet(nullptr, "gw", nullptr, nullptr, nullptr, false));
}

TEST_F(ProxyScriptTest, TheScriptSeesTheGatewayAndTheResolverCallbacks) {
    server_.Set("/host.pac",
                "function FindProxyForURL(url, host) {\n"
                "  if (host != 'gw.test') return 'DIRECT';\n"
                "  if (!isResolvable('localhost')) return 'PROXY unresolvable:1';\n"
                "  if (!isInNet(dnsResolve('localhost'), '127.0.0.0', '255.0.0.0'))\n"
                "    return 'PROXY notinnet:2';\n"
                "  return 'PROXY ok.corp:3';\n"
                "}\n");
    const Answer a = Evaluate(server_.Url("/host.pac"));
    EXPECT_TRUE(a.result);
    EXPECT_EQ("ok.corp", a.host);
    EXPECT_EQ(3, a.port);
    EXPECT_FALSE(Evaluate(server_.Url("/host.pac"), false, "other.test").result);
}

TEST_F(ProxyScriptTest, AStoredAnswerIsReturnedWithoutEvaluating) {
    WriteProxyIni({{ProxyIniKey::kScriptRunning, L"1"}});
    const int before = server_.Requests();
    Answer a = Evaluate(server_.Url("/never.pac"));
    EXPECT_TRUE(a.result);
    EXPECT_EQ("", a.host);
    EXPECT_EQ(0, a.port);

    WriteProxyIni({{ProxyIniKey::kSslHost, L"stored.corp"}, {ProxyIniKey::kSslPort, L"3128"}});
    a = Evaluate("no script at all", true);
    EXPECT_TRUE(a.result);
    EXPECT_EQ("stored.corp", a.host);
    EXPECT_EQ(3128, a.port);
    // A stored port over 65535 names no proxy (it is not cut to 16 bits); a host stored without
    // a port uses 80.
    WriteProxyIni({{ProxyIniKey::kSslPort, L"65616"}});
    a = Evaluate("no script at all", true);
    EXPECT_TRUE(a.result);
    EXPECT_EQ("", a.host);
    EXPECT_EQ(0, a.port);
    WriteProxyIni({{ProxyIniKey::kSslPort, L""}});
    a = Evaluate("no script at all", true);
    EXPECT_EQ("stored.corp", a.host);
    EXPECT_EQ(80, a.port);
    EXPECT_EQ(before, server_.Requests());

    // Once cleared, the script is evaluated again.
    CBrowserProxySetting().OnClear(0);
    server_.SetAnswer("/fresh.pac", "PROXY fresh:1");
    EXPECT_EQ("fresh", Evaluate(server_.Url("/fresh.pac")).host);
}

TEST_F(ProxyScriptTest, ScriptsThatCannotBeFetchedGiveNoProxy) {
    const std::string closed = std::to_string(proxytest::ClosedPort());
    testsupport::LogCapture log;
    // http: both downloads fail.
    EXPECT_FALSE(Evaluate("http://127.0.0.1:" + closed + "/x.pac").result);
    EXPECT_TRUE(log.Contains(L"is not downloaded by WinHttpOpen"));
    // https: taken for a local path, which does not exist.
    EXPECT_FALSE(Evaluate("https://127.0.0.1:" + closed + "/x.pac").result);
    EXPECT_TRUE(log.Contains(L"ParseProxyAndSet: failed to copy script"));
    // A script that does not parse.
    server_.Set("/broken.pac", "function FindProxyForURL(url, host) { return ");
    EXPECT_FALSE(Evaluate(server_.Url("/broken.pac")).result);
    // A local file named by a path is copied and evaluated.
    const std::wstring local = GetCurrentUserTempDir() + L"local-test.pac";
    const char body[] = "function FindProxyForURL(u, h) { return 'PROXY local:9'; }";
    UniqueHandle file(
        ::CreateFileW(local.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    ::WriteFile(file.get(), body, sizeof(body) - 1, &written, nullptr);
    file.reset();
    EXPECT_EQ("local", Evaluate(WideToMultiByteString(local, CP_ACP)).host);
    ::DeleteFileW(local.c_str());
}

TEST_F(ProxyScriptTest, TheWinHttpFallbackDownloadsIntoAFreshFile) {
    const std::string body = "function FindProxyForURL(u, h) { return 'DIRECT'; }\n";
    server_.Set("/dl.pac", body);
    const std::wstring file = GetCurrentUserTempDir() + L"download-test.pac";
    WriteProxyIni({});  // leaves a stale file to be replaced below
    ASSERT_TRUE(::CopyFileW(ProxyIniPath(0).c_str(), file.c_str(), FALSE));
    ASSERT_TRUE(DownloadScriptFile(server_.WideUrl("/dl.pac").c_str(), file.c_str()));
    UniqueHandle read(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    char text[256] = {};
    DWORD got = 0;
    ::ReadFile(read.get(), text, sizeof(text) - 1, &got, nullptr);
    read.reset();
    EXPECT_EQ(body, std::string(text, got));

    // Nothing to write: an empty reply, an unreachable server, no URL.
    server_.Set("/empty.pac", "");
    EXPECT_FALSE(DownloadScriptFile(server_.WideUrl("/empty.pac").c_str(), file.c_str()));
    const std::wstring closed =
        L"http://127.0.0.1:" + std::to_wstring(proxytest::ClosedPort()) + L"/x.pac";
    EXPECT_FALSE(DownloadScriptFile(closed.c_str(), file.c_str()));
    EXPECT_FALSE(DownloadByWinHttpOpen(nullptr, file.c_str()));
    EXPECT_FALSE(DownloadByWinHttpOpen(L"not a url", file.c_str()));
    ::DeleteFileW(file.c_str());
}

TEST_F(ProxyScriptTest, TheHelperProgramEvaluatesInComServerMode) {
    HelperInTempFolder helper(ZIZEVEV_EXE);
    ASSERT_TRUE(helper.copied());
    server_.SetAnswer("/helper.pac", "PROXY helper.corp:8443; DIRECT");
    CBrowserProxySetting().OnSave(true, L"", "gw", false, 0);  // a store that says "not run"
    ASSERT_EQ(L"0", ReadProxyIni(ProxyIniKey::kScriptRunning));

    const auto start = std::chrono::steady_clock::now();
    const Answer a = Evaluate(server_.Url("/helper.pac"), true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    EXPECT_TRUE(a.result);
    EXPECT_EQ("helper.corp", a.host);
    EXPECT_EQ(8443, a.port);
    EXPECT_EQ(L"1", ReadProxyIni(ProxyIniKey::kScriptRunning));

    // Started directly and waited for, it stores the answer the same way.
    CBrowserProxySetting().OnClear(0);
    server_.SetAnswer("/direct.pac", "PROXY direct.corp:1");
    ASSERT_TRUE(HandleCOMService(server_.WideUrl("/direct.pac").c_str(), L"SaveProxy", L"gw", false,
                                 0, L"", false, 0, 0, L"", 0, L"", L"", L""));
    EXPECT_EQ(L"direct.corp", ReadProxyIni(ProxyIniKey::kSslHost));
    EXPECT_EQ(L"1", ReadProxyIni(ProxyIniKey::kSslPort));
}

TEST_F(ProxyScriptTest, AMissingHelperProgramFailsAtOnce) {
    HelperInTempFolder none(nullptr);
    testsupport::LogCapture log;
    EXPECT_FALSE(Evaluate(server_.Url("/x.pac"), true).result);
    EXPECT_TRUE(log.Contains(L"HandleCOMService: failed, because ZIZEvev.exe is not exist"));
    EXPECT_TRUE(log.Contains(L"DetectVPNAndInstall: install DUZIrevoviRuvudev failed"));
    EXPECT_FALSE(HandleCOMService(L"a", L"x", L"", false, 0, L"", true, 0, 0, L"", 0, L"", L"",
                                  L""));  // the upgrade program is missing too
}

TEST_F(ProxyScriptTest, AHelperThatNeverAnswersIsWaitedForThirtySeconds) {
    HelperInTempFolder silent(SILENT_HELPER_EXE);
    ASSERT_TRUE(silent.copied());
    const auto start = std::chrono::steady_clock::now();
    const Answer a = Evaluate(server_.Url("/x.pac"), true);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(29));
    EXPECT_LT(waited, std::chrono::seconds(45));
    EXPECT_TRUE(a.result);  // the helper was started; nothing was stored
    EXPECT_EQ("", a.host);
    EXPECT_EQ(0, a.port);
}

}  // namespace

namespace {

// URL downloads of scripts keep the same bounds as the WinHTTP road: a larger script is stopped,
// a server that says nothing is given up at the deadline, and neither leaves a file.
TEST_F(ProxyScriptTest, UrlDownloadsAreBoundedInSizeAndTime) {
    const std::string file =
        WideToMultiByteString(GetCurrentUserTempDir() + L"bounded-test.pac", CP_ACP);
    ::DeleteFileA(file.c_str());
    server_.Set("/big.pac", std::string(300 * 1024, 'x'));
    EXPECT_EQ(E_ABORT,
              DownloadScriptByUrl(server_.Url("/big.pac").c_str(), file.c_str(), 30000, 200000));
    EXPECT_FALSE(PathExists(MultiByteToWideString(file, CP_ACP)));
    EXPECT_EQ(S_OK,
              DownloadScriptByUrl(server_.Url("/big.pac").c_str(), file.c_str(), 30000, 400000));
    EXPECT_TRUE(PathExists(MultiByteToWideString(file, CP_ACP)));
    ::DeleteFileA(file.c_str());

    // A listener that never accepts: the request goes out, no answer ever comes.
    SOCKET silent = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const uint16_t port = proxytest::BindLoopback(silent);
    ::listen(silent, 16);
    const auto start = std::chrono::steady_clock::now();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/silent.pac";
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT),
              DownloadScriptByUrl(url.c_str(), file.c_str(), 2000, kMaxScriptBytes));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 5.0);
    EXPECT_FALSE(PathExists(MultiByteToWideString(file, CP_ACP)));
    ::closesocket(silent);
}

}  // namespace
