#define ORVEL_LOG_FILE L"HttpRequestor.cpp"

#include "portal/HttpRequestor.h"

#include <winhttp.h>

#include <cstring>
#include <memory>
#include <new>

#include "common/Loglib.h"
#include "common/ReferenceCounter.h"
#include "common/RegistryWatch.h"
#include "common/SecretMask.h"
#include "portal/DownLoaderManager.h"
#include "portal/HttpDownloader.h"
#include "proxy/SystemProxy.h"
#include "proxy/WinHttpHandle.h"

const wchar_t kHttpRequestorAgent[] = L"HaldorBackup Http Agent 1.0";

namespace {

// Every completion, the redirect, handle creation and handle closing.
constexpr DWORD kRequestNotifications = 0x007E4C00;
// What Close removes: every completion and the redirect.
constexpr DWORD kCompletionNotifications = 0x007E4000;

constexpr int kResolveTimeoutMs = 60000;
constexpr int kConnectTimeoutMs = 300000;
constexpr int kSendTimeoutMs = 3600000;
constexpr int kReceiveTimeoutMs = 3600000;

// Ignore an unknown certificate authority, an invalid date and an invalid common name.
constexpr DWORD kIgnoredCertificateChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                                            SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                                            SECURITY_FLAG_IGNORE_CERT_CN_INVALID;

constexpr size_t kHostNameChars = 256;
constexpr size_t kLoggedUrlChars = 80;
constexpr size_t kLoggedBodyChars = 128;
// A reply never brings more Set-Cookie headers than this into the list.
constexpr int kMaxCookies = 64;

const wchar_t kProxyConfigKey[] = L"SOFTWARE\\VPN\\Install Manager";
const wchar_t kAccessTypeValue[] = L"ProxyConfig_AccessType";
const wchar_t kProxyHostValue[] = L"ProxyConfig_Host";
const wchar_t kProxyBypassValue[] = L"ProxyConfig_Bypass";
// A proxy or bypass text longer than this in the registry is taken as missing.
constexpr DWORD kMaxRegistryTextChars = 8192;

HttpHeaderQuery g_headerQuery = ::WinHttpQueryHeaders;

// The WinHTTP error number as the logs show it.
int WinHttpErrorNumber(DWORD error) {
    return static_cast<int>(error) - WINHTTP_ERROR_BASE;
}

// text cut to limit characters, the last three then being "...".
template <class Char>
std::basic_string<Char> CutForLog(std::basic_string<Char> text, size_t limit) {
    if (text.size() > limit) {
        text.resize(limit - 3);
        text.append(3, static_cast<Char>('.'));
    }
    return text;
}

// The request body as log text: up to its first NUL and cut, or "(null)" without a body.
std::string BodyForLog(const void* body, DWORD length) {
    if (body == nullptr || length == 0) {
        return "(null)";
    }
    const char* text = static_cast<const char*>(body);
    return CutForLog(MaskSessionValuesA(std::string(text, ::strnlen(text, length))),
                     kLoggedBodyChars);
}

volatile LONG g_liveContexts = 0;

// One request in flight. Two references keep it: the driver's, dropped by whoever ends the
// request after closing its handles (the completing notification, or SendRequest when the send
// fails), and the request handle's, dropped by that handle's closing notification. The closing
// notification may come inside WinHttpCloseHandle on the completing thread or later on another
// thread; either way the context outlives both the completion and the handle.
class RequestContext : public ReferenceCounter {
public:
    RequestContext(HttpRequestCompletion completion, void* completionContext, DWORD maxBodyLength,
                   DWORD* authSchemesOut)
        : completion(completion),
          completionContext(completionContext),
          maxBodyLength(maxBodyLength),
          authSchemesOut(authSchemesOut) {
        ::InterlockedIncrement(&g_liveContexts);
    }
    ~RequestContext() override { ::InterlockedDecrement(&g_liveContexts); }

