// The HTTP proxy layer of the tunnel: Init asks the proxy for a tunnel to the gateway (CONNECT,
// with Basic, NTLM or Negotiate where the record says so); afterwards every operation goes to
// the TCP transport below.
#pragma once

#include <string>

#include "common/RoadResult.h"
#include "tunnel/ITunnelDataTransport.h"
#include "tunnel/ProxyAuthRecord.h"

// Errors of a failed exchange: the proxy wants credentials (803: a scheme that takes a domain).
enum : uint32_t {
    PROXY_ERROR_AUTH = RoadCode(RoadStatus::kProxyAuth),
    PROXY_ERROR_AUTH_DOMAIN = RoadCode(RoadStatus::kProxyAuthDomain),
};

class CProxyDataTransport : public ITunnelDataTransport {
public:
    // Takes its own reference to lower (released on destruction); settings must outlive it.
    CProxyDataTransport(ITunnelDataTransport* lower, ProxyAuthRecord* settings, const char* host,
                        uint16_t port);

    // The CONNECT exchange. True with error 0 once the tunnel is granted; false with 802, or
    // 803 when the proxy asked for NTLM or Negotiate (the record then holds the scheme it asked
    // for) or the security package made no token to answer it with.
    bool Init() override;
    void Close() override;
    uint32_t GetError() override { return m_proxyError; }
    uint16_t GetTransportType() override;
    OrvelSocket::SockAddrHost GetLocalAddress() override;
    OrvelSocket::SockAddrHost GetRemoteAddress() override;
    uint16_t GetRemotePort() override;
    bool ReadSync(size_t maxBytes, OrvelSocket::CSocketIOBuffer** out, DWORD timeoutMs) override;
    bool WriteSync(const void* data, size_t length, DWORD timeoutMs) override;
    void StartRead() override;
    bool WriteAsync(OrvelSocket::CSocketIOBuffer* buffer) override;
    void WriteCompleted() override;
    void AddData(OrvelSocket::CSocketIOBuffer* buffer) override;
    OrvelSocket::CSocketIOBuffer* TakeData() override;

    const std::string& GetTargetHost() const { return m_targetHost; }

private:
    RefPtr<ITunnelDataTransport> m_lower;
    std::string m_targetHost;
    uint16_t m_targetPort;
    uint32_t m_proxyError = 0;
    ProxyAuthRecord* m_settings;
    // Bytes the proxy sent after the head that granted the tunnel: the first the next layer reads.
    std::string m_afterHead;
};
