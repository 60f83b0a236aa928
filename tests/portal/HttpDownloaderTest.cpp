// The HTTP downloader on both roads against the gateway simulator: the WinHTTP road over HTTPS
// with the simulator's self-signed certificate (replies and their codes, redirect cookies, body
// limits, abandoned waits and late completions, request errors, secrets kept out of the log),
// the tunnel road's two results, and the proxy configuration kept in the registry.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <winhttp.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Handle.h"
#include "common/Utility.h"
#include "portal/HttpDownloader.h"
#include "portal/HttpRequestor.h"
#include "proxy/ProxyTestSupport.h"
#include "support/GatewaySimulator.h"
#include "support/IsolatedGatewayTrust.h"
#include "support/LogCapture.h"
#include "support/RegistryValues.h"
#include "tunnel/CSSLTransportManager.h"

namespace {

// Tests CHttpDownloader and SendRequest against one GatewaySimulator shared by the whole suite.
// The simulator listens as the portal gateway and, on a second port, with replies that hang on to
// the connection. Each test scripts the next replies as JSON. It then calls Download, which
// returns a RoadResult, or SendRequest, which reports through a Completion callback. RequestLog
// keeps a snapshot of the simulator's request log so a test sees only the requests it caused.
// SetUp records the live cookie count and waits until no request context is live. TearDown waits
// for both counts to come back and for the tunnel engine to hold no connection, so a request that
// outlived its test shows up as a failure.
const wchar_t kSessionBase[] = L"/prx/000/http/localhost/sessionext/";
// The result expected when a download's waits run out before a completion.
const HRESULT kTimeoutResult = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

// The BSTR holds raw reply bytes, so its length comes from SysStringByteLen, not from a
// terminator. A null BSTR gives "".
std::string Bytes(BSTR body) {
    return body ? std::string(reinterpret_cast<const char*>(body), SysStringByteLen(body))
                : std::string();
}

std::wstring Url(uint16_t port, const wchar_t* path) {
    return L"https://127.0.0.1:" + std::to_wstring(port) + path;
}

// Waits (bounded) until the count reaches expected; true when it did.
template <class Count>
bool WaitForCount(Count count, long expected, DWORD timeoutMs = 20000) {
    // The unsigned difference of GetTickCount values stays right even when the tick count wraps.
    const DWORD start = ::GetTickCount();
    while (count() != expected) {
        if (::GetTickCount() - start > timeoutMs) {
            return false;
        }
        ::Sleep(20);
    }
    return true;
}

long LiveCookies() {
    return CHttpDownloader::HttpRequestCookie::LiveCount();
}

// What a test completion function received.
struct Completion {
    // A manual-reset event stays signalled, so Wait succeeds even when the completion came before
    // it was called.
    UniqueHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    // Counts calls, so a test can prove the callback ran exactly once.
    volatile LONG calls = 0;
    HRESULT status = S_OK;
    std::string body;
    std::vector<std::wstring> cookies;

    static void Receive(HRESULT status, BSTR* responseBody,
                        const std::vector<std::wstring>& responseCookies, void* context) {
        auto* self = static_cast<Completion*>(context);
        // All fields are stored before the count goes up and the event is set, so a test that
        // returns from Wait reads finished values.
        self->status = status;
        self->body = Bytes(*responseBody);
        self->cookies = responseCookies;
        ::InterlockedIncrement(&self->calls);
        ::SetEvent(self->done.get());
    }
    bool Wait() { return ::WaitForSingleObject(done.get(), 20000) == WAIT_OBJECT_0; }
};

// The requests a listener has seen, connection by connection, to find the new ones later
// (WinHTTP may send a request on a connection an earlier test opened).
class RequestLog {
public:
    RequestLog(testsupport::GatewaySimulator* simulator, uint16_t port)
        : simulator_(simulator), port_(port), before_(simulator->Log(port)) {}

