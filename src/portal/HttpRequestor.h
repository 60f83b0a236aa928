// The WinHTTP road of the HTTP downloader: an asynchronous WinHTTP session opened on the
// downloader with the active user's proxy for the gateway, one request per SendRequest driven to
// its end by the status callback, and the proxy configuration kept in the registry between
// downloaders. Only HttpRequestor.cpp includes winhttp.h.
#pragma once

#include <windows.h>

#include <oaidl.h>

#include <string>
#include <vector>

#include "common/ProxyConfig.h"
#include "proxy/UserProxyConfigReading.h"

class CHttpDownloader;

// The end of one request SendRequest accepted, called exactly once on a WinHTTP thread: status 0
// or a failure HRESULT, the reply body as a byte string (the function may take it and leave
// null; what is left is freed after the call), the Set-Cookie values collected along the
// redirects and the final reply, and the caller's context. It must not block for long.
using HttpRequestCompletion = void (*)(HRESULT status, BSTR* responseBody,
                                       const std::vector<std::wstring>& responseCookies,
                                       void* context);

// The agent name of the requestor's sessions.
extern const wchar_t kHttpRequestorAgent[];

// Failure code of a reply that is neither a success nor a mapped HTTP error.
constexpr HRESULT kHttpRequestDefaultFailure = static_cast<HRESULT>(0x80500009);

// The open step of CHttpDownloader::Init: the asynchronous session with its time-outs and status
// callback into downloader->m_session; without direct also keeps host and probes the user's
// proxy for it into downloader->m_proxyConfig (a failed probe is logged and leaves the record),
// reading the user's browser configuration into reading when one is given.
// 0, or the HRESULT of WinHttpOpen's error.
HRESULT OpenHttpRequestor(CHttpDownloader* downloader, const wchar_t* host, bool direct,
                          UserProxyConfigReading* reading = nullptr);

// Removes the status callback from the downloader's session and closes it.
void CloseHttpRequestor(CHttpDownloader* downloader);

// Starts one request for the absolute url on the downloader's session: verb, extra headers
// (NUL-terminated, or null), a request body of bodyLength bytes (copied), the completion and its
// context, the body length after which the reply is complete (0: the whole body), the proxy
// authentication scheme with user and password (scheme 0: none), and where to store the proxy's
// authentication schemes on a 407 (null: nowhere; it must stay valid until the completion).
// 0 when the request was started (the completion follows once), else an HRESULT and nothing
// follows.
HRESULT SendRequest(CHttpDownloader* downloader, const wchar_t* url, const wchar_t* verb,
                    const wchar_t* headers, const void* body, DWORD bodyLength,
                    HttpRequestCompletion completion, void* completionContext, DWORD maxBodyLength,
                    DWORD authScheme, const wchar_t* user, const wchar_t* password,
                    DWORD* authSchemesOut);

// Test seam: the call through which the status callback reads a reply's headers
// (WinHttpQueryHeaders; null restores it). Wine drops a redirect reply's headers before the
// redirect notification, where Windows still answers with them.
using HttpHeaderQuery = BOOL(WINAPI*)(void* request, DWORD infoLevel, const wchar_t* name,
                                      void* buffer, DWORD* bufferLength, DWORD* index);
void SetHttpHeaderQuery(HttpHeaderQuery query);

// Request contexts alive in the process: each lives from SendRequest until both its completion
// and its request handle's closing notification are done (a diagnostic for leaks).
long LiveRequestContextCount();

// The failure code of an HTTP status that is not a success: 404 gives 0x80070002, 400 to 505
// give 0x80500000 + (status - 386), anything else the default failure.
HRESULT HttpStatusToHResult(DWORD status);
// The failure code of a WinHTTP request error: 12001 to 12156 give 0x80500000 + (error - 11883),
// other errors their usual HRESULT.
HRESULT WinHttpErrorToHResult(DWORD error);

// Reads HKLM "SOFTWARE\VPN\Install Manager" "ProxyConfig_AccessType", "ProxyConfig_Host" and
// "ProxyConfig_Bypass" into config; a missing value gives access type 1 or an empty text. True
// when all three are stored, each of its kind, so that config is exactly what is stored.
bool LoadProxyConfig(ProxyConfig* config);
// Writes config back to the same values; failures are ignored.
void SaveProxyConfig(const ProxyConfig& config);