    // True for the one caller that ends the request.
    bool MarkCompleted() { return ::InterlockedExchange(&completed_, 1) == 0; }
    bool IsCompleted() const { return completed_ != 0; }

    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    std::string requestBody;
    std::string responseBody;
    std::vector<std::wstring> cookies;  // the values of the Set-Cookie headers
    const HttpRequestCompletion completion;
    void* const completionContext;
    const DWORD maxBodyLength;  // 0: none
    DWORD* const authSchemesOut;
    std::unique_ptr<char[]> readBuffer;  // the buffer of the read in progress
    DWORD readLength = 0;

private:
    volatile LONG completed_ = 0;
};

// Hands the result to the completion function, once, then closes the request and its
// connection and drops the driver's reference.
void Complete(RequestContext* context, HRESULT code) {
    if (!context->MarkCompleted()) {
        return;
    }
    BSTR body = ::SysAllocStringByteLen(context->responseBody.data(),
                                        static_cast<UINT>(context->responseBody.size()));
    context->completion(code, &body, context->cookies, context->completionContext);
    ::SysFreeString(body);
    ::WinHttpCloseHandle(context->request);
    ::WinHttpCloseHandle(context->connection);
    context->Release();
}

// Logs a failed call made from a notification and ends the request with its error.
void FailFromCallback(RequestContext* context, const wchar_t* format) {
    const DWORD error = ::GetLastError();
    ORVEL_LOG(LOG_WARNING, format, context, WinHttpErrorNumber(error));
    Complete(context, HRESULT_FROM_WIN32(error));
}

// Appends the value of every Set-Cookie header of the current reply to the cookie list.
void CollectSetCookies(HINTERNET request, RequestContext* context) {
    DWORD index = 0;
    for (int count = 0; count < kMaxCookies; ++count) {
        DWORD size = 0;
        DWORD probe = index;
        if (g_headerQuery(request, WINHTTP_QUERY_SET_COOKIE, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &size, &probe) ||
            ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return;
        }
        std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
        if (!g_headerQuery(request, WINHTTP_QUERY_SET_COOKIE, WINHTTP_HEADER_NAME_BY_INDEX,
                           value.data(), &size, &index)) {
            return;
        }
        context->cookies.emplace_back(value.data());
    }
}

// Asks for the next part of the body.
void QueryMoreData(HINTERNET request, RequestContext* context) {
    if (!::WinHttpQueryDataAvailable(request, nullptr)) {
        FailFromCallback(context,
                         L"WinHttpQueryDataAvailable Failed: Context = 0x%p, WinHttpError = %d\n");
    }
}

bool IsSuccessStatus(DWORD status) {
    return (status >= 200 && status <= 203) || status == 206;
}

// On a 407: logs the proxy's schemes and hands them to the caller when it asked for them.
void QueryProxyAuthSchemes(HINTERNET request, RequestContext* context) {
    DWORD supported = 0;
    DWORD first = 0;
    DWORD target = 0;
    if (!::WinHttpQueryAuthSchemes(request, &supported, &first, &target)) {
        ORVEL_LOG(LOG_WARNING, L"WinHttpQueryAuthSchemes in callback failed: WinHttpError = %d\n",
                  WinHttpErrorNumber(::GetLastError()));
        return;
    }
    ORVEL_LOG(LOG_INFO,
              L"WinHttpQueryAuthSchemes: dwFirstSchema is %d, dwAuthTargets is %x, "
              L"dwSupportedAuthSchemes is %x\n",
              static_cast<int>(first), static_cast<unsigned>(target),
              static_cast<unsigned>(supported));
    if (target == WINHTTP_AUTH_TARGET_PROXY && context->authSchemesOut != nullptr) {
        *context->authSchemesOut = supported;
    }
}

void OnSendRequestComplete(HINTERNET request, RequestContext* context) {
    if (!::WinHttpReceiveResponse(request, nullptr)) {
        FailFromCallback(context,
                         L"WinHttpReceiveResponse Failed: Context = 0x%p, WinHttpError = %d\n");
    }
}

void OnHeadersAvailable(HINTERNET request, RequestContext* context) {
    DWORD status = 0;
    DWORD size = sizeof(status);
    g_headerQuery(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                  WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (IsSuccessStatus(status)) {
        CollectSetCookies(request, context);
        QueryMoreData(request, context);
        return;
    }
    ORVEL_LOG(LOG_WARNING, L"Http Response Error: Context = 0x%p, Http Status Code = %d\n", context,
              static_cast<int>(status));
    if (status == HTTP_STATUS_PROXY_AUTH_REQ) {
        QueryProxyAuthSchemes(request, context);
    }
    Complete(context, HttpStatusToHResult(status));
}

void OnDataAvailable(HINTERNET request, RequestContext* context, const void* info,
                     DWORD infoLength) {
    const DWORD available =
        info != nullptr && infoLength >= sizeof(DWORD) ? *static_cast<const DWORD*>(info) : 0;
    if (available == 0) {
        Complete(context, S_OK);
        return;
    }
    if (context->responseBody.size() + available > kMaxReplyBody) {
        ORVEL_LOG(LOG_WARNING, L"WinHttp reply body longer than %u bytes: Context = 0x%p\n",
                  static_cast<unsigned>(kMaxReplyBody), context);
        Complete(context, kHttpRequestDefaultFailure);
        return;
    }
    context->readBuffer.reset(new (std::nothrow) char[available]);
    if (!context->readBuffer) {
        Complete(context, E_OUTOFMEMORY);
        return;
    }
    context->readLength = available;
    // The read may complete inside this call, and the request with it: nothing here touches the
    // context after a call that succeeded. A failed read's buffer goes with the context.
    if (!::WinHttpReadData(request, context->readBuffer.get(), available, nullptr)) {
        FailFromCallback(context, L"WinHttpReadData Failed: Context = 0x%p, WinHttpError = %d\n");
    }
}

void OnReadComplete(HINTERNET request, RequestContext* context, const void* info,
                    DWORD infoLength) {
    const DWORD read = infoLength < context->readLength ? infoLength : context->readLength;
    if (info != nullptr && read != 0) {
        context->responseBody.append(static_cast<const char*>(info), read);
    }
    context->readBuffer.reset();
    context->readLength = 0;
    if (context->maxBodyLength != 0 && context->responseBody.size() >= context->maxBodyLength) {
        Complete(context, S_OK);
        return;
    }
    QueryMoreData(request, context);
}

void OnRequestError(RequestContext* context, const void* info) {
    if (info == nullptr) {
        ORVEL_LOG(LOG_WARNING,
                  L"Context = 0x%p, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, Unknown Error\n",
                  context);
        Complete(context, kHttpRequestDefaultFailure);
        return;
    }
    const DWORD error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
    ORVEL_LOG(LOG_WARNING,
              L"Context = 0x%p, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, WinHttpError = %d\n",
              context, WinHttpErrorNumber(error));
    Complete(context, WinHttpErrorToHResult(error));
}

void DispatchNotification(HINTERNET request, RequestContext* context, DWORD status, void* info,
                          DWORD infoLength) {
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_REDIRECT:
            CollectSetCookies(request, context);
            break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            OnSendRequestComplete(request, context);
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            OnHeadersAvailable(request, context);
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            OnDataAvailable(request, context, info, infoLength);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            OnReadComplete(request, context, info, infoLength);
            break;
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            OnRequestError(context, info);
            break;
        default:
            ORVEL_LOG(LOG_WARNING, L"Unknown Callback Event: Context = 0x%p, Event = %d\n", context,
                      static_cast<int>(status));
            break;
    }
}

// The status callback of every requestor session. WinHTTP never runs two notifications of one
// request at once, though it may run one inside a call made from another (a read that completes
// at once); a request that has completed ignores everything but its handle's closing.
void CALLBACK OnRequestStatus(HINTERNET handle, DWORD_PTR contextValue, DWORD status, void* info,
                              DWORD infoLength) {
    auto* context = reinterpret_cast<RequestContext*>(contextValue);
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CREATED) {
        return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        // Only request handles carry a context; this drops the handle's reference.
        if (context != nullptr) {
            context->Release();
        }
        return;
    }
    if (context == nullptr || context->IsCompleted()) {
        return;
    }
    try {
        DispatchNotification(handle, context, status, info, infoLength);
    } catch (const std::bad_alloc&) {
        Complete(context, E_OUTOFMEMORY);
    }
}

