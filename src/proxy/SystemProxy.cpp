#define ORVEL_LOG_FILE L"ProxyTransport.cpp"

#include "proxy/SystemProxy.h"

#include <winhttp.h>
#include <wtsapi32.h>

#include <string>

#include "common/Handle.h"
#include "common/Loglib.h"
#include "common/Utility.h"
#include "proxy/ProxyText.h"
#include "proxy/WinHttpHandle.h"

namespace {

constexpr int kResolveTimeoutMs = 15000;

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

}  // namespace

HRESULT IEProxyConfigHelper(ProxyChoice* choice, const char* destination) {
    ActiveUserImpersonation impersonation;
    if (IsUserLocalSystem() && !impersonation.BeginWithFallback()) {
        ORVEL_LOG(LOG_ERROR, L"QueryActiveUserIEProxyConfig: impersonate failed, error is %d\n",
                  ::GetLastError());
        return E_ACCESSDENIED;
    }
    IEProxyConfig config;
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config.value)) {
        const DWORD error = ::GetLastError();
        ORVEL_LOG(LOG_WARNING,
                  L"IEProxyConfigHelper: WinHttpGetIEIEProxyConfigForCurrentUser Failed: "
                  L"WinHttpError = %d\n",
                  static_cast<int>(error) - 12000);
        return HRESULT_FROM_WIN32(error);
    }
    const std::wstring dest =
        destination ? MultiByteToWideString(std::string(destination), CP_ACP) : std::wstring();

    if (config.value.lpszProxyBypass && destination) {
        ORVEL_LOG(LOG_INFO,
                  L"QueryActiveUserIEProxyConfig lpszProxyBypass:bypass:%s ,remote address:%s\n",
                  config.value.lpszProxyBypass, dest.c_str());
        if (IncludeInBypass(config.value.lpszProxyBypass, dest.c_str())) {
            ORVEL_LOG(LOG_INFO,
                      L"QueryActiveUserIEProxyConfig dest server ip:%s is in the proxy bypass "
                      L"list, so will be not used proxy\n",
                      dest.c_str());
            choice->inBypass = 1;
            choice->useProxy = 0;
            return S_OK;
        }
    }

    HRESULT result = S_OK;
    if (config.value.lpszAutoConfigUrl) {
        ScriptAnswer answer;
        DWORD error = 0;
        const BOOL ok = RunScript(L"SSL VPN User", L"https://" + dest,
                                  config.value.lpszAutoConfigUrl, &answer, &error);
        if (ok) {
            ORVEL_LOG(LOG_INFO, L"WinHttpGetProxyForUrl: iRet:%d, host:%s\n", ok,
                      OrEmpty(answer.value.lpszProxy));
            if (answer.value.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY) {
                choice->useProxy = 0;
            } else if (answer.value.lpszProxy) {
                choice->useProxy = 1;
                result =
                    ParseProxyAddressAndPort(answer.value.lpszProxy, &choice->host, &choice->port);
            } else {
                ORVEL_LOG(LOG_WARNING, L"IEProxyConfigHelper: ie proxy is NULL\n");
                choice->useProxy = 0;
            }
        } else {
            ORVEL_LOG(LOG_INFO,
                      L"IEProxyConfigHelper: WinHttpGetProxyForUrl Failed: WinHttpError = %d\n",
                      static_cast<int>(error) - 12000);
            choice->useProxy = 0;
        }
    } else if (config.value.lpszProxy) {
        choice->useProxy = 1;
        result = ParseProxyAddressAndPort(config.value.lpszProxy, &choice->host, &choice->port);
    }
    return result;
}

HRESULT ProxyConfigHelper(ProxyConfig* config, const wchar_t* destination) {
    ActiveUserImpersonation impersonation;
    if (IsUserLocalSystem() && !impersonation.BeginConsoleOnly()) {
        return E_ACCESSDENIED;
    }
    IEProxyConfig ie;
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie.value)) {
        const DWORD error = ::GetLastError();
        ORVEL_LOG(LOG_WARNING,
                  L"ProxyConfigHelper: WinHttpGetIEProxyConfigForCurrentUser Failed: WinHttpError "
                  L"= %d\n",
                  static_cast<int>(error) - 12000);
        return HRESULT_FROM_WIN32(error);
    }
    if (ie.value.lpszProxyBypass && destination) {
        ORVEL_LOG(LOG_INFO, L"QueryActiveUserProxyConfig:bypass:%s ,remote address:%s\n",
                  ie.value.lpszProxyBypass, destination);
        if (IncludeInBypass(ie.value.lpszProxyBypass, destination)) {
            ORVEL_LOG(LOG_INFO,
                      L"QueryActiveUserProxyConfig dest server ip:%s is in the proxy bypass list, "
                      L"so will be not used proxy\n",
                      destination);
            return S_OK;
        }
    }

    if (ie.value.lpszAutoConfigUrl) {
        const std::wstring url = L"https://" + std::wstring(OrEmpty(destination));
        ORVEL_LOG(LOG_WARNING, L"URL:%s\n", url.c_str());
        ScriptAnswer answer;
        DWORD error = 0;
        const BOOL ok = RunScript(L"HaldorBackup Http Agent 1.0", url, ie.value.lpszAutoConfigUrl,
                                  &answer, &error);
        if (!ok) {
            ORVEL_LOG(LOG_WARNING,
                      L"ProxyConfigHelper: WinHttpGetProxyForUrl Failed: WinHttpError = %d\n",
                      static_cast<int>(error) - 12000);
            return HRESULT_FROM_WIN32(error);
        }
        ORVEL_LOG(LOG_INFO,
                  L"WinHttpGetProxyForUrl: iRet:%d, host:%s,lpszAutoConfigUrl:%s,bypass:%s\n", ok,
                  OrEmpty(answer.value.lpszProxy), ie.value.lpszAutoConfigUrl,
                  OrEmpty(answer.value.lpszProxyBypass));
        config->accessType = answer.value.dwAccessType;
        config->proxy = OrEmpty(answer.value.lpszProxy);
        config->bypass = OrEmpty(answer.value.lpszProxyBypass);
    } else if (ie.value.lpszProxy) {
        config->accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        config->proxy = ie.value.lpszProxy;
        config->bypass = OrEmpty(ie.value.lpszProxyBypass);
    }
    return S_OK;
}
