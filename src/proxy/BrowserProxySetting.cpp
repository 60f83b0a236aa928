// Captures the browser's proxy configuration for the gateway and keeps it in the user's Proxy.ini,
// and stores and reads back proxy credentials there. OnSave takes one of two paths. The first
// reads the system per-connection options through swappable function pointers and, when a PAC URL
// is set or auto-detection finds one, evaluates that script for the gateway host. The second
// parses a Firefox settings text. Either path fills one BrowserProxyState, which WriteCapture then
// writes to the outside section. OnClear resets those keys after making a backup. Passwords are
// protected with CryptProtectData and stored as base64 text.
#define ORVEL_LOG_FILE L"BrowserProxySetting.cpp"

#include "proxy/BrowserProxySetting.h"

#include <wincrypt.h>
#include <wininet.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <cwchar>
#include <vector>

#include "common/Base64.h"
#include "common/BoundedCopy.h"
#include "common/INIFile.h"
#include "common/Loglib.h"
#include "common/SecretMask.h"
#include "common/Utility.h"
#include "proxy/ProxyIniFile.h"
#include "proxy/ProxyScript.h"
#include "proxy/ProxyText.h"

namespace {

const wchar_t kSaveLogPrefix[] = L"CBrowserProxySetting::OnSave: ";
const wchar_t kProtectDescription[] = L"OrvelVPN";
// Caps on the characters read back from Proxy.ini. SaveProxyInfo refuses to store a protected
// password longer than kMaxStoredPassword, so ReadIniString never cuts one short.
constexpr size_t kMaxStoredPassword = 1039;
constexpr size_t kMaxStoredName = 259;

// Wrappers that give the real WinINet calls the WINAPI signatures of the InternetOptionsApi
// fields, so tests can put their own functions in their place.
BOOL WINAPI RealQueryOption(void* internet, DWORD option, void* buffer, DWORD* length) {
    return ::InternetQueryOptionW(internet, option, buffer, length);
}
BOOL WINAPI RealDetectAutoProxyUrl(char* url, DWORD length, DWORD flags) {
    return ::DetectAutoProxyUrl(url, length, flags);
}
// The functions in use. Each call loads them afresh, so a swap through SetInternetOptionsApi
// affects every later query and detection.
std::atomic<decltype(InternetOptionsApi::queryOption)> g_queryOption{&RealQueryOption};
std::atomic<decltype(InternetOptionsApi::detectAutoProxyUrl)> g_detectAutoProxyUrl{
    &RealDetectAutoProxyUrl};

// The per-connection options the capture reads, in the order they are asked for; the strings
// the query returns are freed with the list.
class PerConnectionOptions {
public:
    // The ids are set in the same order as the index constants below, so Text(kScript) reads the
    // autoconfig URL, and so on. list_ points into options_, which is why copying is deleted.
    PerConnectionOptions() {
        const DWORD ids[kCount] = {INTERNET_PER_CONN_AUTOCONFIG_URL,
                                   INTERNET_PER_CONN_AUTODISCOVERY_FLAGS, INTERNET_PER_CONN_FLAGS,
                                   INTERNET_PER_CONN_PROXY_BYPASS, INTERNET_PER_CONN_PROXY_SERVER};
        for (size_t i = 0; i < kCount; ++i) {
            options_[i].dwOption = ids[i];
        }
        list_.dwSize = sizeof(list_);
        list_.pszConnection = nullptr;
        list_.dwOptionCount = kCount;
        list_.dwOptionError = 0;
        list_.pOptions = options_;
    }
    // Only the three string options are freed, with GlobalFree as WinINet requires. The two flag
    // options share the same union as numbers. Because options_ is zero-initialised, a failed
    // Query leaves null pointers and nothing is freed.
    ~PerConnectionOptions() {
        for (size_t index : {kScript, kBypass, kServer}) {
            if (options_[index].Value.pszValue != nullptr) {
                ::GlobalFree(options_[index].Value.pszValue);
            }
        }
    }
    PerConnectionOptions(const PerConnectionOptions&) = delete;
    PerConnectionOptions& operator=(const PerConnectionOptions&) = delete;

