// One portal GET through the product's own chain (transport manager, proxy transport, TLS
// transport, engine) to the gateway simulator: directly, through squid with Basic and through
// the NTLM test proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ProxySettings.h"
#include "portal/DownLoaderManager.h"
#include "portal/HttpHeads.h"
#include "socket/CSocketIOBuffer.h"
#include "proxy/ProxyTestSupport.h"
#include "support/RegistryValues.h"
#include "support/ScopedGuards.h"
#include "support/ConnectionSettings.h"
#include "support/HandleCount.h"
#include "support/GatewaySimulator.h"
#include "support/IsolatedGatewayTrust.h"
#include "support/LogCapture.h"
#include "support/TunnelTestSupport.h"
#include "tunnel/CSSLTransportManager.h"
#include "tunnel/GatewayAddressCache.h"
#include "tunnel/ProxySchemeMemory.h"

using tunneltest::PeerPort;

namespace {

const wchar_t kSessionBase[] = L"/prx/000/http/localhost/sessionext/";
const std::string kRequest =
    "GET /prx/000/http/localhost/sessionext/get-timeleft HTTP/1.1\r\nHost: localhost\r\n"
    "Connection: Keep-Alive\r\nCookie: TQsession=c00kie;RIZuzezadudo=true\r\n\r\n";

// Settings for the proxy on 127.0.0.1:port with these credentials (none when user is empty).
ProxySettings NamedProxy(uint16_t port, const wchar_t* user, const wchar_t* password,
                         const wchar_t* domain) {
    ProxySettings settings;
    settings.Reset();
    settings.mode = PROXY_MODE_NAMED;
    ProxySettings::SetText(settings.host, L"127.0.0.1");
    settings.port = port;
    settings.useCredentials = user[0] != L'\0' ? 1 : 0;
    ProxySettings::SetText(settings.userName, user);
    settings.SetPassword(password);
    ProxySettings::SetText(settings.domain, domain);
    return settings;
}

std::string Bytes(BSTR body) {
    return body ? std::string(reinterpret_cast<const char*>(body), SysStringByteLen(body))
                : std::string();
}

class PortalRoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        simulator_ = new testsupport::GatewaySimulator();
        ASSERT_TRUE(simulator_->Start());
        gateway_ = simulator_->ListenPortalGateway("TQsession=c00kie");
        ASSERT_NE(0, gateway_);
    }
    static void TearDownTestSuite() {
        delete simulator_;
        simulator_ = nullptr;
    }
    void TearDown() override {
        TransportEngine& manager = CSSLTransportManager::Instance().Engine();
        for (int i = 0; i < 300 && manager.GetActiveConnectionCount() != 0; ++i) {
            Sleep(10);
        }
        EXPECT_EQ(0u, manager.GetActiveConnectionCount());
    }

    // One request to host on the road of settings (null: straight to each resolved address);
    // settings receive what the request wrote into them (a discovered proxy). The result's
    // code.
    static uint32_t Get(ProxySettings* settings, std::string* body,
                        const char* host = "localhost") {
        PortalRequestContext context;
        if (settings != nullptr) {
            context.proxy = *settings;
        }
        DownLoaderManager manager;
        BSTR reply = nullptr;
        const RoadResult result =
            manager.DownLoadFileToBSTR("TQsession=c00kie", host, "get-timeleft", gateway_, &reply,
                                       settings != nullptr ? &context : nullptr, kSessionBase);
        if (settings != nullptr) {
            *settings = context.proxy;
        }
        *body = Bytes(reply);
        SysFreeString(reply);
        return result.Code();
    }

    static testsupport::GatewaySimulator* simulator_;
    static uint16_t gateway_;
};

testsupport::GatewaySimulator* PortalRoadTest::simulator_ = nullptr;
uint16_t PortalRoadTest::gateway_ = 0;

