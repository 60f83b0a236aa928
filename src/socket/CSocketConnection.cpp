#define ORVEL_LOG_FILE L"OrvelIOCPSocket.cpp"

#include "socket/CSocketConnection.h"

#include <mswsock.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "common/Handle.h"
#include "common/Loglib.h"
#include "common/ReferenceCounter.h"
#include "socket/CIOCPSocket.h"
#include "socket/CSocketIOBuffer.h"
#include "socket/IAllocator.h"
#include "socket/Socket.h"
#include "socket/SockAddr.h"
#include "socket/SockAddrHost.h"

namespace OrvelSocket {

namespace {

std::atomic<long> g_liveConnections{0};

// Read buffer wait-state values shared between a synchronous reader and the worker that
// completes its read. Whoever changes the word from 0 first decides who keeps the data.
constexpr int64_t kReaderGaveUp = 1;        // the reader left: late data goes to leftover
constexpr int64_t kReadDelivered = 2;       // data is in the buffer for the reader
constexpr int64_t kReadNoData = 1LL << 32;  // finished without data; low 32 bits: error
constexpr int64_t kWriteWaiterGone = -1;    // write wait state: the waiter left

// An event as an OVERLAPPED carries it for the direct road: with its low bit set, the
// operation completes through the event alone and queues no packet on the completion port.
HANDLE NoPortEvent(HANDLE event) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
}

// The outcome an OVERLAPPED holds once its operation has ended: the bytes moved and the error
// as the completion port reports it (0 on success).
DWORD OverlappedOutcome(OVERLAPPED* overlapped, DWORD* bytes) {
    *bytes = 0;
    if (::GetOverlappedResult(nullptr, overlapped, bytes, FALSE)) {
        return 0;
    }
    return ::GetLastError();
}

// The result and log line of a synchronous read that ended without data.
int ReadWithoutDataResult(DWORD error) {
    if (error != 0) {
        ORVEL_LOGA(LOG_ERROR, "socket connection error %d.\n", static_cast<int>(error));
        return SYNC_ERROR;
    }
    ORVEL_LOGA(LOG_INFO, "socket connection closed.\n");
    return SYNC_PEER_CLOSED;
}

// The result and log line of a synchronous read whose wait ended without the read.
int ReadWaitResult(DWORD wait) {
    if (wait == WAIT_OBJECT_0 + 1) {
        ORVEL_LOGA(LOG_INFO, "ReadSync: cancelled.\n");
        return SYNC_CANCELLED;
    }
    if (wait == WAIT_TIMEOUT) {
        ORVEL_LOGA(LOG_INFO, "ReadSync: timeout.\n");
        return SYNC_TIMEOUT;
    }
    ORVEL_LOGA(LOG_INFO, "ReadSync: generic error.\n");
    return SYNC_WAIT_FAILED;
}

// The result of a synchronous write that ended with `transferred` bytes or the error.
int WriteEndedResult(size_t transferred, DWORD error, size_t length, size_t* written) {
    if (transferred > 0) {
        if (written != nullptr) {
            *written = std::min(length, transferred);
        }
        return SYNC_SUCCESS;
    }
    if (error != 0) {
        ORVEL_LOGA(LOG_INFO, "connection error %d.\n", static_cast<int>(error));
        return SYNC_ERROR;
    }
    return SYNC_PEER_CLOSED;
}

// The result and log line of a synchronous write whose wait ended without the write.
int WriteWaitResult(DWORD wait) {
    if (wait == WAIT_OBJECT_0 + 1) {
        ORVEL_LOGA(LOG_INFO, "cancelled.\n");
        return SYNC_CANCELLED;
    }
    if (wait == WAIT_TIMEOUT) {
        ORVEL_LOGA(LOG_INFO, "WriteSync: timeout.\n");
        return SYNC_TIMEOUT;
    }
    ORVEL_LOGA(LOG_ERROR, "WriteSync: generic error.\n");
    return SYNC_WAIT_FAILED;
}

// Waits for the event or, when given, the cancel handle (index 1).
DWORD WaitForEventOrCancel(HANDLE event, HANDLE cancel, DWORD timeoutMs) {
    HANDLE handles[2] = {event, cancel};
    return ::WaitForMultipleObjects(cancel != nullptr ? 2 : 1, handles, FALSE, timeoutMs);
}

}  // namespace

bool IsLocalCancelError(DWORD error) {
    constexpr DWORD kErrorHandlesClosed = 676;
    return error == ERROR_OPERATION_ABORTED || error == kErrorHandlesClosed;
}

