// One portal request through the product's own tunnel (resolve, connect, probe record, TLS
// handshake, GET, reply) against a plain WinHTTP GET of the same URL on a fresh connection, with
// a lean blocking client doing the tunnel's work on the wire as the floor beside them, all
// served by the gateway simulator; the same request through squid with Basic and through the
// NTLM test proxy against a direct one; then the growth of handles and private bytes over many
// portal requests, directly and through each proxy. Next to the NTLM road, the platform's own
// NTLM client calls alone: their time (the floor under that road's latency) and what they leave
// behind.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "LeanTlsClient.h"
#include "NtlmPlatform.h"
#include "common/ProxySettings.h"
#include "common/SessionState.h"
#include "portal/DownLoaderManager.h"
#include "portal/PortalRequest.h"
#include "support/ConnectionPool.h"
#include "support/PeerPort.h"
#include "socket/CSocketConnection.h"
#include "socket/SockAddr.h"
#include "tunnel/CSSLTransportManager.h"

namespace {

constexpr int kLatencyWarmup = 20;
constexpr int kLatencyPairs = 300;
constexpr int kGrowthWarmup = 300;
constexpr int kGrowthRequests = 10000;
const char kCookie[] = "TQsession=b3nch";
const wchar_t kOperation[] = L"get-timeleft";
const wchar_t kServicePath[] = L"/prx/000/http/localhost/sessionext/get-timeleft";
const wchar_t kServiceBase[] = L"/prx/000/http/localhost/sessionext/";

std::string SessionOptions() {
    return std::string("\"tls\": \"1.2\", \"session\": {\"cookie\": \"") + kCookie +
           "\", \"idle\": 1000000, \"life\": 1000000}";
}

// The session state a portal request reads.
void PointSessionAt(uint16_t port) {
    g_strHost = L"localhost";
    g_uPort = port;
    g_strCookie = std::wstring(kCookie, kCookie + sizeof(kCookie) - 1);
}

// True when the last portal request went straight to the gateway: proxy discovery found none,
// so the tunnel recorded no proxy in use.
bool WentDirect() {
    DWORD enabled = 1;
    DWORD size = sizeof(enabled);
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, L"SOFTWARE\\VPN\\autoproxy", L"enabled",
                                        RRF_RT_REG_DWORD, nullptr, &enabled, &size);
    return status == ERROR_SUCCESS && enabled == 0;
}

// The same request from the lean client; true when the gateway's reply came back.
bool LeanGet(uint16_t port) {
    static const std::string path = WideToMultiByteString(kServicePath, CP_ACP);
    return bench::LeanTlsClient::Get("localhost", port, path, kCookie, nullptr);
}

// One portal request; true when the gateway's reply came back.
bool PortalRequest() {
    return SendHttpRequestByURL(kOperation).find(L"ret:1") != std::wstring::npos;
}

// Closes a WinHTTP handle when it goes.
struct WinHttpCloser {
    HINTERNET handle;
    ~WinHttpCloser() {
        if (handle != nullptr) {
            WinHttpCloseHandle(handle);
        }
    }
};

