/*
 * Resets a request's proxy settings and fills its text fields and password, cutting each to
 * kTextLimit characters.
 */
#include "common/ProxySettings.h"

#include <windows.h>

#include "common/BoundedCopy.h"

void ProxySettings::Reset() {
    useCredentials = 0;
    mode = PROXY_MODE_DISCOVER;
    authType = 1;
    port = 0;
    SetText(host, L"");
    password.Clear();
    SetText(userName, L"");
    SetText(domain, L"");
}

void ProxySettings::SetText(wchar_t (&field)[128], const wchar_t* text) {
    CopyBounded(field, kTextLimit + 1, text);
}

void ProxySettings::SetPassword(const wchar_t* text) {
    password.Assign(text);
    password.Truncate(kTextLimit);
}
