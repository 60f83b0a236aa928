// Unpacking of the "@"-separated session text a portal page passes to DetectSession.
#pragma once

#include <cstddef>
#include <string>

struct PackedSessionValues {
    std::wstring cookie;       // text of the last "VPNCookie=" token
    std::wstring language;     // text of the last "PortalLanguage=" token
    std::wstring browserType;  // text of the last "BrowserType=" token
};

// Splits text[0, length) at "@", skips empty tokens and, for each token that is longer than a
// key and contains it (ASCII letters compared case-insensitively), takes the token's last
// (token length - key length) characters as that key's value; later tokens win.
PackedSessionValues UnpackSessionString(const wchar_t* text, size_t length);

// False (logged at level 1) when the page's host, cookie or language holds a control character:
// CR LF would add lines to the gateway requests and the stored files they reach.
bool IsCleanSessionInput(const std::wstring& host, const PackedSessionValues& values);
