// The session monitor thread and the session status file.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/Handle.h"
#include "session/SessionProtocol.h"

// One page's session monitor. It owns its thread, its stop request and its target (copied when
// it starts, so that another page's DetectSession never redirects it), and keeps its thresholds,
// time values and warning switches as its own. It publishes them into the session state for the
// readers and log lines that name them; the warning dialog reads its time value from there.
class SessionMonitor {
public:
    explicit SessionMonitor(const SessionTarget& target);
    ~SessionMonitor();
    SessionMonitor(const SessionMonitor&) = delete;
    SessionMonitor& operator=(const SessionMonitor&) = delete;

    const SessionTarget& Target() const { return target_; }

    // Asks this monitor to stop and wakes its waits.
    void RequestStop();
    bool StopRequested() const { return stop_.load(); }

    // Waits milliseconds, or less when a stop is requested (through the test's sleep function
    // when one is set); false when this monitor is asked to stop.
    bool Pause(DWORD milliseconds);

    // The monitor's thread; null for a monitor run on its caller's thread.
    HANDLE Thread() const { return thread_.get(); }

    // Runs the monitor on the calling thread until it ends: the start-up wait, the proxy
    // capture, the thresholds, then polls and warnings.
    void Run();

private:
    struct TimesLeft {
        uint32_t idle;
        uint32_t life;
    };
    struct WarningKind;
    static const WarningKind kWarnings[2];

    bool WaitRefreshInterval();
    void Warn(const WarningKind& kind, const TimesLeft& left);

    friend std::shared_ptr<SessionMonitor> StartSessionMonitor(const SessionTarget& target);

    SessionTarget target_;
    UniqueHandle stopEvent_;
    UniqueHandle thread_;
    std::atomic<bool> stop_{false};

    uint32_t idleWarning_ = 0;
    uint32_t lifeWarning_ = 0;
    uint32_t lifeEnlarge_ = 0;
    uint32_t idleDialogEnabled_ = 1;
    uint32_t lifeDialogEnabled_ = 1;
};

// Starts a monitor for target on a thread of its own, which holds the module while it runs.
// From the moment it returns, every RequestMonitorStop reaches the monitor. Null when no thread
// could be started.
std::shared_ptr<SessionMonitor> StartSessionMonitor(const SessionTarget& target);

// The monitors one stop request reached.
class StoppingMonitors {
public:
    StoppingMonitors() = default;
    explicit StoppingMonitors(std::vector<std::shared_ptr<SessionMonitor>> monitors)
        : monitors_(std::move(monitors)) {}

    // Waits at most milliseconds for every one of their threads to end; true when all have.
    bool WaitForEnd(DWORD milliseconds) const;

private:
    std::vector<std::shared_ptr<SessionMonitor>> monitors_;
};

// Asks every monitor of the process to stop (StopVPN, the control's release) and sets
// g_bExitThread, which closes an open warning dialog at its next tick.
StoppingMonitors RequestMonitorStop();

// Thread procedure of a monitor; returns 0. The argument is the SessionMonitor to run, or null
// to run one for the session state as it is now on the calling thread.
DWORD WINAPI RunSessionExtension(LPVOID monitor);
// Computes the session.ini path once per process and creates the file when it is missing.
void InitializeSessionThreadStatusPath();

// Replaceable pieces of the monitor, so that tests can control time, the warning dialog, the
// browser proxy capture and the thread itself. Each setter returns the previous function;
// nullptr restores the default. Set them before a monitor starts.

// What a monitor's thread runs, given its SessionMonitor. Default: RunSessionExtension.
using SessionMonitorProc = DWORD(WINAPI*)(LPVOID monitor);
SessionMonitorProc SetSessionMonitorProc(SessionMonitorProc proc);

// Sleeps the monitor's waits (10 s at start in 500 ms steps, the refresh interval in 10 ms steps).
// Default: a wait that a stop request ends early.
using MonitorSleepFunction = void (*)(DWORD milliseconds);
MonitorSleepFunction SetMonitorSleepFunction(MonitorSleepFunction fn);

// Waits for monitor threads to end, as WaitForMultipleObjects waiting for all of them.
// Default: WaitForMultipleObjects.
using MonitorThreadWaitFunction = DWORD (*)(DWORD count, const HANDLE* threads, DWORD milliseconds);
MonitorThreadWaitFunction SetMonitorThreadWaitFunction(MonitorThreadWaitFunction fn);

// Shows the timeout warning modally and returns 1 (Yes), 2 (No) or -1 (no dialog).
// Default: CProxyAuthenDialog::Show.
using WarningDialogFunction = INT_PTR (*)();
WarningDialogFunction SetWarningDialogFunction(WarningDialogFunction fn);

// The browser proxy capture into Proxy.ini: clear(folderKind) resets the previous capture;
// save(useSystemSettings, firefoxSettings, gatewayHost, comServer, folderKind) captures the
// settings and the proxy for gatewayHost and saves them, true when saved. The defaults are
// CBrowserProxySetting's OnClear and OnSave.
struct BrowserProxyCapture {
    void (*clear)(int folderKind);
    bool (*save)(bool useSystemSettings, const wchar_t* firefoxSettings, const char* gatewayHost,
                 bool comServer, int folderKind);
};
BrowserProxyCapture SetBrowserProxyCapture(const BrowserProxyCapture& capture);