TEST_F(PortalRoadTest, DirectRoadSendsTheRequestByteForByte) {
    testsupport::LogCapture log;
    const size_t before = simulator_->Log(gateway_).size();
    std::string body;
    ASSERT_EQ(0u, Get(nullptr, &body));
    EXPECT_EQ(0u, body.find("{ret:1, idle_left:")) << body;

    const auto connections = simulator_->Log(gateway_);
    ASSERT_EQ(before + 1, connections.size());
    ASSERT_EQ(1u, connections.back().requests.size());
    EXPECT_EQ(kRequest, connections.back().requests[0]);
    EXPECT_EQ(104u, connections.back().probe.size());
    EXPECT_FALSE(log.Contains(L"c00kie"));
    EXPECT_TRUE(log.Contains(L"Cookie: TQsession=*****;RIZuzezadudo=*****"));
}

// An HTTP proxy that ends the CONNECT tunnel itself and shows a certificate of its own gets a
// handshake and nothing more: the gateway's certificate was remembered on the direct road.
TEST_F(PortalRoadTest, InterceptingProxyGetsNoCookie) {
    std::string body;
    ASSERT_EQ(0u, Get(nullptr, &body));
    const std::string made =
        simulator_->MakeCerts("[{\"cn\": \"localhost\", \"tag\": \"-interceptor\"}]");
    const uint16_t interceptor = simulator_->Listen(
        "\"mode\": \"intercept\", \"cert\": \"" + testsupport::JsonField(made, "cert") +
        "\", \"key\": \"" + testsupport::JsonField(made, "key") + "\"");
    ASSERT_NE(0, interceptor);

    testsupport::LogCapture log;
    ProxySettings settings = NamedProxy(interceptor, L"", L"", L"");
    EXPECT_EQ(RoadCode(RoadStatus::kTlsHandshake), Get(&settings, &body));
    const auto connections = simulator_->Log(interceptor);
    ASSERT_EQ(1u, connections.size());
    EXPECT_EQ(0u, connections[0].connect.find("CONNECT localhost:" + std::to_string(gateway_)));
    EXPECT_EQ("TLSv1.2", connections[0].tlsVersion);
    EXPECT_TRUE(connections[0].requests.empty());
    EXPECT_TRUE(log.Contains(L"GatewayTrust: localhost:" + std::to_wstring(gateway_) +
                             L" presented certificate "));
}

TEST_F(PortalRoadTest, ThroughProxiesWithTheirSchemesLearned) {
    struct Case {
        const char* name;
        const char* peer;
        const wchar_t* user;
        const wchar_t* password;
        const wchar_t* domain;
        uint32_t result;
    } cases[] = {
        {"squid basic", "squid_basic", L"alice", L"Sq-Pass", L"", 0},
        {"squid basic, wrong password", "squid_basic", L"alice", L"Wr0ng-Pass", L"", 802},
        {"squid digest", "squid_digest", L"alice", L"Dg-Pass", L"", 0},
        {"squid digest, wrong password", "squid_digest", L"alice", L"Wr0ng-Pass", L"", 802},
        {"ntlm", "ntlm_proxy", L"proxyuser", L"Pr0xy-Pass", L"TESTDOM", 0},
        {"ntlm, wrong password", "ntlm_proxy", L"proxyuser", L"Wr0ng-Pass", L"TESTDOM", 803},
        {"ntlm, no credentials", "ntlm_proxy", L"", L"", L"", 803},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t proxyPort = PeerPort(c.peer);
        ASSERT_NE(0, proxyPort);
        testsupport::LogCapture log;
        ASSERT_TRUE(log.ok());
        ProxySettings settings = NamedProxy(proxyPort, c.user, c.password, c.domain);
        const size_t before = simulator_->Log(gateway_).size();
        std::string body;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.result, Get(&settings, &body));
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (c.result == 0) {
            // The proxy's head is read to its end, not to two seconds of silence.
            EXPECT_LT(took, 1.5);
            EXPECT_EQ(0u, body.find("{ret:1, idle_left:")) << body;
            const auto connections = simulator_->Log(gateway_);
            ASSERT_EQ(before + 1, connections.size());
            ASSERT_EQ(1u, connections.back().requests.size());
            EXPECT_EQ(kRequest, connections.back().requests[0]);
        }
        if (c.password[0] != L'\0') {
            EXPECT_FALSE(log.Contains(c.password));
        }
        // The exchange was logged, the cookie masked; with credentials, the proxy's too.
        EXPECT_TRUE(log.Contains(L"Send to HTTP proxy: 'CONNECT "));
        if (c.user[0] != L'\0') {
            EXPECT_TRUE(log.Contains(L"Proxy-Authorization: Basic *****'") ||
                        log.Contains(L"Proxy-Authorization: Digest *****'") ||
                        log.Contains(L"Proxy-Authorization: NTLM *****'"));
        }
        if (c.result == 0) {
            EXPECT_TRUE(log.Contains(L"Cookie: TQsession=*****"));
        }
        EXPECT_FALSE(log.Contains(L"c00kie"));
        EXPECT_FALSE(log.Contains(L"Authorization: Basic Y"));
        EXPECT_FALSE(log.Contains(L"Authorization: NTLM T"));
        EXPECT_FALSE(log.Contains(L"response="));
    }
}

