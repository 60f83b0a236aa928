// The user's browser proxy configuration as one request read it: the request's first system
// proxy lookup reads it into this record and the second takes it from here instead of reading it
// again. Used only while the process does not run as LocalSystem: there each lookup finds the
// user in its own way, and both read. A request owns its reading; nothing of it outlives the
// request. Filled and read by the lookups in SystemProxy.cpp only.
#pragma once

#include <windows.h>
#include <winhttp.h>

// The configuration as WinHTTP hands it out; its strings are freed with it.
struct IEProxyConfig {
    IEProxyConfig() = default;
    IEProxyConfig(const IEProxyConfig&) = delete;
    IEProxyConfig& operator=(const IEProxyConfig&) = delete;
    ~IEProxyConfig() { Clear(); }

    void Clear() {
        for (LPWSTR text : {value.lpszAutoConfigUrl, value.lpszProxy, value.lpszProxyBypass}) {
            if (text) {
                ::GlobalFree(text);
            }
        }
        value = {};
    }

    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG value = {};
};

struct UserProxyConfigReading {
    // The next lookup reads the configuration afresh.
    void Forget() {
        done = false;
        config.Clear();
    }

    bool done = false;    // the configuration was read
    BOOL result = FALSE;  // what the read returned
    DWORD error = 0;      // its last error when it failed
    IEProxyConfig config;
};