class CSocketConnection::Lock {
public:
    explicit Lock(const CSocketConnection* connection) : lock_(&connection->m_lock) {
        ::EnterCriticalSection(lock_);
    }
    ~Lock() { ::LeaveCriticalSection(lock_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    CRITICAL_SECTION* lock_;
};

// One direct write: the OVERLAPPED and event it is issued with and, once its writer has left,
// what it needs to finish on its own.
struct CSocketConnection::DirectWrite {
    OVERLAPPED overlapped = {};
    UniqueHandle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    BufferPtr buffer;
    // While parked: the registered wait on the event, and the connection it holds a reference on.
    HANDLE wait = nullptr;
    CSocketConnection* connection = nullptr;
};

long CSocketConnection::LiveCount() {
    return g_liveConnections.load();
}

CSocketConnection::CSocketConnection(size_t userDataSlots) : CUserData(userDataSlots) {
    if (!::InitializeCriticalSectionAndSpinCount(&m_lock, 0)) {
        throw std::runtime_error("CSocketConnection: lock creation failed");
    }
    m_hSyncEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hDirectReadEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hParkedDone = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    // Made with the connection, so that its handle lives as long as the connection does
    // (a write that fails to get one here makes its own).
    m_pDirectWrite = new (std::nothrow) DirectWrite();
    ++g_liveConnections;
}

CSocketConnection::~CSocketConnection() {
    InternalClose();
    if (m_hSyncEvent != nullptr) {
        ::CloseHandle(m_hSyncEvent);
    }
    if (m_hDirectReadEvent != nullptr) {
        ::CloseHandle(m_hDirectReadEvent);
    }
    if (m_hParkedDone != nullptr) {
        ::CloseHandle(m_hParkedDone);
    }
    // A parked write holds a reference, so none can be left here.
    delete m_pDirectWrite;
    ::DeleteCriticalSection(&m_lock);
    --g_liveConnections;
}

void CSocketConnection::SetOwner(CIOCPSocket* owner) {
    Lock guard(this);
    m_pOwner = owner;
}

void CSocketConnection::Attach(uint32_t kind, SOCKET socket, HANDLE handle, bool boundToPort) {
    Lock guard(this);
    m_boundToPort = boundToPort;
    m_kind = kind;
    m_socket = kind == KIND_FILE ? INVALID_SOCKET : socket;
    m_handle = kind == KIND_FILE ? handle : INVALID_HANDLE_VALUE;
    CUserData::Reset();
    m_readShut = false;
    m_sendShut = false;
    m_pendingWrites = 0;
    m_pendingReads = 0;
    m_peerClosedNotified = 0;
    // Nothing of a previous user may reach the next one.
    m_leftover.clear();
    m_syncReadActive = 0;
    m_pSyncReadBuffer = nullptr;
    m_pAllocator = nullptr;
    if (m_hSyncEvent != nullptr) {
        ::ResetEvent(m_hSyncEvent);
    }
    m_refCount = 1;
}

bool CSocketConnection::BindToPort() {
    if (m_boundToPort.load()) {
        return true;
    }
    Lock guard(this);
    if (m_boundToPort.load()) {
        return true;
    }
    if (!IsOpen() || m_pOwner == nullptr || !m_pOwner->BindToPort(this)) {
        return false;
    }
    m_boundToPort = true;
    return true;
}

bool CSocketConnection::IsOpen() const {
    return m_kind == KIND_FILE ? m_handle != INVALID_HANDLE_VALUE : m_socket != INVALID_SOCKET;
}

size_t CSocketConnection::GetLeftoverSize() const {
    Lock guard(this);
    return m_leftover.size();
}

uint32_t CSocketConnection::GetUserDataNumber(size_t slot) const {
    return static_cast<uint32_t>(GetNumber(slot));
}

void CSocketConnection::SetUserDataNumber(size_t slot, uint32_t value) {
    SetNumber(slot, value);
}

std::string CSocketConnection::GetUserDataString(size_t slot) const {
    return GetString(slot);
}

void CSocketConnection::SetUserDataString(size_t slot, const std::string& value) {
    SetString(slot, value);
}

long CSocketConnection::AddRef() {
    return ::InterlockedIncrement(&m_refCount);
}

long CSocketConnection::Release() {
    // A release at zero is a caller's mistake; it must not hand the connection back twice.
    const LONG left = DecrementUnlessZero(&m_refCount);
    if (left != 0) {
        return left < 0 ? 0 : left;
    }
    if (IsOpen()) {
        ::InterlockedIncrement(&m_refCount);
        AbortiveClose();
        const LONG afterClose = ::InterlockedDecrement(&m_refCount);
        if (afterClose != 0) {
            return afterClose;
        }
    }
    if (m_pOwner != nullptr) {
        m_pOwner->ReleaseConnection(this);
    }
    return 0;
}

bool CSocketConnection::Read(CSocketIOBuffer* buffer) {
    if (!IsOpen()) {
        ORVEL_LOGA(LOG_ERROR, "socket not valid\n");
        return false;
    }
    if (m_kind == KIND_NO_DATA) {
        ORVEL_LOGA(LOG_ERROR, "read on a connection without data transfer\n");
        return false;
    }
    BufferPtr readBuffer;
    if (buffer != nullptr) {
        readBuffer = BufferPtr(buffer);
    } else if (m_pAllocator != nullptr) {
        readBuffer = BufferPtr::Adopt(m_pAllocator->Allocate());
    } else if (m_pOwner != nullptr) {
        readBuffer = BufferPtr::Adopt(m_pOwner->Allocate());
    } else {
        ORVEL_LOGA(LOG_ERROR, "socket owner not valid\n");
    }
    if (!readBuffer) {
        ORVEL_LOGA(LOG_ERROR, "allocate socket buffer failed\n");
        return false;
    }
    if (!BindToPort()) {
        return false;
    }
    ::InterlockedIncrement(&m_pendingReads);
    bool posted =
        m_pOwner != nullptr && m_pOwner->PostOperation(this, readBuffer.Get(), IO_Read_Post);
    if (!posted) {
        ::InterlockedDecrement(&m_pendingReads);
    }
    return posted;
}

bool CSocketConnection::Write(CSocketIOBuffer* buffer) {
    if (!IsOpen()) {
        ORVEL_LOGA(LOG_ERROR, "%s: socket invalid, data 1: %u\n",
                   "OrvelSocket::CSocketConnection::Write", GetUserDataNumber(SLOT_DATA1));
        return false;
    }
    if (m_sendShut) {
        ORVEL_LOGA(LOG_WARNING, "socket is being shutdown\n");
        return false;
    }
    if (m_kind == KIND_NO_DATA || buffer == nullptr) {
        ORVEL_LOGA(LOG_ERROR, "write without data or on a connection without data transfer\n");
        return false;
    }
    if (!BindToPort()) {
        return false;
    }
    ::InterlockedIncrement(&m_pendingWrites);
    if (m_pOwner == nullptr || !m_pOwner->PostOperation(this, buffer, IO_Write_Post)) {
        WriteDone();
        return false;
    }
    return true;
}

DWORD CSocketConnection::WaitForSyncEvent(HANDLE cancel, DWORD timeoutMs) const {
    return WaitForEventOrCancel(m_hSyncEvent, cancel, timeoutMs);
}

size_t CSocketConnection::TakeLeftover(CSocketIOBuffer* buffer, size_t max) {
    Lock guard(this);
    size_t count = std::min(m_leftover.size(), max);
    if (count == 0) {
        return 0;
    }
    buffer->Append(m_leftover.data(), count);
    m_leftover.erase(0, count);
    return count;
}

int CSocketConnection::ReadSync(size_t length, CSocketIOBuffer** out, DWORD timeoutMs,
                                HANDLE cancel) {
    if (out != nullptr) {
        *out = nullptr;
    }
    // 1. A synchronous read left behind by an earlier caller must finish first.
    ULONGLONG startTick = ::GetTickCount64();
    while (m_pSyncReadBuffer != nullptr) {
        DWORD wait = WaitForSyncEvent(cancel, RemainingTime(timeoutMs, startTick));
        if (m_pSyncReadBuffer == nullptr) {
            break;
        }
        if (wait == WAIT_OBJECT_0) {
            // Woken by an error report while that read is still outstanding.
            ::ResetEvent(m_hSyncEvent);
        } else if (wait == WAIT_OBJECT_0 + 1) {
            ORVEL_LOGA(LOG_INFO, "ReadSync: cancelled.\n");
            return SYNC_CANCELLED;
        } else if (wait == WAIT_TIMEOUT) {
            ORVEL_LOGA(LOG_INFO, "Wait last sync read time out\n");
            return SYNC_TIMEOUT;
        } else {
            ORVEL_LOGA(LOG_INFO, "ReadSync: generic error.\n");
            return SYNC_WAIT_FAILED;
        }
    }

    // 2. The result buffer.
    BufferPtr result;
    if (out != nullptr && length != 0) {
        result = BufferPtr::Adopt(CSocketIOBuffer::CreateOwned(length));
    }
    if (!result) {
        ORVEL_LOGA(LOG_ERROR, "buffer alloc failed.\n");
        return SYNC_NO_BUFFER;
    }

    // 3. Data kept from a read whose caller gave up is returned at once, like the bytes a
    // socket read finds waiting: waiting for the rest could hold the caller for its whole
    // time-out with data in hand.
    if (TakeLeftover(result.Get(), length) > 0) {
        *out = result.Detach();
        return SYNC_SUCCESS;
    }

    // 4. The read: on a stream with no other read outstanding it runs on this thread.
    const bool direct = m_kind == KIND_STREAM && m_pendingReads == 0 &&
                        m_hDirectReadEvent != nullptr &&
                        ::InterlockedExchange(&m_directReadBusy, 1) == 0;
    const int code = direct ? ReadDirect(result.Get(), timeoutMs, startTick, cancel)
                            : ReadOnWorkers(result.Get(), length, timeoutMs, startTick, cancel);

    // 5. The data, or the outcome without data.
    if (result->GetUsed() > 0) {
        *out = result.Detach();
        return SYNC_SUCCESS;
    }
    return code;
}

int CSocketConnection::ReadOnWorkers(CSocketIOBuffer* result, size_t length, DWORD timeoutMs,
                                     ULONGLONG startTick, HANDLE cancel) {
    int code = SYNC_ERROR;
    // Post a read.
    const BufferPtr readBuffer = BufferPtr::Adopt(CSocketIOBuffer::CreateOwned(length));
    if (!readBuffer) {
        ORVEL_LOGA(LOG_ERROR, "buffer alloc failed.\n");
    } else {
        ::ResetEvent(m_hSyncEvent);
        m_pSyncReadBuffer = readBuffer.Get();
        ::InterlockedExchange(&m_syncReadActive, 1);
        if (!Read(readBuffer.Get())) {
            ORVEL_LOGA(LOG_ERROR, "socket disconnected.\n");
            m_pSyncReadBuffer = nullptr;
            ::InterlockedExchange(&m_syncReadActive, 0);
            code = SYNC_ERROR;
        } else {
            // Wait for the read, the cancel handle or the time-out.
            DWORD wait;
            for (;;) {
                wait = WaitForSyncEvent(cancel, RemainingTime(timeoutMs, startTick));
                if (wait != WAIT_OBJECT_0 || readBuffer->GetWaitState() != 0) {
                    break;
                }
                // Signalled by an error report while the read is still outstanding.
                ::ResetEvent(m_hSyncEvent);
                if (readBuffer->GetWaitState() != 0) {
                    break;
                }
            }
            int64_t state = readBuffer->GetWaitState();
            if (wait != WAIT_OBJECT_0) {
                // Give up, unless the completion got there first.
                state = readBuffer->CompareExchangeWaitState(kReaderGaveUp, 0);
                if (state != 0) {
                    wait = WAIT_OBJECT_0;
                }
            }

            // The outcome.
            if (wait != WAIT_OBJECT_0) {
                code = ReadWaitResult(wait);
            } else if (readBuffer->GetUsed() > 0) {
                result->Append(readBuffer->GetData(), readBuffer->GetUsed());
            } else {
                code = ReadWithoutDataResult(static_cast<DWORD>(state & 0xFFFFFFFF));
            }
        }
    }

    return code;
}

int CSocketConnection::WriteSync(const void* data, size_t length, size_t* written, DWORD timeoutMs,
                                 HANDLE cancel) {
    if (written != nullptr) {
        *written = 0;
    }
    if (!IsOpen() || m_kind == KIND_NO_DATA) {
        ORVEL_LOGA(LOG_ERROR, "connection error.\n");
        return SYNC_ERROR;
    }
    if (m_sendShut) {
        ORVEL_LOGA(LOG_ERROR, "connection closed.\n");
        return SYNC_ERROR;
    }
    if (length == 0) {
        return SYNC_SUCCESS;
    }
    if (data == nullptr) {
        return SYNC_ERROR;
    }
    if (m_kind == KIND_STREAM) {
        return WriteDirect(data, length, written, timeoutMs, cancel);
    }
    if (!BindToPort()) {
        return SYNC_ERROR;
    }

    // The write may still be in flight after a time-out or cancel, when the caller's memory is
    // gone: the buffer carries its own copy of the bytes.
    const BufferPtr buffer = BufferPtr::Adopt(CSocketIOBuffer::CreateOwned(length));
    if (!buffer) {
        ORVEL_LOGA(LOG_ERROR, "buffer alloc failed.\n");
        return SYNC_NO_BUFFER;
    }
    buffer->Append(data, length);
    const UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done) {
        ORVEL_LOGA(LOG_ERROR, "WriteSync: generic error.\n");
        return SYNC_WAIT_FAILED;
    }
    HANDLE event = done.get();
    buffer->SetWaitState(reinterpret_cast<int64_t>(event));

    ::InterlockedIncrement(&m_pendingWrites);
    int code;
    if (m_pOwner == nullptr || !m_pOwner->PostOperation(this, buffer.Get(), IO_Write_Post)) {
        WriteDone();
        code = SYNC_ERROR;
    } else {
        DWORD wait = WaitForEventOrCancel(event, cancel, timeoutMs);
        if (wait != WAIT_OBJECT_0) {
            // Withdraw the event so that a late completion signals nothing; if the worker has
            // already taken it, the signal is on its way and the result is known.
            int64_t mine = reinterpret_cast<int64_t>(event);
            if (buffer->CompareExchangeWaitState(kWriteWaiterGone, mine) != mine) {
                ::WaitForSingleObject(event, INFINITE);
                wait = WAIT_OBJECT_0;
            }
        }
        code = wait == WAIT_OBJECT_0
                   ? WriteEndedResult(buffer->GetTransferred(),
                                      static_cast<DWORD>(buffer->GetWaitState()), length, written)
                   : WriteWaitResult(wait);
    }
    return code;
}

int CSocketConnection::ReadDirect(CSocketIOBuffer* buffer, DWORD timeoutMs, ULONGLONG startTick,
                                  HANDLE cancel) {
    // The OVERLAPPED goes back to the next reader when this read has ended.
    struct DirectReadHold {
        volatile LONG* busy;
        ~DirectReadHold() {
            if (busy != nullptr) {
                ::InterlockedExchange(busy, 0);
            }
        }
    } hold{&m_directReadBusy};
    if (!IsOpen()) {
        ORVEL_LOGA(LOG_ERROR, "socket not valid\n");
        ORVEL_LOGA(LOG_ERROR, "socket disconnected.\n");
        return SYNC_ERROR;
    }
    // Straight into the caller's buffer; the event tagged so that no packet reaches a worker.
    OVERLAPPED* overlapped = &m_directRead;
    *overlapped = OVERLAPPED();
    overlapped->hEvent = NoPortEvent(m_hDirectReadEvent);
    WSABUF wsaBuf;
    wsaBuf.buf = reinterpret_cast<char*>(buffer->GetData() + buffer->GetUsed());
    wsaBuf.len = static_cast<ULONG>(buffer->GetCapacity() - buffer->GetUsed());
    ::InterlockedIncrement(&m_pendingReads);
    DWORD error = 0;
    {
        Lock guard(this);
        DWORD flags = 0;
        if (::WSARecv(m_socket, &wsaBuf, 1, nullptr, &flags, overlapped, nullptr) != 0) {
            error = ::WSAGetLastError();
        }
    }
    if (error != 0 && error != WSA_IO_PENDING) {
        // No completion will come.
        ::InterlockedDecrement(&m_pendingReads);
        ReportError(0, buffer, error);
        return ReadWithoutDataResult(error);
    }

    // Wait for the read, the cancel handle or the time-out.
    DWORD wait = WAIT_OBJECT_0;
    while (!HasOverlappedIoCompleted(overlapped)) {
        wait =
            WaitForEventOrCancel(m_hDirectReadEvent, cancel, RemainingTime(timeoutMs, startTick));
        if (wait != WAIT_OBJECT_0) {
            break;
        }
    }
    bool withdrawn = false;
    if (!HasOverlappedIoCompleted(overlapped)) {
        // The caller leaves: the read is cancelled and its end awaited here, so that nothing
        // lands in the caller's buffer later. Bytes that came first are still returned.
        {
            Lock guard(this);
            if (m_socket != INVALID_SOCKET) {
                ::CancelIoEx(reinterpret_cast<HANDLE>(m_socket), overlapped);
            }
        }
        withdrawn = true;
        const ULONGLONG cancelTick = ::GetTickCount64();
        while (!HasOverlappedIoCompleted(overlapped) &&
               ::WaitForSingleObject(m_hDirectReadEvent,
                                     RemainingTime(kCancelLandsMs, cancelTick)) == WAIT_OBJECT_0) {
        }
        if (!HasOverlappedIoCompleted(overlapped)) {
            // The read still owns the buffer and counts as outstanding, so the next reads take
            // the workers' road; the buffer is never freed under it.
            ORVEL_LOGA(LOG_ERROR, "ReadSync: cancelled read did not end within %u ms\n",
                       static_cast<unsigned>(kCancelLandsMs));
            buffer->AddRef();
            hold.busy = nullptr;
            return ReadWaitResult(wait);
        }
    }

    DWORD bytes = 0;
    const DWORD completion = OverlappedOutcome(overlapped, &bytes);
    ::InterlockedDecrement(&m_pendingReads);
    if (bytes > 0) {
        buffer->SetUsed(buffer->GetUsed() + bytes);
        return SYNC_SUCCESS;
    }
    if (withdrawn && completion == ERROR_OPERATION_ABORTED) {
        // Nothing had arrived. What comes later (bytes, a close, a reset) is kept for the next
        // reader by a read on the workers, as for a reader that left.
        PostAbandonedRead(buffer->GetCapacity());
        return ReadWaitResult(wait);
    }
    // The completion logic of the workers: a failed transfer breaks the connection first.
    if (completion != 0 && !IsLocalCancelError(completion)) {
        ReportReset(completion);
    }
    ReadEndedWithoutData(buffer, completion);
    return ReadWithoutDataResult(IsLocalCancelError(completion) ? 0 : completion);
}

void CSocketConnection::PostAbandonedRead(size_t length) {
    const BufferPtr readBuffer = BufferPtr::Adopt(CSocketIOBuffer::CreateOwned(length));
    if (!readBuffer) {
        ORVEL_LOGA(LOG_ERROR, "buffer alloc failed.\n");
        return;
    }
    readBuffer->SetWaitState(kReaderGaveUp);
    ::ResetEvent(m_hSyncEvent);
    m_pSyncReadBuffer = readBuffer.Get();
    ::InterlockedExchange(&m_syncReadActive, 1);
    ::ResetEvent(m_hDirectReadEvent);
    ::InterlockedExchange(&m_announceIssue, 1);
    if (!Read(readBuffer.Get())) {
        ::InterlockedExchange(&m_announceIssue, 0);
        m_pSyncReadBuffer = nullptr;
        ::InterlockedExchange(&m_syncReadActive, 0);
        return;
    }
    // The read is pending before the reader returns, as a read the reader had waited on would
    // be: a close or reset that follows at once finds it (a reset that reaches a socket with no
    // read pending can come back as a plain end of stream).
    if (::WaitForSingleObject(m_hDirectReadEvent, kCancelLandsMs) != WAIT_OBJECT_0) {
        ORVEL_LOGA(LOG_WARNING, "ReadSync: read left for late data not issued within %u ms\n",
                   static_cast<unsigned>(kCancelLandsMs));
    }
}

int CSocketConnection::WriteDirect(const void* data, size_t length, size_t* written,
                                   DWORD timeoutMs, HANDLE cancel) {
    const ULONGLONG startTick = ::GetTickCount64();
    // Bytes of a write left pending by an earlier caller go out first.
    const int parked = AwaitParkedWrite(timeoutMs, startTick, cancel);
    if (parked != 0) {
        return parked;
    }
    // The write may outlive this call (see WriteSync): the buffer carries its own copy. Nobody
    // waits through the buffer, so the completion logic tells no one of its end.
    const BufferPtr buffer = BufferPtr::Adopt(CSocketIOBuffer::CreateOwned(length));
    if (!buffer) {
        ORVEL_LOGA(LOG_ERROR, "buffer alloc failed.\n");
        return SYNC_NO_BUFFER;
    }
    buffer->Append(data, length);
    buffer->SetWaitState(kWriteWaiterGone);
    DirectWrite* write = nullptr;
    {
        Lock guard(this);
        write = std::exchange(m_pDirectWrite, nullptr);
    }
    if (write == nullptr || !write->event) {
        // Another writer holds the connection's one, or a parked write took it along.
        delete write;
        write = new (std::nothrow) DirectWrite();
        if (write == nullptr || !write->event) {
            delete write;
            ORVEL_LOGA(LOG_ERROR, "WriteSync: generic error.\n");
            return SYNC_WAIT_FAILED;
        }
    }

    OVERLAPPED* overlapped = &write->overlapped;
    *overlapped = OVERLAPPED();
    overlapped->hEvent = NoPortEvent(write->event.get());
    WSABUF wsaBuf;
    wsaBuf.buf = reinterpret_cast<char*>(buffer->GetData());
    wsaBuf.len = static_cast<ULONG>(length);
    ::InterlockedIncrement(&m_pendingWrites);
    DWORD error = 0;
    {
        Lock guard(this);
        if (::WSASend(m_socket, &wsaBuf, 1, nullptr, 0, overlapped, nullptr) != 0) {
            error = ::WSAGetLastError();
        }
    }
    if (error != 0 && error != WSA_IO_PENDING) {
        WriteIssueFailed(buffer.Get(), error);
        KeepDirectWrite(write);
        return WriteEndedResult(0, error, length, written);
    }

    DWORD wait = WAIT_OBJECT_0;
    while (!HasOverlappedIoCompleted(overlapped)) {
        wait =
            WaitForEventOrCancel(write->event.get(), cancel, RemainingTime(timeoutMs, startTick));
        if (wait != WAIT_OBJECT_0) {
            break;
        }
    }
    if (!HasOverlappedIoCompleted(overlapped)) {
        write->buffer = buffer;
        ParkWrite(write);
        return WriteWaitResult(wait);
    }
    DWORD bytes = 0;
    const DWORD completion = OverlappedOutcome(overlapped, &bytes);
    FinishDirectWrite(buffer.Get(), bytes, completion);
    KeepDirectWrite(write);
    return WriteEndedResult(bytes, completion, length, written);
}

void CSocketConnection::FinishDirectWrite(CSocketIOBuffer* buffer, DWORD bytes, DWORD error) {
    // The completion logic of the workers: a failed transfer breaks the connection first. So
    // does a write cancelled before its last byte while the connection is still open (under
    // Wine the end of the thread that issued it cancels it): the stream has lost the rest, and
    // nothing written after it may go out.
    const size_t expected = buffer->GetUsed() - std::min(buffer->GetStart(), buffer->GetUsed());
    if (error != 0 && (!IsLocalCancelError(error) || bytes < expected)) {
        if (IsLocalCancelError(error) && IsOpen()) {
            ORVEL_LOGA(LOG_ERROR, "WriteSync: write cancelled after %u of %u bytes, closing\n",
                       static_cast<unsigned>(bytes), static_cast<unsigned>(expected));
        }
        ReportReset(error);
    }
    WriteCompleted(buffer, bytes, error);
}

void CSocketConnection::KeepDirectWrite(DirectWrite* write) {
    {
        Lock guard(this);
        if (m_pDirectWrite == nullptr) {
            m_pDirectWrite = write;
            return;
        }
    }
    delete write;
}

int CSocketConnection::AwaitParkedWrite(DWORD timeoutMs, ULONGLONG startTick, HANDLE cancel) {
    if (m_parkedWrites == 0) {
        return 0;
    }
    DWORD wait = WaitForEventOrCancel(m_hParkedDone, cancel, RemainingTime(timeoutMs, startTick));
    return wait == WAIT_OBJECT_0 ? 0 : WriteWaitResult(wait);
}

void CSocketConnection::ParkWrite(DirectWrite* write) {
    // The parked write keeps the connection, and so its socket, until it has finished: a last
    // release meanwhile leaves the close to the write's end, as on the workers' road.
    AddRef();
    write->connection = this;
    Lock guard(this);
    if (::InterlockedIncrement(&m_parkedWrites) == 1) {
        ::ResetEvent(m_hParkedDone);
    }
    if (!::RegisterWaitForSingleObject(&write->wait, write->event.get(), &ParkedWriteSignalled,
                                       write, INFINITE, WT_EXECUTEONLYONCE)) {
        // Nothing will finish it: it stays pending, and the writes after it time out.
        ORVEL_LOGA(LOG_ERROR, "WriteSync: cannot wait for the pending write, error %d\n",
                   static_cast<int>(::GetLastError()));
        write->wait = nullptr;
    }
}

void CALLBACK CSocketConnection::ParkedWriteSignalled(void* context, BOOLEAN /*timedOut*/) {
    DirectWrite* write = static_cast<DirectWrite*>(context);
    CSocketConnection* connection = write->connection;
    {
        // ParkWrite has stored the registration before it lets go of the lock.
        Lock guard(connection);
    }
    DWORD bytes = 0;
    const DWORD error = OverlappedOutcome(&write->overlapped, &bytes);
    connection->FinishDirectWrite(write->buffer.Get(), bytes, error);
    // From its own callback this does not wait for the callback to return.
    ::UnregisterWait(write->wait);
    delete write;
    {
        Lock guard(connection);
        if (::InterlockedDecrement(&connection->m_parkedWrites) == 0) {
            ::SetEvent(connection->m_hParkedDone);
        }
    }
    connection->Release();
}

void CSocketConnection::IssueRead(CSocketIOBuffer* buffer) {
    // The references the read's completion carries; dropped here when no completion comes.
    RefPtr<CSocketConnection> self(this);
    BufferPtr issued(buffer);
    buffer->SetOperation(IO_Read_Completed);
    *buffer->GetOverlapped() = OVERLAPPED();
    WSABUF* wsaBuf = buffer->GetWSABuf();
    wsaBuf->buf = reinterpret_cast<char*>(buffer->GetData() + buffer->GetUsed());
    wsaBuf->len = static_cast<ULONG>(buffer->GetCapacity() - buffer->GetUsed());

    DWORD error = 0;
    {
        Lock guard(this);
        DWORD flags = 0;
        switch (m_kind) {
            case KIND_STREAM:
                if (::WSARecv(m_socket, wsaBuf, 1, nullptr, &flags, buffer->GetOverlapped(),
                              nullptr) != 0) {
                    error = ::WSAGetLastError();
                }
                break;
            case KIND_DATAGRAM:
                if (::WSARecvFrom(m_socket, wsaBuf, 1, nullptr, &flags, nullptr, nullptr,
                                  buffer->GetOverlapped(), nullptr) != 0) {
                    error = ::WSAGetLastError();
                    if (error != WSA_IO_PENDING) {
                        ORVEL_LOGA(LOG_ERROR, "WSARecvFrom failed, error is %d\n",
                                   static_cast<int>(error));
                    }
                }
                break;
            case KIND_FILE:
                // Appends like the socket kinds, so the used length never passes the capacity.
                if (!::ReadFile(m_handle, wsaBuf->buf, wsaBuf->len, nullptr,
                                buffer->GetOverlapped())) {
                    error = ::GetLastError();
                }
                break;
            default:
                error = ERROR_NOT_SUPPORTED;  // no read path: fail instead of waiting forever
                break;
        }
    }
    if (::InterlockedExchange(&m_announceIssue, 0) != 0) {
        ::SetEvent(m_hDirectReadEvent);
    }
    if (error == 0 || error == WSA_IO_PENDING) {
        self.Detach();
        issued.Detach();
        return;
    }
    if (m_pSyncReadBuffer == buffer) {
        buffer->CompareExchangeWaitState(kReadNoData | error, 0);
        EndSyncRead();
    } else {
        buffer->SetWaitState(error);
    }
    ::InterlockedDecrement(&m_pendingReads);
    ReportError(0, buffer, error);
}

void CSocketConnection::IssueWrite(CSocketIOBuffer* buffer) {
    // The references the write's completion carries; dropped here when no completion comes.
    RefPtr<CSocketConnection> self(this);
    BufferPtr issued(buffer);
    buffer->SetOperation(IO_Write_Completed);
    *buffer->GetOverlapped() = OVERLAPPED();
    WSABUF* wsaBuf = buffer->GetWSABuf();
    size_t start = std::min(buffer->GetStart(), buffer->GetUsed());
    wsaBuf->buf = reinterpret_cast<char*>(buffer->GetData() + start);
    wsaBuf->len = static_cast<ULONG>(buffer->GetUsed() - start);

    DWORD error = 0;
    if (m_kind == KIND_DATAGRAM) {
        SockAddrHost host(GetString(SLOT_DEST_HOST).c_str());
        SockAddr address(static_cast<uint16_t>(GetNumber(SLOT_DEST_PORT)), host, host.getFamily());
        Lock guard(this);
        if (!address.isValid()) {
            error = WSAEDESTADDRREQ;
        } else if (::WSASendTo(m_socket, wsaBuf, 1, nullptr, 0, address.getSockAddr(),
                               address.getSockAddrLength(), buffer->GetOverlapped(),
                               nullptr) != 0) {
            error = ::WSAGetLastError();
        }
        if (error != 0 && error != WSA_IO_PENDING) {
            ORVEL_LOGA(LOG_ERROR, "send to failed, error is %d\n", static_cast<int>(error));
        }
    } else {
        Lock guard(this);
        switch (m_kind) {
            case KIND_STREAM:
                if (::WSASend(m_socket, wsaBuf, 1, nullptr, 0, buffer->GetOverlapped(), nullptr) !=
                    0) {
                    error = ::WSAGetLastError();
                }
                break;
            case KIND_FILE:
                if (!::WriteFile(m_handle, wsaBuf->buf, wsaBuf->len, nullptr,
                                 buffer->GetOverlapped())) {
                    error = ::GetLastError();
                }
                break;
            default:
                error = ERROR_NOT_SUPPORTED;  // no write path: fail instead of waiting forever
                break;
        }
    }
    if (error == 0 || error == WSA_IO_PENDING) {
        self.Detach();
        issued.Detach();
        return;
    }
    WriteIssueFailed(buffer, error);
}

void CSocketConnection::WriteIssueFailed(CSocketIOBuffer* buffer, DWORD error) {
    if (m_kind == KIND_STREAM) {
        ORVEL_LOGA(LOG_ERROR, "WSASend failed, error is %d\n", static_cast<int>(error));
    }
    ReportError(1, buffer, error);
    if (m_kind == KIND_STREAM || m_kind == KIND_FILE) {
        // The stream has lost these bytes, so nothing written after them may go out: close it
        // as a reset does, before the writer learns the outcome and could write again.
        ReportReset(error);
    }
    // No completion will come: end the write here as a completion with the error would, so a
    // waiting writer wakes and an owner queueing writes behind this one can move on.
    FinishWrite(buffer, 0, error);
}

void CSocketConnection::ReadCompleted(CSocketIOBuffer* buffer, DWORD bytes, DWORD error) {
    buffer->SetUsed(buffer->GetUsed() + bytes);
    // Only the synchronous reader sets the pointer, before it posts this read.
    const bool isSync = m_pSyncReadBuffer == buffer;
    ::InterlockedDecrement(&m_pendingReads);

    if (bytes == 0) {
        bool localCancel = IsLocalCancelError(error);
        DWORD stored = (error != 0 && !localCancel) ? error : 0;
        if (isSync) {
            // The outcome is in place before the reader wakes.
            buffer->CompareExchangeWaitState(kReadNoData | stored, 0);
            EndSyncRead();
        } else if (stored != 0) {
            buffer->SetWaitState(stored);
        }
        ReadEndedWithoutData(buffer, error);
        return;
    }

    if (isSync) {
        if (buffer->CompareExchangeWaitState(kReadDelivered, 0) == kReaderGaveUp) {
            ORVEL_LOGA(LOG_INFO, "collect timeout sync read data\n");
            Lock guard(this);
            m_leftover.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
        }
        EndSyncRead();
        return;
    }
    if (m_pOwner != nullptr) {
        m_pOwner->OnReadCompleted(this, buffer, bytes);
    }
}

void CSocketConnection::ReadEndedWithoutData(CSocketIOBuffer* buffer, DWORD error) {
    if (error == 0) {
        OnPeerClosed();
    } else if (IsLocalCancelError(error)) {
        ORVEL_LOGA(LOG_INFO, "ERROR_OPERATION_ABORTED in IO_Read_Completed, type: %d, l4 id: %u\n",
                   static_cast<int>(GetUserDataNumber(SLOT_TYPE)), GetUserDataNumber(SLOT_L4_ID));
        ReportReset(error);
    } else {
        ReportError(0, buffer, error);
    }
}

void CSocketConnection::EndSyncRead() {
    // Cleared only now that the late data is in leftover: a next ReadSync waits for this read
    // instead of posting one of its own whose data would overtake it.
    ::InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pSyncReadBuffer), nullptr);
    ::InterlockedExchange(&m_syncReadActive, 0);
    ::SetEvent(m_hSyncEvent);
}

