// CPU time of a process whose session monitor polls the gateway simulator every 60 s, over its
// wall time across one minute that holds one of its polls.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "common/SessionState.h"
#include "portal/PortalRequest.h"
#include "session/SessionMonitor.h"
#include "session/SessionProtocol.h"

namespace {

constexpr uint16_t kRefreshSeconds = 60;
constexpr DWORD kMeasuredMs = 60000;
// The window starts this long after the monitor's first wait began, so that a poll falls in it.
constexpr DWORD kWindowOffsetMs = 30000;
const char kCookie[] = "TQsession=b3nch";

std::atomic<unsigned> g_requests{0};

// The monitor's requests, counted on their way to the portal request driver.
std::wstring CountedRequest(const PortalTarget& target, const std::wstring& sessionTypeName) {
    ++g_requests;
    return SendHttpRequestByURL(target, sessionTypeName);
}

// CPU seconds (kernel and user) of this process so far.
double ProcessCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return -1;
    }
    auto seconds = [](const FILETIME& t) {
        return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

}  // namespace

int main() {
    bench::ProxyIniAside proxyIniAside;
    testsupport::GatewaySimulator simulator;
    if (!bench::StartGatewaySimulator("monitor_bench", &simulator)) {
        return 1;
    }
    // Far from both limits, so that no warning comes and the monitor keeps polling.
    const uint16_t port = simulator.Listen(
        std::string("\"tls\": \"1.2\", \"session\": {\"cookie\": \"") + kCookie +
        "\", \"idle\": 1000000, \"life\": 1000000, \"idle_warning\": 60, \"life_warning\": 60}");
    if (port == 0) {
        fprintf(stderr, "monitor_bench: the simulator does not listen\n");
        return 1;
    }
    g_strHost = L"localhost";
    g_uPort = port;
    g_strCookie = std::wstring(kCookie, kCookie + sizeof(kCookie) - 1);
    g_uRefreshInterval = kRefreshSeconds;
    g_uIdleWarningValue = 60;
    g_uLifeWarningValue = 60;
    g_bEnableIdleDialog = 1;
    g_bEnableLifeDialog = 1;
    g_bExitThread = 0;
    // The monitor keeps its own (real) sleep: replacing it would change how it waits.
    SetSessionRequestFunction(&CountedRequest);

    const std::shared_ptr<SessionMonitor> monitor =
        StartSessionMonitor(SessionTarget::FromSessionState());
    if (monitor == nullptr) {
        return 1;
    }
    // The monitor polls once it has asked for the thresholds (after its 10 s start).
    for (int i = 0; i < 3000 && g_bThreadRunning == 0; ++i) {
        Sleep(10);
    }
    if (g_bThreadRunning == 0) {
        fprintf(stderr, "monitor_bench: the monitor did not start polling\n");
        return 1;
    }
    Sleep(kWindowOffsetMs);
    const unsigned requestsBefore = g_requests.load();
    const double cpuBefore = ProcessCpuSeconds();
    const double wallBefore = bench::Now();
    Sleep(kMeasuredMs);
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double wall = bench::Now() - wallBefore;
    const unsigned requests = g_requests.load() - requestsBefore;
    const bool stillPolling = g_bThreadRunning != 0;

    const double stopStart = bench::Now();
    const bool stopped = RequestMonitorStop().WaitForEnd(5000);
    const double stopTime = bench::Now() - stopStart;

    printf("idle_monitor_cpu_share: %.3f %%\n", cpu * 100.0 / wall);
    printf("idle_monitor_requests_in_window: %u count\n", requests);
    printf("idle_monitor_stop_latency: %.1f ms\n", stopTime * 1000);
    fflush(stdout);
    if (!stillPolling || !stopped) {
        fprintf(stderr, "monitor_bench: the monitor %s\n",
                stillPolling ? "did not stop" : "stopped polling");
        return 1;
    }
    return 0;
}
