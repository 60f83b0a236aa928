// The session monitor thread: proxy capture, warning thresholds, polling and warnings.
#define ORVEL_LOG_FILE L"CRozerirOzuzadHelper.cpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/INIFile.h"
#include "common/Loglib.h"
#include "common/SessionState.h"
#include "common/ThisModule.h"
#include "common/Utility.h"
#include "proxy/BrowserProxySetting.h"
#include "proxy/ProxyIniFile.h"
#include "session/SessionMonitor.h"
#include "session/SessionProtocol.h"
#include "session/CProxyAuthenDialog.h"

namespace {

void DefaultSleep(DWORD milliseconds) {
    ::Sleep(milliseconds);
}

DWORD DefaultThreadWait(DWORD count, const HANDLE* threads, DWORD milliseconds) {
    return ::WaitForMultipleObjects(count, threads, TRUE, milliseconds);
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

std::atomic<SessionMonitorProc> g_monitorProc{&RunSessionExtension};
std::atomic<MonitorSleepFunction> g_sleep{&DefaultSleep};
std::atomic<MonitorThreadWaitFunction> g_threadWait{&DefaultThreadWait};
std::atomic<WarningDialogFunction> g_warningDialog{&DefaultWarningDialog};
std::atomic<void (*)(int)> g_captureClear{&DefaultCaptureClear};
std::atomic<decltype(BrowserProxyCapture::save)> g_captureSave{&DefaultCaptureSave};

// The process's monitors, under one lock: every monitor a stop must reach, how many are polling
// (g_bThreadRunning says whether any is), and whether one of them shows the warning dialog. The
// dialog is one per process: it counts down in the session state's g_uTimeLeft and is closed by
// g_bExitThread.
SRWLOCK g_monitorsLock = SRWLOCK_INIT;
std::vector<std::weak_ptr<SessionMonitor>> g_monitors;
uint32_t g_pollingMonitors = 0;
bool g_warningOpen = false;

class MonitorsLock {
public:
    MonitorsLock() { ::AcquireSRWLockExclusive(&g_monitorsLock); }
    ~MonitorsLock() { ::ReleaseSRWLockExclusive(&g_monitorsLock); }
    MonitorsLock(const MonitorsLock&) = delete;
    MonitorsLock& operator=(const MonitorsLock&) = delete;
};

// Adds a monitor for the stop requests to reach; the caller holds the lock. May throw
// std::bad_alloc before anything changed.
void RegisterMonitorLocked(const std::shared_ptr<SessionMonitor>& monitor) {
    auto ended = [](const std::weak_ptr<SessionMonitor>& entry) { return entry.expired(); };
    g_monitors.erase(std::remove_if(g_monitors.begin(), g_monitors.end(), ended), g_monitors.end());
    g_monitors.push_back(monitor);
}

// Sets g_bThreadRunning to whether any monitor is polling; on every way out of a monitor.
void PublishRunning() {
    MonitorsLock lock;
    g_bThreadRunning = g_pollingMonitors != 0 ? 1 : 0;
}

// Counts the monitor as polling for its lifetime.
class PollingScope {
public:
    PollingScope() {
        MonitorsLock lock;
        ++g_pollingMonitors;
        g_bThreadRunning = 1;
    }
    ~PollingScope() {
        MonitorsLock lock;
        --g_pollingMonitors;
        g_bThreadRunning = g_pollingMonitors != 0 ? 1 : 0;
    }
    PollingScope(const PollingScope&) = delete;
    PollingScope& operator=(const PollingScope&) = delete;
};

// The exit flag a monitor finds when it starts polling is left over from an earlier stop or an
// expired warning: cleared, unless a warning is open (its dialog reads the flag) or this monitor
// is being stopped itself.
void ClearLeftOverExitFlag(const SessionMonitor& monitor) {
    MonitorsLock lock;
    if (!g_warningOpen && !monitor.StopRequested()) {
        g_bExitThread = 0;
    }
}

// Takes the process's one warning dialog for a monitor and publishes the time value the dialog
// counts down (the other kind's is 0). The exit flag is cleared, so that only a stop from now on
// or the dialog's own countdown sets it. False when another monitor's warning is open or this
// monitor is being stopped.
bool OpenWarning(const SessionMonitor& monitor, std::atomic<uint32_t>& shownTime, uint32_t left) {
    MonitorsLock lock;
    if (g_warningOpen || monitor.StopRequested()) {
        return false;
    }
    g_warningOpen = true;
    g_bExitThread = 0;
    g_uLifeTime = 0;
    g_uIdleTime = 0;
    shownTime = left;
    return true;
}

// Gives the dialog back; true when the exit flag was set while it was open (a stop, which has
// already reached the monitor, or the countdown ran out, which stops this monitor only).
bool CloseWarning() {
    MonitorsLock lock;
    g_warningOpen = false;
    g_uLifeTime = 0;
    g_uIdleTime = 0;
    return g_bExitThread != 0;
}

// Captures the browser's proxy settings for the gateway host and saves them to Proxy.ini.
void SaveBrowserProxySettings(const std::wstring& gatewayHost) {
    const std::string host = WideToMultiByteString(gatewayHost, CP_ACP);
    g_captureSave.load()(true, L"", host.c_str(), false, 0);
}

// Runs once at start. With Firefox (browser type 2) the system settings are captured again only
// when the stored capture says Firefox is running with proxy type 3; otherwise the previous
// capture is cleared and the settings captured afresh.
void CaptureBrowserProxy(const SessionTarget& target) {
    if (target.browserType != 2) {
        g_captureClear.load()(0);
        SaveBrowserProxySettings(target.portal.host);
        return;
    }
    const std::wstring path = GetCurrentUserProxyConfDir(0) + L"\\Proxy.ini";
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        ORVEL_LOG(LOG_WARNING, L"Initialize: firefox is running, but file %s is not exist\n",
                  path.c_str());
        return;
    }
    INIFile proxyIni(path);
    const int running = proxyIni.GetInt(kOutsideProxySection, ProxyIniKey::kFFBrowserRunning, 0);
    ORVEL_LOG(LOG_INFO, L"Initialize: firefox running is %d\n", running);
    if (running != 1) {
        return;
    }
    const int proxyFlag = proxyIni.GetInt(kOutsideProxySection, ProxyIniKey::kFFFlag, 0);
    ORVEL_LOG(LOG_INFO, L"Initialize: firefox proxy flag is %d\n", proxyFlag);
    if (proxyFlag == 3) {
        SaveBrowserProxySettings(target.portal.host);
    }
}

void LogExitRequested() {
    ORVEL_LOG(LOG_INFO, L"RunSessionExtension: g_bExitThread is TRUE, exit thread\n");
}

bool TestSleepInstalled() {
    return g_sleep.load() != &DefaultSleep;
}

// What a monitor thread is handed: its monitor and its hold on the module.
struct MonitorLaunch {
    std::shared_ptr<SessionMonitor> monitor;
    HMODULE module;
};

// The monitor thread holds a reference on the module that contains it, so that the DLL is not
// unmapped under the thread when the browser frees unused libraries after the last object has
// gone while the monitor is still inside a request. An exception leaving a thread procedure
// would end the browser, so the monitor stops instead.
DWORD WINAPI MonitorThreadEntry(LPVOID parameter) {
    HMODULE module = nullptr;
    {
        std::unique_ptr<MonitorLaunch> launch(static_cast<MonitorLaunch*>(parameter));
        module = launch->module;
        try {
            g_monitorProc.load()(launch->monitor.get());
        } catch (...) {
            ORVEL_LOGA(LOG_ERROR, "RunSessionExtension: failed with an exception\n");
            PublishRunning();
        }
    }
    if (module) {
        ::FreeLibraryAndExitThread(module, 0);
    }
    return 0;
}

}  // namespace