void CSocketConnection::WriteCompleted(CSocketIOBuffer* buffer, DWORD bytes, DWORD error) {
    size_t start = std::min(buffer->GetStart(), buffer->GetUsed());
    if (start + bytes != buffer->GetUsed()) {
        ORVEL_LOGA(LOG_WARNING,
                   "IO_Write_Completed, type: %d, l4 id: %u, writed %d, need to write: %d\n",
                   static_cast<int>(GetUserDataNumber(SLOT_TYPE)), GetUserDataNumber(SLOT_L4_ID),
                   static_cast<int>(bytes), static_cast<int>(buffer->GetUsed() - start));
    }
    FinishWrite(buffer, bytes, error);
}

void CSocketConnection::FinishWrite(CSocketIOBuffer* buffer, DWORD bytes, DWORD error) {
    int64_t waiter = buffer->ExchangeWaitState(0);
    if (waiter == kWriteWaiterGone) {
        // A synchronous writer that gave up: nobody to tell.
    } else if (waiter != 0) {
        buffer->SetTransferred(bytes);
        if (bytes == 0) {
            buffer->SetWaitState(error);
        }
        // Counted out before its writer wakes: a synchronous write that has returned is no
        // longer pending (a send shutdown right after it is not deferred, counts read 0).
        WriteDone();
        ::SetEvent(reinterpret_cast<HANDLE>(waiter));
        return;
    } else if (m_pOwner != nullptr) {
        m_pOwner->OnWriteCompleted(this, buffer);
    }
    WriteDone();
}

