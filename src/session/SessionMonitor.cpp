// The session monitor thread: proxy capture, warning thresholds, polling and warnings.
#define ORVEL_LOG_FILE L"CRozerirOzuzadHelper.cpp"

#include <windows.h>

#include <atomic>
#include <string>

#include "common/INIFile.h"
#include "common/Loglib.h"
#include "common/SessionState.h"
#include "common/Utility.h"
#include "proxy/BrowserProxySetting.h"
#include "session/SessionMonitor.h"
#include "session/SessionProtocol.h"
#include "session/CProxyAuthenDialog.h"

namespace {

void DefaultSleep(DWORD milliseconds) {
    ::Sleep(milliseconds);
}

INT_PTR DefaultWarningDialog() {
    CProxyAuthenDialog dialog;
    return dialog.Show();
}

// The browser proxy capture of the proxy layer, each call on a fresh object.
void DefaultCaptureClear(int folderKind) {
    CBrowserProxySetting().OnClear(folderKind);
}
bool DefaultCaptureSave(bool useSystemSettings, const wchar_t* firefoxSettings,
                        const char* gatewayHost, bool comServer, int folderKind) {
    return CBrowserProxySetting().OnSave(useSystemSettings, firefoxSettings, gatewayHost, comServer,
                                         folderKind);
}

std::atomic<MonitorSleepFunction> g_sleep{&DefaultSleep};
std::atomic<WarningDialogFunction> g_warningDialog{&DefaultWarningDialog};
std::atomic<void (*)(int)> g_captureClear{&DefaultCaptureClear};
std::atomic<decltype(BrowserProxyCapture::save)> g_captureSave{&DefaultCaptureSave};

// Captures the browser's proxy settings for the gateway host and saves them to Proxy.ini.
void SaveBrowserProxySettings() {
    const std::string host = WideToMultiByteString(g_strHost, CP_ACP);
    g_captureSave.load()(true, L"", host.c_str(), false, 0);
}

// Runs once at start. With Firefox (browser type 2) the system settings are captured again only
// when the stored capture says Firefox is running with proxy type 3; otherwise the previous
// capture is cleared and the settings captured afresh.
void CaptureBrowserProxy() {
    if (g_uBrowserType != 2) {
        g_captureClear.load()(0);
        SaveBrowserProxySettings();
        return;
    }
    const std::wstring path = GetCurrentUserProxyConfDir(0) + L"\\Proxy.ini";
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        ORVEL_LOG(LOG_WARNING, L"Initialize: firefox is running, but file %s is not exist\n",
                  path.c_str());
        return;
    }
    INIFile proxyIni(path);
    const int running = proxyIni.GetInt(L"OUTSIDE_PROXY_CONFIG", L"FF_Browser_Running", 0);
    ORVEL_LOG(LOG_INFO, L"Initialize: firefox running is %d\n", running);
    if (running != 1) {
        return;
    }
    const int proxyFlag = proxyIni.GetInt(L"OUTSIDE_PROXY_CONFIG", L"FF_Proxy_Flag", 0);
    ORVEL_LOG(LOG_INFO, L"Initialize: firefox proxy flag is %d\n", proxyFlag);
    if (proxyFlag == 3) {
        SaveBrowserProxySettings();
    }
}

// The real wait: until the refresh interval has passed or a stop request wakes the monitor. The
// exit flag alone (set without a stop request) is looked at once a second.
template <class StopTest>
bool WaitRefreshIntervalForStop(StopTest stopRequested, uint32_t intervalMs) {
    constexpr uint32_t kFlagCheckMs = 1000;
    const ULONGLONG deadline = ::GetTickCount64() + intervalMs;
    for (;;) {
        const uint32_t seenStops = g_uStopRequests;
        if (stopRequested()) {
            return false;
        }
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) {
            return true;
        }
        const ULONGLONG left = deadline - now;
        WaitForStopRequest(seenStops,
                           static_cast<uint32_t>(left < kFlagCheckMs ? left : kFlagCheckMs));
    }
}