// The scheme a proxy asked for is remembered for that proxy alone: the next request through it
// answers on its first CONNECT, and a proxy on another port keeps its own scheme.
TEST_F(PortalRoadTest, EachProxysSchemeIsRememberedForTheNextRequest) {
    const uint16_t squid = PeerPort("squid_basic");
    const uint16_t ntlm = PeerPort("ntlm_proxy");
    ASSERT_NE(0, squid);
    ASSERT_NE(0, ntlm);
    ClearRememberedProxySchemes();
    struct Forget {
        ~Forget() { ClearRememberedProxySchemes(); }
    } forget;
    tunneltest::RecordingRelay basicRelay(squid);
    tunneltest::RecordingRelay ntlmRelay(ntlm);
    struct Road {
        const char* name;
        tunneltest::RecordingRelay* relay;
        ProxySettings settings;
        const char* answer;
    } roads[] = {
        {"basic", &basicRelay, NamedProxy(basicRelay.port(), L"alice", L"Sq-Pass", L""),
         "\r\nProxy-Authorization: Basic "},
        {"ntlm", &ntlmRelay, NamedProxy(ntlmRelay.port(), L"proxyuser", L"Pr0xy-Pass", L"TESTDOM"),
         "\r\nProxy-Authorization: NTLM "},
    };
    // The proxies take turns, so that neither one's scheme could serve the other.
    for (int round = 0; round < 2; ++round) {
        for (Road& road : roads) {
            SCOPED_TRACE(std::string(road.name) + (round == 0 ? ", first" : ", second"));
            const size_t before = road.relay->FirstHeads().size();
            ProxySettings settings = road.settings;
            std::string body;
            ASSERT_EQ(0u, Get(&settings, &body));
            EXPECT_EQ(0u, body.find("{ret:1, idle_left:")) << body;
            const std::vector<std::string> heads = road.relay->FirstHeads();
            ASSERT_LT(before, heads.size());
            const std::string& first = heads[before];
            EXPECT_EQ(0u, first.find("CONNECT localhost:")) << first;
            if (round == 0) {
                // Learned from the refusal of a CONNECT without credentials, answered on a
                // second connection.
                EXPECT_EQ(std::string::npos, first.find("Proxy-Authorization")) << first;
                EXPECT_EQ(before + 2, heads.size());
            } else {
                EXPECT_NE(std::string::npos, first.find(road.answer)) << first;
                EXPECT_EQ(before + 1, heads.size());
            }
        }
    }
}

