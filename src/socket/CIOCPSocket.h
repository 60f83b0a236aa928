// The completion-port socket engine: owns connections, posts reads, writes and accepts on the
// pool's port, and turns each completion into an event for the derived class. It is its own
// buffer allocator.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "socket/CAllocator.h"
#include "socket/CNodeList.h"
#include "socket/ISocketConnectionEventListener.h"

namespace OrvelSocket {

class CSocketConnection;
class CSocketIOBuffer;
class IIOPool;

// Operation codes kept in a buffer while it travels through the port.
enum IOOperation : uint64_t {
    IO_Read_Post = 0,
    IO_Read_Completed = 1,
    IO_Write_Post = 2,
    IO_Write_Completed = 3,
    IO_Accept_Post = 4,
    IO_Accept_Completed = 5,
};

class CIOCPSocket : public ISocketConnectionEventListener, public CAllocator {
public:
    // bufferSize / maxFreeBuffers configure the allocator; maxFreeConnections 0 keeps every
    // released connection; the pool is not owned and must be started.
    CIOCPSocket(size_t bufferSize, size_t maxFreeBuffers, size_t maxFreeConnections,
                size_t userDataSlots, IIOPool* pool);
    // Deletes the recycled connections and every buffer of the allocator. Connections still
    // handed out are left alone.
    ~CIOCPSocket() override;

    // Takes back a connection whose last reference was released.
    virtual void ReleaseConnection(CSocketConnection* connection);
    // The peer closed its side in order (reported once per connection).
    virtual void OnConnectionDropByRemotePeer(CSocketConnection* /*connection*/) {}
    // The connection is being closed after an error.
    virtual void OnConnectionResetByRemotePeer(CSocketConnection* /*connection*/, DWORD /*error*/) {
    }
    // Queues a request (IO_Read_Post, IO_Write_Post, IO_Accept_Post) for a worker; a null buffer
    // gets a new 4096-byte one. False when nothing could be queued.
    virtual bool PostOperation(CSocketConnection* connection, CSocketIOBuffer* buffer,
                               uint64_t operation);
    // direction 0 read, 1 write.
    virtual void OnConnectionError(int /*direction*/, CSocketConnection* /*connection*/,
                                   CSocketIOBuffer* /*buffer*/, DWORD /*error*/) {}
    // Dispatches one completion (called by the pool's workers).
    virtual void HandleOperation(CSocketConnection* connection, CSocketIOBuffer* buffer,
                                 DWORD bytes, DWORD error);
    // A blocking stream socket bound to host:port (host order); 0 when the host or port is
    // invalid, INVALID_SOCKET when binding failed.
    virtual SOCKET BindSocket(const char* host, uint16_t port);
    // An overlapped TCP socket bound to address (network order):port (host order), or
    // INVALID_SOCKET with the Winsock error in *error.
    virtual SOCKET CreateBoundSocket(uint32_t address, uint16_t port, int* error);
    // Wraps an overlapped file handle as a KIND_FILE connection (closed with the connection).
    virtual CSocketConnection* AttachHandle(HANDLE handle);
    // Wraps a socket as a connection of the kind and binds it to the port; null when it cannot
    // be bound (the socket then stays the caller's).
    virtual CSocketConnection* AttachSocket(uint32_t kind, SOCKET socket);
    // Wraps a stream socket as a connection that is bound to the port only when it first needs
    // it: its first asynchronous read or write (the synchronous ones of a stream run without
    // the port). Null only when the socket is invalid; the socket then stays the caller's.
    CSocketConnection* AttachStreamUnbound(SOCKET socket);
    virtual void DestroyConnection(CSocketConnection* connection);
    // Data arrived for an asynchronous read.
    virtual void OnReadCompleted(CSocketConnection* connection, CSocketIOBuffer* buffer,
                                 DWORD bytes) = 0;
    // An asynchronous write finished.
    virtual void OnWriteCompleted(CSocketConnection* connection, CSocketIOBuffer* buffer) = 0;
    virtual void OnConnectionReleased(CSocketConnection* /*connection*/) {}
    virtual void OnAcceptFailed(CSocketConnection* /*listening*/, CSocketIOBuffer* /*buffer*/) {}
    // A new connection was accepted; it is released once after this returns, so keep a
    // reference to hold on to it.
    virtual void OnConnectionAccepted(CSocketConnection* /*listening*/,
                                      CSocketConnection* /*accepted*/, const sockaddr* /*local*/,
                                      const sockaddr* /*remote*/) {}

    IIOPool* GetPool() const { return m_pPool; }
    // Connections handed out / kept for reuse.
    uint64_t GetActiveConnectionCount() const;
    uint64_t GetFreeConnectionCount() const;

private:
    friend class CSocketConnection;

    bool AcceptPost(CSocketConnection* listening, CSocketIOBuffer* buffer);
    void AcceptCompleted(CSocketConnection* listening, CSocketIOBuffer* buffer, DWORD error);
    CSocketConnection* Attach(uint32_t kind, SOCKET socket, HANDLE handle, bool bindToPort);
    // Binds the connection's socket or handle to the pool's port, keyed by the connection;
    // false, logged, when it cannot be bound.
    bool BindToPort(CSocketConnection* connection);

    IIOPool* m_pPool;
    uint64_t m_maxFreeConnections;
    uint64_t m_userDataSlots;
    mutable CRITICAL_SECTION m_connectionLock;
    CNodeList m_activeConnections;
    CNodeList m_freeConnections;
};

}  // namespace OrvelSocket
