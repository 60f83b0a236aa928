// One portal GET over the system's own tunnel: the raw request, the reply head, redirects on the
// same transport and the body by its Content-Length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <oaidl.h>

#include "common/ProxySettings.h"
#include "portal/HttpHeads.h"
#include "tunnel/ITunnelDataTransport.h"

// Bounds of one exchange with the gateway.
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxReplyHead = 64 * 1024;
constexpr size_t kMaxReplyBody = 4 * 1024 * 1024;
constexpr DWORD kPortalReadTimeoutMs = 10000;
constexpr DWORD kPortalWriteTimeoutMs = 10000;
// A reply that trickles in is given up after this long in all.
constexpr DWORD kPortalReplyTimeLimitMs = 60000;

// Results of DownLoadFileToBSTR besides 0 and the transport manager's errors.
enum : uint32_t {
    DOWNLOAD_EXCHANGE_FAILED = 2,
    DOWNLOAD_PATH_CHANGED = 3,
};

class DownLoaderManager {
public:
    uint32_t GetError() const { return m_error; }
    void SetError(uint32_t error) { m_error = error; }

    // One portal GET: a TLS transport from the transport manager, the request for urlBase +
    // path (the registry's "VX_URL_Location" overrides urlBase), redirects, and the reply body
    // appended to *body as bytes. 0 on success, 2 when the exchange failed, 3 when a redirect
    // led to another path, else the transport manager's error. *body is untouched on failure.
    uint32_t DownLoadFileToBSTR(const char* cookie, const char* host, const char* path,
                                uint16_t port, BSTR* body, ProxySettings* proxySettings,
                                const wchar_t* urlBase);

    // Sends request on transport and reads the replies, following 301 and 302 (at most
    // kMaxRedirects) on the same transport. True when a 200 reply was read whole: finalRequest
    // is the last request sent, replyHead its reply head and body the reply's body bytes.
    bool DownLoadWeb(ITunnelDataTransport* transport, const std::string& request,
                     std::string* finalRequest, std::string* replyHead, std::string* body);

private:
    uint32_t m_error = 0;
};
