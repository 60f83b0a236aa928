#define ORVEL_LOG_FILE L"ProxyTransport.cpp"

#include "proxy/SystemProxy.h"

#include <winhttp.h>
#include <wtsapi32.h>

#include <atomic>
#include <string>

#include "common/Handle.h"
#include "common/Loglib.h"
#include "common/Utility.h"
#include "proxy/ProxyText.h"
#include "proxy/WinHttpHandle.h"

namespace {

constexpr int kResolveTimeoutMs = 15000;

std::atomic<UserProxyConfigRead> g_userProxyConfigRead{&::WinHttpGetIEProxyConfigForCurrentUser};

// Impersonates the active console user for the calling thread while it lives.
class ActiveUserImpersonation {
public:
    ActiveUserImpersonation() = default;
    ~ActiveUserImpersonation() {
        if (impersonating_) {
            ::RevertToSelf();
        }
    }
    ActiveUserImpersonation(const ActiveUserImpersonation&) = delete;
    ActiveUserImpersonation& operator=(const ActiveUserImpersonation&) = delete;

    // The console session's user, else the first active session's (with the logs of the
    // browser-configuration helper). False when nobody could be impersonated.
    bool BeginWithFallback() {
        HANDLE raw = nullptr;
        if (!QueryActiveUserToken(&raw, L"QueryActiveUserIEProxyConfig")) {
            return false;
        }
        token_.reset(raw);
        if (!token_) {
            ORVEL_LOG(LOG_ERROR, L"QueryActiveUserIEProxyConfig: hUserToken.m_h is NULL\n");
            return false;
        }
        if (!::ImpersonateLoggedOnUser(token_.get())) {
            ORVEL_LOG(
                LOG_ERROR,
                L"QueryActiveUserIEProxyConfig: ImpersonateLoggedOnUser failed, error is %d\n",
                ::GetLastError());
            return false;
        }
        impersonating_ = true;
        return true;
    }
    // The console session's user only.
    bool BeginConsoleOnly() {
        const DWORD sessionId = ::WTSGetActiveConsoleSessionId();
        HANDLE raw = nullptr;
        if (sessionId == 0xFFFFFFFF || !::WTSQueryUserToken(sessionId, &raw)) {
            return false;
        }
        token_.reset(raw);
        impersonating_ = ::ImpersonateLoggedOnUser(token_.get()) != FALSE;
        return impersonating_;
    }

private:
    UniqueHandle token_;
    bool impersonating_ = false;
};

// The user's browser proxy configuration; its strings are freed with it.
struct IEProxyConfig {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG value = {};
    ~IEProxyConfig() {
        for (LPWSTR text : {value.lpszAutoConfigUrl, value.lpszProxy, value.lpszProxyBypass}) {
            if (text) {
                ::GlobalFree(text);
            }
        }
    }
};

// A script's answer for one URL; its strings are freed with it.
struct ScriptAnswer {
    WINHTTP_PROXY_INFO value = {};
    ~ScriptAnswer() {
        for (LPWSTR text : {value.lpszProxy, value.lpszProxyBypass}) {
            if (text) {
                ::GlobalFree(text);
            }
        }
    }
};

// A session for script evaluation whose waits are bounded.
HINTERNET OpenResolveSession(const wchar_t* agent) {
    HINTERNET session = ::WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session) {
        ::WinHttpSetTimeouts(session, kResolveTimeoutMs, kResolveTimeoutMs, kResolveTimeoutMs,
                             kResolveTimeoutMs);
    }
    return session;
}

// Evaluates the script at scriptUrl for url; false with the Windows error when it fails.
bool RunScript(const wchar_t* agent, const std::wstring& url, const wchar_t* scriptUrl,
               ScriptAnswer* answer, DWORD* error) {
    WinHttpHandle session(OpenResolveSession(agent));
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.dwAutoDetectFlags = 0;
    options.lpszAutoConfigUrl = scriptUrl;
    options.fAutoLogonIfChallenged = TRUE;
    if (session.get() &&
        ::WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &answer->value)) {
        return true;
    }
    *error = ::GetLastError();
    return false;
}

const wchar_t* OrEmpty(const wchar_t* text) {
    return text ? text : L"";
}

// The configuration as reading holds it, read into it by the first call; null, with the read's
// last error set, when that read failed.
const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* ReadOnce(UserProxyConfigReading* reading,
                                                     UserProxyConfigRead read) {
    if (!reading->done) {
        reading->done = true;
        reading->result = read(&reading->config.value);
        reading->error = reading->result ? 0 : ::GetLastError();
    }
    if (!reading->result) {
        ::SetLastError(reading->error);
        return nullptr;
    }
    return &reading->config.value;
}

