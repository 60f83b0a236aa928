// The WinHTTP proxy configuration record: filled by the proxy layer's ProxyConfigHelper and kept
// by the portal layer's downloader and WinHTTP requestor.
#pragma once

#include <windows.h>

#include <string>

struct ProxyConfig {
    DWORD accessType = 1;  // WinHTTP access type: 1 no proxy, 3 named proxy
    std::wstring proxy;    // proxy list text, empty when none
    std::wstring bypass;   // bypass list text, empty when none

    bool operator==(const ProxyConfig& other) const {
        return accessType == other.accessType && proxy == other.proxy && bypass == other.bypass;
    }
    bool operator!=(const ProxyConfig& other) const { return !(*this == other); }
};
