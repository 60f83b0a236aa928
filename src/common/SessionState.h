// The process-wide session state shared by the control, the monitor, the protocol steps,
// the warning dialogs and the portal request driver. Numbers and flags are whole 16- and
// 32-bit values read and written without a lock; the strings are written by the control
// before the monitor thread starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

extern std::wstring g_strHost;
extern std::atomic<uint16_t> g_uPort;
extern std::wstring g_strCookie;
extern std::atomic<uint32_t> g_uBrowserType;
extern std::atomic<uint16_t> g_uRefreshInterval;
extern std::atomic<uint32_t> g_uIdleWarningValue;
extern std::atomic<uint32_t> g_uLifeWarningValue;
extern std::atomic<uint32_t> g_uLifeEnlargeValue;
extern std::atomic<uint32_t> g_uLifeExtensionByUser;
extern std::atomic<uint32_t> g_bEnableIdleDialog;
extern std::atomic<uint32_t> g_bEnableLifeDialog;
extern std::atomic<uint32_t> g_bExitThread;
extern std::atomic<uint32_t> g_bThreadRunning;
extern std::atomic<uint32_t> g_uIdleTime;
extern std::atomic<uint32_t> g_uLifeTime;
extern std::atomic<uint32_t> g_uTimeLeft;
extern std::atomic<uint32_t> g_uTimerId;
extern std::wstring g_strWarningText;
