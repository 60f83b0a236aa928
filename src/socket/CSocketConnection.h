// One socket (or file handle) bound to an engine's completion port, reference counted.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "socket/CNodeList.h"
#include "socket/CUserData.h"

namespace OrvelSocket {

class CIOCPSocket;
class CSocketIOBuffer;
class IAllocator;

// Connection kinds.
enum ConnectionKind : uint32_t {
    KIND_STREAM = 0,    // TCP stream socket
    KIND_DATAGRAM = 1,  // UDP socket, sends to string slot 1 : numeric slot 2
    KIND_NO_DATA = 2,   // socket that only accepts and closes (a listener)
    KIND_FILE = 3,      // overlapped file handle
};

// Results of ReadSync and WriteSync.
enum SyncResult : int {
    SYNC_SUCCESS = 1,
    SYNC_TIMEOUT = 2,      // also: the previous synchronous read is still pending
    SYNC_ERROR = 3,        // not open, send side shut, post failed, or a transfer error
    SYNC_NO_BUFFER = 4,    // no buffer could be made
    SYNC_WAIT_FAILED = 6,  // the wait itself failed
    SYNC_CANCELLED = 7,    // the cancel handle was signalled
    SYNC_PEER_CLOSED = 8,  // the peer closed the connection (no data, no error)
};

// User-data slots that the engine itself reads.
enum : size_t {
    SLOT_ACCEPT_SOCKET = 0,  // numeric: socket created for the pending accept
    SLOT_DATA1 = 1,          // numeric: printed as "data 1" in close and write-failure logs
    SLOT_DEST_PORT = 2,      // numeric: datagram destination port (host order)
    SLOT_DEST_HOST = 1,      // string: datagram destination host
    SLOT_TYPE = 8,           // numeric: printed as "type" in completion logs
    SLOT_L4_ID = 11,         // numeric: printed as "l4 id" in completion logs
};

// True for the errors of I/O cut off by a close on this side: ERROR_OPERATION_ABORTED, and the
// ERROR_HANDLES_CLOSED (676) that Wine reports for reads pending when closesocket runs.
bool IsLocalCancelError(DWORD error);

class CSocketConnection : public CNodeList::Node, public CUserData {
public:
    // Made only by CIOCPSocket::AttachSocket / AttachHandle.
    explicit CSocketConnection(size_t userDataSlots);
    ~CSocketConnection();
    CSocketConnection(const CSocketConnection&) = delete;
    CSocketConnection& operator=(const CSocketConnection&) = delete;

    // Connections alive in the process: lets tests prove nothing leaked.
    static long LiveCount();

    long AddRef();
    // Drops one reference. At zero an open connection is aborted (linger 0) and the connection
    // goes back to its engine. Releasing at zero does nothing.
    long Release();

    // Posts an asynchronous read; with no buffer one comes from the connection's own allocator
    // or the engine. The data arrives in the engine's OnReadCompleted.
    bool Read(CSocketIOBuffer* buffer = nullptr);
    // Posts an asynchronous write of the buffer's bytes from its start to its used length. Every
    // posted write ends in the engine's OnWriteCompleted, also one that fails as it is issued;
    // such a failure is reported as an error first and closes a stream connection, whose bytes
    // can no longer follow in order.
    bool Write(CSocketIOBuffer* buffer);
    // Reads up to `length` bytes; on SYNC_SUCCESS *out receives a buffer the caller releases.
    // Bytes kept from an abandoned read are returned at once without waiting for more. Every
    // wait ends at the time-out or when the cancel handle is signalled.
    // On a stream connection without another read outstanding the read is issued on the
    // caller's thread and completes through the connection's own event, not through a worker.
    // Such a read that times out or is cancelled is cancelled, bytes that arrived first are
    // returned, and a read is left outstanding on the workers to keep later bytes.
    int ReadSync(size_t length, CSocketIOBuffer** out, DWORD timeoutMs, HANDLE cancel = nullptr);
    // Writes the bytes (one send); *written receives the count sent on SYNC_SUCCESS.
    // On a stream connection the send is issued on the caller's thread like a read. A send that
    // times out or is cancelled is never withdrawn (that would cut the stream): it stays
    // pending with its own copy of the bytes, still counted as a pending write, and finishes on
    // its own; the next WriteSync waits for it first.
    // The OVERLAPPED and the event of the direct road's reads, for the connect of a new stream
    // connection (no read can be pending before it).
    OVERLAPPED* ConnectOverlapped() { return &m_directRead; }
    HANDLE ConnectEvent() const { return m_hDirectReadEvent; }
    int WriteSync(const void* data, size_t length, size_t* written, DWORD timeoutMs,
                  HANDLE cancel = nullptr);