    // A null internet handle and a null connection name ask for the default connection's settings.
    bool Query() {
        DWORD size = sizeof(list_);
        return g_queryOption.load()(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list_,
                                    &size) != FALSE;
    }
    const wchar_t* Text(size_t index) const { return options_[index].Value.pszValue; }
    DWORD Number(size_t index) const { return options_[index].Value.dwValue; }

    static constexpr size_t kScript = 0, kAutoFlags = 1, kFlags = 2, kBypass = 3, kServer = 4,
                            kCount = 5;

private:
    INTERNET_PER_CONN_OPTION_LISTW list_ = {};
    INTERNET_PER_CONN_OPTIONW options_[kCount] = {};
};

const wchar_t* OrEmpty(const wchar_t* text) {
    return text ? text : L"";
}

// Reads at most maxChars characters of a string value (empty when missing).
std::wstring ReadIniString(const INIFile& ini, const wchar_t* section, const wchar_t* key,
                           size_t maxChars) {
    // One spare zeroed slot keeps the text terminated whatever GetString writes within maxChars. A
    // missing key gives the L"" default and so an empty result.
    std::vector<wchar_t> buffer(maxChars + 1, L'\0');
    ini.GetString(section, key, buffer.data(), maxChars, L"");
    return std::wstring(buffer.data());
}

// Evaluates script for gatewayHost and keeps the proxy it names as the SSL proxy of state; true
// when it names one.
bool EvaluateForGateway(BrowserProxyState* state, const std::string& script,
                        const char* gatewayHost, bool comServer) {
    // On failure, sslHost and sslPort of state are left as they were. On success the host is
    // widened with the thread code page and the port becomes decimal text, so 8080 is stored as
    // L"8080".
    char host[kProxyHostSize] = {};
    uint16_t port = 0;
    uint8_t socksMark = 0;
    if (!ParseProxyAndSet(script.c_str(), gatewayHost, host, &port, &socksMark, comServer)) {
        return false;
    }
    CopyBounded(state->sslHost, MultiByteToWideString(std::string(host), CP_THREAD_ACP));
    CopyBounded(state->sslPort, std::to_wstring(port));
    return true;
}

}  // namespace

// A null member in api restores the real function. The previous pair is returned so a test can
// pass it back to undo its swap. The two exchanges are separate atomic operations.
InternetOptionsApi SetInternetOptionsApi(const InternetOptionsApi& api) {
    InternetOptionsApi previous;
    previous.queryOption =
        g_queryOption.exchange(api.queryOption ? api.queryOption : &RealQueryOption);
    previous.detectAutoProxyUrl = g_detectAutoProxyUrl.exchange(
        api.detectAutoProxyUrl ? api.detectAutoProxyUrl : &RealDetectAutoProxyUrl);
    return previous;
}

