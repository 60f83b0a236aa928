// The transport manager: builds the chain of transports that carries one portal request to the
// gateway (TCP, an HTTP proxy where one is used, TLS on top), deciding between a direct
// connection and a proxy. It uses the process's socket engine; everything one request writes
// (its proxy settings, the proxy exchange's record, its last error) lives in that request's
// context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/ReferenceCounter.h"
#include "socket/CIOCPClientSocket.h"
#include "tunnel/CIOCPDataTransport.h"
#include "tunnel/CSSLDataTransport.h"
#include "tunnel/RecordList.h"
#include "tunnel/PortalRequestContext.h"

// The socket engine of the transport manager. Its connection events only log.
class TransportEngine : public OrvelSocket::CIOCPClientSocket {
public:
    TransportEngine(size_t bufferSize, size_t freeBuffers, size_t freeConnections,
                    size_t connectionSlots);

    void OnConnectionDropByRemotePeer(OrvelSocket::CSocketConnection* connection) override;
    void OnConnectionResetByRemotePeer(OrvelSocket::CSocketConnection* connection,
                                       DWORD error) override;
    void OnConnectionError(int operation, OrvelSocket::CSocketConnection* connection,
                           OrvelSocket::CSocketIOBuffer* buffer, DWORD error) override;
    void OnReadCompleted(OrvelSocket::CSocketConnection*, OrvelSocket::CSocketIOBuffer*,
                         DWORD) override {}
    void OnWriteCompleted(OrvelSocket::CSocketConnection*, OrvelSocket::CSocketIOBuffer*) override {
    }
};

class CSSLTransportManager {
public:
    // The engine's buffers: their size, how many freed ones are kept, how many freed connections
    // are kept for reuse, and the slots of the connection table.
    static constexpr size_t kBufferSize = 16384;
    static constexpr size_t kFreeBuffers = 10;
    static constexpr size_t kFreeConnections = 10;
    static constexpr size_t kConnectionSlots = 16;

    CSSLTransportManager();
    ~CSSLTransportManager();
    CSSLTransportManager(const CSSLTransportManager&) = delete;
    CSSLTransportManager& operator=(const CSSLTransportManager&) = delete;

    // The manager of the process, made on first use and kept for the life of the process (its
    // engine's worker threads are never stopped).
    static CSSLTransportManager& Instance();

    // The socket engine the transports run on.
    TransportEngine& Engine() { return *m_engine; }

    // A TLS transport to remoteAddress:remotePort, directly or through the proxy the context's
    // settings choose; null on failure (the context's lastError tells why). A discovered proxy
    // is written into the context's settings.
    RefPtr<CSSLDataTransport> CreateSSLTransport(const char* remoteAddress, uint16_t remotePort,
                                                 const char* serverName, const TlsOptions& options,
                                                 PortalRequestContext& context);
    // A TLS transport straight to the gateway: the remembered address, or each resolved one.
    RefPtr<CSSLDataTransport> ConnectDirect(const char* remoteAddress, uint16_t remotePort,
                                            const char* serverName, const TlsOptions& options,
                                            PortalRequestContext& context);

private:
    // A connected TCP transport to the address (the gateway's or the proxy's), or null.
    RefPtr<CIOCPDataTransport> OpenTcp(const OrvelSocket::SockAddr& address);
    // Lays TLS over lower; null (context's lastError set) on failure.
    RefPtr<CSSLDataTransport> StartTls(ITunnelDataTransport* lower, const char* serverName,
                                       uint16_t serverPort, const TlsOptions& options,
                                       PortalRequestContext& context);
    // The proxy road: at most two passes, the second when the first learned the scheme.
    RefPtr<CSSLDataTransport> ThroughProxy(const std::string& proxyHost, uint16_t proxyPort,
                                           const char* remoteAddress, uint16_t remotePort,
                                           const char* serverName, const TlsOptions& options,
                                           PortalRequestContext& context);

    std::unique_ptr<TransportEngine> m_engine;
    int m_vpnServerFlag = 0;
};

// Fills the request's proxy exchange record from its settings before a proxy attempt: the
// account ("domain\user"), the password and, for a fixed authentication type, the scheme.
void FillProxyAuth(const ProxySettings& settings, ProxyAuthRecord* record);

// The addresses of host as numeric texts, in the resolver's order (preferredAddress first when
// given); an empty list when it cannot be resolved (logged).
RecordList ResolveHostList(const char* host, const char* preferredAddress);
// The resolver the manager uses; tests replace it to hand out address lists a local resolver
// cannot give (a name with two addresses). Returns the previous one; null restores
// ResolveHostList.
using HostResolver = RecordList (*)(const char* host, const char* preferredAddress);
HostResolver SetHostResolver(HostResolver resolver);
// 1 when the best route to the server leaves through a PPP or SLIP adapter, else 0.
int IsClientToSpByPPPLine(const char* serverName);
// The entry of the download manager: a TLS transport to host:port for this request, through the
// road its context's settings choose (or straight to each resolved address without settings),
// or null with the request's last error in context.lastError.
RefPtr<CSSLDataTransport> SecurityGateway(const char* host, uint16_t port,
                                          PortalRequestContext& context, bool withSettings = true);