void CSocketConnection::ShutdownSocket(int how) {
    Lock guard(this);
    if (m_socket != INVALID_SOCKET && ::shutdown(m_socket, how) != 0) {
        ORVEL_LOGA(LOG_ERROR, "CIOCPSocket::Server::Shutdown() %d\n", ::WSAGetLastError());
    }
}

void CSocketConnection::Shutdown(int how) {
    if (m_kind != KIND_STREAM && m_kind != KIND_DATAGRAM) {
        return;
    }
    if (how == SD_RECEIVE || how == SD_BOTH) {
        m_readShut = true;
    }
    if (how == SD_SEND || how == SD_BOTH) {
        m_sendShut = true;
    }
    // The send side goes down when the last pending write completes (WriteDone).
    if (m_pendingWrites > 0) {
        if (how == SD_BOTH) {
            how = SD_RECEIVE;
        } else if (how == SD_SEND) {
            return;
        }
    }
    ShutdownSocket(how);
}

void CSocketConnection::WriteDone() {
    LONG left = ::InterlockedDecrement(&m_pendingWrites);
    if (left == 0 && m_sendShut && (m_kind == KIND_STREAM || m_kind == KIND_DATAGRAM) &&
        m_pendingWrites == 0 && IsOpen()) {
        ShutdownSocket(SD_SEND);
    }
}