// Returns true when the caller may evaluate a script: a PAC URL is set, auto-detection found a
// URL, or neither detection flag is set (the caller then finds nothing to run). Returns false when
// the query fails, a named proxy is set, or detection fails.
bool CBrowserProxySetting::OnDetectProxySetting(BrowserProxyState* state) {
    ORVEL_LOG(LOG_INFO, L"CBrowserProxySetting::OnDetectProxySetting, start\n");
    PerConnectionOptions options;
    if (!options.Query()) {
        ORVEL_LOG(LOG_ERROR, L"OnDetectProxySetting: InternetQueryOption failed, error is %d\n",
                  ::GetLastError());
        return false;
    }
    using O = PerConnectionOptions;
    ORVEL_LOG(LOG_INFO,
              L"OnDetectProxySetting: auto flag=0x%x, proxy flag=0x%x, script=%s, server=%s, "
              L"bypass=%s\n",
              options.Number(O::kAutoFlags), options.Number(O::kFlags),
              OrEmpty(options.Text(O::kScript)), OrEmpty(options.Text(O::kServer)),
              OrEmpty(options.Text(O::kBypass)));
    // The flags and texts are copied before any decision. OnSave writes the state whatever this
    // returns, so even a named proxy's server and bypass reach Proxy.ini.
    state->autoFlags = options.Number(O::kAutoFlags);
    state->proxyFlags = options.Number(O::kFlags);
    if (options.Text(O::kScript)) {
        CopyBounded(state->script, options.Text(O::kScript));
    }
    if (options.Text(O::kServer)) {
        CopyBounded(state->server, options.Text(O::kServer));
    }
    if (options.Text(O::kBypass)) {
        CopyBounded(state->bypass, options.Text(O::kBypass));
    }

    // A named proxy leaves sslHost empty; CaptureSystemSettings stops on this false return.
    if (state->proxyFlags & PROXY_TYPE_PROXY) {
        ORVEL_LOG(
            LOG_INFO,
            L"OnDetectProxySetting: named proxy or script enabled, no need do auto detect.\n");
        return false;
    }
    if (state->proxyFlags & PROXY_TYPE_AUTO_PROXY_URL) {
        return true;
    }
    if (!(state->proxyFlags & PROXY_TYPE_AUTO_DETECT) &&
        !(state->autoFlags & AUTO_PROXY_FLAG_DETECTION_RUN)) {
        ORVEL_LOG(LOG_INFO, L"OnDetectProxySetting: finished\n");
        return true;
    }
    ORVEL_LOG(LOG_INFO, L"OnDetectProxySetting: AutoDetectProxy enabled\n");
    // Detection asks DHCP and then DNS for the PAC location and writes a narrow URL into this
    // buffer.
    char url[1024] = {};
    if (!g_detectAutoProxyUrl.load()(url, sizeof(url),
                                     PROXY_AUTO_DETECT_TYPE_DHCP | PROXY_AUTO_DETECT_TYPE_DNS_A)) {
        ORVEL_LOG(LOG_INFO, L"Auto discover proxy failed: error:%d\n", ::GetLastError());
        return false;
    }
    // Forces termination regardless of what the detection call wrote.
    url[sizeof(url) - 1] = '\0';
    ORVEL_LOGA(LOG_INFO, "Auto discover proxy success:url:%s\n", url);
    CopyBounded(state->discoveredURL, url);
    ORVEL_LOG(LOG_INFO, L"OnDetectProxySetting: finished\n");
    return true;
}

// Picks the script in the same priority as OnDetectProxySetting: first the configured PAC URL
// (widened text narrowed with the thread code page), then the discovered URL, which is already
// narrow. scriptRan is set once evaluation was attempted, even when it found no proxy.
void CBrowserProxySetting::CaptureSystemSettings(BrowserProxyState* state, const char* gatewayHost,
                                                 bool comServer) {
    if (!OnDetectProxySetting(state)) {
        return;
    }
    std::string script;
    if (state->proxyFlags & PROXY_TYPE_AUTO_PROXY_URL) {
        script = WideToMultiByteString(std::wstring(state->script), CP_THREAD_ACP);
    } else if ((state->proxyFlags & PROXY_TYPE_AUTO_DETECT) ||
               (state->autoFlags & AUTO_PROXY_FLAG_DETECTION_RUN)) {
        script = state->discoveredURL;
    } else {
        return;
    }

    if (EvaluateForGateway(state, script, gatewayHost, comServer)) {
        ORVEL_LOG(LOG_INFO, L"ParseProxyHostAndPortForURL success, %s:%s\n", state->sslHost,
                  state->sslPort);
    } else {
        ORVEL_LOG(LOG_WARNING, L"ParseProxyHostAndPortForURL failed\n");
    }
    state->scriptRan = 1;
}