    // Every request sent since the log was made, in the listener's connection order.
    std::vector<std::string> NewRequests() const {
        std::vector<std::string> requests;
        const auto connections = simulator_->Log(port_);
        for (size_t i = 0; i < connections.size(); ++i) {
            // A connection already in the snapshot contributes only the requests after the ones
            // seen then, and a new connection contributes all of its requests. For example, a
            // snapshot of {2} and a log of {3, 1} gives 1 + 1 = 2 new requests.
            const size_t seen = i < before_.size() ? before_[i].requests.size() : 0;
            requests.insert(requests.end(), connections[i].requests.begin() + seen,
                            connections[i].requests.end());
        }
        return requests;
    }

private:
    testsupport::GatewaySimulator* simulator_;
    uint16_t port_;
    std::vector<testsupport::SimConnection> before_;
};

class HttpDownloaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Static, so one simulator and its listeners serve every test in the suite and are deleted
        // once in TearDownTestSuite.
        simulator_ = new testsupport::GatewaySimulator();
        ASSERT_TRUE(simulator_->Start());
        gateway_ = simulator_->ListenPortalGateway("TQsession=c00kie");
        // Replies that hang on to the connection stay silent for longer than a test waits for a
        // completion.
        slow_ = simulator_->Listen("\"tls\": \"1.2\", \"hang_seconds\": 40");
        ASSERT_NE(0, gateway_);
        ASSERT_NE(0, slow_);
    }
    static void TearDownTestSuite() {
        delete simulator_;
        simulator_ = nullptr;
    }
    void SetUp() override {
        cookiesBefore_ = LiveCookies();
        // A context left over from an earlier test would make this test's end check meaningless.
        ASSERT_TRUE(WaitForCount(LiveRequestContextCount, 0));
    }
    void TearDown() override {
        // Every request ended: its cookie and its context are gone, the tunnel closed.
        EXPECT_TRUE(WaitForCount(LiveCookies, cookiesBefore_));
        EXPECT_TRUE(WaitForCount(LiveRequestContextCount, 0));
        TransportEngine& manager = CSSLTransportManager::Instance().Engine();
        // Up to 300 × 10 ms = 3 s for the tunnel engine's connections to close.
        for (int i = 0; i < 300 && manager.GetActiveConnectionCount() != 0; ++i) {
            Sleep(10);
        }
        EXPECT_EQ(0u, manager.GetActiveConnectionCount());
    }

    // A downloader on the WinHTTP road.
    static void InitWinHttp(CHttpDownloader* downloader) {
        ASSERT_EQ(S_OK, downloader->Init(L"", true));
    }

    static testsupport::GatewaySimulator* simulator_;
    static uint16_t gateway_;
    static uint16_t slow_;
    long cookiesBefore_ = 0;
};

testsupport::GatewaySimulator* HttpDownloaderTest::simulator_ = nullptr;
uint16_t HttpDownloaderTest::gateway_ = 0;
uint16_t HttpDownloaderTest::slow_ = 0;

TEST_F(HttpDownloaderTest, WinHttpRoadRepliesAndTheirResults) {
    // For any status other than 200 or 206, the caller's body is expected to stay "kept", so
    // Download does not touch it on failure.
    struct Case {
        const char* name;
        const char* action;
        bool withStopEvent;
        HRESULT result;
        const char* body;  // what body holds afterwards
    } cases[] = {
        {"200", "{\"status\": 200, \"body\": \"hello\"}", true, S_OK, "hello"},
        {"206 without a stop event", "{\"status\": 206, \"body\": \"part\"}", false, S_OK, "part"},
        {"304", "{\"status\": 304}", true, static_cast<HRESULT>(0x80500009), "kept"},
        {"404", "{\"status\": 404, \"body\": \"nf\"}", true, static_cast<HRESULT>(0x80070002),
         "kept"},
        {"407", "{\"status\": 407, \"headers\": [[\"Proxy-Authenticate\", \"Basic realm=x\"]]}",
         false, static_cast<HRESULT>(0x80500015), "kept"},
        {"500", "{\"status\": 500, \"body\": \"err\"}", true, static_cast<HRESULT>(0x80500072),
         "kept"},
    };
    // This event is never signalled. It only checks that passing a stop handle changes nothing on
    // a normal reply.
    UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(simulator_->Script(gateway_, std::string("[") + c.action + "]"));
        CHttpDownloader downloader;
        InitWinHttp(&downloader);
        // The body starts as "kept", so the test can see whether Download replaced it.
        BSTR body = ::SysAllocStringByteLen("kept", 4);
        const RoadResult result =
            downloader.Download(L"", Url(gateway_, L"/winhttp/reply").c_str(), 0,
                                c.withStopEvent ? stop.get() : nullptr, &body, nullptr, nullptr);
        EXPECT_EQ(c.result, result.hresult);
        // IsOk is expected to be true exactly when the hresult is S_OK.
        EXPECT_EQ(c.result == S_OK, result.IsOk());
        EXPECT_EQ(c.body, Bytes(body));
        ::SysFreeString(body);
    }
}