// One plain WinHTTP GET of the same URL on a connection of its own (keep-alive off, so the
// process-wide connection pool does not hand an old connection back); true on a 200 with body.
bool WinHttpGet(uint16_t port) {
    WinHttpCloser session{WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0)};
    if (session.handle == nullptr) {
        return false;
    }
    WinHttpCloser connection{WinHttpConnect(session.handle, L"localhost", port, 0)};
    if (connection.handle == nullptr) {
        return false;
    }
    WinHttpCloser request{WinHttpOpenRequest(connection.handle, L"GET", kServicePath, nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                             WINHTTP_FLAG_SECURE)};
    if (request.handle == nullptr) {
        return false;
    }
    // The simulator's certificate is self-signed for localhost.
    DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                     SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    DWORD feature = WINHTTP_DISABLE_KEEP_ALIVE;
    const std::wstring cookie = L"Cookie: " + std::wstring(kCookie, kCookie + sizeof(kCookie) - 1);
    if (!WinHttpSetOption(request.handle, WINHTTP_OPTION_SECURITY_FLAGS, &security,
                          sizeof(security)) ||
        !WinHttpSetOption(request.handle, WINHTTP_OPTION_DISABLE_FEATURE, &feature,
                          sizeof(feature)) ||
        !WinHttpSendRequest(request.handle, cookie.c_str(), static_cast<DWORD>(cookie.size()),
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.handle, nullptr)) {
        return false;
    }
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return false;
    }
    std::string body;
    for (;;) {
        char chunk[1024];
        DWORD read = 0;
        if (!WinHttpReadData(request.handle, chunk, sizeof(chunk), &read)) {
            return false;
        }
        if (read == 0) {
            break;
        }
        body.append(chunk, read);
    }
    return status == 200 && body.find("ret:1") != std::string::npos;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The value below which `share` (0 to 1) of the samples lie: the nearest rank, no interpolation.
double Percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

// Waits (at most 5 s) until the engine holds no connection of a finished request.
void SettleConnections() {
    TransportEngine& manager = CSSLTransportManager::Instance().Engine();
    for (int i = 0; i < 500 && manager.GetActiveConnectionCount() != 0; ++i) {
        Sleep(10);
    }
}

// The process's figures once nothing of a finished request is still in flight: the smallest of a
// few samples, so that a handle a worker thread holds for a moment is not counted as growth.
bench::ProcessFigures SettledFigures() {
    SettleConnections();
    bench::ProcessFigures settled = bench::Measure();
    for (int i = 0; i < 4; ++i) {
        Sleep(20);
        const bench::ProcessFigures sample = bench::Measure();
        settled.handles = std::min(settled.handles, sample.handles);
        settled.privateBytes = std::min(settled.privateBytes, sample.privateBytes);
    }
    return settled;
}

