// The user's browser proxy configuration as one request read it: the request's first system
// proxy lookup reads it into this record and the second takes it from here instead of reading it
// again. Used only while the process does not run as LocalSystem: there each lookup finds the
// user in its own way, and both read. A request owns its reading; nothing of it outlives the
// request. Filled and read by the lookups in SystemProxy.cpp only.
#pragma once

#include <windows.h>

#include <string>

struct UserProxyConfigReading {
    UserProxyConfigReading() = default;
    UserProxyConfigReading(const UserProxyConfigReading&) = delete;
    UserProxyConfigReading& operator=(const UserProxyConfigReading&) = delete;

    // The next lookup reads the configuration afresh.
    void Forget() { done = false; }

    // One string of the configuration: absent (null) or its text.
    struct Text {
        bool present = false;
        std::wstring value;
    };

    bool done = false;    // the configuration was read
    BOOL result = FALSE;  // what the read returned
    DWORD error = 0;      // its last error when it failed
    BOOL autoDetect = FALSE;
    Text autoConfigUrl;
    Text proxy;
    Text bypass;
};
