// What one portal request owns on its way down: the road it chose with its proxy settings and
// credentials, the proxy exchange's record (the scheme learned, the challenge, the NTLM state)
// and the request's last error. The portal request driver makes one per request and hands it
// through the downloader, the download manager and the transport manager to the proxy
// transport; nothing below the driver keeps any of it in a process-wide place, so two pages
// of one browser process never see each other's proxy exchange.
//
// It lives in the tunnel layer because it holds the tunnel's ProxyAuthRecord and must be seen
// by the tunnel's own transports; the portal layer above includes it from here.
#pragma once

#include "common/ProxySettings.h"
#include "common/RoadResult.h"
#include "proxy/UserProxyConfigReading.h"
#include "tunnel/ProxyAuthRecord.h"

struct PortalRequestContext {
    PortalRequestContext() = default;
    PortalRequestContext(const PortalRequestContext&) = delete;
    PortalRequestContext& operator=(const PortalRequestContext&) = delete;

    // The road (mode 1 direct, 2 discover, 3 named proxy), the proxy and the credentials.
    ProxySettings proxy;
    // The proxy exchange's record, kept across the attempts of this request.
    ProxyAuthRecord proxyAuth;
    // The last failure on the road; a success does not reset it.
    RoadResult lastError;
    // The user's browser proxy configuration as this request's first lookup read it.
    UserProxyConfigReading userProxyConfig;
};
