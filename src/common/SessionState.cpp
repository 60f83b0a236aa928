#include "common/SessionState.h"

#include "common/PortalTarget.h"

#include <windows.h>

SharedWString g_strHost;
std::atomic<uint16_t> g_uPort{0};
SharedWString g_strCookie;
std::atomic<uint32_t> g_uBrowserType{0};
std::atomic<uint16_t> g_uRefreshInterval{0};
std::atomic<uint32_t> g_uIdleWarningValue{0};
std::atomic<uint32_t> g_uLifeWarningValue{0};
std::atomic<uint32_t> g_uLifeEnlargeValue{0};
std::atomic<uint32_t> g_uLifeExtensionByUser{0};
std::atomic<uint32_t> g_bEnableIdleDialog{0};
std::atomic<uint32_t> g_bEnableLifeDialog{0};
std::atomic<uint32_t> g_bExitThread{0};
std::atomic<uint32_t> g_bThreadRunning{0};
std::atomic<uint32_t> g_uIdleTime{0};
std::atomic<uint32_t> g_uLifeTime{0};
std::atomic<uint32_t> g_uTimeLeft{0};
std::atomic<uint32_t> g_uTimerId{0};
SharedWString g_strWarningText;
std::atomic<uint32_t> g_uStopRequests{0};

namespace {

// Guards the hand-over between a stop request and the monitors waiting for one.
SRWLOCK g_stopLock = SRWLOCK_INIT;
CONDITION_VARIABLE g_stopSignal = CONDITION_VARIABLE_INIT;

}  // namespace

void RequestMonitorStop() {
    ::AcquireSRWLockExclusive(&g_stopLock);
    ++g_uStopRequests;
    g_bExitThread = 1;
    ::ReleaseSRWLockExclusive(&g_stopLock);
    ::WakeAllConditionVariable(&g_stopSignal);
}

void WaitForStopRequest(uint32_t seenStops, uint32_t milliseconds) {
    ::AcquireSRWLockExclusive(&g_stopLock);
    if (g_uStopRequests == seenStops && milliseconds != 0) {
        ::SleepConditionVariableSRW(&g_stopSignal, &g_stopLock, milliseconds, 0);
    }
    ::ReleaseSRWLockExclusive(&g_stopLock);
}

PortalTarget PortalTarget::FromSessionState() {
    PortalTarget target;
    target.host = g_strHost.get();
    target.port = g_uPort.load();
    target.cookie = g_strCookie.get();
    return target;
}