// Strips leading '{' and trailing '}', splits the rest on runs of ',' and '=', and trims each
// piece. The piece after the first case-insensitive match of name is returned. Example:
// L"{network.proxy.type=1, network.proxy.http=host}" gives the pieces "network.proxy.type", "1",
// "network.proxy.http" and "host", so asking for "network.proxy.type" returns "1". An empty text,
// or one made only of braces, gives an empty result.
std::wstring CBrowserProxySetting::GetFirefoxSetting(const std::wstring& settings,
                                                     const std::wstring& name) {
    const size_t begin = settings.find_first_not_of(L'{');
    if (begin == std::wstring::npos) {
        return std::wstring();
    }
    const size_t end = settings.find_last_not_of(L'}');
    const std::wstring body = settings.substr(begin, end + 1 - begin);

    std::vector<std::wstring> pieces;
    size_t start = body.find_first_not_of(L",=");
    while (start != std::wstring::npos) {
        size_t stop = body.find_first_of(L",=", start);
        std::wstring piece = body.substr(start, stop == std::wstring::npos ? stop : stop - start);
        TrimSpaces(piece);
        pieces.push_back(piece);
        // Repeated separators are skipped, so "a==b" yields the pieces "a" and "b" with no empty
        // piece between them.
        start = stop == std::wstring::npos ? stop : body.find_first_not_of(L",=", stop);
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (_wcsicmp(pieces[i].c_str(), name.c_str()) != 0) {
            continue;
        }
        if (i + 1 >= pieces.size()) {
            return std::wstring();
        }
        // The named setting had no value when the next piece is another setting's name.
        return ContainsNoCase(pieces[i + 1], L"network.proxy.") ? L"" : pieces[i + 1];
    }
    return std::wstring();
}

void CBrowserProxySetting::CaptureFirefoxSettings(BrowserProxyState* state, const wchar_t* settings,
                                                  const char* gatewayHost) {
    // A null settings text makes every lookup empty. A missing type then gives 3, which takes
    // neither branch at the end; a non-numeric type becomes 0 through _wtoi.
    const std::wstring text = OrEmpty(settings);
    auto get = [&text](const wchar_t* name) { return GetFirefoxSetting(text, name); };

    const std::wstring type = get(L"network.proxy.type");
    state->proxyFlags = type.empty() ? 3 : static_cast<DWORD>(_wtoi(type.c_str()));
    const std::wstring ftp = get(L"network.proxy.ftp");
    const std::wstring ftpPort = get(L"network.proxy.ftp_port");
    const std::wstring http = get(L"network.proxy.http");
    const std::wstring httpPort = get(L"network.proxy.http_port");
    const std::wstring ssl = get(L"network.proxy.ssl");
    const std::wstring sslPort = get(L"network.proxy.ssl_port");
    const std::wstring socks = get(L"network.proxy.socks");
    const std::wstring socksPort = get(L"network.proxy.socks_port");
    const std::wstring autoconfig = get(L"network.proxy.autoconfig_url");
    const std::wstring noProxies = get(L"network.proxy.no_proxies_on");

    auto same = [](const std::wstring& a, const std::wstring& b) {
        return _wcsicmp(a.c_str(), b.c_str()) == 0;
    };
    // When all four hosts and all four ports match case-insensitively, one "host:port" is kept,
    // for example L"p:8080". Otherwise every scheme is listed, empty ones included, as in
    // L"ftp=:;http=p:8080;https=:;socks=:".
    std::wstring server;
    if (same(ftp, http) && same(ftp, ssl) && same(ftp, socks) && same(ftpPort, httpPort) &&
        same(ftpPort, sslPort) && same(ftpPort, socksPort)) {
        server = ftp + L":" + ftpPort;
    } else {
        server = L"ftp=" + ftp + L":" + ftpPort + L";http=" + http + L":" + httpPort + L";https=" +
                 ssl + L":" + sslPort + L";socks=" + socks + L":" + socksPort;
    }
    CopyBounded(state->server, server);
    CopyBounded(state->bypass, noProxies);
    CopyBounded(state->script, autoconfig);

    // Type 2 evaluates the autoconfig URL for the gateway. Type 1 takes the SSL host and port
    // exactly as written. Any other type leaves sslHost empty.
    if (state->proxyFlags == 2) {
        const std::string script = WideToMultiByteString(autoconfig, CP_THREAD_ACP);
        if (EvaluateForGateway(state, script, gatewayHost, false)) {
            ORVEL_LOG(LOG_INFO, L"FF ParseProxyHostAndPortForURL success. host:%s, port:%s\n",
                      state->sslHost, state->sslPort);
        } else {
            ORVEL_LOG(LOG_WARNING, L"FF ParseProxyHostAndPortForURL failed\n");
        }
        state->scriptRan = 1;
    } else if (state->proxyFlags == 1) {
        CopyBounded(state->sslHost, ssl);
        CopyBounded(state->sslPort, sslPort);
    }
    ORVEL_LOG(LOG_INFO, L"Detect firefox proxy setting:type:%d, server:%s, script:%s, bypass:%s\n",
              static_cast<int>(state->proxyFlags), state->server, state->script, state->bypass);
}