// Scripted gateway replies through the real TLS chain: results and the redirected request.
TEST_F(PortalRoadTest, RedirectsAndRefusalsThroughTheTunnel) {
    struct Case {
        const char* name;
        std::string actions;
        uint32_t result;
        std::string secondRequestStart;  // empty: one request only
        std::string secondCookie;
    } cases[] = {
        {"404", R"([{"status": 404, "body": "no"}])", 2, "", ""},
        {"302 to another path",
         R"([{"status": 302, "location": "/elsewhere", "body": ""}, {"status": 200, "body": "x"}])",
         3, "GET /elsewhere HTTP/1.1\r\n", "Cookie: TQsession=c00kie;RIZuzezadudo=true\r\n"},
        {"302 with a new session cookie to the same path",
         R"([{"status": 302, "location": "https://localhost:1/prx/000/http/localhost/sessionext/get-timeleft", "set_cookie": "TQsession=n3w; path=/", "body": ""}, {"status": 200, "body": "ok"}])",
         0, "GET /prx/000/http/localhost/sessionext/get-timeleft HTTP/1.1\r\n",
         "Cookie: TQsession=n3w;RIZuzezadudo=true\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(simulator_->Script(gateway_, c.actions));
        const size_t before = simulator_->Log(gateway_).size();
        std::string body;
        EXPECT_EQ(c.result, Get(nullptr, &body));
        const auto connections = simulator_->Log(gateway_);
        ASSERT_EQ(before + 1, connections.size());
        const auto& requests = connections.back().requests;
        if (c.secondRequestStart.empty()) {
            EXPECT_EQ(1u, requests.size());
            continue;
        }
        ASSERT_EQ(2u, requests.size());
        EXPECT_EQ(0u, requests[1].find(c.secondRequestStart)) << requests[1];
        EXPECT_NE(std::string::npos, requests[1].find(c.secondCookie)) << requests[1];
    }
}

// The record that tells other programs which proxy the tunnel uses.
struct AutoProxyRecord {
    DWORD enabled = 99;
    DWORD port = 99;
    std::string host;
};
AutoProxyRecord ReadAutoProxyRecord() {
    AutoProxyRecord record;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\VPN\\autoproxy", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return record;
    }
    DWORD size = sizeof(DWORD);
    RegQueryValueExW(key, L"enabled", nullptr, nullptr, reinterpret_cast<BYTE*>(&record.enabled),
                     &size);
    size = sizeof(DWORD);
    RegQueryValueExW(key, L"port", nullptr, nullptr, reinterpret_cast<BYTE*>(&record.port), &size);
    char host[256] = {};
    size = sizeof(host) - 1;
    RegQueryValueExA(key, "host", nullptr, nullptr, reinterpret_cast<BYTE*>(host), &size);
    record.host = host;
    RegCloseKey(key);
    return record;
}

