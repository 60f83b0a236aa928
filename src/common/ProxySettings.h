// The process-wide proxy settings of a portal request: filled by the portal request driver,
// read by the downloader, the download manager, the transport manager and the proxy transport.
#pragma once

#include <cstdint>

// Values of ProxySettings::mode.
enum : uint32_t {
    PROXY_MODE_DIRECT = 1,
    PROXY_MODE_DISCOVER = 2,
    PROXY_MODE_NAMED = 3,
};

struct ProxySettings {
    // Text fields keep at most this many characters (the rest is cut).
    static constexpr size_t kTextLimit = 126;

    uint32_t mode = PROXY_MODE_DISCOVER;
    uint32_t authType = 1;  // 1: answer whatever scheme the proxy asks for
    wchar_t host[128] = {};
    uint32_t port = 0;
    uint32_t useCredentials = 0;
    wchar_t userName[128] = {};
    wchar_t password[128] = {};
    wchar_t domain[128] = {};

    // The state at the start of every request: discover, automatic scheme, nothing else.
    void Reset();
    // Bounded copies into the text fields (at most kTextLimit characters).
    static void SetText(wchar_t (&field)[128], const wchar_t* text);
};

// The one instance of the process.
extern ProxySettings g_proxySettings;
