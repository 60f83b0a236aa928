// Issues one portal request along the road Init picked. On the tunnel road, Download converts the
// cookie, path and stored host to the ANSI code page and hands them to a DownLoaderManager for a
// synchronous GET. On the WinHTTP road, a reference-counted HttpRequestCookie is shared with
// OnRequestComplete: the waiter and the completion each hold one reference, and the completion
// stores the status and body before it signals the event. The constructor keeps a copy of the
// stored proxy record, so the destructor writes back only a changed or incomplete record.
#define ORVEL_LOG_FILE L"HttpDownloader.cpp"

#include "portal/HttpDownloader.h"

#include "common/Loglib.h"
#include "common/Utility.h"
#include "common/SecretMask.h"
#include "portal/DownLoaderManager.h"
#include "portal/HttpRequestor.h"

namespace {

// Counts live HttpRequestCookie objects; it is changed only through interlocked calls.
volatile LONG g_liveCookies = 0;

enum class WaitEnd { kStop, kDone, kOther };

// One wait of intervalMs for the done event, or for the stop event first when there is one.
WaitEnd WaitForCompletion(HANDLE stopEvent, HANDLE done, DWORD intervalMs) {
    if (stopEvent == nullptr) {
        return ::WaitForSingleObject(done, intervalMs) == WAIT_OBJECT_0 ? WaitEnd::kDone
                                                                        : WaitEnd::kOther;
    }
    // Stop comes first in the array, so when both events are signalled the lower index is reported
    // and stop wins.
    const HANDLE handles[2] = {stopEvent, done};
    switch (::WaitForMultipleObjects(2, handles, FALSE, intervalMs)) {
        case WAIT_OBJECT_0:
            return WaitEnd::kStop;
        case WAIT_OBJECT_0 + 1:
            return WaitEnd::kDone;
        // A timeout or a failed wait both end here, and the caller just waits again.
        default:
            return WaitEnd::kOther;
    }
}

// Moves the cookie's body into *body, freeing what *body held before.
void TakeBody(CHttpDownloader::HttpRequestCookie* cookie, BSTR* body) {
    if (body == nullptr) {
        return;
    }
    // This keeps a *body that already is the cookie's string from being freed and then handed
    // back.
    if (*body != cookie->body) {
        ::SysFreeString(*body);
    }
    *body = cookie->body;
    // Clearing the pointer keeps the cookie's destructor from freeing the string the caller now
    // owns.
    cookie->body = nullptr;
}

}  // namespace

// The event is auto-reset and starts unsignalled; a null handle from a failed CreateEventW is
// reported by DownloadThroughWinHttp as E_OUTOFMEMORY.
CHttpDownloader::HttpRequestCookie::HttpRequestCookie()
    : done(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    ::InterlockedIncrement(&g_liveCookies);
}

CHttpDownloader::HttpRequestCookie::~HttpRequestCookie() {
    if (done != nullptr) {
        ::CloseHandle(done);
    }
    ::SysFreeString(body);
    ::InterlockedDecrement(&g_liveCookies);
}

// Exchanging 0 for 0 reads the counter atomically without changing it.
long CHttpDownloader::HttpRequestCookie::LiveCount() {
    return ::InterlockedCompareExchange(&g_liveCookies, 0, 0);
}

CHttpDownloader::CHttpDownloader() {
    // This is true only when all three registry values were present and of their kind; the copy is
    // the baseline the destructor compares against.
    m_proxyConfigStored = LoadProxyConfig(&m_proxyConfig);
    m_loadedProxyConfig = m_proxyConfig;
}

// The record is written back only when it differs from what the constructor found stored: a
// request that changed nothing neither rewrites the machine's values nor puts back older ones
// over what another writer stored meanwhile.
CHttpDownloader::~CHttpDownloader() {
    Close();
    // A record that was incomplete when loaded is always rewritten, which fills in the values that
    // were missing.
    if (!m_proxyConfigStored || m_proxyConfig != m_loadedProxyConfig) {
        SaveProxyConfig(m_proxyConfig);
    }
}

HRESULT CHttpDownloader::Init(const wchar_t* host, bool direct, UserProxyConfigReading* reading) {
    m_noProxy = direct;
    m_useWinHttp = direct;
    return OpenHttpRequestor(this, host, direct, reading);
}