// Logs a failed step of SendRequest (format takes the WinHTTP error number and the URL) and
// returns the error as an HRESULT.
HRESULT StepFailed(const wchar_t* format, const wchar_t* url) {
    const DWORD error = ::GetLastError();
    ORVEL_LOG(LOG_WARNING, format, WinHttpErrorNumber(error),
              MaskSessionValues(url ? url : L"").c_str());
    return HRESULT_FROM_WIN32(error);
}

// Sets a DWORD option of a request; false with the last error set when it fails.
bool SetDwordOption(HINTERNET request, DWORD option, DWORD value) {
    return ::WinHttpSetOption(request, option, &value, sizeof(value)) != FALSE;
}

// The downloader's proxy for the request, and the proxy credentials when a scheme is given.
// Failures are logged and the request goes on.
void ApplyProxy(const CHttpDownloader& downloader, HINTERNET request, const wchar_t* url,
                DWORD authScheme, const wchar_t* user, const wchar_t* password) {
    const DWORD accessType =
        downloader.m_noProxy ? WINHTTP_ACCESS_TYPE_NO_PROXY : downloader.m_proxyConfig.accessType;
    if (accessType == WINHTTP_ACCESS_TYPE_NO_PROXY) {
        return;
    }
    std::wstring proxy = downloader.m_proxyConfig.proxy;
    std::wstring bypass = downloader.m_proxyConfig.bypass;
    WINHTTP_PROXY_INFO info = {};
    info.dwAccessType = accessType;
    info.lpszProxy = proxy.empty() ? WINHTTP_NO_PROXY_NAME : &proxy[0];
    info.lpszProxyBypass = bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : &bypass[0];
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info))) {
        StepFailed(L"WinHttpSetOption WINHTTP_OPTION_PROXY Failed: WinHttpError = %d, Url = %s\n",
                   url);
    }
    if (authScheme != 0 && !::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, authScheme,
                                                    user, password, nullptr)) {
        StepFailed(L"WinHttpSetCredentials Failed: WinHttpError = %d, Url = %s\n", url);
    }
}