// Prints the latency figures; false when a request failed or the baseline shared connections.
bool MeasureLatency(testsupport::GatewaySimulator& simulator) {
    const uint16_t port = simulator.Listen(SessionOptions());
    if (port == 0) {
        fprintf(stderr, "portal_bench: the simulator does not listen\n");
        return false;
    }
    PointSessionAt(port);
    int failures = 0;
    int winHttpGets = 0;
    for (int i = 0; i < kLatencyWarmup; ++i) {
        failures += PortalRequest() ? 0 : 1;
        failures += WinHttpGet(port) ? 0 : 1;
        failures += LeanGet(port) ? 0 : 1;
        ++winHttpGets;
    }
    if (!WentDirect()) {
        fprintf(stderr, "portal_bench: the portal request did not go directly to the gateway\n");
        return false;
    }
    std::vector<double> portal;
    std::vector<double> winHttp;
    std::vector<double> lean;
    for (int i = 0; i < kLatencyPairs; ++i) {
        // Interleaved, the first turning each time.
        for (int turn = 0; turn < 3; ++turn) {
            const int who = (turn + i) % 3;
            const double start = bench::Now();
            const bool ok = who == 0   ? PortalRequest()
                            : who == 1 ? WinHttpGet(port)
                                       : LeanGet(port);
            const double elapsed = bench::Now() - start;
            failures += ok ? 0 : 1;
            (who == 0 ? portal : who == 1 ? winHttp : lean).push_back(elapsed);
            winHttpGets += who == 1 ? 1 : 0;
        }
    }
    // Every WinHTTP GET must have come on its own connection: those are the connections
    // without a probe record, each carrying one request.
    int baselineConnections = 0;
    int shared = 0;
    for (const testsupport::SimConnection& c : simulator.Log(port)) {
        if (c.probe.empty()) {
            ++baselineConnections;
            shared += c.requests.size() == 1 ? 0 : 1;
        }
    }
    const double portalMedian = Median(portal);
    const double winHttpMedian = Median(winHttp);
    printf("portal_request_median_latency: %.2f ms\n", portalMedian * 1000);
    printf("winhttp_fresh_get_median_latency: %.2f ms\n", winHttpMedian * 1000);
    printf("portal_request_vs_winhttp_latency_ratio: %.3f ratio\n", portalMedian / winHttpMedian);
    const double portalP90 = Percentile(portal, 0.9);
    const double winHttpP90 = Percentile(winHttp, 0.9);
    printf("portal_request_p90_latency: %.2f ms\n", portalP90 * 1000);
    printf("winhttp_fresh_get_p90_latency: %.2f ms\n", winHttpP90 * 1000);
    printf("portal_request_vs_winhttp_latency_p90_ratio: %.3f ratio\n", portalP90 / winHttpP90);
    const double leanMedian = Median(lean);
    printf("lean_schannel_get_median_latency: %.2f ms\n", leanMedian * 1000);
    printf("lean_schannel_vs_winhttp_latency_ratio: %.3f ratio\n", leanMedian / winHttpMedian);
    // The floor under the p90 goal: the lean client's tail over WinHTTP's.
    const double leanP90 = Percentile(lean, 0.9);
    printf("lean_schannel_get_p90_latency: %.2f ms\n", leanP90 * 1000);
    printf("lean_schannel_vs_winhttp_latency_p90_ratio: %.3f ratio\n", leanP90 / winHttpP90);
    printf("portal_request_vs_lean_schannel_latency_ratio: %.3f ratio\n",
           portalMedian / leanMedian);
    printf("portal_request_latency_failures: %d count\n", failures);
    fflush(stdout);
    if (baselineConnections != winHttpGets || shared != 0) {
        fprintf(stderr,
                "portal_bench: %d WinHTTP GETs came on %d connections (%d with more than one "
                "request)\n",
                winHttpGets, baselineConnections, shared);
        return false;
    }
    return failures == 0;
}

// Prints the growth of handles and private bytes between two settled measurements taken around
// count operations, and the private bytes each operation (named by unit) added on average.
void PrintGrowth(const char* name, const bench::ProcessFigures& before,
                 const bench::ProcessFigures& after, int count, const char* unit) {
    printf("%s_handle_growth: %.2f %%\n", name,
           bench::GrowthPercent(before.handles, after.handles));
    printf("%s_private_bytes_growth: %.2f %%\n", name,
           bench::GrowthPercent(static_cast<double>(before.privateBytes),
                                static_cast<double>(after.privateBytes)));
    printf("%s_private_bytes_per_%s: %.1f bytes\n", name, unit,
           (static_cast<double>(after.privateBytes) - static_cast<double>(before.privateBytes)) /
               count);
    fflush(stdout);
}

// Prints the growth figures over kGrowthRequests portal requests; false when one failed.
bool MeasureGrowth(testsupport::GatewaySimulator& simulator) {
    const uint16_t port = simulator.Listen(SessionOptions());
    if (port == 0) {
        return false;
    }
    PointSessionAt(port);
    int failures = 0;
    for (int i = 0; i < kGrowthWarmup; ++i) {
        failures += PortalRequest() ? 0 : 1;
    }
    testsupport::FillConnectionPool(port);
    const bench::ProcessFigures before = SettledFigures();
    const double start = bench::Now();
    for (int i = 0; i < kGrowthRequests; ++i) {
        failures += PortalRequest() ? 0 : 1;
    }
    const double elapsed = bench::Now() - start;
    const bench::ProcessFigures after = SettledFigures();

    printf("portal_requests_per_second: %.0f requests/s\n", kGrowthRequests / elapsed);
    printf("portal_request_failures: %d count\n", failures);
    printf("portal_request_handles_after_warmup: %lu count\n", before.handles);
    printf(
        "portal_request_engine_free_connections: %u count\n",
        static_cast<unsigned>(CSSLTransportManager::Instance().Engine().GetFreeConnectionCount()));
    printf("portal_request_private_bytes_after_warmup: %.0f bytes\n",
           static_cast<double>(before.privateBytes));
    PrintGrowth("portal_request", before, after, kGrowthRequests, "request");
    return failures == 0;
}

