// The session monitor thread and the session status file.
#pragma once

#include <windows.h>

#include <cstdint>

// What DetectSession hands to the monitor it starts: the stop-request count (g_uStopRequests)
// at the moment of the call, so that a stop made before the thread runs is not missed.
struct MonitorStart {
    uint32_t stopRequests;
};

// Thread procedure of the monitor started by DetectSession; returns 0. The argument is a
// MonitorStart, or null to count stop requests from the thread's own start.
DWORD WINAPI RunSessionExtension(LPVOID start);
// Computes the session.ini path once per process and creates the file when it is missing.
void InitializeSessionThreadStatusPath();

// Replaceable pieces of the monitor, so that tests can control time, the warning dialog and the
// browser proxy capture. Each setter returns the previous function; nullptr restores the default.
// Set them before a monitor starts.

// Sleeps the monitor's waits (10 s at start in 500 ms steps, the refresh interval in 10 ms steps).
// Default: Sleep.
using MonitorSleepFunction = void (*)(DWORD milliseconds);
MonitorSleepFunction SetMonitorSleepFunction(MonitorSleepFunction fn);
// Sleeps through the function above; also the waits of StopVPN and of the control's release.
void MonitorSleep(DWORD milliseconds);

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