// Owns an open registry key.
class RegistryKey {
public:
    RegistryKey(HKEY root, const wchar_t* path, REGSAM access) {
        if (::RegOpenKeyExW(root, path, 0, access, &key_) != ERROR_SUCCESS) {
            key_ = nullptr;
        }
    }
    ~RegistryKey() {
        if (key_ != nullptr) {
            ::RegCloseKey(key_);
        }
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// A REG_DWORD value into *value; false, leaving it, when it is missing or of another kind.
bool ReadDword(HKEY key, const wchar_t* name, DWORD* value) {
    DWORD type = 0;
    DWORD read = 0;
    DWORD size = sizeof(read);
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&read), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(read)) {
        return false;
    }
    *value = read;
    return true;
}

// A REG_SZ value up to its first NUL into *text; false, leaving it empty, when the value is
// missing, of another kind or too long.
bool ReadText(HKEY key, const wchar_t* name, std::wstring* text) {
    text->clear();
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ || size == 0 || size > kMaxRegistryTextChars * sizeof(wchar_t)) {
        return false;
    }
    // One element more than the value needs: a value stored without its NUL still ends.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD read = size;
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                           &read) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return false;
    }
    text->assign(buffer.data());
    return true;
}

// The stored record, and whether all three of its values were there and of their kind.
struct StoredProxyConfig {
    ProxyConfig config;
    bool complete = false;
};

StoredProxyConfig ReadStoredProxyConfig() {
    StoredProxyConfig stored;
    RegistryKey key(HKEY_LOCAL_MACHINE, kProxyConfigKey, KEY_QUERY_VALUE);
    if (key.get() == nullptr) {
        return stored;
    }
    ProxyConfig& config = stored.config;
    config.accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    const bool accessType = ReadDword(key.get(), kAccessTypeValue, &config.accessType);
    const bool proxy = ReadText(key.get(), kProxyHostValue, &config.proxy);
    const bool bypass = ReadText(key.get(), kProxyBypassValue, &config.bypass);
    stored.complete = accessType && proxy && bypass;
    return stored;
}