// What sets the two helpers apart: how the user is found when running as LocalSystem, the log
// texts, the agent of the script session.
struct HelperFlavour {
    bool firstActiveSessionFallback;      // else the console session's user only
    const wchar_t* impersonationFailure;  // level 1, error; null: not logged
    const wchar_t* configurationFailure;  // level 2, WinHTTP error number
    const wchar_t* bypassList;            // level 3, bypass list and destination
    const wchar_t* destinationInBypass;   // level 3, destination
    const wchar_t* agent;                 // of the script session
    bool logScriptUrl;                    // level 2 "URL:%s\n" before the script runs
};

const HelperFlavour kTransportFlavour = {
    true,
    L"QueryActiveUserIEProxyConfig: impersonate failed, error is %d\n",
    L"IEProxyConfigHelper: WinHttpGetIEIEProxyConfigForCurrentUser Failed: WinHttpError = %d\n",
    L"QueryActiveUserIEProxyConfig lpszProxyBypass:bypass:%s ,remote address:%s\n",
    L"QueryActiveUserIEProxyConfig dest server ip:%s is in the proxy bypass list, so will be not "
    L"used proxy\n",
    L"SSL VPN User",
    false,
};

const HelperFlavour kRequestorFlavour = {
    false,
    nullptr,
    L"ProxyConfigHelper: WinHttpGetIEProxyConfigForCurrentUser Failed: WinHttpError = %d\n",
    L"QueryActiveUserProxyConfig:bypass:%s ,remote address:%s\n",
    L"QueryActiveUserProxyConfig dest server ip:%s is in the proxy bypass list, so will be not "
    L"used proxy\n",
    L"HaldorBackup Http Agent 1.0",
    true,
};

// The user's browser configuration looked up for one destination. While it lives, the thread
// still acts as the user it impersonated (if any) and the configuration's strings are kept.
struct SystemProxyLookup {
    enum class Source {
        kNone,       // no script and no proxy server configured
        kBypass,     // the destination is in the bypass list
        kScript,     // the configured script ran (see scriptOk)
        kNamedProxy  // the configured proxy server text
    };
    ActiveUserImpersonation impersonation;
    IEProxyConfig own;  // read by this lookup
    // The configuration used: this lookup's own or the request's reading.
    const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config = &own.value;
    ScriptAnswer answer;
    Source source = Source::kNone;
    bool scriptOk = false;
    DWORD scriptError = 0;
};

// The algorithm both helpers share: impersonate the user when running as LocalSystem, read
// the browser configuration, apply its bypass list and run its script for
// "https://destination". S_OK, or the failure the helper returns at once.
HRESULT LookUpSystemProxy(const HelperFlavour& flavour, const wchar_t* destination,
                          UserProxyConfigReading* reading, SystemProxyLookup* lookup) {
    const bool localSystem = IsUserLocalSystem();
    if (localSystem) {
        const bool impersonating = flavour.firstActiveSessionFallback
                                       ? lookup->impersonation.BeginWithFallback()
                                       : lookup->impersonation.BeginConsoleOnly();
        if (!impersonating) {
            if (flavour.impersonationFailure != nullptr) {
                ORVEL_LOG(LOG_ERROR, flavour.impersonationFailure, ::GetLastError());
            }
            return E_ACCESSDENIED;
        }
    }
    const UserProxyConfigRead read = g_userProxyConfigRead.load();
    if (reading != nullptr && !localSystem) {
        lookup->config = ReadOnce(reading, read);
    } else if (!read(&lookup->own.value)) {
        lookup->config = nullptr;
    }
    if (lookup->config == nullptr) {
        const DWORD error = ::GetLastError();
        ORVEL_LOG(LOG_WARNING, flavour.configurationFailure, static_cast<int>(error) - 12000);
        return HRESULT_FROM_WIN32(error);
    }
    const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config = *lookup->config;
    if (config.lpszProxyBypass && destination) {
        ORVEL_LOG(LOG_INFO, flavour.bypassList, config.lpszProxyBypass, destination);
        if (IncludeInBypass(config.lpszProxyBypass, destination)) {
            ORVEL_LOG(LOG_INFO, flavour.destinationInBypass, destination);
            lookup->source = SystemProxyLookup::Source::kBypass;
            return S_OK;
        }
    }
    if (config.lpszAutoConfigUrl) {
        const std::wstring url = L"https://" + std::wstring(OrEmpty(destination));
        if (flavour.logScriptUrl) {
            ORVEL_LOG(LOG_WARNING, L"URL:%s\n", url.c_str());
        }
        lookup->source = SystemProxyLookup::Source::kScript;
        lookup->scriptOk = RunScript(flavour.agent, url, config.lpszAutoConfigUrl, &lookup->answer,
                                     &lookup->scriptError);
    } else if (config.lpszProxy) {
        lookup->source = SystemProxyLookup::Source::kNamedProxy;
    }
    return S_OK;
}

}  // namespace