const wchar_t kRedirectCookie[] = L"TQsession=r3dirValue; path=/";
// Makes sure the substitute cookie is served only once per test. SeamScope resets it.
volatile LONG g_redirectCookieServed = 0;

// The real header query, except that a Set-Cookie query for the first value that fails is
// answered once with the 302's cookie: Windows still has the 302's headers at the redirect
// notification, Wine has dropped them.
BOOL WINAPI RedirectHeadersAsOnWindows(void* request, DWORD level, const wchar_t* name,
                                       void* buffer, DWORD* length, DWORD* index) {
    // The real query answers first, and the substitute is used only when that query fails.
    if (::WinHttpQueryHeaders(request, level, name, buffer, length, index)) {
        return TRUE;
    }
    // Only a failed first Set-Cookie query is answered. A size probe that failed for lack of room,
    // or any later call, gets the real failure.
    if (level != WINHTTP_QUERY_SET_COOKIE || index == nullptr || *index != 0 ||
        ::GetLastError() == ERROR_INSUFFICIENT_BUFFER || g_redirectCookieServed != 0) {
        return FALSE;
    }
    // 28 characters plus the terminator make 29 wide characters, which is 58 bytes.
    const DWORD needed = sizeof(kRedirectCookie);
    // This follows the size-probe rule: report the bytes needed and fail with
    // ERROR_INSUFFICIENT_BUFFER, so the caller can retry with a larger buffer.
    if (buffer == nullptr || *length < needed) {
        *length = needed;
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, kRedirectCookie, needed);
    *length = needed - sizeof(wchar_t);
    *index = 1;
    g_redirectCookieServed = 1;
    return TRUE;
}

TEST_F(HttpDownloaderTest, SendRequestCollectsTheCookiesOfRedirectAndReply) {
    // Installing the seam in a scoped object removes it again even when an assertion leaves the
    // test early.
    struct SeamScope {
        SeamScope() {
            g_redirectCookieServed = 0;
            SetHttpHeaderQuery(RedirectHeadersAsOnWindows);
        }
        ~SeamScope() { SetHttpHeaderQuery(nullptr); }
    } seam;
    testsupport::LogCapture log;
    ASSERT_TRUE(log.ok());
    const RequestLog wire(simulator_, gateway_);
    ASSERT_TRUE(simulator_->Script(
        gateway_,
        "[{\"status\": 302, \"location\": \"/winhttp/next\", \"set_cookie\": "
        "\"TQsession=r3dirValue; path=/\"}, {\"status\": 200, \"body\": \"arrived\", "
        "\"headers\": [[\"Set-Cookie\", \"final=f1nalValue\"], [\"Set-Cookie\", "
        "\"more=m0reValue; secure\"]]}]"));
    CHttpDownloader downloader;
    InitWinHttp(&downloader);
    Completion completion;
    ASSERT_EQ(S_OK,
              SendRequest(&downloader, Url(gateway_, L"/winhttp/first").c_str(), L"GET", nullptr,
                          nullptr, 0, Completion::Receive, &completion, 0, 0, L"", L"", nullptr));
    ASSERT_TRUE(completion.Wait());
    EXPECT_EQ(S_OK, completion.status);
    EXPECT_EQ("arrived", completion.body);
    // The cookies come in order: the redirect's first, then the final reply's two.
    EXPECT_EQ((std::vector<std::wstring>{kRedirectCookie, L"final=f1nalValue",
                                         L"more=m0reValue; secure"}),
              completion.cookies);
    EXPECT_EQ(1, completion.calls);

    // Cookie handling is off: the redirected request does not carry the cookie the 302 set.
    const auto requests = wire.NewRequests();
    // The wire shows the original request and the redirected one, nothing more.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(0u, requests[1].find("GET /winhttp/next HTTP/1.1\r\n")) << requests[1];
    EXPECT_EQ(std::string::npos, requests[1].find("r3dirValue")) << requests[1];
    // The capture saw the request whose replies carried the cookies.
    EXPECT_TRUE(log.Has(L"INFO", L"HttpRequestor.cpp",
                        L"WinHttpSendRequest Succ: GET " + Url(gateway_, L"/winhttp/first") +
                            L" (Headers = (null), Body = (null), BodyLength = 0)\r\n"))
        << WideToMultiByteString(log.Text(), CP_ACP);
    // Cookie values must not reach the log, either from the redirect or from the final reply.
    for (const wchar_t* secret : {L"r3dirValue", L"f1nalValue", L"m0reValue"}) {
        EXPECT_FALSE(log.Contains(secret)) << secret;
    }
}