// A road to the gateway: straight, or through the proxy on 127.0.0.1:proxyPort with the
// credentials saved for it and the scheme left to be learned from the proxy, as the driver fills
// them once the user has given them.
ProxySettings Road(uint16_t proxyPort, const wchar_t* user, const wchar_t* password,
                   const wchar_t* domain) {
    ProxySettings settings;
    settings.Reset();
    if (proxyPort == 0) {
        settings.mode = PROXY_MODE_DIRECT;
        return settings;
    }
    settings.mode = PROXY_MODE_NAMED;
    ProxySettings::SetText(settings.host, L"127.0.0.1");
    settings.port = proxyPort;
    settings.useCredentials = 1;
    ProxySettings::SetText(settings.userName, user);
    settings.SetPassword(password);
    ProxySettings::SetText(settings.domain, domain);
    return settings;
}

// The failed road requests of a run by code (0: the road said OK but the reply lacked "ret:1");
// the first few are told on stderr as they happen, the tally at the end of each measurement.
struct RoadFailures {
    std::map<uint32_t, int> byCode;
    int told = 0;

    void Add(uint32_t code, size_t replyBytes, int index) {
        ++byCode[code];
        if (told < 5) {
            ++told;
            fprintf(stderr,
                    "portal_bench: road request %d failed: code %u (0x%08X), reply %u bytes\n",
                    index, static_cast<unsigned>(code), static_cast<unsigned>(code),
                    static_cast<unsigned>(replyBytes));
        }
    }
    void Tell(const char* what) const {
        for (const auto& entry : byCode) {
            fprintf(stderr, "portal_bench: %s: %d failed with code %u (0x%08X)\n", what,
                    entry.second, static_cast<unsigned>(entry.first),
                    static_cast<unsigned>(entry.first));
        }
    }
};
RoadFailures g_roadFailures;
int g_roadRequests = 0;

// How many growth requests go through each proxy, and how many bare NTLM exchanges the platform
// figure makes: kGrowthRequests, or BENCH_PROXY_GROWTH_REQUESTS for a shorter look.
int ProxyGrowthRequests() {
    const char* text = getenv("BENCH_PROXY_GROWTH_REQUESTS");
    const int count = text ? atoi(text) : 0;
    return count > 0 ? count : kGrowthRequests;
}

// One portal request on a road, with a request context of its own as the driver makes it; true
// when the gateway's reply came back.
bool RoadRequest(const ProxySettings& road, uint16_t port) {
    PortalRequestContext context;
    context.proxy = road;
    DownLoaderManager manager;
    BSTR reply = nullptr;
    const RoadResult result = manager.DownLoadFileToBSTR(kCookie, "localhost", "get-timeleft", port,
                                                         &reply, &context, kServiceBase);
    const std::string body =
        reply ? std::string(reinterpret_cast<const char*>(reply), SysStringByteLen(reply))
              : std::string();
    SysFreeString(reply);
    const bool ok = result.Code() == 0 && body.find("ret:1") != std::string::npos;
    ++g_roadRequests;
    if (!ok) {
        g_roadFailures.Add(result.Code(), body.size(), g_roadRequests);
    }
    return ok;
}

// The proxies the bench run started (scripts/bench.sh), with the credentials they take.
struct ProxyRoads {
    ProxySettings basic;
    ProxySettings ntlm;
    bool ready = false;
};

