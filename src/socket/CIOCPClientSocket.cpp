#define ORVEL_LOG_FILE L"OrvelIOCPSocket.cpp"

#include "socket/CIOCPClientSocket.h"

#include "common/Loglib.h"
#include "socket/CSocketConnection.h"
#include "socket/SockAddr.h"
#include "socket/Socket.h"
#include "socket/SocketFunctions.h"

namespace OrvelSocket {

namespace {

// Requests and handshake messages are small writes that each wait for an answer: sent at once,
// not held back for the acknowledgement of the previous one.
void SendAtOnce(SOCKET handle) {
    BOOL noDelay = TRUE;
    if (::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                     sizeof(noDelay)) != 0) {
        ORVEL_LOGA(LOG_WARNING, "setsockopt TCP_NODELAY error %d\n", ::WSAGetLastError());
    }
}

// Logs a failed connect, a bounded one that ran out of time first as such (its last error is
// then WSAETIMEDOUT).
void LogConnectFailure(const SockAddr& address, const Socket& socket, DWORD timeoutMs) {
    if (timeoutMs != 0 && socket.getError() == "timed out") {
        ORVEL_LOGA(LOG_WARNING, "connect to ip:%s timed out after %u ms\n",
                   address.getHost().getAddressString().c_str(), static_cast<unsigned>(timeoutMs));
        ::WSASetLastError(WSAETIMEDOUT);
    }
    ORVEL_LOGA(LOG_WARNING, "connect to ip:%s socket failed error:%d\n",
               address.getHost().getAddressString().c_str(), ::WSAGetLastError());
}

}  // namespace

CSocketConnection* CIOCPClientSocket::Connect(const SockAddr& address, const void* /*options*/) {
    return ConnectWithin(address, 0);
}

CSocketConnection* CIOCPClientSocket::ConnectWithin(const SockAddr& address, DWORD timeoutMs) {
    if (!address.isValid()) {
        ORVEL_LOGA(LOG_ERROR, " CSocketConnection *Connect:invalid address:%s\n",
                   address.getError().c_str());
        return nullptr;
    }
    Socket socket(SOCK_STREAM, address.getFamily(), 0, 0);
    SOCKET handle = socket.getHandle();
    if (handle == 0 || handle == INVALID_SOCKET) {
        ORVEL_LOGA(LOG_ERROR, " CSocketConnection *Connect:invalid socket:%s\n",
                   socket.getError().c_str());
        return nullptr;
    }
    ORVEL_LOGA(LOG_INFO, "socket family:%u\n", static_cast<unsigned>(address.getFamily()));
    if (timeoutMs != 0) {
        CSocketConnection* connection = nullptr;
        if (ConnectOverlapped(&socket, address, timeoutMs, &connection)) {
            return connection;
        }
    }
    SocketTimeout limit = {};
    if (timeoutMs != 0) {
        limit.enabled = 1;
        limit.time.tv_sec = static_cast<long>(timeoutMs / 1000);
        limit.time.tv_usec = static_cast<long>(timeoutMs % 1000) * 1000;
    }
    if (socket.connect(address, limit)) {
        SendAtOnce(handle);
        CSocketConnection* connection = AttachSocket(KIND_STREAM, handle);
        if (connection == nullptr) {
            ::closesocket(handle);
        }
        return connection;
    }
    LogConnectFailure(address, socket, timeoutMs);
    // The Socket object never closes its handle itself.
    ::closesocket(handle);
    return nullptr;
}

// A bounded connect as one overlapped operation: the socket is bound to an any-address and
// wrapped as a connection first, and the connect ends through the connection's own event. False,
// with nothing done, when the provider cannot connect that way (the caller then connects as
// before); otherwise true, with the connection in *result or, after a failure (logged, the last
// error set), null.
bool CIOCPClientSocket::ConnectOverlapped(Socket* socket, const SockAddr& address, DWORD timeoutMs,
                                          CSocketConnection** result) {
    *result = nullptr;
    const LPFN_CONNECTEX connectEx = socket->findConnectEx();
    if (connectEx == nullptr) {
        return false;
    }
    const SOCKET handle = socket->getHandle();
    if (!socket->bindAny()) {
        ORVEL_LOGA(LOG_WARNING, "connect to ip:%s socket failed error:%d\n",
                   address.getHost().getAddressString().c_str(), ::WSAGetLastError());
        ::closesocket(handle);
        return true;
    }
    // The connect and the synchronous reads and writes end through the connection's own
    // events: the socket joins the port only with the connection's first asynchronous operation.
    CSocketConnection* connection = AttachStreamUnbound(handle);
    if (connection == nullptr) {
        ::closesocket(handle);
        return true;
    }
    if (socket->connectOverlapped(address, timeoutMs, connectEx, connection->ConnectEvent(),
                                  connection->ConnectOverlapped())) {
        SendAtOnce(handle);
        *result = connection;
        return true;
    }
    LogConnectFailure(address, *socket, timeoutMs);
    const int error = ::WSAGetLastError();
    connection->Close();
    connection->Release();
    ::WSASetLastError(error);
    return true;
}

CSocketConnection* CIOCPClientSocket::ConnectBound(const SockAddr& address, uint32_t localAddress,
                                                   uint16_t localPort, int* error) {
    SOCKET socket = CreateBoundSocket(localAddress, localPort, error);
    if (socket == INVALID_SOCKET) {
        ORVEL_LOGA(LOG_WARNING, "Create outbound socket failed.\n");
        return nullptr;
    }
    if (address.isValid() && address.getFamily() == AF_INET &&
        ConnectIPv4Socket(socket, *reinterpret_cast<const sockaddr_in*>(address.getSockAddr())) ==
            0) {
        CSocketConnection* connection = AttachSocket(KIND_STREAM, socket);
        if (connection != nullptr) {
            return connection;
        }
    }
    GracefulCloseSocket(&socket);
    return nullptr;
}

}  // namespace OrvelSocket