void WriteText(HKEY key, const wchar_t* name, const std::wstring& text) {
    ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

void SetHttpHeaderQuery(HttpHeaderQuery query) {
    g_headerQuery = query != nullptr ? query : ::WinHttpQueryHeaders;
}

long LiveRequestContextCount() {
    return ::InterlockedCompareExchange(&g_liveContexts, 0, 0);
}

HRESULT HttpStatusToHResult(DWORD status) {
    if (status == HTTP_STATUS_NOT_FOUND) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    if (status >= 400 && status <= 505) {
        return static_cast<HRESULT>(0x80500000u + (status - 386));
    }
    return kHttpRequestDefaultFailure;
}

HRESULT WinHttpErrorToHResult(DWORD error) {
    if (error >= 12001 && error <= 12156) {
        return static_cast<HRESULT>(0x80500000u + (error - 11883));
    }
    return HRESULT_FROM_WIN32(error);
}

bool LoadProxyConfig(ProxyConfig* config) {
    // Every downloader reads the record as it is made: it is read again only after its key
    // changed (a downloader's own write included) or went.
    static WatchedRegistryValue<StoredProxyConfig> stored(HKEY_LOCAL_MACHINE, kProxyConfigKey);
    const StoredProxyConfig found = stored.Get(ReadStoredProxyConfig);
    *config = found.config;
    return found.complete;
}

void SaveProxyConfig(const ProxyConfig& config) {
    RegistryKey key(HKEY_LOCAL_MACHINE, kProxyConfigKey, KEY_SET_VALUE);
    if (key.get() == nullptr) {
        return;
    }
    ::RegSetValueExW(key.get(), kAccessTypeValue, 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&config.accessType), sizeof(config.accessType));
    WriteText(key.get(), kProxyHostValue, config.proxy);
    WriteText(key.get(), kProxyBypassValue, config.bypass);
}