// The two warnings, life first: at most one is shown per round.
struct SessionMonitor::WarningKind {
    uint32_t SessionMonitor::*threshold;
    uint32_t SessionMonitor::*enabled;
    uint32_t TimesLeft::*left;
    std::atomic<uint32_t>* publishedEnabled;  // g_bEnable...Dialog
    std::atomic<uint32_t>* shownTime;         // the time value the dialog counts down
    void (*answerYes)(const SessionMonitor& monitor);
    const wchar_t* popupLog;
    const wchar_t* yesLog;
    const wchar_t* noLog;  // with the dialog's result
};

const SessionMonitor::WarningKind SessionMonitor::kWarnings[2] = {
    {&SessionMonitor::lifeWarning_, &SessionMonitor::lifeDialogEnabled_, &TimesLeft::life,
     &g_bEnableLifeDialog, &g_uLifeTime,
     [](const SessionMonitor& monitor) { ResetLifeTimeout(monitor.target_, monitor.lifeEnlarge_); },
     L"RunSessionExtension: i will popup life dialog\n",
     L"RunSessionExtension: popup life dialog, user clicked OK button\n",
     L"RunSessionExtension: popup life dialog, user clicked no button:%d\n"},
    {&SessionMonitor::idleWarning_, &SessionMonitor::idleDialogEnabled_, &TimesLeft::idle,
     &g_bEnableIdleDialog, &g_uIdleTime,
     [](const SessionMonitor& monitor) { ResetIdleTimeout(monitor.target_); },
     L"RunSessionExtension: i will popup idle dialog\n",
     L"RunSessionExtension: popup idle dialog, user clicked OK button\n",
     L"RunSessionExtension: popup idle dialog, user clicked no button:%d\n"},
};