// The system capture goes to the IE keys and the Firefox capture to the FF keys. Both set their
// should-resume key to 0. The script-ran flag, the discovered URL and the SSL host and port are
// written in both cases. Returns false when the file cannot be ensured or the save fails.
bool CBrowserProxySetting::WriteCapture(const BrowserProxyState& state, bool useSystemSettings,
                                        int folderKind) {
    if (!EnsureProxyIni(folderKind, kSaveLogPrefix)) {
        return false;
    }
    const std::wstring path = ProxyIniPath(folderKind);
    ORVEL_LOG(LOG_INFO, L"Save Proxy info to %s\n", path.c_str());
    INIFile ini(path);
    const wchar_t* s = kOutsideProxySection;
    if (useSystemSettings) {
        ini.SetInt(s, ProxyIniKey::kIEAutoFlag, static_cast<int>(state.autoFlags));
        // A zero flag set is stored as 1, the value of PROXY_TYPE_DIRECT.
        ini.SetInt(s, ProxyIniKey::kIEFlag,
                   state.proxyFlags ? static_cast<int>(state.proxyFlags) : 1);
        ini.SetString(s, ProxyIniKey::kIEScript, state.script);
        ini.SetString(s, ProxyIniKey::kIEServer, state.server);
        ini.SetString(s, ProxyIniKey::kIEBypass, state.bypass);
        ini.SetInt(s, ProxyIniKey::kIEShouldResume, 0);
    } else {
        ini.SetInt(s, ProxyIniKey::kFFBrowserRunning, 1);
        ini.SetInt(s, ProxyIniKey::kFFFlag, static_cast<int>(state.proxyFlags));
        ini.SetString(s, ProxyIniKey::kFFScript, state.script);
        ini.SetString(s, ProxyIniKey::kFFServer, state.server);
        ini.SetString(s, ProxyIniKey::kFFBypass, state.bypass);
        ini.SetInt(s, ProxyIniKey::kFFShouldResume, 0);
    }
    ini.SetInt(s, ProxyIniKey::kScriptRunning, state.scriptRan);
    ini.SetString(s, ProxyIniKey::kAutoUrl,
                  MultiByteToWideString(std::string(state.discoveredURL), CP_THREAD_ACP).c_str());
    ini.SetString(s, ProxyIniKey::kSslHost, state.sslHost);
    ini.SetString(s, ProxyIniKey::kSslPort, state.sslPort);
    if (!ini.Save()) {
        ORVEL_LOG(LOG_WARNING,
                  L"CBrowserProxySetting::OnSave: failed to write to disk, error is %d\n",
                  ::GetLastError());
        return false;
    }
    return true;
}

// Only an allocation failure or a failed write makes this false. The capture itself reports
// nothing, and whatever it filled is written.
bool CBrowserProxySetting::OnSave(bool useSystemSettings, const wchar_t* firefoxSettings,
                                  const char* gatewayHost, bool comServer, int folderKind) {
    // The state is large (about 13 KB): keep it off the caller's stack.
    std::unique_ptr<BrowserProxyState> state(new (std::nothrow) BrowserProxyState());
    if (!state) {
        return false;
    }
    if (useSystemSettings) {
        CaptureSystemSettings(state.get(), gatewayHost, comServer);
    } else {
        CaptureFirefoxSettings(state.get(), firefoxSettings, gatewayHost);
    }
    return WriteCapture(*state, useSystemSettings, folderKind);
}

