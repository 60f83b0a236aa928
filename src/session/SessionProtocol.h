// The four steps of the gateway's session-extension service and the reader of its replies.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "common/PortalTarget.h"

// What one monitor works for, copied when it starts so that another page's DetectSession never
// changes it: the gateway and cookie its requests carry, the browser type, the refresh interval
// (seconds) and the page's life-extension value.
struct SessionTarget {
    PortalTarget portal;
    uint32_t browserType = 0;
    uint16_t refreshInterval = 0;
    uint32_t lifeExtensionByUser = 0;

    // What the process-wide session state names now.
    static SessionTarget FromSessionState();
};

// Sends one operation text (for example "get-timeleft") to the session-extension service of
// target and returns the reply body, or an empty text on any failure.
using SessionRequestFunction = std::wstring (*)(const PortalTarget& target,
                                                const std::wstring& sessionTypeName);

// Replaces the function every protocol step sends its request through and returns the previous
// one; nullptr restores the default, the portal request driver (SendHttpRequestByURL).
SessionRequestFunction SetSessionRequestFunction(SessionRequestFunction fn);

// Sends one request to target through the current request function.
std::wstring SendSessionRequest(const PortalTarget& target, const std::wstring& sessionTypeName);

// Value of the last item of reply that contains key (case-insensitive), read as a decimal
// number; 0 when there is none, when an argument is null, or when a status item ("ret") before
// it is not "1".
int32_t GetSettingByString(const wchar_t* reply, const wchar_t* key);

// Asks for "warning-time"; 1 with the three thresholds filled, 0 (outputs untouched) on failure.
// The page's life-extension value of target, when it is up to one day, is the allowance.
int GetCommonConfig(const SessionTarget& target, uint32_t& idleWarning, uint32_t& lifeWarning,
                    uint32_t& lifeEnlarge);

// Asks for "get-timeleft"; 1 when both values read are non-zero, else 0.
int GetLeftTimeValue(const SessionTarget& target, uint32_t& idleLeft, uint32_t& lifeLeft);

// Asks the gateway to reset the idle timer; 1 when it answered.
int ResetIdleTimeout(const SessionTarget& target);

// Asks the gateway to extend the session's life; 1 when it answered. lifeEnlarge is the
// allowance GetCommonConfig chose for this monitor.
int ResetLifeTimeout(const SessionTarget& target, uint32_t lifeEnlarge);
