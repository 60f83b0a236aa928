// The active user's system proxy configuration, resolved for one destination host.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <string>

#include "common/ProxyConfig.h"
#include "proxy/UserProxyConfigReading.h"

// Result of IEProxyConfigHelper; the caller initialises it.
struct ProxyChoice {
    uint32_t useProxy = 0;  // 1 when host and port name the proxy to use
    uint32_t inBypass = 0;  // 1 when the destination is in the bypass list
    std::string host;
    uint16_t port = 0;
};

// Test seam: reads the user's browser proxy configuration, as the user the thread acts as at
// that moment (nullptr restores WinHttpGetIEProxyConfigForCurrentUser). Returns the function it
// replaced.
using UserProxyConfigRead = BOOL(WINAPI*)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
UserProxyConfigRead SetUserProxyConfigRead(UserProxyConfigRead read);

// Reads the active user's browser proxy configuration (impersonating the console user when
// running as LocalSystem), applies the bypass list and evaluates a configured script for
// "https://destination". S_OK unless stated otherwise; 0x80070005 when running as LocalSystem
// and no user can be impersonated. With a reading, the configuration is read into it once and
// taken from it afterwards (see UserProxyConfigReading).
HRESULT IEProxyConfigHelper(ProxyChoice* choice, const char* destination,
                            UserProxyConfigReading* reading = nullptr);
// The same resolution for the WinHTTP requestor: fills config with the access type, proxy text
// and bypass text to use.
HRESULT ProxyConfigHelper(ProxyConfig* config, const wchar_t* destination,
                          UserProxyConfigReading* reading = nullptr);
