// The object through which one portal request is issued. It takes one of two roads, fixed by
// Init's direct flag: the tunnel road (a synchronous GET over the system's own TLS tunnel,
// through DownLoaderManager) or the WinHTTP road (an asynchronous request through the WinHTTP
// requestor, handed back through a reference-counted HttpRequestCookie and an event).
#pragma once

#include <windows.h>

#include <oaidl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/ProxyConfig.h"
#include "common/ReferenceCounter.h"
#include "common/RoadResult.h"
#include "tunnel/PortalRequestContext.h"

class CHttpDownloader {
public:
    // The hand-over between a waiting WinHTTP-road Download and the request's completion: each
    // holds a reference, whichever releases last deletes it.
    class HttpRequestCookie : public ReferenceCounter {
    public:
        HttpRequestCookie();
        ~HttpRequestCookie() override;

        // Cookies alive in the process (a diagnostic for leaks and late completions).
        static long LiveCount();

        HANDLE done = nullptr;  // auto-reset, signalled by the completion
        HRESULT status = S_OK;  // the completion's status; 0 is success
        BSTR body = nullptr;    // the reply body on success
    };

    // How long the WinHTTP road waits for its completion: this many waits of this length.
    static constexpr uint32_t kDefaultDownloadWaits = 600;
    static constexpr DWORD kDefaultDownloadWaitMs = 1000;

    // Loads the proxy configuration from the registry.
    CHttpDownloader();
    // Closes the session if Close was not called and writes the proxy configuration back to the
    // registry.
    ~CHttpDownloader();

    CHttpDownloader(const CHttpDownloader&) = delete;
    CHttpDownloader& operator=(const CHttpDownloader&) = delete;

    // Opens the asynchronous WinHTTP session and sets both flags to direct; without direct it
    // keeps host for the tunnel road and probes the proxy for it, reading the user's browser
    // configuration into the request's reading when one is given. 0 or an HRESULT.
    HRESULT Init(const wchar_t* host, bool direct, UserProxyConfigReading* reading = nullptr);

    // One request. Tunnel road: GET urlBase + path from the stored host and port with cookie,
    // over the road of the request's context (null: straight to the gateway), the body appended
    // to *body; the result is the download manager's. WinHTTP road: path is the full URL; a
    // failure carries its HRESULT; stopEvent (may be null) abandons the wait with E_ABORT, and a
    // request that does not complete in time gives HRESULT_FROM_WIN32(ERROR_TIMEOUT).
    RoadResult Download(const wchar_t* cookie, const wchar_t* path, uint16_t port, HANDLE stopEvent,
                        BSTR* body, PortalRequestContext* context, const wchar_t* urlBase);

    // Removes the status callback and closes the session. Returns 0. The destructor closes a
    // session that is still open.
    HRESULT Close();

    // The WinHTTP road's wait for its completion (test seam; 600 waits of 1000 ms by default).
    void SetDownloadWaitLimits(uint32_t waits, DWORD intervalMs);

    // The completion of a WinHTTP-road request, on a WinHTTP thread; context is the cookie.
    static void OnRequestComplete(HRESULT status, BSTR* responseBody,
                                  const std::vector<std::wstring>& responseCookies, void* context);

    // Fields used by the WinHTTP requestor.
    void* m_session = nullptr;  // WinHTTP session handle (HINTERNET)
    std::wstring m_host;
    std::wstring m_authCookie;  // when set, the WinHTTP road sends "Cookie: auth=<value>"
    ProxyConfig m_proxyConfig;
    bool m_noProxy = false;
    bool m_useWinHttp = false;

private:
    // The WinHTTP road of Download: url is the full URL.
    HRESULT DownloadThroughWinHttp(const wchar_t* url, HANDLE stopEvent, BSTR* body);

    // The proxy record as the constructor read it, and whether all of it was stored.
    ProxyConfig m_loadedProxyConfig;
    bool m_proxyConfigStored = false;
    uint32_t m_downloadWaits = kDefaultDownloadWaits;
    DWORD m_downloadWaitMs = kDefaultDownloadWaitMs;
};