HRESULT IEProxyConfigHelper(ProxyChoice* choice, const char* destination,
                            UserProxyConfigReading* reading) {
    const std::wstring dest =
        destination ? MultiByteToWideString(std::string(destination), CP_ACP) : std::wstring();
    SystemProxyLookup lookup;
    const HRESULT failure = LookUpSystemProxy(
        kTransportFlavour, destination ? dest.c_str() : nullptr, reading, &lookup);
    if (failure != S_OK) {
        return failure;
    }
    const WINHTTP_PROXY_INFO& answer = lookup.answer.value;
    switch (lookup.source) {
        case SystemProxyLookup::Source::kNone:
            return S_OK;
        case SystemProxyLookup::Source::kBypass:
            choice->inBypass = 1;
            choice->useProxy = 0;
            return S_OK;
        case SystemProxyLookup::Source::kScript:
            if (!lookup.scriptOk) {
                ORVEL_LOG(LOG_INFO,
                          L"IEProxyConfigHelper: WinHttpGetProxyForUrl Failed: WinHttpError = %d\n",
                          static_cast<int>(lookup.scriptError) - 12000);
                choice->useProxy = 0;
                return S_OK;
            }
            ORVEL_LOG(LOG_INFO, L"WinHttpGetProxyForUrl: iRet:%d, host:%s\n", TRUE,
                      OrEmpty(answer.lpszProxy));
            if (answer.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY) {
                choice->useProxy = 0;
                return S_OK;
            }
            if (answer.lpszProxy == nullptr) {
                ORVEL_LOG(LOG_WARNING, L"IEProxyConfigHelper: ie proxy is NULL\n");
                choice->useProxy = 0;
                return S_OK;
            }
            choice->useProxy = 1;
            return ParseProxyAddressAndPort(answer.lpszProxy, &choice->host, &choice->port);
        case SystemProxyLookup::Source::kNamedProxy:
            choice->useProxy = 1;
            return ParseProxyAddressAndPort(lookup.config->lpszProxy, &choice->host, &choice->port);
    }
    return S_OK;
}

UserProxyConfigRead SetUserProxyConfigRead(UserProxyConfigRead read) {
    return g_userProxyConfigRead.exchange(read ? read : &::WinHttpGetIEProxyConfigForCurrentUser);
}

HRESULT ProxyConfigHelper(ProxyConfig* config, const wchar_t* destination,
                          UserProxyConfigReading* reading) {
    SystemProxyLookup lookup;
    const HRESULT failure = LookUpSystemProxy(kRequestorFlavour, destination, reading, &lookup);
    if (failure != S_OK) {
        return failure;
    }
    const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& ie = *lookup.config;
    const WINHTTP_PROXY_INFO& answer = lookup.answer.value;
    switch (lookup.source) {
        case SystemProxyLookup::Source::kNone:
        case SystemProxyLookup::Source::kBypass:
            return S_OK;
        case SystemProxyLookup::Source::kScript:
            if (!lookup.scriptOk) {
                ORVEL_LOG(LOG_WARNING,
                          L"ProxyConfigHelper: WinHttpGetProxyForUrl Failed: WinHttpError = %d\n",
                          static_cast<int>(lookup.scriptError) - 12000);
                return HRESULT_FROM_WIN32(lookup.scriptError);
            }
            ORVEL_LOG(LOG_INFO,
                      L"WinHttpGetProxyForUrl: iRet:%d, host:%s,lpszAutoConfigUrl:%s,bypass:%s\n",
                      TRUE, OrEmpty(answer.lpszProxy), ie.lpszAutoConfigUrl,
                      OrEmpty(answer.lpszProxyBypass));
            config->accessType = answer.dwAccessType;
            config->proxy = OrEmpty(answer.lpszProxy);
            config->bypass = OrEmpty(answer.lpszProxyBypass);
            return S_OK;
        case SystemProxyLookup::Source::kNamedProxy:
            config->accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
            config->proxy = ie.lpszProxy;
            config->bypass = OrEmpty(ie.lpszProxyBypass);
            return S_OK;
    }
    return S_OK;
}
