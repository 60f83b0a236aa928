#define ORVEL_LOG_FILE L"CRozerirOzuzadHelper.cpp"
#include "control/PackedSession.h"

#include <algorithm>

#include "common/Loglib.h"
#include "common/Utility.h"

namespace {

wchar_t FoldAscii(wchar_t c) {
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// True when key occurs anywhere in token, ASCII letters compared without case.
bool ContainsKey(const std::wstring& token, const std::wstring& key) {
    auto it = std::search(token.begin(), token.end(), key.begin(), key.end(),
                          [](wchar_t a, wchar_t b) { return FoldAscii(a) == FoldAscii(b); });
    return it != token.end();
}

// Takes the value when the token is longer than the key and contains it. The value is the
// token's tail of (token length - key length) characters, wherever the key stands.
bool TakeValue(const std::wstring& token, const std::wstring& key, std::wstring& value) {
    if (token.size() <= key.size() || !ContainsKey(token, key))
        return false;
    value = token.substr(key.size());
    return true;
}

}  // namespace

PackedSessionValues UnpackSessionString(const wchar_t* text, size_t length) {
    static const std::wstring kCookie = L"VPNCookie=";
    static const std::wstring kLanguage = L"PortalLanguage=";
    static const std::wstring kBrowserType = L"BrowserType=";

    PackedSessionValues values;
    if (!text)
        return values;
    size_t start = 0;
    while (start <= length) {
        size_t end = start;
        while (end < length && text[end] != L'@')
            ++end;
        if (end > start) {
            std::wstring token(text + start, end - start);
            if (!TakeValue(token, kCookie, values.cookie) &&
                !TakeValue(token, kLanguage, values.language)) {
                TakeValue(token, kBrowserType, values.browserType);
            }
        }
        start = end + 1;
    }
    return values;
}

bool IsCleanSessionInput(const std::wstring& host, const PackedSessionValues& values) {
    const wchar_t* field = nullptr;
    if (HasControlCharacter(host)) {
        field = L"host";
    } else if (HasControlCharacter(values.cookie)) {
        field = L"cookie";
    } else if (HasControlCharacter(values.language)) {
        field = L"language";
    } else {
        return true;
    }
    ORVEL_LOG(LOG_ERROR, L"DetectVPNAndInstall: the page's %s holds a control character, refused\n",
              field);
    return false;
}
