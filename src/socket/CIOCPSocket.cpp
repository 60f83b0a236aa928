// Runs the completion-port side of the socket engine: it attaches sockets and file handles as
// CSocketConnection objects, recycles those objects, and dispatches completed packets. Connections
// move between an active list and a free list under m_connectionLock. Buffers come from the
// CAllocator base. PostOperation queues a packet carrying a reference on both the connection and
// the buffer. HandleOperation adopts those references and routes each packet by the operation code
// stored in its buffer. An accept runs in two steps on one buffer: AcceptPost opens a socket and
// issues AcceptEx, then AcceptCompleted finishes it and reports through OnConnectionAccepted or
// OnAcceptFailed.
#define ORVEL_LOG_FILE L"OrvelIOCPSocket.cpp"

#include "socket/CIOCPSocket.h"

#include <mswsock.h>

#include <stdexcept>

#include "common/Handle.h"
#include "common/Loglib.h"
#include "socket/CSocketConnection.h"
#include "socket/CSocketIOBuffer.h"
#include "socket/IIOPool.h"
#include "socket/SockAddr.h"
#include "socket/SockAddrHost.h"
#include "socket/Socket.h"
#include "socket/SocketFunctions.h"

namespace OrvelSocket {

namespace {

// AcceptEx address room: an IPv4 socket address plus the 16 bytes the call requires.
constexpr DWORD kAcceptAddressLength = sizeof(sockaddr_in) + 16;
// Data size of a buffer made for a request posted without one.
constexpr size_t kPostBufferSize = 4096;

// The static_cast holds because CSocketConnection derives from the list node type.
CSocketConnection* AsConnection(CNodeList::Node* node) {
    return static_cast<CSocketConnection*>(node);
}

}  // namespace

// The CAllocator base is built first and may throw. A failure to create the connection lock throws
// as well.
CIOCPSocket::CIOCPSocket(size_t bufferSize, size_t maxFreeBuffers, size_t maxFreeConnections,
                         size_t userDataSlots, IIOPool* pool)
    : CAllocator(bufferSize, maxFreeBuffers),
      m_pPool(pool),
      m_maxFreeConnections(maxFreeConnections),
      m_userDataSlots(userDataSlots) {
    if (!::InitializeCriticalSectionAndSpinCount(&m_connectionLock, 0)) {
        throw std::runtime_error("CIOCPSocket: lock creation failed");
    }
}

CIOCPSocket::~CIOCPSocket() {
    {
        // Recycled connections are closed and unreferenced; only they can safely go.
        CriticalSectionLock guard(&m_connectionLock);
        // Only free-list connections are deleted here. Active ones are not touched.
        while (CNodeList::Node* node = m_freeConnections.PopNode()) {
            delete AsConnection(node);
        }
    }
    ::DeleteCriticalSection(&m_connectionLock);
}

uint64_t CIOCPSocket::GetActiveConnectionCount() const {
    CriticalSectionLock guard(&m_connectionLock);
    return m_activeConnections.Count();
}

uint64_t CIOCPSocket::GetFreeConnectionCount() const {
    CriticalSectionLock guard(&m_connectionLock);
    return m_freeConnections.Count();
}

bool CIOCPSocket::PostOperation(CSocketConnection* connection, CSocketIOBuffer* buffer,
                                uint64_t operation) {
    if (connection == nullptr) {
        return false;
    }
    // The packet carries a reference on both; they go with it once it is posted.
    BufferPtr posted = buffer != nullptr
                           ? BufferPtr(buffer)
                           : BufferPtr::Adopt(CSocketIOBuffer::CreateOwned(kPostBufferSize));
    // A caller without a buffer gets a new owned buffer of 4096 bytes. If it cannot be made,
    // nothing is posted and false is returned.
    if (!posted) {
        ORVEL_LOGA(LOG_ERROR, "buffer alloc failed.\n");
        return false;
    }
    posted->SetOperation(operation);
    RefPtr<CSocketConnection> target(connection);
    // The completion key is the connection pointer and the byte count is 0. HandleOperation
    // receives both, together with the buffer behind the OVERLAPPED.
    if (m_pPool == nullptr ||
        !m_pPool->Post(reinterpret_cast<ULONG_PTR>(connection), 0, posted->GetOverlapped())) {
        ORVEL_LOGA(LOG_ERROR, "PostQueuedCompletionStatus error %d\n",
                   static_cast<int>(::GetLastError()));
        return false;
    }
    // The references move to the queued packet. On the failure paths above, target and posted drop
    // what they hold as they go out of scope.
    target.Detach();
    posted.Detach();
    return true;
}

void CIOCPSocket::HandleOperation(CSocketConnection* connection, CSocketIOBuffer* buffer,
                                  DWORD bytes, DWORD error) {
    if (buffer == nullptr) {
        ORVEL_LOGA(LOG_ERROR, "CIOCPSocket::HandleOperation() - Unexpected - pBuffer is 0\n");
        return;
    }
    // The references the completed operation carried, dropped when it is handled.
    RefPtr<CSocketConnection> connectionReference = RefPtr<CSocketConnection>::Adopt(connection);
    BufferPtr bufferReference = BufferPtr::Adopt(buffer);
    // The code is set by the poster or by the method that issued the I/O. AcceptPost, for example,
    // rewrites IO_Accept_Post to IO_Accept_Completed, so that when AcceptEx finishes, the same
    // buffer is routed to AcceptCompleted.
    switch (buffer->GetOperation()) {
        case IO_Read_Post:
            connection->IssueRead(buffer);
            break;
        case IO_Read_Completed:
            connection->ReadCompleted(buffer, bytes, error);
            break;
        case IO_Write_Post:
            connection->IssueWrite(buffer);
            break;
        case IO_Write_Completed:
            connection->WriteCompleted(buffer, bytes, error);
            break;
        case IO_Accept_Post:
            // On failure, AcceptPost has already called OnAcceptFailed, and both references are
            // dropped here.
            if (AcceptPost(connection, buffer)) {
                // The accept's completion carries both references.
                connectionReference.Detach();
                bufferReference.Detach();
            }
            break;
        case IO_Accept_Completed:
            AcceptCompleted(connection, buffer, error);
            break;
        default:
            ORVEL_LOGA(LOG_ERROR, "CIOCPSocket::HandleOperation() - Unexpected operation\n");
            // An operation this engine never posts: its references are not ours to drop.
            connectionReference.Detach();
            bufferReference.Detach();
            break;
    }
}

// Issues AcceptEx on a listening connection; true when the accept is pending.
bool CIOCPSocket::AcceptPost(CSocketConnection* listening, CSocketIOBuffer* buffer) {
    // The code is set before AcceptEx can complete, so the completion is dispatched to
    // AcceptCompleted.
    buffer->SetOperation(IO_Accept_Completed);
    SOCKET listenSocket = listening->GetSocket();

    LPFN_ACCEPTEX acceptEx = nullptr;
    GUID acceptExId = WSAID_ACCEPTEX;
    DWORD returned = 0;
    if (::WSAIoctl(listenSocket, SIO_GET_EXTENSION_FUNCTION_POINTER, &acceptExId,
                   sizeof(acceptExId), &acceptEx, sizeof(acceptEx), &returned, nullptr,
                   nullptr) != 0 ||
        acceptEx == nullptr) {
        ORVEL_LOGA(LOG_ERROR, "SIO_GET_EXTENSION_FUNCTION_POINTERerror: %d\n", ::WSAGetLastError());
        OnAcceptFailed(listening, buffer);
        return false;
    }
    // sizeof(sockaddr_in) is 16, so each address room is 32 bytes and the buffer needs at least
    // 64. With a data length of 0, AcceptEx completes as soon as a connection arrives, without
    // waiting for its first data.
    if (buffer->GetCapacity() < 2 * kAcceptAddressLength) {
        ORVEL_LOGA(LOG_ERROR, "AcceptEx failed, last error: %d\n", WSAEINVAL);
        OnAcceptFailed(listening, buffer);
        return false;
    }
    SOCKET accepted = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (accepted == INVALID_SOCKET) {
        ORVEL_LOGA(LOG_ERROR, "WSASocket error %d\n", ::WSAGetLastError());
        OnAcceptFailed(listening, buffer);
        return false;
    }
    // The listening connection holds the new socket, because the completion brings back only the
    // connection and the buffer.
    listening->SetNumber(SLOT_ACCEPT_SOCKET, static_cast<uint64_t>(accepted));
    *buffer->GetOverlapped() = OVERLAPPED();
    // The OVERLAPPED is cleared first because the buffer may carry state from an earlier
    // operation. Both immediate success and WSA_IO_PENDING count as a pending accept.
    DWORD received = 0;
    if (acceptEx(listenSocket, accepted, buffer->GetData(), 0, kAcceptAddressLength,
                 kAcceptAddressLength, &received, buffer->GetOverlapped()) ||
        ::WSAGetLastError() == WSA_IO_PENDING) {
        return true;
    }
    ORVEL_LOGA(LOG_ERROR, "AcceptEx failed, last error: %d\n", ::WSAGetLastError());
    // The slot is cleared before the socket is closed, so no later completion can pick up the
    // closed socket.
    listening->SetNumber(SLOT_ACCEPT_SOCKET, 0);
    ::closesocket(accepted);
    OnAcceptFailed(listening, buffer);
    return false;
}

void CIOCPSocket::AcceptCompleted(CSocketConnection* listening, CSocketIOBuffer* buffer,
                                  DWORD error) {
    // The socket is taken from the slot and the slot cleared before any check, so every return
    // path leaves the slot empty.
    SOCKET accepted = static_cast<SOCKET>(listening->GetNumber(SLOT_ACCEPT_SOCKET));
    listening->SetNumber(SLOT_ACCEPT_SOCKET, 0);
    int type = static_cast<int>(listening->GetUserDataNumber(SLOT_TYPE));
    unsigned l4id = listening->GetUserDataNumber(SLOT_L4_ID);
    // Every failure closes the socket made for the accept so that it cannot leak.
    auto fail = [&]() {
        if (accepted != 0 && accepted != INVALID_SOCKET) {
            ::closesocket(accepted);
        }
    };

    if (error != 0) {
        fail();
        // A cancel error is logged only. It is not reported through OnAcceptFailed.
        if (IsLocalCancelError(error)) {
            ORVEL_LOGA(LOG_WARNING, "accept cancelled, type: %d, l4 id: %u\n", type, l4id);
            return;
        }
        ORVEL_LOGA(LOG_WARNING, "accept error %d, type: %d, l4 id: %u\n", static_cast<int>(error),
                   type, l4id);
        OnAcceptFailed(listening, buffer);
        return;
    }
    if (accepted == 0 || accepted == INVALID_SOCKET) {
        ORVEL_LOGA(LOG_ERROR, "IO_Accept_Completed: accept socket lost\n");
        OnAcceptFailed(listening, buffer);
        return;
    }
    SOCKET listenSocket = listening->GetSocket();
    // SO_UPDATE_ACCEPT_CONTEXT gives the accepted socket the listener's context. Without it, calls
    // such as getpeername or shutdown fail on a socket accepted with AcceptEx.
    if (::setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                     reinterpret_cast<const char*>(&listenSocket), sizeof(listenSocket)) != 0) {
        ORVEL_LOGA(LOG_ERROR, "IO_Accept_Completed: SO_UPDATE_ACCEPT_CONTEXT error: %d\n",
                   ::WSAGetLastError());
        fail();
        OnAcceptFailed(listening, buffer);
        return;
    }
    LPFN_GETACCEPTEXSOCKADDRS getAddresses = nullptr;
    GUID getAddressesId = WSAID_GETACCEPTEXSOCKADDRS;
    DWORD returned = 0;
    if (::WSAIoctl(listenSocket, SIO_GET_EXTENSION_FUNCTION_POINTER, &getAddressesId,
                   sizeof(getAddressesId), &getAddresses, sizeof(getAddresses), &returned, nullptr,
                   nullptr) != 0 ||
        getAddresses == nullptr) {
        ORVEL_LOGA(LOG_ERROR, "IO_Accept_Completed: WSAID_GETACCEPTEXSOCKADDRS error %d\n",
                   ::WSAGetLastError());
        fail();
        OnAcceptFailed(listening, buffer);
        return;
    }
    sockaddr* local = nullptr;
    sockaddr* remote = nullptr;
    int localLength = 0;
    int remoteLength = 0;
    // The addresses are parsed from the buffer AcceptEx filled, using the same zero data length
    // and room sizes. local and remote point into that buffer, which HandleOperation keeps alive
    // until this call returns.
    getAddresses(buffer->GetData(), 0, kAcceptAddressLength, kAcceptAddressLength, &local,
                 &localLength, &remote, &remoteLength);
    // The reference from AttachSocket is dropped when this function returns. A handler that keeps
    // the connection needs its own reference.
    const RefPtr<CSocketConnection> connection =
        RefPtr<CSocketConnection>::Adopt(AttachSocket(KIND_STREAM, accepted));
    if (!connection) {
        fail();
        OnAcceptFailed(listening, buffer);
        return;
    }
    OnConnectionAccepted(listening, connection.Get(), local, remote);
}

