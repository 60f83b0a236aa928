// One portal GET over the system's own tunnel: the raw request, the reply head, redirects on the
// same transport and the body by its Content-Length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <oaidl.h>

#include "common/RoadResult.h"
#include "portal/HttpHeads.h"
#include "tunnel/ITunnelDataTransport.h"
#include "tunnel/PortalRequestContext.h"

// Bounds of one exchange with the gateway.
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxReplyHead = 64 * 1024;
constexpr size_t kMaxReplyBody = 4 * 1024 * 1024;
constexpr DWORD kPortalReadTimeoutMs = 10000;
constexpr DWORD kPortalWriteTimeoutMs = 10000;
// A reply that trickles in is given up after this long in all.
constexpr DWORD kPortalReplyTimeLimitMs = 60000;

class DownLoaderManager {
public:
    // One portal GET: a TLS transport from the transport manager for this request's context
    // (null: straight to each resolved address of host), the request for urlBase + path (the
    // registry's "VX_URL_Location" overrides urlBase), redirects, and the reply body appended
    // to *body as bytes. kExchangeFailed when the exchange failed, kPathChanged when a redirect
    // led to another path, else what the transport manager reported. *body is untouched on
    // failure.
    RoadResult DownLoadFileToBSTR(const char* cookie, const char* host, const char* path,
                                  uint16_t port, BSTR* body, PortalRequestContext* context,
                                  const wchar_t* urlBase);

    // Sends request on transport and reads the replies, following 301 and 302 (at most
    // kMaxRedirects) on the same transport. True when a 200 reply was read whole: finalRequest
    // is the last request sent, replyHead its reply head and body the reply's body bytes.
    bool DownLoadWeb(ITunnelDataTransport* transport, const std::string& request,
                     std::string* finalRequest, std::string* replyHead, std::string* body);
};
