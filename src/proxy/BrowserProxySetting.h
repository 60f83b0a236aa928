// Capture of the user's browser proxy settings into Proxy.ini, and the proxy credentials store.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/SecretString.h"

// What one capture collects before it writes Proxy.ini.
struct BrowserProxyState {
    DWORD autoFlags = 0;            // automatic-discovery flags
    DWORD proxyFlags = 1;           // connection flags, or the Firefox proxy type
    wchar_t script[1024] = {};      // script URL
    wchar_t server[1024] = {};      // proxy server text
    wchar_t bypass[4096] = {};      // bypass list
    char discoveredURL[1024] = {};  // script URL found by automatic discovery
    wchar_t sslHost[260] = {};      // proxy host for the gateway
    wchar_t sslPort[260] = {};      // its port as decimal text
    int scriptRan = 0;              // value for "Proxy_Script_Running"
};

class CBrowserProxySetting {
public:
    // Captures the system internet options (useSystemSettings) or the Firefox settings text,
    // evaluates the automatic proxy script for gatewayHost where the settings name one, and
    // writes Proxy.ini of folderKind. True when the file was saved.
    bool OnSave(bool useSystemSettings, const wchar_t* firefoxSettings, const char* gatewayHost,
                bool comServer, int folderKind);
    // Reads the current user's internet options into state. True when the caller should go on
    // with script evaluation or direct use; false for a named proxy or a failed read or discovery.
    bool OnDetectProxySetting(BrowserProxyState* state);
    // Copies Proxy.ini of folderKind to Proxy_backup.ini, resets the capture keys and removes
    // ProxyAuto.pac.
    void OnClear(int folderKind);
    // Stores the user name, the protected password and the domain in Proxy.ini of folderKind
    // (section OUTSIDE_PROXY_CONFIG when outside, else INSIDE_PROXY_CONFIG).
    // The proxy (host and port) the credentials belong to is stored with them.
    bool SaveProxyInfo(const wchar_t* userName, const wchar_t* password, const wchar_t* domain,
                       bool outside, int folderKind, const wchar_t* proxyHost = nullptr,
                       uint32_t proxyPort = 0);
    // Reads what SaveProxyInfo stored into the caller's buffers (each copy bounded by its size)
    // and the password into its secret. A password that cannot be unprotected reads as empty. False
    // (outputs untouched) when the file does not exist. proxyHost and proxyPort (when given)
    // receive the proxy the credentials belong to: empty and 0 in a file saved before the proxy was
    // recorded.
    bool GetProxyInfo(wchar_t* userName, size_t userNameSize, SecretWString* password,
                      wchar_t* domain, size_t domainSize, bool outside, int folderKind,
                      std::wstring* proxyHost = nullptr, uint32_t* proxyPort = nullptr);
    // The value of one setting in a Firefox settings text "{name=value,name=value}".
    static std::wstring GetFirefoxSetting(const std::wstring& settings, const std::wstring& name);

private:
    void CaptureSystemSettings(BrowserProxyState* state, const char* gatewayHost, bool comServer);
    void CaptureFirefoxSettings(BrowserProxyState* state, const wchar_t* settings,
                                const char* gatewayHost);
    bool WriteCapture(const BrowserProxyState& state, bool useSystemSettings, int folderKind);
};

// The password protected for any account of this machine and encoded in Base64; empty when
// protection fails.
std::wstring ProtectProxyPassword(const wchar_t* password);
// The password back from ProtectProxyPassword's text; empty on any failure.
SecretWString UnprotectProxyPassword(const std::wstring& stored);

// Test seam for the internet-options calls that Wine answers only in part (no script URL, fixed
// discovery flags, no automatic discovery). The defaults are InternetQueryOptionW and
// DetectAutoProxyUrl; a null member restores its default.
struct InternetOptionsApi {
    BOOL(WINAPI* queryOption)(void* internet, DWORD option, void* buffer, DWORD* length);
    BOOL(WINAPI* detectAutoProxyUrl)(char* url, DWORD length, DWORD flags);
};
InternetOptionsApi SetInternetOptionsApi(const InternetOptionsApi& api);