void CSocketConnection::OnPeerClosed() {
    if (::InterlockedExchange(&m_peerClosedNotified, 1) != 0) {
        return;
    }
    if (m_kind == KIND_STREAM || m_kind == KIND_DATAGRAM) {
        m_readShut = true;
        ShutdownSocket(SD_RECEIVE);
    }
    if (m_pOwner != nullptr) {
        m_pOwner->OnConnectionDropByRemotePeer(this);
    }
}

void CSocketConnection::ReportReset(DWORD error) {
    Lock guard(this);
    if (IsOpen()) {
        if (m_pOwner != nullptr) {
            m_pOwner->OnConnectionResetByRemotePeer(this, error);
        }
        InternalClose();
    }
}

void CSocketConnection::ReportError(int direction, CSocketIOBuffer* buffer, DWORD error) {
    if (error == WSAESHUTDOWN) {
        ORVEL_LOGA(LOG_INFO, "WSAESHUTDOWN recved \n");
    } else if (error == WSAECONNRESET) {
        ORVEL_LOGA(LOG_INFO, "WSAECONNRESET, type: %d, l4 id: %u\n",
                   static_cast<int>(GetUserDataNumber(SLOT_TYPE)), GetUserDataNumber(SLOT_L4_ID));
        ReportReset(WSAECONNRESET);
    } else if (error == WSAENOTSOCK && !IsOpen()) {
        // The socket was closed under the operation: nothing more to report.
    } else if (m_pOwner != nullptr) {
        m_pOwner->OnConnectionError(direction, this, buffer, error);
    }
    if (m_syncReadActive) {
        ::SetEvent(m_hSyncEvent);
    }
}