TEST_F(HttpDownloaderTest, AuthCookieAndHeadersAreSentButNotLogged) {
    testsupport::LogCapture log;
    const RequestLog wire(simulator_, gateway_);
    ASSERT_TRUE(simulator_->Script(gateway_, "[{\"status\": 200, \"body\": \"ok\"}]"));
    CHttpDownloader downloader;
    InitWinHttp(&downloader);
    // The auth cookie is expected on the wire as "Cookie: auth=<value>".
    downloader.m_authCookie = L"s3cr3tAuth";
    Completion completion;
    ASSERT_EQ(S_OK, SendRequest(&downloader, Url(gateway_, L"/winhttp/auth-cookie").c_str(), L"GET",
                                L"Authorization: Basic eHRyYVMzY3JldA==", nullptr, 0,
                                Completion::Receive, &completion, 0, 0, L"", L"", nullptr));
    ASSERT_TRUE(completion.Wait());
    EXPECT_EQ(S_OK, completion.status);

    const auto requests = wire.NewRequests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_NE(std::string::npos, requests[0].find("\r\nCookie: auth=s3cr3tAuth\r\n"))
        << requests[0];
    EXPECT_NE(std::string::npos, requests[0].find("Authorization: Basic eHRyYVMzY3JldA=="));
    // The log keeps the Authorization scheme but masks its value as "*****".
    EXPECT_TRUE(log.Has(L"INFO", L"HttpRequestor.cpp",
                        L"WinHttpSendRequest Succ: GET " + Url(gateway_, L"/winhttp/auth-cookie") +
                            L" (Headers = Authorization: Basic *****, Body = (null), "
                            L"BodyLength = 0)\r\n"))
        << WideToMultiByteString(log.Text(), CP_ACP);
    EXPECT_FALSE(log.Contains(L"s3cr3tAuth"));
    EXPECT_FALSE(log.Contains(L"eHRyYVMzY3JldA"));
}

TEST_F(HttpDownloaderTest, SendRequestReportsTheProxySchemesOfA407) {
    testsupport::LogCapture log;
    ASSERT_TRUE(simulator_->Script(
        gateway_,
        "[{\"status\": 407, \"headers\": [[\"Proxy-Authenticate\", \"Basic realm=x\"], "
        "[\"Proxy-Authenticate\", \"NTLM\"]]}]"));
    CHttpDownloader downloader;
    InitWinHttp(&downloader);
    Completion completion;
    // SendRequest writes the proxy's authentication schemes here when the reply is a 407.
    DWORD schemes = 0;
    ASSERT_EQ(S_OK,
              SendRequest(&downloader, Url(gateway_, L"/winhttp/auth").c_str(), L"GET", nullptr,
                          nullptr, 0, Completion::Receive, &completion, 0, 0, L"", L"", &schemes));
    ASSERT_TRUE(completion.Wait());
    EXPECT_EQ(static_cast<HRESULT>(0x80500015), completion.status);
    EXPECT_EQ(0x3u, schemes);  // Basic and NTLM
    EXPECT_TRUE(log.Has(L"WARNING", L"HttpRequestor.cpp", L"Http Status Code = 407\r\n"));
    EXPECT_TRUE(log.Contains(L"WinHttpQueryAuthSchemes: dwFirstSchema is "));
}