RoadResult CHttpDownloader::Download(const wchar_t* cookie, const wchar_t* path, uint16_t port,
                                     HANDLE stopEvent, BSTR* body, PortalRequestContext* context,
                                     const wchar_t* urlBase) {
    // On this road path is a full URL, and cookie, port, context and urlBase go unused.
    if (m_useWinHttp) {
        return RoadResult::FromHresult(DownloadThroughWinHttp(path, stopEvent, body));
    }
    const std::string narrowPath = WideToMultiByteString(path != nullptr ? path : L"", CP_ACP);
    const std::string narrowHost = WideToMultiByteString(m_host, CP_ACP);
    const std::string narrowCookie =
        WideToMultiByteString(cookie != nullptr ? cookie : L"", CP_ACP);
    DownLoaderManager manager;
    return manager.DownLoadFileToBSTR(narrowCookie.c_str(), narrowHost.c_str(), narrowPath.c_str(),
                                      port, body, context, urlBase);
}

HRESULT CHttpDownloader::DownloadThroughWinHttp(const wchar_t* url, HANDLE stopEvent, BSTR* body) {
    const wchar_t* urlText = url != nullptr ? url : L"";
    // This wait's reference; the completion takes its own, so a completion that comes after
    // the wait was abandoned still finds the cookie.
    const RefPtr<HttpRequestCookie> cookie = MakeRef<HttpRequestCookie>();
    if (cookie->done == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The completion's reference is taken before the send, so a completion that runs on another
    // thread before SendRequest returns still finds the cookie alive.
    cookie->AddRef();
    const HRESULT sent = SendRequest(this, urlText, L"GET", nullptr, nullptr, 0, OnRequestComplete,
                                     cookie.Get(), 0, 0, L"", L"", nullptr);
    if (sent != S_OK) {
        ORVEL_LOG(LOG_WARNING, L"SendRequest error: 0x%08X\n", static_cast<unsigned>(sent));
        cookie->Release();  // no completion follows
        return sent;
    }
    // With the defaults, 600 waits of 1000 ms allow about ten minutes; a wait count of zero times
    // out at once.
    for (uint32_t wait = 0; wait < m_downloadWaits; ++wait) {
        switch (WaitForCompletion(stopEvent, cookie->done, m_downloadWaitMs)) {
            case WaitEnd::kStop:
                ORVEL_LOG(LOG_INFO, L"get stop request, stop now\n");
                // Nothing cancels the request; its completion still runs later and drops the last
                // reference.
                return E_ABORT;
            case WaitEnd::kDone:
                if (cookie->status != S_OK) {
                    ORVEL_LOG(LOG_WARNING, L"downloading %s failed, error %X\n",
                              MaskSessionValues(urlText).c_str(),
                              static_cast<unsigned>(cookie->status));
                    return cookie->status;
                }
                ORVEL_LOG(LOG_INFO, L"downloading %s finished\n",
                          MaskSessionValues(urlText).c_str());
                TakeBody(cookie.Get(), body);
                // 0 is S_OK; *body now owns the reply string.
                return 0;
            case WaitEnd::kOther:
                break;
        }
    }
    ORVEL_LOG(LOG_WARNING, L"downloading %s timed out after %u waits of %u ms\n",
              MaskSessionValues(urlText).c_str(), static_cast<unsigned>(m_downloadWaits),
              static_cast<unsigned>(m_downloadWaitMs));
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

HRESULT CHttpDownloader::Close() {
    CloseHttpRequestor(this);
    return S_OK;
}

void CHttpDownloader::SetDownloadWaitLimits(uint32_t waits, DWORD intervalMs) {
    m_downloadWaits = waits;
    m_downloadWaitMs = intervalMs;
}

void CHttpDownloader::OnRequestComplete(HRESULT status, BSTR* responseBody,
                                        const std::vector<std::wstring>& /*responseCookies*/,
                                        void* context) {
    auto* cookie = static_cast<HttpRequestCookie*>(context);
    // Nulling *responseBody takes the string away from the requestor, so its own free releases
    // nothing. A missing body becomes a zero-length BSTR, so a success always hands over a
    // non-null string.
    BSTR received = responseBody != nullptr ? *responseBody : nullptr;
    if (received == nullptr) {
        received = ::SysAllocStringByteLen("", 0);
    } else {
        *responseBody = nullptr;
    }
    // On failure the received text is discarded and cookie->body is left as it was.
    if (status == S_OK) {
        ::SysFreeString(cookie->body);
        cookie->body = received;
    } else {
        ::SysFreeString(received);
    }
    // The status is written before SetEvent, so the waiter woken by the event reads the final
    // value.
    cookie->status = status;
    ::SetEvent(cookie->done);
    // This may delete the cookie when the waiter has already returned, so nothing touches the
    // cookie after it.
    cookie->Release();  // the reference taken for this completion
}