// A failure returns 0 for an invalid host or port, and INVALID_SOCKET when the socket cannot be
// created or bound. Callers need to test both.
SOCKET CIOCPSocket::BindSocket(const char* host, uint16_t port) {
    SockAddrHost resolved(host);
    if (!resolved.isValid()) {
        ORVEL_LOGA(LOG_ERROR, "szRemoteAddress:%s is invalid, error:%s \n",
                   host != nullptr ? host : "", resolved.getError().c_str());
        return 0;
    }
    Socket socket(SOCK_STREAM, resolved.getFamily(), 0, 0);
    SOCKET handle = socket.getHandle();
    if (handle == 0 || handle == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    SockAddr address(port, resolved, resolved.getFamily());
    if (!address.isValid()) {
        ORVEL_LOGA(LOG_ERROR, "usRemotePort:%d is invalid, host:%s\n", static_cast<int>(port),
                   host != nullptr ? host : "");
        ::closesocket(handle);
        return 0;
    }
    if (socket.bind(address)) {
        return handle;
    }
    ::closesocket(handle);
    return INVALID_SOCKET;
}

SOCKET CIOCPSocket::CreateBoundSocket(uint32_t address, uint16_t port, int* error) {
    SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket == INVALID_SOCKET) {
        int code = ::WSAGetLastError();
        ORVEL_LOGA(LOG_ERROR, "WSASocket error %d\n", code);
        if (error != nullptr) {
            *error = code;
        }
        return INVALID_SOCKET;
    }
    // The socket is closed when binding fails, so the caller receives either a bound socket or
    // INVALID_SOCKET.
    if (!BindIPv4Socket(socket, address, port, error)) {
        ::closesocket(socket);
        return INVALID_SOCKET;
    }
    return socket;
}