void CSocketConnection::AbortiveClose() {
    Lock guard(this);
    if ((m_kind == KIND_STREAM || m_kind == KIND_DATAGRAM) && m_socket != INVALID_SOCKET) {
        linger option = {1, 0};
        if (::setsockopt(m_socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option),
                         sizeof(option)) != 0) {
            ORVEL_LOGA(LOG_ERROR,
                       "CIOCPSocket::CSocketConnection::AbortiveClose() - setsockopt(SO_LINGER) "
                       "%d\n",
                       ::WSAGetLastError());
        }
    }
    ORVEL_LOGA(LOG_INFO, "%s: data 1: %u\n", "OrvelSocket::CSocketConnection::AbortiveClose",
               GetUserDataNumber(SLOT_DATA1));
    InternalClose();
}

void CSocketConnection::InternalClose() {
    Lock guard(this);
    if (IsOpen()) {
        if (m_kind == KIND_FILE) {
            // The connection owns its handle like it owns a socket, so closing it here is what
            // lets a file connection ever count as closed.
            ::CloseHandle(m_handle);
            m_handle = INVALID_HANDLE_VALUE;
        } else {
            if (::closesocket(m_socket) != 0) {
                ORVEL_LOGA(LOG_ERROR, "CSocketConnection::InternalClose() - closesocket %d\n",
                           ::WSAGetLastError());
            }
            m_socket = INVALID_SOCKET;
        }
    }
    m_readShut = true;
    m_sendShut = true;
}

