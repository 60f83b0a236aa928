// The bottom tunnel layer: one completion-port connection whose synchronous and asynchronous
// reads and writes back the transport operations. Outgoing datagrams are framed for the Vimba
// Tunnel peer.
#pragma once

#include <deque>

#include "common/Handle.h"
#include "socket/CSocketConnection.h"
#include "tunnel/ITunnelDataTransport.h"

// Connection user-data slots read or cleared by the TCP transport.
enum : size_t {
    SLOT_VIMBA_CORE_ID = 3,    // numeric: core id of the datagram peer; 0 sends data unframed
    SLOT_VIMBA_NO_HEADER = 4,  // numeric: non-zero sends the payload without the 4-byte header
};

class CIOCPDataTransport : public ITunnelDataTransport {
public:
    // Takes one reference to the connection (which may be null) until destruction.
    explicit CIOCPDataTransport(OrvelSocket::CSocketConnection* connection);
    ~CIOCPDataTransport() override;

    bool Init() override;
    void Close() override;
    void ShutdownSend() override;
    long GetPendingReads() override;
    uint16_t GetTransportType() override;
    OrvelSocket::SockAddrHost GetLocalAddress() override;
    OrvelSocket::SockAddrHost GetRemoteAddress() override;
    uint16_t GetRemotePort() override;
    bool ReadSync(size_t maxBytes, OrvelSocket::CSocketIOBuffer** out, DWORD timeoutMs) override;
    bool WriteSync(const void* data, size_t length, DWORD timeoutMs) override;
    void StartRead() override;
    // Queues the buffer; the head of the queue is the one being written. Only the first buffer
    // of an empty queue goes to the connection at once, the others when WriteCompleted reaches
    // them. A datagram buffer is framed in place, or copied into a new buffer when the frame
    // does not fit (the caller's buffer then stays as it was). Once the connection takes no
    // more writes the call fails and the queue is dropped.
    bool WriteAsync(OrvelSocket::CSocketIOBuffer* buffer) override;
    // Drops the finished head of the queue and starts writing the next buffer.
    void WriteCompleted() override;
    void AddData(OrvelSocket::CSocketIOBuffer* buffer) override;
    OrvelSocket::CSocketIOBuffer* TakeData() override;

    OrvelSocket::CSocketConnection* GetConnection() const { return m_pSocketConnection.Get(); }
    // Buffers waiting in the write queue, the one being written included.
    size_t GetQueuedWriteCount();

private:
    // The address of the local (or remote) end as a resolved host; uninitialised on failure.
    OrvelSocket::SockAddrHost QueryAddress(bool local);
    // The buffer to queue for a datagram: the source framed in place, or a new buffer holding
    // the frame when the source is too small; empty when no buffer could be made.
    OrvelSocket::BufferPtr FrameDatagram(OrvelSocket::CSocketIOBuffer* source);

    RefPtr<OrvelSocket::CSocketConnection> m_pSocketConnection;
    OrvelSocket::CSocketIOBuffer* volatile m_pKeptData;
    CriticalSection m_writeLock;
    std::deque<OrvelSocket::BufferPtr> m_writeQueue;
};