CSocketConnection* CIOCPSocket::AttachHandle(HANDLE handle) {
    return Attach(KIND_FILE, INVALID_SOCKET, handle, true);
}

CSocketConnection* CIOCPSocket::AttachSocket(uint32_t kind, SOCKET socket) {
    // Kinds above KIND_NO_DATA are refused. File handles are attached through AttachHandle.
    if (kind > KIND_NO_DATA) {
        return nullptr;
    }
    return Attach(kind, socket, INVALID_HANDLE_VALUE, true);
}

CSocketConnection* CIOCPSocket::AttachStreamUnbound(SOCKET socket) {
    // Both 0 and INVALID_SOCKET are refused. The connection is attached without joining the port,
    // and that happens later with its first asynchronous operation.
    if (socket == 0 || socket == INVALID_SOCKET) {
        return nullptr;
    }
    return Attach(KIND_STREAM, socket, INVALID_HANDLE_VALUE, false);
}

bool CIOCPSocket::BindToPort(CSocketConnection* connection) {
    // A file connection registers its HANDLE and any other kind registers its socket. The
    // connection pointer is the key that comes back to HandleOperation.
    HANDLE target = connection->GetKind() == KIND_FILE
                        ? connection->GetHandle()
                        : reinterpret_cast<HANDLE>(connection->GetSocket());
    if (m_pPool == nullptr ||
        m_pPool->Associate(target, reinterpret_cast<ULONG_PTR>(connection)) == nullptr) {
        ORVEL_LOGA(LOG_ERROR, "AttachSocket: CreateIoCompletionPort error %d\n",
                   static_cast<int>(::GetLastError()));
        return false;
    }
    return true;
}

