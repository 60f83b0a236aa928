#define ORVEL_LOG_FILE L"PortalRequest.cpp"

#include "portal/PortalRequest.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/Handle.h"
#include "common/INIFile.h"
#include "common/Loglib.h"
#include "common/RegistryWatch.h"
#include "common/ThisModule.h"
#include "common/ProxySettings.h"
#include "common/SessionState.h"
#include "common/Utility.h"
#include "common/SecretMask.h"
#include "portal/HttpDownloader.h"
#include "proxy/BrowserProxySetting.h"
#include "proxy/CProxyAuthenDialog_Chinese.h"
#include "proxy/ProxyIniFile.h"

const wchar_t kPortalMessageCaption[] = L"Orvel VPN Client";

namespace {

constexpr wchar_t kUrlBase[] = L"/prx/000/http/localhost/sessionext/";
constexpr UINT kMessageSeconds = 20;
constexpr int kMaxDialogs = 3;
// Where the proxy credentials are kept: the outside section of the session folder's Proxy.ini.
constexpr bool kCredentialsOutside = true;
constexpr int kCredentialsFolder = kProxyConfDirSessionExtension;

constexpr char kTooManyText[] =
    "Proxy authentication failed and more than three times, exit current VPN connection";
constexpr char kCanceledText[] =
    "Proxy authentication canceled by user, exit current VPN connection";

// Owns a BSTR.
class BstrHolder {
public:
    BstrHolder() = default;
    ~BstrHolder() { ::SysFreeString(value_); }
    BstrHolder(const BstrHolder&) = delete;
    BstrHolder& operator=(const BstrHolder&) = delete;
    BSTR* Out() { return &value_; }
    BSTR Get() const { return value_; }
    void Clear() {
        ::SysFreeString(value_);
        value_ = nullptr;
    }

private:
    BSTR value_ = nullptr;
};

// The real road: one downloader per request, initialised for the tunnel.
class TunnelPortalDownload {
public:
    // The user's browser configuration the downloader reads goes into the request's context,
    // for the tunnel's lookup to take.
    bool Init(const std::wstring& host, PortalRequestContext* context) {
        return downloader_.Init(host.c_str(), false, &context->userProxyConfig) == 0;
    }
    RoadResult Download(const std::wstring& cookie, const std::wstring& path, uint16_t port,
                        BSTR* body, PortalRequestContext* context) {
        return downloader_.Download(cookie.c_str(), path.c_str(), port, nullptr, body, context,
                                    kUrlBase);
    }

private:
    CHttpDownloader downloader_;
};

// The road chosen from Proxy.ini.
struct SavedBrowserProxy {
    bool noProxy = false;  // the browser was told to go direct
    bool usable = false;   // a proxy host and a port of 1..65535 were saved
    std::wstring host;
    uint32_t port = 0;
};

// A port text read the way the capture wrote it: decimal digits, possibly followed by other
// text; 0 when it does not start with a number in 1..65535.
uint32_t ReadProxyPort(const wchar_t* text) {
    const std::string narrow = WideToMultiByteString(text, CP_ACP);
    char* end = nullptr;
    const long value = std::strtol(narrow.c_str(), &end, 10);
    if (end == narrow.c_str() || value < 1 || value > 65535) {
        return 0;
    }
    return static_cast<uint32_t>(value);
}

// Reads the browser proxy the capture saved in Proxy.ini (missing file: nothing saved).
SavedBrowserProxy ReadSavedBrowserProxy() {
    SavedBrowserProxy saved;
    const std::wstring path = ProxyIniPath(0);
    if (!PathExists(path)) {
        return saved;
    }
    INIFile ini(path);
    const int ffRunning = ini.GetInt(kOutsideProxySection, ProxyIniKey::kFFBrowserRunning, 0);
    ORVEL_LOG(LOG_INFO, L"SendHttpRequestByURL: file %s exist, FF running:%d\n", path.c_str(),
              ffRunning);
    bool useProxy = false;
    if (ffRunning == 1) {
        const int ffFlag = ini.GetInt(kOutsideProxySection, ProxyIniKey::kFFFlag, 0);
        useProxy = ffFlag == 1 || ffFlag == 2 || ffFlag == 3;
        saved.noProxy = !useProxy;
    } else {
        useProxy = ini.GetInt(kOutsideProxySection, ProxyIniKey::kScriptRunning, 0) == 1;
    }
    if (!useProxy) {
        return saved;
    }
    // One character more than is read, so that a full buffer stays terminated.
    wchar_t host[261] = {};
    wchar_t port[261] = {};
    ini.GetString(kOutsideProxySection, ProxyIniKey::kSslHost, host, 260, L"");
    ini.GetString(kOutsideProxySection, ProxyIniKey::kSslPort, port, 260, L"");
    ORVEL_LOG(LOG_INFO, L"KUL: GetSavedUserProxySettings finished: %s:%s\n", host, port);
    saved.port = ReadProxyPort(port);
    saved.usable = host[0] != L'\0' && port[0] != L'\0' && saved.port != 0;
    saved.host = host;
    return saved;
}

// The user's Proxy.ini is one file for every page of the process: its credential keys are
// read and written one request at a time.
CriticalSection& CredentialStoreLock() {
    static CriticalSection* lock = new CriticalSection();
    return *lock;
}

}  // namespace

