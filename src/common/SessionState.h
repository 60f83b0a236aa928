// The process-wide session state shared by the control, the monitor, the protocol steps,
// the warning dialogs and the portal request driver. Numbers and flags are whole 16- and
// 32-bit atomic values. The strings are mostly written before a monitor starts, but a second
// DetectSession rewrites them while an earlier monitor may read them, so each string is
// copied in and out under its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// A wide string that threads can replace and read concurrently; reads return a copy.
class SharedWString {
public:
    SharedWString& operator=(const std::wstring& value) {
        std::lock_guard<std::mutex> guard(lock_);
        value_ = value;
        return *this;
    }
    SharedWString& operator=(const wchar_t* value) {
        return *this = std::wstring(value ? value : L"");
    }
    std::wstring get() const {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }
    operator std::wstring() const { return get(); }
    void clear() { *this = std::wstring(); }
    bool empty() const { return get().empty(); }
    friend bool operator==(const SharedWString& a, const std::wstring& b) { return a.get() == b; }
    friend bool operator==(const SharedWString& a, const wchar_t* b) { return a.get() == b; }

private:
    mutable std::mutex lock_;
    std::wstring value_;
};

extern SharedWString g_strHost;
extern std::atomic<uint16_t> g_uPort;
extern SharedWString g_strCookie;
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
extern SharedWString g_strWarningText;