// Waits the refresh interval; false when a stop request ended the wait. A test's sleep function
// gets the interval in 10 ms steps, the stop test before each.
template <class StopTest>
bool WaitRefreshInterval(StopTest stopRequested) {
    const uint32_t intervalMs = static_cast<uint32_t>(g_uRefreshInterval.load()) * 1000;
    if (g_sleep.load() == &DefaultSleep) {
        return WaitRefreshIntervalForStop(stopRequested, intervalMs);
    }
    for (uint32_t waited = 0; waited < intervalMs; waited += 10) {
        if (stopRequested()) {
            return false;
        }
        MonitorSleep(10);
    }
    return true;
}

}  // namespace

void MonitorSleep(DWORD milliseconds) {
    g_sleep.load()(milliseconds);
}

MonitorSleepFunction SetMonitorSleepFunction(MonitorSleepFunction fn) {
    return g_sleep.exchange(fn ? fn : &DefaultSleep);
}

WarningDialogFunction SetWarningDialogFunction(WarningDialogFunction fn) {
    return g_warningDialog.exchange(fn ? fn : &DefaultWarningDialog);
}

BrowserProxyCapture SetBrowserProxyCapture(const BrowserProxyCapture& capture) {
    BrowserProxyCapture previous;
    previous.clear = g_captureClear.exchange(capture.clear ? capture.clear : &DefaultCaptureClear);
    previous.save = g_captureSave.exchange(capture.save ? capture.save : &DefaultCaptureSave);
    return previous;
}