SessionMonitor::SessionMonitor(const SessionTarget& target)
    : target_(target), stopEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

SessionMonitor::~SessionMonitor() {
    std::wstring& cookie = target_.portal.cookie;
    if (!cookie.empty()) {
        ::SecureZeroMemory(&cookie[0], cookie.size() * sizeof(wchar_t));
    }
}

void SessionMonitor::RequestStop() {
    stop_ = true;
    if (stopEvent_) {
        ::SetEvent(stopEvent_.get());
    }
}

bool SessionMonitor::Pause(DWORD milliseconds) {
    if (TestSleepInstalled()) {
        g_sleep.load()(milliseconds);
        return !StopRequested();
    }
    if (StopRequested()) {
        return false;
    }
    if (stopEvent_) {
        ::WaitForSingleObject(stopEvent_.get(), milliseconds);
    } else {
        ::Sleep(milliseconds);
    }
    return !StopRequested();
}

// Waits the refresh interval; false when a stop request ended the wait. A test's sleep function
// gets the interval in 10 ms steps, the stop test before each.
bool SessionMonitor::WaitRefreshInterval() {
    const uint32_t intervalMs = static_cast<uint32_t>(target_.refreshInterval) * 1000;
    if (!TestSleepInstalled()) {
        return Pause(intervalMs);
    }
    for (uint32_t waited = 0; waited < intervalMs; waited += 10) {
        if (StopRequested()) {
            return false;
        }
        g_sleep.load()(10);
    }
    return true;
}

void SessionMonitor::Warn(const WarningKind& kind, const TimesLeft& left) {
    if (!OpenWarning(*this, *kind.shownTime, left.*kind.left)) {
        ORVEL_LOG(LOG_INFO,
                  L"RunSessionExtension: another warning is open, this one waits for the next "
                  L"poll\n");
        return;
    }
    ORVEL_LOG(LOG_INFO, kind.popupLog);
    const INT_PTR result = g_warningDialog.load()();
    if (CloseWarning()) {
        RequestStop();
    }
    if (result == CProxyAuthenDialog::kYes) {
        ORVEL_LOG(LOG_INFO, kind.yesLog);
        kind.answerYes(*this);
    } else {
        ORVEL_LOG(LOG_INFO, kind.noLog, static_cast<int>(result));
        this->*kind.enabled = 0;
        *kind.publishedEnabled = 0;
    }
}

void SessionMonitor::Run() {
    for (int i = 0; i < 20; ++i) {
        if (StopRequested()) {
            LogExitRequested();
            PublishRunning();
            return;
        }
        Pause(500);
    }

    CaptureBrowserProxy(target_);

    if (GetCommonConfig(target_, idleWarning_, lifeWarning_, lifeEnlarge_)) {
        g_uIdleWarningValue = idleWarning_;
        g_uLifeWarningValue = lifeWarning_;
        g_uLifeEnlargeValue = lifeEnlarge_;
        ORVEL_LOG(LOG_INFO,
                  L"GetCommonConfig success, g_uIdleWarningValue:%d,g_uLifeWarningValue:%d,"
                  L"g_uLifeEnlargeValue:%d\n",
                  idleWarning_, lifeWarning_, lifeEnlarge_);
    } else {
        ORVEL_LOG(LOG_WARNING, L"GetCommonConfig failed, exit\n");
    }

    if (idleWarning_ == 0 && lifeWarning_ == 0) {
        ORVEL_LOG(LOG_INFO,
                  L"DetectVPNAndInstall: exit, because g_uIdleWarningValue:0 and "
                  L"g_uLifeWarningValue:0.\n");
        PublishRunning();
        return;
    }
    if (StopRequested()) {
        LogExitRequested();
        PublishRunning();
        return;
    }

    ClearLeftOverExitFlag(*this);
    PollingScope polling;
    for (;;) {
        ORVEL_LOG(LOG_INFO, L"RunSessionExtension: g_bEnableIdleDialog:%d,g_bEnableLifeDialog:%d\n",
                  idleDialogEnabled_, lifeDialogEnabled_);
        if (idleDialogEnabled_ == 0 && lifeDialogEnabled_ == 0) {
            ORVEL_LOG(LOG_INFO, L"RunSessionExtension: thread exit\n");
            return;
        }
        if (!WaitRefreshInterval()) {
            LogExitRequested();
            return;
        }

        TimesLeft left{0, 0};
        if (!GetLeftTimeValue(target_, left.idle, left.life)) {
            ORVEL_LOG(LOG_INFO, L"RunSessionExtension: GetLeftTimeValue failed, exit thread\n");
            return;
        }
        ORVEL_LOG(LOG_INFO,
                  L"RunSessionExtension: IdleLeft:%d vs IdleWarning:%d, LifeLeft:%d vs "
                  L"LifeWarning:%d.\n",
                  left.idle, idleWarning_, left.life, lifeWarning_);
        if (StopRequested()) {
            LogExitRequested();
            return;
        }

        for (const WarningKind& kind : kWarnings) {
            if (this->*kind.enabled != 0 && left.*kind.left <= this->*kind.threshold) {
                Warn(kind, left);
                break;
            }
        }
    }
}