TEST_F(HttpDownloaderTest, MaximumBodyLengthCompletesWithoutReadingFurther) {
    // 1500 of 100000 announced bytes, then silence: only the limit can end the request early.
    ASSERT_TRUE(
        simulator_->Script(slow_, "[{\"status\": 200, \"body\": \"" + std::string(1500, 'b') +
                                      "\", \"content_length\": 100000, \"then\": \"hang\"}]"));
    CHttpDownloader downloader;
    InitWinHttp(&downloader);
    Completion completion;
    // 1000 is the body limit. Reaching it must complete the request even though the remaining
    // 98500 announced bytes never come.
    ASSERT_EQ(S_OK, SendRequest(&downloader, Url(slow_, L"/winhttp/long").c_str(), L"GET", nullptr,
                                nullptr, 0, Completion::Receive, &completion, 1000, 0, L"", L"",
                                nullptr));
    ASSERT_TRUE(completion.Wait());
    EXPECT_EQ(S_OK, completion.status);
    // At least the limit arrived, and no more than the 1500 bytes that were sent.
    EXPECT_GE(completion.body.size(), 1000u);
    EXPECT_LE(completion.body.size(), 1500u);
    EXPECT_EQ(1, completion.calls);
}

TEST_F(HttpDownloaderTest, AbandonedWaitLeavesTheCookieToTheLateCompletion) {
    struct Case {
        const char* name;
        bool stopSignalled;
        uint32_t waits;
        HRESULT result;
    } cases[] = {
        {"stop request", true, CHttpDownloader::kDefaultDownloadWaits, E_ABORT},
        {"no completion in time", false, 3, kTimeoutResult},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = LiveCookies();
        ASSERT_TRUE(simulator_->Script(
            gateway_, "[{\"status\": 200, \"body\": \"late\", \"delay_ms\": 3000}]"));
        // In the first case the event is created already signalled.
        UniqueHandle stop(::CreateEventW(nullptr, TRUE, c.stopSignalled, nullptr));
        {
            CHttpDownloader downloader;
            InitWinHttp(&downloader);
            downloader.SetDownloadWaitLimits(c.waits, 100);
            BSTR body = nullptr;
            EXPECT_EQ(c.result,
                      downloader
                          .Download(L"", Url(gateway_, L"/winhttp/late").c_str(), 0,
                                    c.stopSignalled ? stop.get() : nullptr, &body, nullptr, nullptr)
                          .hresult);
            // An abandoned wait leaves the caller's body null.
            EXPECT_EQ(nullptr, body);
        }
        // The completion still holds its cookie after the wait and the downloader are gone,
        // and releases it when the reply comes.
        EXPECT_EQ(before + 1, LiveCookies());
        EXPECT_TRUE(WaitForCount(LiveCookies, before));
    }
}

