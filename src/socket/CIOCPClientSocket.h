// The engine with outgoing connections.
#pragma once

#include "socket/CIOCPSocket.h"

namespace OrvelSocket {

class SockAddr;
class Socket;

class CIOCPClientSocket : public CIOCPSocket {
public:
    using CIOCPSocket::CIOCPSocket;

    // Connects a new blocking-created socket to the address and attaches it as a stream
    // connection; null on failure. The options are not used by the connect itself.
    virtual CSocketConnection* Connect(const SockAddr& address, const void* options = nullptr);
    // As Connect, with the connect bounded by timeoutMs (0: no limit). A connect that runs out
    // of time is logged and leaves WSAETIMEDOUT as the last error.
    CSocketConnection* ConnectWithin(const SockAddr& address, DWORD timeoutMs);
    // Binds a new socket to localAddress (network order):localPort (host order), connects it
    // to the IPv4 address and attaches it; null on failure, with a bind error in *error.
    virtual CSocketConnection* ConnectBound(const SockAddr& address, uint32_t localAddress,
                                            uint16_t localPort, int* error);

private:
    bool ConnectOverlapped(Socket* socket, const SockAddr& address, DWORD timeoutMs,
                           CSocketConnection** result);
};

}  // namespace OrvelSocket