    // 0 receive, 1 send, 2 both. A send-side shutdown waits for the pending writes.
    void Shutdown(int how);
    // Linger 0, then close.
    void AbortiveClose();
    void InternalClose();
    void Close();

    // Fill a 28-byte address (room for IPv6); false on failure.
    bool GetSockName(sockaddr_in6* address);
    bool GetPeerName(sockaddr_in6* address);

    bool IsOpen() const;
    uint32_t GetKind() const { return m_kind; }
    SOCKET GetSocket() const { return m_socket; }
    HANDLE GetHandle() const { return m_handle; }
    CIOCPSocket* GetOwner() const { return m_pOwner; }
    long GetRefCount() const { return static_cast<long>(m_refCount); }
    long GetPendingReads() const { return static_cast<long>(m_pendingReads); }
    long GetPendingWrites() const { return m_pendingWrites; }
    bool IsReadShut() const { return m_readShut.load(); }
    bool IsSendShut() const { return m_sendShut.load(); }
    // Bytes kept from synchronous reads whose caller gave up.
    size_t GetLeftoverSize() const;

    // Optional buffer source tried before the engine's; cleared when the connection is reused.
    void SetAllocator(IAllocator* allocator) { m_pAllocator = allocator; }
    IAllocator* GetAllocator() const { return m_pAllocator; }

    // Numeric slots store a 32-bit value zero-extended and read back the low 32 bits.
    uint32_t GetUserDataNumber(size_t slot) const;
    void SetUserDataNumber(size_t slot, uint32_t value);
    std::string GetUserDataString(size_t slot) const;
    void SetUserDataString(size_t slot, const std::string& value);

private:
    friend class CIOCPSocket;
    friend class CWorkerThread;

    class Lock;
    struct DirectWrite;