// The backup overwrites any earlier Proxy_backup.ini, and the reset goes ahead even if the copy
// fails. Only the capture keys listed here are reset; the credential keys and the discovered-URL
// key are not written. The result of Save is not checked, and the auto PAC file is removed last.
void CBrowserProxySetting::OnClear(int folderKind) {
    const std::wstring path = ProxyIniPath(folderKind);
    if (!PathExists(path)) {
        ORVEL_LOG(LOG_INFO, L"OnClear: file %s is not exist\n", path.c_str());
        return;
    }
    const std::wstring backup = GetCurrentUserProxyConfDir(folderKind) + L"\\Proxy_backup.ini";
    if (::CopyFileW(path.c_str(), backup.c_str(), FALSE)) {
        ORVEL_LOG(LOG_WARNING, L"copy file %s to %s success\n", path.c_str(), backup.c_str());
    } else {
        ORVEL_LOG(LOG_WARNING, L"copy file %s to %s failed, error:%d\n", path.c_str(),
                  backup.c_str(), ::GetLastError());
    }

    INIFile ini(path);
    const wchar_t* s = kOutsideProxySection;
    ini.SetInt(s, ProxyIniKey::kIEAutoFlag, 0);
    ini.SetInt(s, ProxyIniKey::kIEFlag, 1);
    ini.SetString(s, ProxyIniKey::kIEScript, L"");
    ini.SetString(s, ProxyIniKey::kIEServer, L"");
    ini.SetString(s, ProxyIniKey::kIEBypass, L"");
    ini.SetInt(s, ProxyIniKey::kScriptRunning, 0);
    ini.SetInt(s, ProxyIniKey::kFFBrowserRunning, 0);
    ini.SetInt(s, ProxyIniKey::kFFFlag, 0);
    ini.SetString(s, ProxyIniKey::kFFScript, L"");
    ini.SetString(s, ProxyIniKey::kFFServer, L"");
    ini.SetString(s, ProxyIniKey::kFFBypass, L"");
    ini.SetString(s, ProxyIniKey::kSslHost, L"");
    ini.SetString(s, ProxyIniKey::kSslPort, L"");
    ini.Save();

    RemoveFile(ProxyAutoPacPath().c_str());
}

