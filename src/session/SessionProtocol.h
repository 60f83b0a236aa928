// The four steps of the gateway's session-extension service and the reader of its replies.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// Sends one operation text (for example "get-timeleft") to the session-extension service and
// returns the reply body, or an empty text on any failure.
using SessionRequestFunction = std::wstring (*)(const std::wstring& sessionTypeName);

// Replaces the function every protocol step sends its request through and returns the previous
// one; nullptr restores the default, the portal request driver (SendHttpRequestByURL).
SessionRequestFunction SetSessionRequestFunction(SessionRequestFunction fn);

// Sends one request through the current request function.
std::wstring SendSessionRequest(const std::wstring& sessionTypeName);

// Value of the last item of reply that contains key (case-insensitive), read as a decimal
// number; 0 when there is none, when an argument is null, or when a status item ("ret") before
// it is not "1".
int32_t GetSettingByString(const wchar_t* reply, const wchar_t* key);

// Asks for "warning-time"; 1 with the three thresholds filled, 0 (outputs untouched) on failure.
int GetCommonConfig(uint32_t& idleWarning, uint32_t& lifeWarning, uint32_t& lifeEnlarge);

// Asks for "get-timeleft"; 1 when both values read are non-zero, else 0.
int GetLeftTimeValue(uint32_t& idleLeft, uint32_t& lifeLeft);

// Asks the gateway to reset the idle timer; 1 when it answered.
int ResetIdleTimeout();

// Asks the gateway to extend the session's life; 1 when it answered.
int ResetLifeTimeout();