TEST_F(HttpDownloaderTest, RequestFailuresAndTheirCodes) {
    struct Case {
        const char* name;
        std::wstring url;
        HRESULT result;
    } cases[] = {
        // Refused connection: WinHTTP error 12029 through the 12001..12156 rule.
        {"closed port", Url(proxytest::ClosedPort(), L"/"),
         static_cast<HRESULT>(0x80500000 + 12029 - 11883)},
        // Not started at all: the cracking error as it is.
        {"no URL", L"no-scheme", HRESULT_FROM_WIN32(12006)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHttpDownloader downloader;
        InitWinHttp(&downloader);
        BSTR body = nullptr;
        EXPECT_EQ(
            c.result,
            downloader.Download(L"", c.url.c_str(), 0, nullptr, &body, nullptr, nullptr).hresult);
        EXPECT_EQ(nullptr, body);
    }
}

// The WinHTTP rule adds (error − 11883) to 0x80500000: 12001 gives 118 (0x76) and 12156 gives 273
// (0x111). 12000 and 12157 lie outside the range and fall back to HRESULT_FROM_WIN32.
TEST(HttpRequestorCodes, Mapping) {
    EXPECT_EQ(static_cast<HRESULT>(0x80070002), HttpStatusToHResult(404));
    EXPECT_EQ(static_cast<HRESULT>(0x8050000E), HttpStatusToHResult(400));
    EXPECT_EQ(static_cast<HRESULT>(0x80500077), HttpStatusToHResult(505));
    EXPECT_EQ(static_cast<HRESULT>(0x80500009), HttpStatusToHResult(506));
    EXPECT_EQ(static_cast<HRESULT>(0x80500009), HttpStatusToHResult(399));
    EXPECT_EQ(static_cast<HRESULT>(0x80500076), WinHttpErrorToHResult(12001));
    EXPECT_EQ(static_cast<HRESULT>(0x80500111), WinHttpErrorToHResult(12156));
    EXPECT_EQ(HRESULT_FROM_WIN32(12157), WinHttpErrorToHResult(12157));
    EXPECT_EQ(HRESULT_FROM_WIN32(12000), WinHttpErrorToHResult(12000));
}

TEST_F(HttpDownloaderTest, TunnelRoadResults) {
    struct Case {
        const char* name;
        uint16_t port;
        RoadStatus result;
    } cases[] = {
        {"gateway answers", gateway_, RoadStatus::kOk},
        {"gateway down", proxytest::ClosedPort(), RoadStatus::kNoConnection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHttpDownloader downloader;
        // A host name with false picks the tunnel road. The file name and port then go to Download
        // along with the session base path.
        ASSERT_EQ(S_OK, downloader.Init(L"localhost", false));
        BSTR body = nullptr;
        const RoadResult result = downloader.Download(L"TQsession=c00kie", L"get-timeleft", c.port,
                                                      nullptr, &body, nullptr, kSessionBase);
        EXPECT_EQ(c.result, result.status);
        if (c.result == RoadStatus::kOk) {
            // The gateway simulator's portal reply starts with "{ret:1, idle_left:".
            EXPECT_EQ(0u, Bytes(body).find("{ret:1, idle_left:")) << Bytes(body);
        } else {
            EXPECT_EQ(nullptr, body);
        }
        ::SysFreeString(body);
    }
}

TEST(ProxyConfigRegistry, ConstructorLoadsAndDestructorWrites) {
    testsupport::SavedRegistryValues values(
        HKEY_LOCAL_MACHINE, L"SOFTWARE\\VPN\\Install Manager",
        {L"ProxyConfig_AccessType", L"ProxyConfig_Host", L"ProxyConfig_Bypass"});
    ASSERT_NE(nullptr, values.key());
    // With every value missing, the defaults are access type 1 and an empty proxy and bypass.
    values.DeleteAll();
    {
        CHttpDownloader missing;
        EXPECT_EQ(1u, missing.m_proxyConfig.accessType);
        EXPECT_EQ(L"", missing.m_proxyConfig.proxy);
        EXPECT_EQ(L"", missing.m_proxyConfig.bypass);
    }

    values.SetDword(L"ProxyConfig_AccessType", 3);
    values.SetText(L"ProxyConfig_Host", L"proxy.example.test:8080");
    values.SetText(L"ProxyConfig_Bypass", L"<local>");
    {
        CHttpDownloader stored;
        EXPECT_EQ(3u, stored.m_proxyConfig.accessType);
        EXPECT_EQ(L"proxy.example.test:8080", stored.m_proxyConfig.proxy);
        EXPECT_EQ(L"<local>", stored.m_proxyConfig.bypass);
        // Changing the loaded configuration makes the destructor write it to the registry.
        stored.m_proxyConfig.accessType = 1;
        stored.m_proxyConfig.proxy = L"other:3128";
        stored.m_proxyConfig.bypass = L"";
    }
    ProxyConfig written;
    LoadProxyConfig(&written);
    EXPECT_EQ(1u, written.accessType);
    EXPECT_EQ(L"other:3128", written.proxy);
    EXPECT_EQ(L"", written.bypass);
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(values.key(), L"ProxyConfig_AccessType", nullptr,
                                                &type, nullptr, nullptr));
    // The access type is stored as a REG_DWORD.
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);

    // A downloader that changed nothing writes nothing: what another writer stored meanwhile
    // stays, and values it found missing are written as before.
    {
        CHttpDownloader unchanged;
        // This value is written after the constructor loaded, and the downloader changed nothing,
        // so its destructor must leave the new value in place.
        values.SetText(L"ProxyConfig_Host", L"meanwhile:8080");
    }
    LoadProxyConfig(&written);
    EXPECT_EQ(L"meanwhile:8080", written.proxy);
    values.DeleteAll();
    { CHttpDownloader missingAgain; }
    EXPECT_TRUE(LoadProxyConfig(&written));

    // Values of the wrong kind count as missing.
    values.SetText(L"ProxyConfig_AccessType", L"3");
    values.SetDword(L"ProxyConfig_Host", 3);
    CHttpDownloader wrongKinds;
    EXPECT_EQ(1u, wrongKinds.m_proxyConfig.accessType);
    EXPECT_EQ(L"", wrongKinds.m_proxyConfig.proxy);
}

}  // namespace