void CSocketConnection::Close() {
    Lock guard(this);
    if (IsOpen()) {
        InternalClose();
    }
}

bool CSocketConnection::GetSockName(sockaddr_in6* address) {
    if (m_kind == KIND_FILE) {
        ORVEL_LOGA(LOG_ERROR, "only socket support querying name\n");
    }
    if (address == nullptr) {
        return false;
    }
    ORVEL_LOGA(LOG_INFO, "GetSockName: start\n");
    *address = sockaddr_in6();
    SOCKET socket = m_socket;
    ORVEL_LOGA(LOG_INFO, "GetSockName: m_socket:%u\n", static_cast<unsigned>(socket));
    int length = static_cast<int>(sizeof(sockaddr_in6));
    int rc = ::getsockname(socket, reinterpret_cast<sockaddr*>(address), &length);
    ORVEL_LOGA(LOG_INFO, "GetSockName: getsockname finished\n");
    if (rc != 0 && ::WSAGetLastError() == WSAEFAULT) {
        ORVEL_LOGA(LOG_INFO, "GetSockName: getsockname again, m_socket:%d\n",
                   static_cast<int>(socket));
        length = static_cast<int>(sizeof(sockaddr_in));
        rc = ::getsockname(socket, reinterpret_cast<sockaddr*>(address), &length);
        ORVEL_LOGA(LOG_INFO, "GetSockName: getsockname again\n");
    }
    if (rc != 0) {
        ORVEL_LOGA(LOG_ERROR, "getsockname error %d\n", ::WSAGetLastError());
    }
    ORVEL_LOGA(LOG_INFO, "GetSockName: finished\n");
    return rc == 0;
}

