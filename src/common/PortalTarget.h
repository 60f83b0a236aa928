// The gateway one portal request goes to, and the session cookie it carries. A monitor copies
// its target when it starts, so that another page's DetectSession never redirects its polls.
#pragma once

#include <cstdint>
#include <string>

struct PortalTarget {
    std::wstring host;    // gateway host name or address
    uint16_t port = 0;    // gateway port
    std::wstring cookie;  // the session cookie's value

    // The target the process-wide session state names now.
    static PortalTarget FromSessionState();
};
