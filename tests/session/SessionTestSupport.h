// Shared helpers of the session tests: a portal that answers from a script and records what it
// was asked, a virtual clock for the monitor's sleeping, and a reset of the session state.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/SessionState.h"
#include "session/SessionMonitor.h"
#include "session/SessionProtocol.h"

namespace sessiontest {

// Time the monitor has slept, in milliseconds; advanced by FastSleep without really sleeping.
inline std::atomic<uint64_t> g_virtualMs{0};
// When non-zero, FastSleep stops every monitor (as StopVPN does) once the virtual clock reaches
// this time.
inline std::atomic<uint64_t> g_exitAtMs{0};

inline void FastSleep(DWORD milliseconds) {
    g_virtualMs += milliseconds;
    if (g_exitAtMs != 0 && g_virtualMs >= g_exitAtMs) {
        RequestMonitorStop();
    }
}

struct PortalCall {
    std::wstring operation;
    uint64_t atMs;
    PortalTarget target;
};

// Replies by operation text, consumed in order; an operation without replies left gets "".
class ScriptedPortal {
public:
    static ScriptedPortal& Instance() {
        static ScriptedPortal portal;
        return portal;
    }
    void Reset() {
        std::lock_guard<std::mutex> guard(lock_);
        replies_.clear();
        calls_.clear();
    }
    void Add(const std::wstring& operation, const std::wstring& reply) {
        std::lock_guard<std::mutex> guard(lock_);
        replies_[operation].push_back(reply);
    }
    std::vector<PortalCall> Calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    std::vector<std::wstring> Operations() {
        std::vector<std::wstring> result;
        for (const PortalCall& call : Calls()) {
            result.push_back(call.operation);
        }
        return result;
    }
    static std::wstring Request(const PortalTarget& target, const std::wstring& operation) {
        ScriptedPortal& self = Instance();
        std::lock_guard<std::mutex> guard(self.lock_);
        self.calls_.push_back({operation, g_virtualMs.load(), target});
        std::deque<std::wstring>& queue = self.replies_[operation];
        if (queue.empty()) {
            return std::wstring();
        }
        std::wstring reply = queue.front();
        queue.pop_front();
        return reply;
    }

private:
    std::mutex lock_;
    std::map<std::wstring, std::deque<std::wstring>> replies_;
    std::vector<PortalCall> calls_;
};

// The session state as DetectSession leaves it, with a one-second refresh interval.
inline void ResetSessionState() {
    g_strHost = L"gw.example.test";
    g_uPort = 443;
    g_strCookie = L"abc";
    g_uBrowserType = 0;
    g_uRefreshInterval = 1;
    g_uIdleWarningValue = 0;
    g_uLifeWarningValue = 0;
    g_uLifeEnlargeValue = 0;
    g_uLifeExtensionByUser = 0;
    g_bEnableIdleDialog = 1;
    g_bEnableLifeDialog = 1;
    g_bExitThread = 0;
    g_bThreadRunning = 0;
    g_uIdleTime = 0;
    g_uLifeTime = 0;
    g_uTimeLeft = 0;
    g_uTimerId = 0;
    g_strWarningText.clear();
    g_virtualMs = 0;
    g_exitAtMs = 0;
}

// Installs the scripted portal and the virtual clock; restores the defaults when destroyed.
class ScopedTestSeams {
public:
    ScopedTestSeams() {
        ScriptedPortal::Instance().Reset();
        ResetSessionState();
        previousRequest_ = SetSessionRequestFunction(&ScriptedPortal::Request);
        previousSleep_ = SetMonitorSleepFunction(&FastSleep);
    }
    ~ScopedTestSeams() {
        SetSessionRequestFunction(previousRequest_);
        SetMonitorSleepFunction(previousSleep_);
        ResetSessionState();
    }
    ScopedTestSeams(const ScopedTestSeams&) = delete;
    ScopedTestSeams& operator=(const ScopedTestSeams&) = delete;

private:
    SessionRequestFunction previousRequest_;
    MonitorSleepFunction previousSleep_;
};

}  // namespace sessiontest