void ChooseRoadFromProxyIni(const PortalTarget& /*target*/, ProxySettings* settings) {
    const SavedBrowserProxy saved = ReadSavedBrowserProxy();
    if (saved.noProxy) {
        settings->useCredentials = 0;
        settings->mode = PROXY_MODE_DIRECT;
    } else if (saved.usable) {
        settings->useCredentials = 1;
        settings->mode = PROXY_MODE_NAMED;
        ProxySettings::SetText(settings->host, saved.host.c_str());
        settings->port = saved.port;
    }
}

namespace {

// The reply body's bytes up to the first zero byte, read in the thread's code page.
std::wstring ReplyText(BSTR body) {
    if (body == nullptr) {
        return std::wstring();
    }
    const char* bytes = reinterpret_cast<const char*>(body);
    const UINT length = ::SysStringByteLen(body);
    UINT used = 0;
    while (used < length && bytes[used] != '\0') {
        ++used;
    }
    return MultiByteToWideString(std::string(bytes, used), CP_THREAD_ACP);
}

// Tells the user why the request ends, in the log and in a box that closes itself.
void GiveUp(const char* text) {
    ORVEL_LOGA(LOG_ERROR, "%s\n", text);
    const std::wstring wide = MultiByteToWideString(std::string(text), CP_ACP);
    ShowTimedMessageBox(nullptr, wide.c_str(), kPortalMessageCaption, MB_ICONINFORMATION,
                        kMessageSeconds, false);
}

// Whether the proxy the request goes through is host:port (names compared ignoring case).
bool IsProxy(const ProxySettings& settings, const std::wstring& host, uint32_t port) {
    return !host.empty() && port != 0 && settings.port == port &&
           ::CompareStringOrdinal(settings.host, -1, host.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// Copies the saved credentials into settings (the domain only for NTLM), but only when they
// belong to the proxy that asked: the one saved with them, or for credentials saved before the
// proxy was recorded, the one Proxy.ini names. False when nothing was taken.
bool UseSavedCredentials(ProxySettings* settings, bool withDomain) {
    wchar_t userName[128] = {};
    SecretWString password;
    wchar_t domain[128] = {};
    std::wstring owner;
    uint32_t ownerPort = 0;
    CBrowserProxySetting store;
    bool found = false;
    {
        std::lock_guard<CriticalSection> guard(CredentialStoreLock());
        found = store.GetProxyInfo(userName, 128, &password, domain, 128, kCredentialsOutside,
                                   kCredentialsFolder, &owner, &ownerPort) != 0;
    }
    found = found && (userName[0] != L'\0' || !password.empty());
    if (found && owner.empty()) {
        const SavedBrowserProxy named = ReadSavedBrowserProxy();
        if (named.usable) {
            owner = named.host;
            ownerPort = named.port;
        }
    }
    const bool ours = found && IsProxy(*settings, owner, ownerPort);
    if (found && !ours) {
        ORVEL_LOG(LOG_WARNING,
                  L"UseSavedCredentials: the saved credentials belong to proxy %s:%u, not to "
                  L"%s:%u; asking the user\n",
                  owner.c_str(), static_cast<unsigned>(ownerPort), settings->host,
                  static_cast<unsigned>(settings->port));
    }
    if (ours) {
        ProxySettings::SetText(settings->userName, userName);
        settings->SetPassword(password.c_str());
        if (withDomain) {
            ProxySettings::SetText(settings->domain, domain);
        }
    }
    return ours;
}

// Asks the user; false after Cancel.
bool AskCredentials(ProxySettings* settings, DWORD disableDomain) {
    CProxyAuthenDialog_Chinese dialog;
    if (dialog.Show(disableDomain) != CProxyAuthenDialog_Chinese::kOk) {
        return false;
    }
    ProxySettings::SetText(settings->userName, dialog.UserName().c_str());
    settings->SetPassword(dialog.Password().c_str());
    ProxySettings::SetText(settings->domain, dialog.Domain().c_str());
    return true;
}

std::atomic<PortalDownloadFunction> g_downloadFunction{nullptr};
std::atomic<PortalRoadFunction> g_roadFunction{&ChooseRoadFromProxyIni};

// The request loop: the first attempt, one silent retry with the saved credentials of the proxy
// that asked, then up to three dialogs. Returns the last attempt's result; *reply receives the
// reply text on success, *offered whether that attempt carried credentials.
template <typename Attempt>
RoadResult RequestWithCredentialLadder(const std::wstring& sessionTypeName, ProxySettings* settings,
                                       Attempt attempt, std::wstring* reply, bool* offered) {
    *offered = false;
    bool first = true;
    int dialogs = 0;
    BstrHolder body;
    for (;;) {
        body.Clear();
        const RoadResult result = attempt(body.Out());
        if (result.IsOk()) {
            *reply = ReplyText(body.Get());
            ORVEL_LOG(LOG_INFO, L"Received Response:length:%d,value: %s\n",
                      static_cast<int>(body.Get() ? ::SysStringByteLen(body.Get()) : 0),
                      MaskSessionValues(*reply).c_str());
            return result;
        }
        ORVEL_LOG(LOG_INFO, L"Initizlize: download cabinet file %s failed, error is %d\n",
                  sessionTypeName.c_str(), static_cast<int>(result.Code()));
        if (!result.AsksForCredentials()) {
            ORVEL_LOG(LOG_ERROR, L"Initizlize: download cabinet file %s failed\n",
                      sessionTypeName.c_str());
            return result;
        }
        if (dialogs >= kMaxDialogs) {
            GiveUp(kTooManyText);
            return result;
        }
        settings->useCredentials = 1;
        const bool withDomain = result.status == RoadStatus::kProxyAuthDomain;
        const DWORD disableDomain = withDomain ? 0 : 1;
        ORVEL_LOG(LOG_INFO, L"ZIZEvev: bDisableDomain is %d\n", static_cast<int>(disableDomain));
        if (first) {
            first = false;
            if (UseSavedCredentials(settings, withDomain)) {
                *offered = true;
                continue;
            }
        }
        ++dialogs;
        if (!AskCredentials(settings, disableDomain)) {
            GiveUp(kCanceledText);
            return result;
        }
        *offered = true;
    }
}

}  // namespace

PortalDownloadFunction SetPortalDownloadFunction(PortalDownloadFunction fn) {
    return g_downloadFunction.exchange(fn);
}

PortalRoadFunction SetPortalRoadFunction(PortalRoadFunction fn) {
    return g_roadFunction.exchange(fn != nullptr ? fn : &ChooseRoadFromProxyIni);
}

std::wstring SendHttpRequestByURL(const std::wstring& sessionTypeName) {
    return SendHttpRequestByURL(PortalTarget::FromSessionState(), sessionTypeName);
}

std::wstring SendHttpRequestByURL(const PortalTarget& target, const std::wstring& sessionTypeName) {
    std::wstring reply;
    SendPortalRequest(target, sessionTypeName, &reply);
    return reply;
}

RoadResult SendPortalRequest(const PortalTarget& target, const std::wstring& sessionTypeName,
                             std::wstring* reply) {
    reply->clear();
    ORVEL_LOG(LOG_INFO, L"SendHttpRequestByURL: lpSessionTypeName:%s\n", sessionTypeName.c_str());
    // A line break in any of them would add lines to the request the gateway reads.
    if (HasControlCharacter(target.host) || HasControlCharacter(target.cookie) ||
        HasControlCharacter(sessionTypeName)) {
        ORVEL_LOG(LOG_ERROR,
                  L"SendHttpRequestByURL: a control character in the host, the cookie "
                  L"or the path, request refused\n");
        return RoadResult::Of(RoadStatus::kExchangeFailed);
    }

    // The registry answers the request reads are taken as they stood now, for one look at all
    // their change notifications.
    const RegistryGlance glance;

    // Everything this request writes on its way down lives here, for this request alone.
    PortalRequestContext context;

    // The downloader is made even when a test replaces the download, so that its start-up is
    // the real one.
    TunnelPortalDownload road;
    if (!road.Init(target.host, &context)) {
        ORVEL_LOG(LOG_ERROR, L"Initizlize: httpRequestor init error\n");
        return RoadResult::Of(RoadStatus::kNoTransport);
    }

    ProxySettings* settings = &context.proxy;
    settings->Reset();
    g_roadFunction.load()(target, settings);

    const PortalDownloadFunction replaced = g_downloadFunction.load();
    bool offered = false;
    bool retry = false;
    const RoadResult result = RequestWithCredentialLadder(
        sessionTypeName, settings,
        [&](BSTR* body) -> RoadResult {
            // A retry looks at the browser configuration afresh: a dialog may have stood open
            // for long.
            if (retry) {
                context.userProxyConfig.Forget();
            }
            retry = true;
            if (replaced != nullptr) {
                return replaced(sessionTypeName, body, &context);
            }
            return road.Download(target.cookie, sessionTypeName, target.port, body, &context);
        },
        reply, &offered);

    // Only credentials a proxy accepted are kept, with the proxy they belong to; a proxy that
    // asked for nothing, a cancelled dialog or refused credentials leave the saved ones alone.
    const bool accepted = result.IsOk() && offered && settings->useCredentials == 1 &&
                          (settings->userName[0] != L'\0' || !settings->password.empty()) &&
                          settings->host[0] != L'\0' && settings->port != 0;
    if (accepted) {
        std::lock_guard<CriticalSection> guard(CredentialStoreLock());
        CBrowserProxySetting store;
        store.SaveProxyInfo(settings->userName, settings->password.c_str(), settings->domain,
                            kCredentialsOutside, kCredentialsFolder, settings->host,
                            settings->port);
    }
    // The credentials go with the request.
    settings->Reset();
    ORVEL_LOG(LOG_INFO, L"Initizlize: finished...\n");
    return result;
}

// ---- The message box that closes itself ----

namespace {

// Set by the timer of the box shown on this thread.
thread_local bool t_messageTimedOut = false;

void CALLBACK MessageTimerProc(HWND, UINT, UINT_PTR, DWORD) {
    t_messageTimedOut = true;
    ::PostQuitMessage(0);
}

struct TimedMessageBlock {
    HMODULE module;  // a hold on this module while the box's thread runs
    HWND owner;
    std::wstring text;
    std::wstring caption;
    UINT style;
    UINT seconds;
};

int ShowTimedMessageBoxNow(HWND owner, const wchar_t* text, const wchar_t* caption, UINT style,
                           UINT seconds) {
    t_messageTimedOut = false;
    const UINT_PTR timer = ::SetTimer(nullptr, 0, seconds * 1000, &MessageTimerProc);
    const int result = ::MessageBoxW(owner, text, caption, style);
    if (timer != 0) {
        ::KillTimer(nullptr, timer);
    }
    if (t_messageTimedOut) {
        // The quit message ended the box; it must not also end the caller's own loop.
        MSG message;
        ::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    }
    return result;
}

DWORD WINAPI TimedMessageThread(LPVOID parameter) {
    HMODULE module = nullptr;
    {
        std::unique_ptr<TimedMessageBlock> block(static_cast<TimedMessageBlock*>(parameter));
        module = block->module;
        ShowTimedMessageBoxNow(block->owner, block->text.c_str(), block->caption.c_str(),
                               block->style, block->seconds);
    }
    if (module != nullptr) {
        ::FreeLibraryAndExitThread(module, 0);
    }
    return 0;
}

}  // namespace

int ShowTimedMessageBox(HWND owner, const wchar_t* text, const wchar_t* caption, UINT style,
                        UINT seconds, bool asynchronous) {
    if (!asynchronous) {
        return ShowTimedMessageBoxNow(owner, text, caption, style, seconds);
    }
    std::unique_ptr<TimedMessageBlock> block(
        new TimedMessageBlock{HoldThisModule(), owner, text != nullptr ? text : L"",
                              caption != nullptr ? caption : L"", style, seconds});
    HANDLE thread = ::CreateThread(nullptr, 0, &TimedMessageThread, block.get(), 0, nullptr);
    if (thread == nullptr) {
        if (block->module != nullptr) {
            ::FreeLibrary(block->module);
        }
        return 0;
    }
    block.release();
    ::CloseHandle(thread);
    return 1;
}
