// The outcome of one portal request on its way to the gateway and back: what the transport
// manager, the download manager, the downloader and the portal request driver hand up. The
// numeric codes the log lines and the proxy credential ladder speak are given here and nowhere
// else.
#pragma once

#include <windows.h>

#include <cstdint>

enum class RoadStatus : uint32_t {
    kOk = 0,
    kExchangeFailed = 2,           // the request or its reply failed on an open tunnel
    kPathChanged = 3,              // a redirect led away from the path asked for
    kNoTransport = 102,            // a layer had nothing below it
    kNoConnection = 103,           // no TCP connection to the gateway or the proxy
    kTlsHandshake = 207,           // TLS credentials or handshake failed
    kTlsRenegotiation = 208,       // the gateway's renegotiation failed
    kProxyAuth = 802,              // the proxy refused us; the scheme it wants takes no domain
    kProxyAuthDomain = 803,        // the proxy refused us; it wants a scheme that takes a domain
    kRequestFailed = 0xFFFFFFFFu,  // the WinHTTP road failed: see hresult
};

struct RoadResult {
    RoadStatus status = RoadStatus::kOk;
    // The scheme the proxy demanded (ProxyAuthRecord's authMethod values), 0 when none did.
    uint32_t proxyScheme = 0;
    // The WinHTTP road's failure; S_OK elsewhere.
    HRESULT hresult = S_OK;

    static RoadResult Ok() { return RoadResult(); }
    static RoadResult Of(RoadStatus status) {
        RoadResult result;
        result.status = status;
        return result;
    }
    static RoadResult FromHresult(HRESULT hr) {
        RoadResult result;
        result.status = hr == S_OK ? RoadStatus::kOk : RoadStatus::kRequestFailed;
        result.hresult = hr;
        return result;
    }
    // A transport's error slot (0 or one of the codes above) as a result.
    static RoadResult FromCode(uint32_t code) {
        RoadResult result;
        result.status = static_cast<RoadStatus>(code);
        return result;
    }

    bool IsOk() const { return status == RoadStatus::kOk; }
    // The proxy asked for credentials: the ladder answers with saved ones, then the dialog.
    bool AsksForCredentials() const {
        return status == RoadStatus::kProxyAuth || status == RoadStatus::kProxyAuthDomain;
    }
    // The number the log lines print (the HRESULT on the WinHTTP road).
    uint32_t Code() const {
        return status == RoadStatus::kRequestFailed ? static_cast<uint32_t>(hresult)
                                                    : static_cast<uint32_t>(status);
    }
};

// The code of a status, for the transports' numeric error slots.
constexpr uint32_t RoadCode(RoadStatus status) {
    return static_cast<uint32_t>(status);
}