bool CSocketConnection::GetPeerName(sockaddr_in6* address) {
    if (m_kind == KIND_FILE) {
        ORVEL_LOGA(LOG_ERROR, "only socket support querying name\n");
    }
    if (address == nullptr) {
        return false;
    }
    ORVEL_LOGA(LOG_INFO, "GetPeerName: start\n");
    *address = sockaddr_in6();
    SOCKET socket = m_socket;
    int length = static_cast<int>(sizeof(sockaddr_in6));
    int rc = ::getpeername(socket, reinterpret_cast<sockaddr*>(address), &length);
    if (rc != 0 && ::WSAGetLastError() == WSAEFAULT) {
        ORVEL_LOGA(LOG_INFO, "GetPeerName again: start\n");
        length = static_cast<int>(sizeof(sockaddr_in));
        rc = ::getpeername(socket, reinterpret_cast<sockaddr*>(address), &length);
        ORVEL_LOGA(LOG_INFO, "GetPeerName again: finished\n");
    }
    if (rc != 0) {
        ORVEL_LOGA(LOG_ERROR, "getpeername error %d\n", ::WSAGetLastError());
    }
    ORVEL_LOGA(LOG_INFO, "GetPeerName: finished\n");
    ORVEL_LOGA(LOG_INFO, "GetPeerName exit\n");
    return rc == 0;
}

}  // namespace OrvelSocket