CSocketConnection* CIOCPSocket::Attach(uint32_t kind, SOCKET socket, HANDLE handle,
                                       bool bindToPort) {
    CSocketConnection* connection = nullptr;
    {
        CriticalSectionLock guard(&m_connectionLock);
        if (!m_freeConnections.Empty()) {
            connection = AsConnection(m_freeConnections.PopNode());
            // A recycled connection that is still open is closed internally before it is reused.
            if (connection->IsOpen()) {
                connection->InternalClose();
            }
        } else {
            // Only new connections need the owner set. Recycled ones come from this engine's own
            // free list.
            connection = new CSocketConnection(static_cast<size_t>(m_userDataSlots));
            connection->SetOwner(this);
        }
        connection->Attach(kind, socket, handle, bindToPort);
        m_activeConnections.PushNode(connection);
    }
    // The port association is made outside the lock. On failure, the connection is already on the
    // active list and goes back through Release.
    if (bindToPort && !BindToPort(connection)) {
        // Not bound to the port: give the socket back to the caller untouched.
        connection->Attach(kind, INVALID_SOCKET, INVALID_HANDLE_VALUE, true);
        connection->Release();
        return nullptr;
    }
    return connection;
}

void CIOCPSocket::DestroyConnection(CSocketConnection* connection) {
    delete connection;
}

void CIOCPSocket::ReleaseConnection(CSocketConnection* connection) {
    if (connection == nullptr) {
        ORVEL_LOGA(LOG_ERROR, "socket is NULL\n");
        return;
    }
    // Close and OnConnectionReleased run before the lock is taken, so they never run while
    // m_connectionLock is held.
    connection->Close();
    OnConnectionReleased(connection);
    CriticalSectionLock guard(&m_connectionLock);
    m_activeConnections.RemoveNode(connection);
    // With a limit of 4 and four free connections already pooled, the next one is deleted. A limit
    // of 0 pools every released connection.
    if (m_maxFreeConnections != 0 && m_freeConnections.Count() >= m_maxFreeConnections) {
        DestroyConnection(connection);
    } else {
        m_freeConnections.PushNode(connection);
    }
}

}  // namespace OrvelSocket