std::shared_ptr<SessionMonitor> StartSessionMonitor(const SessionTarget& target) {
    auto monitor = std::make_shared<SessionMonitor>(target);
    auto launch = std::make_unique<MonitorLaunch>(MonitorLaunch{monitor, nullptr});
    launch->module = HoldThisModule();
    {
        // Known to the stop requests, with its thread, before the thread runs.
        MonitorsLock lock;
        g_monitors.reserve(g_monitors.size() + 1);
        HANDLE thread = ::CreateThread(nullptr, 0, &MonitorThreadEntry, launch.get(),
                                       CREATE_SUSPENDED, nullptr);
        if (thread == nullptr) {
            if (launch->module) {
                ::FreeLibrary(launch->module);
            }
            return nullptr;
        }
        monitor->thread_.reset(thread);
        RegisterMonitorLocked(monitor);
    }
    launch.release();
    ::ResumeThread(monitor->Thread());
    return monitor;
}

bool StoppingMonitors::WaitForEnd(DWORD milliseconds) const {
    const ULONGLONG deadline = ::GetTickCount64() + milliseconds;
    HANDLE threads[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;
    auto waitAll = [&] {
        const ULONGLONG now = ::GetTickCount64();
        const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        const DWORD result = g_threadWait.load()(count, threads, left);
        const bool ended = result < WAIT_OBJECT_0 + count;
        count = 0;
        return ended;
    };
    for (const std::shared_ptr<SessionMonitor>& monitor : monitors_) {
        if (monitor->Thread() == nullptr) {
            continue;
        }
        threads[count++] = monitor->Thread();
        if (count == MAXIMUM_WAIT_OBJECTS && !waitAll()) {
            return false;
        }
    }
    return count == 0 || waitAll();
}

StoppingMonitors RequestMonitorStop() {
    std::vector<std::shared_ptr<SessionMonitor>> reached;
    MonitorsLock lock;
    for (const std::weak_ptr<SessionMonitor>& entry : g_monitors) {
        if (std::shared_ptr<SessionMonitor> monitor = entry.lock()) {
            monitor->RequestStop();
            try {
                reached.push_back(std::move(monitor));
            } catch (const std::bad_alloc&) {
                // Still stopped; only not waited for.
            }
        }
    }
    g_bExitThread = 1;
    return StoppingMonitors(std::move(reached));
}

DWORD WINAPI RunSessionExtension(LPVOID parameter) {
    if (parameter != nullptr) {
        static_cast<SessionMonitor*>(parameter)->Run();
        return 0;
    }
    auto monitor = std::make_shared<SessionMonitor>(SessionTarget::FromSessionState());
    {
        MonitorsLock lock;
        RegisterMonitorLocked(monitor);
    }
    monitor->Run();
    return 0;
}

SessionMonitorProc SetSessionMonitorProc(SessionMonitorProc proc) {
    return g_monitorProc.exchange(proc ? proc : &RunSessionExtension);
}

MonitorSleepFunction SetMonitorSleepFunction(MonitorSleepFunction fn) {
    return g_sleep.exchange(fn ? fn : &DefaultSleep);
}

MonitorThreadWaitFunction SetMonitorThreadWaitFunction(MonitorThreadWaitFunction fn) {
    return g_threadWait.exchange(fn ? fn : &DefaultThreadWait);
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