HRESULT OpenHttpRequestor(CHttpDownloader* downloader, const wchar_t* host, bool direct,
                          UserProxyConfigReading* reading) {
    CloseHttpRequestor(downloader);
    HINTERNET session =
        ::WinHttpOpen(kHttpRequestorAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session == nullptr) {
        const DWORD error = ::GetLastError();
        ORVEL_LOG(LOG_WARNING, L"WinHttpOpen Failed: WinHttpError = %d\n",
                  WinHttpErrorNumber(error));
        return HRESULT_FROM_WIN32(error);
    }
    ::WinHttpSetTimeouts(session, kResolveTimeoutMs, kConnectTimeoutMs, kSendTimeoutMs,
                         kReceiveTimeoutMs);
    if (::WinHttpSetStatusCallback(session, OnRequestStatus, kRequestNotifications, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
        ORVEL_LOG(LOG_WARNING, L"WinHttpSetStatusCallback Failed: WinHttpError = %d\n",
                  WinHttpErrorNumber(::GetLastError()));
    }
    downloader->m_session = session;
    if (direct) {
        return S_OK;
    }
    downloader->m_host = host != nullptr ? host : L"";
    ProxyConfig probe;
    const HRESULT result = ProxyConfigHelper(&probe, downloader->m_host.c_str(), reading);
    if (SUCCEEDED(result)) {
        downloader->m_proxyConfig = probe;
    } else {
        ORVEL_LOG(LOG_WARNING, L"QueryActiveUserProxyConfig Failed: hr = 0x%08X\n",
                  static_cast<unsigned>(result));
    }
    return S_OK;
}

void CloseHttpRequestor(CHttpDownloader* downloader) {
    HINTERNET session = static_cast<HINTERNET>(downloader->m_session);
    if (session == nullptr) {
        return;
    }
    ::WinHttpSetStatusCallback(session, nullptr, kCompletionNotifications, 0);
    ::WinHttpCloseHandle(session);
    downloader->m_session = nullptr;
}

HRESULT SendRequest(CHttpDownloader* downloader, const wchar_t* url, const wchar_t* verb,
                    const wchar_t* headers, const void* body, DWORD bodyLength,
                    HttpRequestCompletion completion, void* completionContext, DWORD maxBodyLength,
                    DWORD authScheme, const wchar_t* user, const wchar_t* password,
                    DWORD* authSchemesOut) {
    if (downloader == nullptr || completion == nullptr) {
        return E_INVALIDARG;
    }
    const wchar_t* urlText = url != nullptr ? url : L"";
    wchar_t hostName[kHostNameChars] = {};
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = hostName;
    parts.dwHostNameLength = static_cast<DWORD>(kHostNameChars);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(urlText, 0, 0, &parts)) {
        return StepFailed(L"WinHttpCrackUrl Failed: WinHttpError = %d, Url = %s\n", urlText);
    }

    WinHttpHandle connection(
        ::WinHttpConnect(static_cast<HINTERNET>(downloader->m_session), hostName, parts.nPort, 0));
    if (!connection) {
        return StepFailed(L"WinHttpConnect Failed: WinHttpError = %d, Url = %s\n", urlText);
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    WinHttpHandle request(::WinHttpOpenRequest(
        connection.get(), verb, parts.lpszUrlPath, L"HTTP/1.1", WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) {
        return StepFailed(L"WinHttpOpenRequest Failed: WinHttpError = %d, Url = %s\n", urlText);
    }
    if (secure &&
        !SetDwordOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, kIgnoredCertificateChecks)) {
        return StepFailed(L"WinHttpSetOption Failed: WinHttpError = %d, Url = %s\n", urlText);
    }
    ApplyProxy(*downloader, request.get(), urlText, authScheme, user, password);
    if (!SetDwordOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES)) {
        return StepFailed(L"WinHttpSetOption Failed: WinHttpError = %d, Url = %s\n", urlText);
    }
    if (!downloader->m_authCookie.empty()) {
        const std::wstring cookieHeader = L"Cookie: auth=" + downloader->m_authCookie;
        ::WinHttpAddRequestHeaders(request.get(), cookieHeader.c_str(), static_cast<DWORD>(-1),
                                   WINHTTP_ADDREQ_FLAG_ADD);
    }

    // The driver's reference; the request handle's follows once the handle carries the context,
    // so that its closing notification brings the context on every path from here on.
    auto* context =
        new RequestContext(completion, completionContext, maxBodyLength, authSchemesOut);
    if (body != nullptr && bodyLength != 0) {
        context->requestBody.assign(static_cast<const char*>(body), bodyLength);
    }
    DWORD_PTR contextValue = reinterpret_cast<DWORD_PTR>(context);
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &contextValue,
                            sizeof(contextValue))) {
        const HRESULT result =
            StepFailed(L"WinHttpSetOption Failed: WinHttpError = %d, Url = %s\n", urlText);
        context->Release();
        return result;
    }
    context->AddRef();
    context->connection = connection.get();
    context->request = request.get();
    const DWORD sentLength = static_cast<DWORD>(context->requestBody.size());
    const void* sentBody = sentLength != 0 ? context->requestBody.data() : WINHTTP_NO_REQUEST_DATA;
    // From here another thread may finish the request and free the context at any time.
    if (!::WinHttpSendRequest(request.get(),
                              headers != nullptr ? headers : WINHTTP_NO_ADDITIONAL_HEADERS,
                              headers != nullptr ? static_cast<DWORD>(-1) : 0,
                              const_cast<void*>(sentBody), sentLength, sentLength, contextValue)) {
        const HRESULT result =
            StepFailed(L"WinHttpSendRequest Failed: WinHttpError = %d, Url = %s\n", urlText);
        context->MarkCompleted();
        request.reset();
        connection.reset();
        context->Release();
        return result;
    }
    request.release();
    connection.release();

    const std::wstring loggedHeaders =
        headers != nullptr ? MaskHttpSecrets(headers) : std::wstring(L"(null)");
    const std::string loggedBody = BodyForLog(body, bodyLength);
    ORVEL_LOGA(LOG_INFO,
               "WinHttpSendRequest Succ: %S %S (Headers = %S, Body = %s, BodyLength = %d)\n",
               verb != nullptr ? verb : L"",
               CutForLog(MaskSessionValues(urlText), kLoggedUrlChars).c_str(),
               loggedHeaders.c_str(), loggedBody.c_str(), static_cast<int>(bodyLength));
    return S_OK;
}