    // Engine side.
    void SetOwner(CIOCPSocket* owner);
    // Gives a fresh or recycled connection its socket or handle and clears its state;
    // boundToPort false leaves the binding to the owner's port to BindToPort.
    void Attach(uint32_t kind, SOCKET socket, HANDLE handle, bool boundToPort);
    // Binds the socket to the owner's port unless it is already; false when it cannot be. Every
    // road that hands an operation to the workers comes through here first.
    bool BindToPort();
    void IssueRead(CSocketIOBuffer* buffer);
    void IssueWrite(CSocketIOBuffer* buffer);
    void ReadCompleted(CSocketIOBuffer* buffer, DWORD bytes, DWORD error);
    void WriteCompleted(CSocketIOBuffer* buffer, DWORD bytes, DWORD error);
    // Hands a finished write (bytes sent, or 0 and the error) to its waiting writer or, for an
    // asynchronous write, to the owner's OnWriteCompleted; then WriteDone.
    void FinishWrite(CSocketIOBuffer* buffer, DWORD bytes, DWORD error);
    // The outstanding synchronous read has its outcome (or its late data kept): wake the reader.
    void EndSyncRead();
    void WriteDone();
    void OnPeerClosed();
    void ReportReset(DWORD error);
    void ReportError(int direction, CSocketIOBuffer* buffer, DWORD error);
    void ShutdownSocket(int how);
    // Waits for syncEvent or, when given, the cancel handle (index 1).
    DWORD WaitForSyncEvent(HANDLE cancel, DWORD timeoutMs) const;
    // Takes up to `max` bytes of leftover into the buffer; returns the number moved.
    size_t TakeLeftover(CSocketIOBuffer* buffer, size_t max);
    // The reports of a read that ended without data: peer close, local cancel or error.
    void ReadEndedWithoutData(CSocketIOBuffer* buffer, DWORD error);
    // A write that failed as it was issued: reported, the stream closed, the write ended.
    void WriteIssueFailed(CSocketIOBuffer* buffer, DWORD error);
    // Posts a read on the workers for a synchronous reader that has left; its bytes go to
    // leftover. `length` is the reader's size.
    void PostAbandonedRead(size_t length);
    // The worker road: the read posted to the pool, its completion awaited.
    int ReadOnWorkers(CSocketIOBuffer* result, size_t length, DWORD timeoutMs, ULONGLONG startTick,
                      HANDLE cancel);
    // The direct road (stream connections): the read or write on the caller's thread.
    int ReadDirect(CSocketIOBuffer* buffer, DWORD timeoutMs, ULONGLONG startTick, HANDLE cancel);
    int WriteDirect(const void* data, size_t length, size_t* written, DWORD timeoutMs,
                    HANDLE cancel);
    // Waits within the time-out for a write parked by an earlier caller to finish; 0 when none
    // is left, else the SyncResult to return.
    int AwaitParkedWrite(DWORD timeoutMs, ULONGLONG startTick, HANDLE cancel);
    // Leaves a pending direct write to finish on its own (see WriteSync).
    void ParkWrite(DirectWrite* write);
    // Ends a direct write with its outcome through the engine's completion logic.
    void FinishDirectWrite(CSocketIOBuffer* buffer, DWORD bytes, DWORD error);
    // Keeps a finished direct write's OVERLAPPED and event for the next one.
    void KeepDirectWrite(DirectWrite* write);
    static void CALLBACK ParkedWriteSignalled(void* context, BOOLEAN timedOut);

    mutable CRITICAL_SECTION m_lock;
    CIOCPSocket* m_pOwner = nullptr;
    SOCKET m_socket = INVALID_SOCKET;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    volatile LONG m_refCount = 1;
    volatile LONG m_pendingWrites = 0;
    volatile LONG m_pendingReads = 0;
    std::atomic<bool> m_readShut{false};
    std::atomic<bool> m_sendShut{false};
    volatile LONG m_peerClosedNotified = 0;
    std::atomic<bool> m_boundToPort{false};
    uint32_t m_kind = KIND_STREAM;
    std::string m_leftover;
    HANDLE m_hSyncEvent = nullptr;
    volatile LONG m_syncReadActive = 0;
    // The read buffer of the outstanding synchronous read, to tell its completion apart.
    CSocketIOBuffer* volatile m_pSyncReadBuffer = nullptr;
    IAllocator* m_pAllocator = nullptr;
    // The direct read's OVERLAPPED and event, held by one ReadSync at a time (m_directReadBusy).
    OVERLAPPED m_directRead = {};
    HANDLE m_hDirectReadEvent = nullptr;
    volatile LONG m_directReadBusy = 0;
    // Set while a reader waits for a worker to issue the read it leaves behind; the worker then
    // signals m_hDirectReadEvent.
    volatile LONG m_announceIssue = 0;
    // The next direct write's OVERLAPPED and event, kept from write to write.
    DirectWrite* m_pDirectWrite = nullptr;
    // Writes that timed-out writers left pending, and the event set when none is left.
    volatile LONG m_parkedWrites = 0;
    HANDLE m_hParkedDone = nullptr;
};

}  // namespace OrvelSocket
