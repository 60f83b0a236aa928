// Two pages of one browser process: two threads send portal requests at the same time, each to
// its own gateway with its own cookie and over its own road (direct, the NTLM test proxy,
// squid with Basic). Every request keeps to its own road, cookie and credentials.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/ProxySettings.h"
#include "portal/PortalRequest.h"
#include "proxy/ProxyIniFile.h"
#include "support/ConnectionPool.h"
#include "support/DialogWindows.h"
#include "support/GatewaySimulator.h"
#include "support/IsolatedGatewayTrust.h"
#include "support/LogCapture.h"
#include "support/HandleCount.h"
#include "support/TunnelTestSupport.h"
#include "tunnel/CSSLTransportManager.h"

using tunneltest::PeerPort;

namespace {

// How long each pair of requesters runs, and the most requests each sends.
constexpr DWORD kRunMs = 60000;
constexpr int kMaxRequests = 500;

// One page's road to its gateway.
struct Road {
    uint16_t proxyPort = 0;  // 0: direct
    std::wstring user, password, domain;
};

// The road of each gateway port, set before the requesters start and only read while they run.
std::map<uint16_t, Road>* g_roads = nullptr;

void RoadOfTheGateway(const PortalTarget& target, ProxySettings* settings) {
    const Road& road = g_roads->at(target.port);
    if (road.proxyPort == 0) {
        settings->mode = PROXY_MODE_DIRECT;
        return;
    }
    settings->mode = PROXY_MODE_NAMED;
    ProxySettings::SetText(settings->host, L"127.0.0.1");
    settings->port = road.proxyPort;
    settings->useCredentials = 1;
    ProxySettings::SetText(settings->userName, road.user.c_str());
    settings->SetPassword(road.password.c_str());
    ProxySettings::SetText(settings->domain, road.domain.c_str());
}

// Cancels any proxy credential dialog that appears while it runs, and counts them.
class DialogWatch {
public:
    DialogWatch() : thread_([this] { Run(); }) {}
    ~DialogWatch() {
        stop_ = true;
        thread_.join();
    }
    int Seen() const { return seen_.load(); }

private:
    void Run() {
        while (!stop_) {
            HWND dialog = testsupport::WaitForDialog(L"Proxy Authentication", 200);
            if (dialog != nullptr) {
                ++seen_;
                ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
                ::Sleep(200);
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> seen_{0};
    std::thread thread_;
};

// What one requester did.
struct Requester {
    PortalTarget target;
    int sent = 0;
    int failed = 0;
    std::wstring firstFailure;
    uint32_t firstFailureCode = 0;
    int firstFailureAt = 0;
};

void RunRequesters(Requester* a, Requester* b) {
    auto run = [](Requester* r, DWORD start) {
        while (r->sent < kMaxRequests && ::GetTickCount() - start < kRunMs) {
            std::wstring reply;
            const RoadResult result = SendPortalRequest(r->target, L"get-timeleft", &reply);
            ++r->sent;
            if (reply.find(L"ret:1") == std::wstring::npos) {
                if (r->failed++ == 0) {
                    r->firstFailure = reply;
                    r->firstFailureCode = result.Code();
                    r->firstFailureAt = r->sent;
                }
            }
        }
    };
    const DWORD start = ::GetTickCount();
    std::thread first(run, a, start);
    std::thread second(run, b, start);
    first.join();
    second.join();
}

// The lines the NTLM test proxy logged since offset.
std::string NtlmProxyLogSince(std::streamoff offset) {
    return testsupport::PeerFileSince("ntlm_proxy", "requests.log", offset);
}

std::streamoff NtlmProxyLogSize() {
    return static_cast<std::streamoff>(NtlmProxyLogSince(0).size());
}

class TwoRequestersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(simulator_.Start());
        gatewayA_ = simulator_.ListenPortalGateway("TQsession=c00kieA");
        gatewayB_ = simulator_.ListenPortalGateway("TQsession=c00kieB");
        ASSERT_NE(0, gatewayA_);
        ASSERT_NE(0, gatewayB_);
        ntlm_ = PeerPort("ntlm_proxy");
        squid_ = PeerPort("squid_basic");
        ASSERT_NE(0, ntlm_);
        ASSERT_NE(0, squid_);
        g_roads = &roads_;
        previous_ = SetPortalRoadFunction(&RoadOfTheGateway);
        ::DeleteFileW(ProxyIniPath(3).c_str());
    }
    void TearDown() override {
        SetPortalRoadFunction(previous_);
        g_roads = nullptr;
        ::DeleteFileW(ProxyIniPath(3).c_str());
    }

    static Requester To(uint16_t gateway, const wchar_t* cookie) {
        Requester r;
        r.target.host = L"localhost";
        r.target.port = gateway;
        r.target.cookie = cookie;
        return r;
    }

    // Every request the gateway received carries its own cookie and never the other one.
    void ExpectOnlyCookie(uint16_t gateway, size_t from, const std::string& own,
                          const std::string& other) {
        const auto connections = simulator_.Log(gateway);
        ASSERT_GT(connections.size(), from);
        for (size_t i = from; i < connections.size(); ++i) {
            for (const std::string& request : connections[i].requests) {
                EXPECT_NE(std::string::npos, request.find("Cookie: " + own + ";")) << request;
                EXPECT_EQ(std::string::npos, request.find(other)) << request;
            }
        }
    }

    void RunPair(const Road& roadA, const Road& roadB) {
        roads_[gatewayA_] = roadA;
        roads_[gatewayB_] = roadB;
        Requester a = To(gatewayA_, L"TQsession=c00kieA");
        Requester b = To(gatewayB_, L"TQsession=c00kieB");
        // Everything is logged, so a failure can say what went wrong.
        testsupport::LogCapture log;
        ASSERT_TRUE(log.ok());
        // One request on each road first: the engine's threads and pools are made by then, and
        // the log file is open.
        ASSERT_NE(std::wstring::npos,
                  SendHttpRequestByURL(a.target, L"get-timeleft").find(L"ret:1"));
        ASSERT_NE(std::wstring::npos,
                  SendHttpRequestByURL(b.target, L"get-timeleft").find(L"ret:1"));
        // The two requesters run side by side, so the engine keeps more connections for reuse
        // than one request at a time needs: fill its list first, or their events count as growth.
        testsupport::FillConnectionPool(gatewayA_);
        const size_t logA = simulator_.Log(gatewayA_).size();
        const size_t logB = simulator_.Log(gatewayB_).size();
        const std::streamoff proxyLog = NtlmProxyLogSize();
        const unsigned long handles = testsupport::CountProcessHandles();
        {
            DialogWatch dialogs;
            RunRequesters(&a, &b);
            EXPECT_EQ(0, dialogs.Seen());
        }
        TransportEngine& engine = CSSLTransportManager::Instance().Engine();
        for (int i = 0; i < 500 && engine.GetActiveConnectionCount() != 0; ++i) {
            ::Sleep(10);
        }
        EXPECT_LE(testsupport::CountProcessHandles(), handles + 2);
        for (const Requester* r : {&a, &b}) {
            EXPECT_EQ(0, r->failed)
                << "first failure: '" << std::string(r->firstFailure.begin(), r->firstFailure.end())
                << "' (code " << r->firstFailureCode << ") at request " << r->firstFailureAt
                << " of " << r->sent << " to port " << r->target.port;
        }
        if (a.failed != 0 || b.failed != 0) {
            ADD_FAILURE() << "what the failures logged:\n" << ProblemsLogged(log.Text())
                          << "the simulator's failed connections:\n"
                          << FailedConnections(gatewayA_) << FailedConnections(gatewayB_);
        }
        EXPECT_GT(a.sent, 1);
        EXPECT_GT(b.sent, 1);
        ExpectOnlyCookie(gatewayA_, logA, "TQsession=c00kieA", "c00kieB");
        ExpectOnlyCookie(gatewayB_, logB, "TQsession=c00kieB", "c00kieA");

        // The NTLM proxy saw only NTLM answers for its own user, each one granted, and never
        // the Basic credentials of squid's requester.
        const std::string proxySaw = NtlmProxyLogSince(proxyLog);
        EXPECT_EQ(std::string::npos, proxySaw.find("Basic")) << proxySaw.substr(0, 2000);
        EXPECT_EQ(std::string::npos, proxySaw.find("AUTHENTICATE FAILED"))
            << proxySaw.substr(0, 2000);
        const bool ntlmUsed = roadA.proxyPort == ntlm_ || roadB.proxyPort == ntlm_;
        EXPECT_EQ(ntlmUsed, proxySaw.find("AUTHENTICATE OK") != std::string::npos);
    }

    // The error and warning records of a log, at most 40 of them.
    static std::string ProblemsLogged(const std::wstring& log) {
        std::string lines;
        int count = 0;
        size_t start = 0;
        while (start < log.size() && count < 40) {
            size_t end = log.find(L'\n', start);
            end = end == std::wstring::npos ? log.size() : end + 1;
            const std::wstring line = log.substr(start, end - start);
            if (line.find(L"(ERROR)") != std::wstring::npos ||
                line.find(L"(WARNING)") != std::wstring::npos) {
                for (wchar_t c : line) {
                    lines.push_back(c < 128 ? static_cast<char>(c) : '?');
                }
                ++count;
            }
            start = end;
        }
        return lines;
    }

    // The connections of a gateway that ended with an error, as the simulator saw them (at
    // most 20).
    std::string FailedConnections(uint16_t gateway) {
        std::string text;
        int count = 0;
        for (const auto& connection : simulator_.Log(gateway)) {
            if (!connection.error.empty() && count++ < 20) {
                text += std::to_string(gateway) + ": " + connection.error + "\n";
            }
        }
        return text;
    }

    testsupport::GatewaySimulator simulator_;
    uint16_t gatewayA_ = 0, gatewayB_ = 0, ntlm_ = 0, squid_ = 0;
    std::map<uint16_t, Road> roads_;
    PortalRoadFunction previous_ = nullptr;
};

TEST_F(TwoRequestersTest, DirectBesideNtlm) {
    RunPair(Road{}, Road{ntlm_, L"proxyuser", L"Pr0xy-Pass", L"TESTDOM"});
}

// squid accepts only alice's Basic credentials, so every granted request through it carried
// those and not the NTLM requester's.
TEST_F(TwoRequestersTest, BasicBesideNtlm) {
    RunPair(Road{squid_, L"alice", L"Sq-Pass", L""},
            Road{ntlm_, L"proxyuser", L"Pr0xy-Pass", L"TESTDOM"});
}

}  // namespace