// The narrow text is protected together with its terminator (size + 1), so the unprotected bytes
// end in '\0'. If protection fails, the result is empty, and SaveProxyInfo then stores an empty
// password.
std::wstring ProtectProxyPassword(const wchar_t* password) {
    const SecretString narrow = SecretToMultiByte(SecretWString(password), CP_THREAD_ACP);
    DATA_BLOB in = {static_cast<DWORD>(narrow.size() + 1),
                    reinterpret_cast<BYTE*>(const_cast<char*>(narrow.c_str()))};
    DATA_BLOB out = {};
    if (!::CryptProtectData(&in, kProtectDescription, nullptr, nullptr, nullptr,
                            CRYPTPROTECT_LOCAL_MACHINE, &out)) {
        return std::wstring();
    }
    const std::string encoded = make_base64_string2(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return MultiByteToWideString(encoded, CP_ACP);
}

// Returns an empty secret when the stored text is empty, does not decode as base64, decodes to
// nothing, or cannot be unprotected.
SecretWString UnprotectProxyPassword(const std::wstring& stored) {
    if (stored.empty()) {
        return SecretWString();
    }
    std::string blob;
    if (!Base64Decode(WideToMultiByteString(stored, CP_THREAD_ACP), &blob) || blob.empty()) {
        return SecretWString();
    }
    DATA_BLOB in = {static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(&blob[0])};
    DATA_BLOB out = {};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
        return SecretWString();
    }
    // The protected bytes end with the narrow text's terminator; never read past the blob.
    SecretString narrow(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    narrow.Trim();
    return SecretToWide(narrow, CP_THREAD_ACP);
}

// The credentials go to the outside or the inside section. A port of 0 is stored as an empty text.
// The file is created only when it is missing. Only a failure to create it returns false; a failed
// save is logged and true is still returned.
bool CBrowserProxySetting::SaveProxyInfo(const wchar_t* userName, const wchar_t* password,
                                         const wchar_t* domain, bool outside, int folderKind,
                                         const wchar_t* proxyHost, uint32_t proxyPort) {
    std::wstring protectedText = ProtectProxyPassword(password);
    if (protectedText.size() > kMaxStoredPassword) {
        // A cut-down protected text could never be read back: store none instead.
        ORVEL_LOG(LOG_WARNING, L"SaveProxyInfo: protected password too long (%d), not stored\n",
                  static_cast<int>(protectedText.size()));
        protectedText.clear();
    }
    const std::wstring path = ProxyIniPath(folderKind);
    if (!PathExists(path)) {
        ORVEL_LOG(LOG_INFO, L"SaveProxyInfo: %s is not exist\n", path.c_str());
        if (!EnsureProxyIni(folderKind, L"SaveProxyInfo: ")) {
            return false;
        }
    }
    INIFile ini(path);
    const wchar_t* section = outside ? kOutsideProxySection : kInsideProxySection;
    ini.SetString(section, ProxyIniKey::kUserName, OrEmpty(userName));
    ini.SetString(section, ProxyIniKey::kPassword, protectedText.c_str());
    ini.SetString(section, ProxyIniKey::kDomain, OrEmpty(domain));
    ini.SetString(section, ProxyIniKey::kCredentialProxyHost, OrEmpty(proxyHost));
    ini.SetString(section, ProxyIniKey::kCredentialProxyPort,
                  proxyPort != 0 ? std::to_wstring(proxyPort).c_str() : L"");
    if (!ini.Save()) {
        ORVEL_LOG(LOG_WARNING, L"SaveProxyInfo: failed to write to disk, error is %d\n",
                  ::GetLastError());
    }
    return true;
}

// Returns true whenever the file exists, even when every value is empty. proxyHost, proxyPort and
// password may be null and are then not filled.
bool CBrowserProxySetting::GetProxyInfo(wchar_t* userName, size_t userNameSize,
                                        SecretWString* password, wchar_t* domain, size_t domainSize,
                                        bool outside, int folderKind, std::wstring* proxyHost,
                                        uint32_t* proxyPort) {
    const std::wstring path = ProxyIniPath(folderKind);
    if (!PathExists(path)) {
        ORVEL_LOG(LOG_WARNING, L"GetProxyInfo: file %s is not exist.\n", path.c_str());
        return false;
    }
    INIFile ini(path);
    const wchar_t* section = outside ? kOutsideProxySection : kInsideProxySection;
    const std::wstring user = ReadIniString(ini, section, ProxyIniKey::kUserName, kMaxStoredName);
    const std::wstring stored =
        ReadIniString(ini, section, ProxyIniKey::kPassword, kMaxStoredPassword);
    const std::wstring dom = ReadIniString(ini, section, ProxyIniKey::kDomain, kMaxStoredName);
    if (proxyHost != nullptr) {
        *proxyHost = ReadIniString(ini, section, ProxyIniKey::kCredentialProxyHost, kMaxStoredName);
    }
    if (proxyPort != nullptr) {
        const std::wstring port =
            ReadIniString(ini, section, ProxyIniKey::kCredentialProxyPort, kMaxStoredName);
        // Text that is not a number parses as 0, and any value above 65535 also becomes 0. For
        // example, "8080" gives 8080, while "70000" and "-1" both give 0.
        const unsigned long value = std::wcstoul(port.c_str(), nullptr, 10);
        *proxyPort = value <= 65535 ? static_cast<uint32_t>(value) : 0;
    }
    SecretWString secret = UnprotectProxyPassword(stored);
    // allEmpty only decides whether the extra log line is written.
    const bool allEmpty = user.empty() && secret.empty() && dom.empty();

    CopyBounded(userName, userNameSize, user.c_str());
    if (password != nullptr) {
        *password = std::move(secret);
    }
    CopyBounded(domain, domainSize, dom.c_str());
    if (allEmpty) {
        ORVEL_LOG(LOG_INFO, L"GetProxyInfo: all info are null\n");
    }
    // The password is never logged; kSecretMask is printed in its place.
    ORVEL_LOG(LOG_INFO, L"GetProxyInfo:uname:%s, pwd:%s, domain:%s\n", user.c_str(), kSecretMask,
              dom.c_str());
    return true;
}