ProxyRoads FindProxies() {
    ProxyRoads roads;
    const uint16_t squid = testsupport::PeerPort("squid_basic");
    const uint16_t ntlm = testsupport::PeerPort("ntlm_proxy");
    if (squid == 0 || ntlm == 0) {
        fprintf(stderr, "portal_bench: the proxies did not start (squid %u, ntlm %u)\n", squid,
                ntlm);
        return roads;
    }
    roads.basic = Road(squid, L"alice", L"Sq-Pass", L"");
    roads.ntlm = Road(ntlm, L"proxyuser", L"Pr0xy-Pass", L"TESTDOM");
    roads.ready = true;
    return roads;
}

// Prints the latency of a portal request through each proxy against a direct one to the same
// gateway, and keeps the direct median in *directMedian; false when a request failed.
bool MeasureProxyLatency(testsupport::GatewaySimulator& simulator, const ProxyRoads& roads,
                         double* directMedian) {
    const uint16_t port = simulator.Listen(SessionOptions());
    if (port == 0) {
        return false;
    }
    const ProxySettings direct = Road(0, L"", L"", L"");
    const ProxySettings* order[] = {&direct, &roads.basic, &roads.ntlm};
    int failures = 0;
    for (int i = 0; i < kLatencyWarmup; ++i) {
        for (const ProxySettings* road : order) {
            failures += RoadRequest(*road, port) ? 0 : 1;
        }
    }
    std::vector<double> samples[3];
    for (int i = 0; i < kLatencyPairs; ++i) {
        // Interleaved, the first road turning each time.
        for (int turn = 0; turn < 3; ++turn) {
            const int road = (turn + i) % 3;
            const double start = bench::Now();
            failures += RoadRequest(*order[road], port) ? 0 : 1;
            samples[road].push_back(bench::Now() - start);
        }
    }
    const double straight = Median(samples[0]);
    const double basic = Median(samples[1]);
    const double ntlm = Median(samples[2]);
    *directMedian = straight;
    printf("portal_request_direct_road_median_latency: %.2f ms\n", straight * 1000);
    printf("portal_request_via_basic_proxy_median_latency: %.2f ms\n", basic * 1000);
    printf("portal_request_via_ntlm_proxy_median_latency: %.2f ms\n", ntlm * 1000);
    printf("portal_request_via_basic_proxy_vs_direct_ratio: %.3f ratio\n", basic / straight);
    printf("portal_request_via_ntlm_proxy_vs_direct_ratio: %.3f ratio\n", ntlm / straight);
    printf("portal_request_via_proxy_latency_failures: %d count\n", failures);
    fflush(stdout);
    g_roadFailures.Tell("via-proxy latency");
    g_roadFailures = RoadFailures();
    return failures == 0;
}

// Prints the floor under the NTLM road's latency: the median of the bare client calls of one
// exchange against the direct road's median. Each portal request opens a tunnel of its own, and
// a context belongs to the connection that carried its challenge, so every request through the
// NTLM proxy makes these calls once; false when an exchange failed.
bool MeasureNtlmFloor(double direct) {
    const std::vector<uint8_t> challenge = bench::NtlmChallenge();
    int failures = 0;
    std::vector<double> tokens;
    std::vector<double> whole;
    for (int i = 0; i < kLatencyWarmup + kLatencyPairs; ++i) {
        bench::NtlmExchangeTimes times;
        failures += bench::NtlmPlatformExchange(challenge, &times) ? 0 : 1;
        if (i >= kLatencyWarmup) {
            tokens.push_back(times.tokens);
            whole.push_back(times.whole);
        }
    }
    const double floor = Median(tokens);
    printf("ntlm_platform_exchange_median_latency: %.2f ms\n", floor * 1000);
    printf("ntlm_platform_exchange_with_handles_median_latency: %.2f ms\n", Median(whole) * 1000);
    printf("ntlm_platform_exchange_vs_direct_ratio: %.3f ratio\n", direct > 0 ? floor / direct : 0);
    printf("ntlm_platform_exchange_failures: %d count\n", failures);
    fflush(stdout);
    return failures == 0;
}