// Mode 2: the proxy comes from the user's browser settings, as WinHTTP reads them.
TEST_F(PortalRoadTest, BrowserSettingsChooseTheRoad) {
    const uint16_t squid = PeerPort("squid_basic");
    ASSERT_NE(0, squid);
    const std::string proxy = "127.0.0.1:" + std::to_string(squid);
    proxytest::ScriptServer scripts;
    scripts.SetAnswer("/proxy.pac", "PROXY " + proxy + "; DIRECT");
    const std::string pacUrl = scripts.Url("/proxy.pac");
    struct Case {
        const char* name;
        DWORD flags;
        std::string bypass;
        std::string script;
        DWORD recorded;
    } cases[] = {
        {"no proxy", 1, "", "", 0},
        {"named proxy", 3, "", "", 1},
        {"bypass hit", 3, "localhost", "", 0},
        {"proxy script", 5, "", pacUrl, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ConnectionSettings browser;
        browser.Write(c.flags, c.flags & 2 ? proxy : "", c.bypass, c.script);
        const size_t before = simulator_->Log(gateway_).size();
        ProxySettings settings;
        settings.Reset();  // mode 2, automatic scheme
        settings.useCredentials = 1;
        ProxySettings::SetText(settings.userName, L"alice");
        settings.SetPassword(L"Sq-Pass");
        std::string body;
        EXPECT_EQ(0u, Get(&settings, &body));
        EXPECT_EQ(0u, body.find("{ret:1, idle_left:")) << body;
        EXPECT_EQ(before + 1, simulator_->Log(gateway_).size());
        const AutoProxyRecord record = ReadAutoProxyRecord();
        EXPECT_EQ(c.recorded, record.enabled);
        if (c.recorded) {
            EXPECT_EQ("127.0.0.1", record.host);
            EXPECT_EQ(squid, record.port);
            EXPECT_EQ(std::wstring(L"127.0.0.1"), settings.host);
        } else {
            EXPECT_EQ("", record.host);
            EXPECT_EQ(0u, record.port);
        }
    }
}

// A gateway name with two addresses, the first unreachable (a loopback address nothing listens
// on); the test's resolver counts how often the name is resolved.
std::atomic<int> g_nameResolutions{0};
RecordList TwoAddressResolver(const char* host, const char* preferred) {
    if (host != nullptr && std::string(host) == "gw.example.test") {
        ++g_nameResolutions;
        RecordList list;
        list.PushBack("127.0.0.2");
        list.PushBack("127.0.0.1");
        return list;
    }
    return ResolveHostList(host, preferred);
}

// Installs the two-address resolver for a scope, with the count and the remembered addresses
// cleared.
class TwoAddressName {
public:
    TwoAddressName() : previous_(SetHostResolver(&TwoAddressResolver)) {
        ClearRememberedGatewayAddresses();
        g_nameResolutions = 0;
    }
    ~TwoAddressName() {
        SetHostResolver(previous_);
        ClearRememberedGatewayAddresses();
    }

private:
    HostResolver previous_;
};

TEST_F(PortalRoadTest, TheReachableAddressIsUsedAndRemembered) {
    TwoAddressName name;
    ProxySettings settings;
    settings.Reset();
    settings.mode = PROXY_MODE_DIRECT;
    for (int request = 0; request < 2; ++request) {
        std::string body;
        EXPECT_EQ(0u, Get(&settings, &body, "gw.example.test"));
        EXPECT_EQ(0u, body.find("{ret:1, idle_left:"));
        std::string remembered;
        EXPECT_TRUE(GetRememberedGatewayAddress("gw.example.test", gateway_, &remembered));
        EXPECT_EQ("127.0.0.1", remembered);
    }
    EXPECT_EQ(1, g_nameResolutions.load()) << "the second request connects without resolving";
    // The address belongs to that name and port alone.
    EXPECT_FALSE(GetRememberedGatewayAddress("other.example.test", gateway_, nullptr));
    EXPECT_FALSE(GetRememberedGatewayAddress("gw.example.test", gateway_ + 1, nullptr));

    // A failed exchange forgets the address.
    ASSERT_TRUE(simulator_->Script(gateway_, R"([{"status": 404, "body": "no"}])"));
    std::string body;
    EXPECT_EQ(2u, Get(&settings, &body, "gw.example.test"));
    EXPECT_FALSE(GetRememberedGatewayAddress("gw.example.test", gateway_, nullptr));
}

// The gateway moved: the remembered address refuses connections. That request fails, the
// address is forgotten, and the next request resolves the name again and reaches the gateway.
TEST_F(PortalRoadTest, ARememberedAddressThatRefusesIsForgotten) {
    TwoAddressName name;
    RememberGatewayAddress("gw.example.test", gateway_, "127.0.0.2");
    ProxySettings settings;
    settings.Reset();
    settings.mode = PROXY_MODE_DIRECT;
    std::string body;
    EXPECT_EQ(103u, Get(&settings, &body, "gw.example.test"));
    EXPECT_EQ(0, g_nameResolutions.load());
    EXPECT_FALSE(GetRememberedGatewayAddress("gw.example.test", gateway_, nullptr));

    const size_t before = simulator_->Log(gateway_).size();
    EXPECT_EQ(0u, Get(&settings, &body, "gw.example.test"));
    EXPECT_EQ(0u, body.find("{ret:1, idle_left:")) << body;
    EXPECT_EQ(1, g_nameResolutions.load());
    EXPECT_EQ(before + 1, simulator_->Log(gateway_).size());
    std::string remembered;
    EXPECT_TRUE(GetRememberedGatewayAddress("gw.example.test", gateway_, &remembered));
    EXPECT_EQ("127.0.0.1", remembered);
}

// A name no name server knows: the resolver finds no address (this machine's own resolver may
// have no name server to ask, and would answer only after a time-out).
std::atomic<int> g_unknownNameLookups{0};
RecordList NoAddressResolver(const char* host, const char*) {
    if (host != nullptr && std::string(host) == "no-such-gateway.invalid") {
        ++g_unknownNameLookups;
    }
    return RecordList();
}

TEST_F(PortalRoadTest, ANameThatDoesNotResolveMakesNoAttempt) {
    testsupport::ScopedSeam<HostResolver> resolver(&SetHostResolver, &NoAddressResolver);
    ClearRememberedGatewayAddresses();
    g_unknownNameLookups = 0;
    testsupport::LogCapture log;
    ASSERT_TRUE(log.ok());
    PortalRequestContext context;
    EXPECT_FALSE(SecurityGateway("no-such-gateway.invalid", gateway_, context, false));
    // Nothing was tried, and that is no success.
    EXPECT_EQ(RoadStatus::kNoConnection, context.lastError.status);
    EXPECT_EQ(1, g_unknownNameLookups.load());
    EXPECT_FALSE(log.Contains(L"SockAddrHost:"));
    EXPECT_FALSE(log.Contains(L"connect to szRemoteAddress"));
}

// "VX_URL_Location" under HKLM "SOFTWARE\VPN" replaces the URL base when it has two characters
// or more.
TEST_F(PortalRoadTest, TheRegistryUrlBaseOverridesTheCallers) {
    struct Case {
        const wchar_t* value;
        const char* requestLine;
    } cases[] = {
        {L"/", "GET /prx/000/http/localhost/sessionext/get-timeleft HTTP/1.1\r\n"},
        {L"/o/", "GET /o/get-timeleft HTTP/1.1\r\n"},
    };
    for (const Case& c : cases) {
        // Put back however the case ends: a value left behind redirects every later request.
        testsupport::SavedRegistryValues location(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VPN",
                                                  {L"VX_URL_Location"});
        ASSERT_NE(location.key(), nullptr);
        location.SetText(L"VX_URL_Location", c.value);
        ASSERT_TRUE(simulator_->Script(gateway_, R"([{"status": 200, "body": "fine"}])"));
        std::string body;
        EXPECT_EQ(0u, Get(nullptr, &body));
        const auto connections = simulator_->Log(gateway_);
        ASSERT_FALSE(connections.empty());
        EXPECT_EQ(0u, connections.back().requests[0].find(c.requestLine))
            << connections.back().requests[0];
    }
}

// Requests on every road, failed ones included, leave no handle open.
TEST_F(PortalRoadTest, RequestsLeaveNoHandleBehind) {
    const uint16_t squidPort = PeerPort("squid_basic");
    const uint16_t ntlmPort = PeerPort("ntlm_proxy");
    ASSERT_NE(0, squidPort);
    ASSERT_NE(0, ntlmPort);
    ProxySettings squid = NamedProxy(squidPort, L"alice", L"Sq-Pass", L"");
    ProxySettings ntlm = NamedProxy(ntlmPort, L"proxyuser", L"Pr0xy-Pass", L"TESTDOM");
    ProxySettings squidRefused = NamedProxy(squidPort, L"alice", L"Wr0ng", L"");
    ProxySettings refused = NamedProxy(ntlmPort, L"", L"", L"");
    // Every road that reaches the gateway, and the ones the proxies refuse.
    const struct {
        const char* name;
        ProxySettings* road;
        uint32_t result;
    } roads[] = {
        {"direct", nullptr, 0},     {"squid", &squid, 0},
        {"ntlm", &ntlm, 0},         {"squid refused", &squidRefused, 802},
        {"refused", &refused, 803},
    };
    auto runAll = [&] {
        for (const auto& r : roads) {
            SCOPED_TRACE(r.name);
            ProxySettings settings;
            if (r.road != nullptr) {
                settings = *r.road;
            }
            std::string body;
            ASSERT_EQ(r.result, Get(r.road != nullptr ? &settings : nullptr, &body));
            if (r.result == 0) {
                EXPECT_EQ(0u, body.find("{ret:1, idle_left:")) << body;
            }
        }
    };
    runAll();  // the first requests make the engine's threads and pools
    runAll();
    const unsigned long before = testsupport::CountProcessHandles();
    for (int i = 0; i < 3; ++i) {
        runAll();
    }
    EXPECT_LE(testsupport::CountProcessHandles(), before + 2);
}

TEST_F(PortalRoadTest, AGatewayThatIsNotThereGivesTheConnectError) {
    PortalRequestContext context;
    context.proxy.Reset();
    context.proxy.mode = PROXY_MODE_DIRECT;
    DownLoaderManager manager;
    BSTR reply = nullptr;
    // A port nothing listens on (the simulator's control port range is ephemeral; 1 is closed).
    EXPECT_EQ(103u, manager
                        .DownLoadFileToBSTR("TQsession=c00kie", "127.0.0.1", "get-timeleft", 1,
                                            &reply, &context, kSessionBase)
                        .Code());
    EXPECT_EQ(nullptr, reply);
}

// A loopback listener whose backlog is full: connects to it never complete.
class UnansweringListener {
public:
    UnansweringListener() {
        listener_ = tunneltest::ListenLoopback(&port_, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        for (int i = 0; i < 8; ++i) {
            SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            u_long nonBlocking = 1;
            ioctlsocket(filler, FIONBIO, &nonBlocking);
            connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            fillers_.push_back(filler);
        }
        Sleep(200);
    }
    ~UnansweringListener() {
        for (SOCKET filler : fillers_) {
            closesocket(filler);
        }
        closesocket(listener_);
    }
    uint16_t port() const { return port_; }

private:
    SOCKET listener_;
    uint16_t port_ = 0;
    std::vector<SOCKET> fillers_;
};

// A name with four addresses, none of which answers a connect.
RecordList FourDeadAddresses(const char* host, const char* preferred) {
    if (host != nullptr && std::string(host) == "dead.example.test") {
        RecordList list;
        for (int i = 0; i < 4; ++i) {
            list.PushBack("127.0.0.1");
        }
        return list;
    }
    return ResolveHostList(host, preferred);
}

// Connects that never complete: 10 s for each address and 30 s for all of a name's addresses
// together, straight to the gateway and to a proxy alike (the two requests run side by side).
TEST_F(PortalRoadTest, ConnectsThatNeverCompleteAreBounded) {
    UnansweringListener dead;
    testsupport::ScopedSeam<HostResolver> resolver(&SetHostResolver, &FourDeadAddresses);
    // The fake addresses are forgotten when the test ends, as the real ones are now.
    testsupport::AtScopeEnd forget(&ClearRememberedGatewayAddresses);
    ClearRememberedGatewayAddresses();
    testsupport::LogCapture log;
    using Clock = std::chrono::steady_clock;
    double proxiedTook = 0;
    uint32_t proxiedCode = 0;
    std::thread proxied([&] {
        PortalRequestContext context;
        context.proxy = NamedProxy(dead.port(), L"", L"", L"");
        DownLoaderManager manager;
        BSTR reply = nullptr;
        const auto start = Clock::now();
        proxiedCode = manager
                          .DownLoadFileToBSTR("TQsession=c00kie", "localhost", "get-timeleft",
                                              gateway_, &reply, &context, kSessionBase)
                          .Code();
        proxiedTook = std::chrono::duration<double>(Clock::now() - start).count();
        SysFreeString(reply);
    });
    PortalRequestContext context;
    context.proxy.Reset();
    context.proxy.mode = PROXY_MODE_DIRECT;
    DownLoaderManager manager;
    BSTR reply = nullptr;
    const auto start = Clock::now();
    const uint32_t directCode =
        manager
            .DownLoadFileToBSTR("TQsession=c00kie", "dead.example.test", "get-timeleft",
                                dead.port(), &reply, &context, kSessionBase)
            .Code();
    const double directTook = std::chrono::duration<double>(Clock::now() - start).count();
    proxied.join();

    EXPECT_EQ(103u, directCode);
    EXPECT_EQ(nullptr, reply);
    EXPECT_GE(directTook, 29.0);
    EXPECT_LT(directTook, 40.0);
    EXPECT_EQ(103u, proxiedCode);
    EXPECT_GE(proxiedTook, 9.5);
    EXPECT_LT(proxiedTook, 16.0);
    EXPECT_TRUE(log.Contains(L"connect to ip:127.0.0.1 timed out after 10000 ms"));
    EXPECT_TRUE(
        log.Contains(L"connect to dead.example.test: no address connected within 30000 ms"));
}

}  // namespace