DWORD WINAPI RunSessionExtension(LPVOID start) {
    // A flag already set when the thread starts is left over from an earlier stop and is cleared
    // below. A stop request counted after DetectSession started this monitor, or a flag set while
    // it starts up, is a stop for this monitor (StopVPN or the control's release do not wait for
    // a monitor that is not polling yet).
    const uint32_t stopsAtStart =
        start ? static_cast<const MonitorStart*>(start)->stopRequests : g_uStopRequests.load();
    const bool staleExitFlag = g_bExitThread != 0;
    auto stoppedSinceStart = [stopsAtStart] { return g_uStopRequests != stopsAtStart; };
    auto stopRequestedDuringStart = [staleExitFlag, stoppedSinceStart] {
        if (!stoppedSinceStart() && (staleExitFlag || g_bExitThread == 0)) {
            return false;
        }
        ORVEL_LOG(LOG_INFO, L"RunSessionExtension: g_bExitThread is TRUE, exit thread\n");
        g_bThreadRunning = 0;
        return true;
    };
    auto exitRequested = [stoppedSinceStart] { return g_bExitThread != 0 || stoppedSinceStart(); };

    for (int i = 0; i < 20; ++i) {
        if (stopRequestedDuringStart()) {
            return 0;
        }
        MonitorSleep(500);
    }

    CaptureBrowserProxy();

    uint32_t idleWarning = g_uIdleWarningValue;
    uint32_t lifeWarning = g_uLifeWarningValue;
    uint32_t lifeEnlarge = g_uLifeEnlargeValue;
    if (GetCommonConfig(idleWarning, lifeWarning, lifeEnlarge)) {
        g_uIdleWarningValue = idleWarning;
        g_uLifeWarningValue = lifeWarning;
        g_uLifeEnlargeValue = lifeEnlarge;
        ORVEL_LOG(LOG_INFO,
                  L"GetCommonConfig success, g_uIdleWarningValue:%d,g_uLifeWarningValue:%d,"
                  L"g_uLifeEnlargeValue:%d\n",
                  idleWarning, lifeWarning, lifeEnlarge);
    } else {
        ORVEL_LOG(LOG_WARNING, L"GetCommonConfig failed, exit\n");
    }

    if (g_uIdleWarningValue == 0 && g_uLifeWarningValue == 0) {
        ORVEL_LOG(LOG_INFO,
                  L"DetectVPNAndInstall: exit, because g_uIdleWarningValue:0 and "
                  L"g_uLifeWarningValue:0.\n");
        g_bThreadRunning = 0;
        return 0;
    }

    if (stopRequestedDuringStart()) {
        return 0;
    }
    g_bExitThread = 0;
    g_bThreadRunning = 1;
    // A stop made while the flag was being cleared still shows in the count: put the flag back
    // for any other monitor and leave.
    if (stoppedSinceStart()) {
        g_bExitThread = 1;
        ORVEL_LOG(LOG_INFO, L"RunSessionExtension: g_bExitThread is TRUE, exit thread\n");
        g_bThreadRunning = 0;
        return 0;
    }

    for (;;) {
        g_uLifeTime = 0;
        g_uIdleTime = 0;
        ORVEL_LOG(LOG_INFO, L"RunSessionExtension: g_bEnableIdleDialog:%d,g_bEnableLifeDialog:%d\n",
                  g_bEnableIdleDialog.load(), g_bEnableLifeDialog.load());
        if (g_bEnableIdleDialog == 0 && g_bEnableLifeDialog == 0) {
            ORVEL_LOG(LOG_INFO, L"RunSessionExtension: thread exit\n");
            break;
        }

        if (!WaitRefreshInterval(exitRequested)) {
            ORVEL_LOG(LOG_INFO, L"RunSessionExtension: g_bExitThread is TRUE, exit thread\n");
            g_bThreadRunning = 0;
            return 0;
        }

        uint32_t idleLeft = 0;
        uint32_t lifeLeft = 0;
        if (!GetLeftTimeValue(idleLeft, lifeLeft)) {
            ORVEL_LOG(LOG_INFO, L"RunSessionExtension: GetLeftTimeValue failed, exit thread\n");
            break;
        }
        const uint32_t idleWarningValue = g_uIdleWarningValue;
        const uint32_t lifeWarningValue = g_uLifeWarningValue;
        ORVEL_LOG(LOG_INFO,
                  L"RunSessionExtension: IdleLeft:%d vs IdleWarning:%d, LifeLeft:%d vs "
                  L"LifeWarning:%d.\n",
                  idleLeft, idleWarningValue, lifeLeft, lifeWarningValue);
        if (exitRequested()) {
            ORVEL_LOG(LOG_INFO, L"RunSessionExtension: g_bExitThread is TRUE, exit thread\n");
            break;
        }

        // Life first; at most one warning per round.
        if (g_bEnableLifeDialog != 0 && lifeLeft <= lifeWarningValue) {
            g_uLifeTime = lifeLeft;
            ORVEL_LOG(LOG_INFO, L"RunSessionExtension: i will popup life dialog\n");
            const INT_PTR result = g_warningDialog.load()();
            if (result == CProxyAuthenDialog::kYes) {
                ORVEL_LOG(LOG_INFO,
                          L"RunSessionExtension: popup life dialog, user clicked OK button\n");
                ResetLifeTimeout();
            } else {
                ORVEL_LOG(LOG_INFO,
                          L"RunSessionExtension: popup life dialog, user clicked no button:%d\n",
                          static_cast<int>(result));
                g_bEnableLifeDialog = 0;
            }
        } else if (g_bEnableIdleDialog != 0 && idleLeft <= idleWarningValue) {
            g_uIdleTime = idleLeft;
            ORVEL_LOG(LOG_INFO, L"RunSessionExtension: i will popup idle dialog\n");
            const INT_PTR result = g_warningDialog.load()();
            if (result == CProxyAuthenDialog::kYes) {
                ORVEL_LOG(LOG_INFO,
                          L"RunSessionExtension: popup idle dialog, user clicked OK button\n");
                ResetIdleTimeout();
            } else {
                ORVEL_LOG(LOG_INFO,
                          L"RunSessionExtension: popup idle dialog, user clicked no button:%d\n",
                          static_cast<int>(result));
                g_bEnableIdleDialog = 0;
            }
        }
    }

    g_bThreadRunning = 0;
    return 0;
}
