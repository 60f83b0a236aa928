// The transport manager: builds the chain of transports that carries one portal request to the
// gateway (TCP, an HTTP proxy where one is used, TLS on top), deciding between a direct
// connection and a proxy. It is itself the socket engine of the process.
#pragma once

#include <cstdint>
#include <string>

#include "common/ProxySettings.h"
#include "socket/CIOCPClientSocket.h"
#include "tunnel/CSSLDataTransport.h"
#include "tunnel/ProxyAuthRecord.h"
#include "tunnel/RecordList.h"

// Last-error values the manager sets itself.
enum : uint32_t {
    MANAGER_ERROR_NO_CONNECTION = 103,
};

class CSSLTransportManager : public OrvelSocket::CIOCPClientSocket {
public:
    // The engine's buffers: their size, how many freed ones are kept, how many freed connections
    // are kept for reuse, and the slots of the connection table.
    static constexpr size_t kBufferSize = 16384;
    static constexpr size_t kFreeBuffers = 10;
    static constexpr size_t kFreeConnections = 10;
    static constexpr size_t kConnectionSlots = 16;

    CSSLTransportManager();
    ~CSSLTransportManager() override;

    // The manager of the process, made on first use and kept for the life of the process (its
    // engine's worker threads are never stopped).
    static CSSLTransportManager& Instance();

    // A TLS transport to remoteAddress:remotePort, directly or through the proxy the settings
    // choose; null on failure (GetLastError tells why). The options go to the TLS transport.
    CSSLDataTransport* CreateSSLTransport(const char* remoteAddress, uint16_t remotePort,
                                          const char* serverName, int verifyServer,
                                          ProxySettings* settings, bool autoSelect,
                                          CertificateChooser chooser, bool sendProbeHello);
    // A TLS transport straight to the gateway: the remembered address, or each resolved one.
    CSSLDataTransport* ConnectDirect(const char* remoteAddress, uint16_t remotePort,
                                     const char* serverName, int verifyServer, bool autoSelect,
                                     CertificateChooser chooser, bool sendProbeHello);

    uint32_t GetLastError() const { return m_lastError; }

    void OnConnectionDropByRemotePeer(OrvelSocket::CSocketConnection* connection) override;
    void OnConnectionResetByRemotePeer(OrvelSocket::CSocketConnection* connection,
                                       DWORD error) override;
    void OnConnectionError(int operation, OrvelSocket::CSocketConnection* connection,
                           OrvelSocket::CSocketIOBuffer* buffer, DWORD error) override;
    void OnReadCompleted(OrvelSocket::CSocketConnection*, OrvelSocket::CSocketIOBuffer*,
                         DWORD) override {}
    void OnWriteCompleted(OrvelSocket::CSocketConnection*, OrvelSocket::CSocketIOBuffer*) override {
    }

private:
    // A connected TCP transport to the address, or null (the last error set).
    class CIOCPDataTransport* OpenTcp(const OrvelSocket::SockAddr& address);
    // Lays TLS over lower (whose reference stays with the caller); null (last error set) on
    // failure.
    CSSLDataTransport* StartTls(ITunnelDataTransport* lower, const char* serverName,
                                int verifyServer, bool autoSelect, CertificateChooser chooser,
                                bool sendProbeHello);
    // Fills the proxy authentication record from the settings before a proxy attempt.
    void FillProxyAuth(const ProxySettings& settings);

    ProxyAuthRecord m_proxyAuth;
    uint32_t m_lastError = 0;
    int m_vpnServerFlag = 0;
};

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
// The entry of the download manager: a TLS transport to host:port, or null with the manager's
// last error in *error.
CSSLDataTransport* SecurityGateway(uint32_t* error, const char* host, uint16_t port,
                                   ProxySettings* settings);
