// The proxy settings of one portal request: the road it takes and the credentials it offers.
// The portal request driver fills them in the request's context; the transport manager reads
// them (and writes a discovered proxy into them). Never shared between requests.
#pragma once

#include <cstdint>

#include "common/SecretString.h"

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
    SecretWString password;  // at most kTextLimit characters
    wchar_t domain[128] = {};

    // The state at the start of every request: discover, automatic scheme, nothing else.
    void Reset();
    // Bounded copies into the text fields (at most kTextLimit characters).
    static void SetText(wchar_t (&field)[128], const wchar_t* text);
    // The password, cut like the text fields.
    void SetPassword(const wchar_t* text);
};