// Prints the growth over as many bare NTLM exchanges as the proxy growth makes portal requests,
// measured as the proxy growth is: what the platform's own calls leave behind; false when one
// failed.
bool MeasureNtlmPlatformGrowth() {
    const std::vector<uint8_t> challenge = bench::NtlmChallenge();
    bench::NtlmExchangeTimes times;
    int failures = 0;
    for (int i = 0; i < kGrowthWarmup; ++i) {
        failures += bench::NtlmPlatformExchange(challenge, &times) ? 0 : 1;
    }
    const bench::ProcessFigures before = SettledFigures();
    const int exchanges = ProxyGrowthRequests();
    for (int i = 0; i < exchanges; ++i) {
        failures += bench::NtlmPlatformExchange(challenge, &times) ? 0 : 1;
    }
    const bench::ProcessFigures after = SettledFigures();
    printf("ntlm_platform_failures: %d count\n", failures);
    PrintGrowth("ntlm_platform", before, after, exchanges, "exchange");
    return failures == 0;
}

// Prints the growth over kGrowthRequests portal requests on a proxy road, as figures named
// name_*; false when one failed.
bool MeasureProxyGrowth(testsupport::GatewaySimulator& simulator, const ProxySettings& road,
                        const char* name) {
    const uint16_t port = simulator.Listen(SessionOptions());
    if (port == 0) {
        return false;
    }
    int failures = 0;
    for (int i = 0; i < kGrowthWarmup; ++i) {
        failures += RoadRequest(road, port) ? 0 : 1;
    }
    testsupport::FillConnectionPool(port);
    const bench::ProcessFigures before = SettledFigures();
    const int requests = ProxyGrowthRequests();
    for (int i = 0; i < requests; ++i) {
        failures += RoadRequest(road, port) ? 0 : 1;
    }
    const bench::ProcessFigures after = SettledFigures();
    printf("%s_failures: %d count\n", name, failures);
    PrintGrowth(name, before, after, requests, "request");
    g_roadFailures.Tell(name);
    g_roadFailures = RoadFailures();
    return failures == 0;
}

}  // namespace

// With the argument "latency" only the latency figures are measured; with "proxy" only the
// via-proxy ones.
int main(int argc, char** argv) {
    const bool latencyOnly = argc > 1 && std::string(argv[1]) == "latency";
    const bool proxyOnly = argc > 1 && std::string(argv[1]) == "proxy";
    bench::ProxyIniAside proxyIniAside;
    testsupport::GatewaySimulator simulator;
    if (!bench::StartGatewaySimulator("portal_bench", &simulator)) {
        return 1;
    }
    const bool latency = proxyOnly || MeasureLatency(simulator);
    const ProxyRoads roads = FindProxies();
    double direct = 0;
    const bool proxyLatency = roads.ready && MeasureProxyLatency(simulator, roads, &direct);
    const bool ntlmFloor = !roads.ready || MeasureNtlmFloor(direct);
    const bool growth = latencyOnly || proxyOnly || MeasureGrowth(simulator);
    // The transport through a proxy alone (Basic), the whole NTLM road, then the platform's NTLM
    // calls by themselves: what the NTLM road leaves behind per request reads against the last.
    const bool basicGrowth =
        latencyOnly || (roads.ready && MeasureProxyGrowth(simulator, roads.basic,
                                                          "portal_request_via_basic_proxy"));
    const bool proxyGrowth =
        latencyOnly ||
        (roads.ready && MeasureProxyGrowth(simulator, roads.ntlm, "portal_request_via_proxy"));
    const bool platformGrowth = latencyOnly || !roads.ready || MeasureNtlmPlatformGrowth();
    return latency && proxyLatency && ntlmFloor && growth && basicGrowth && proxyGrowth &&
                   platformGrowth
               ? 0
               : 1;
}
