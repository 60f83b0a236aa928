// Reference-counted overlapped I/O buffer. Its address is the OVERLAPPED pointer that the
// completion port hands back, so the OVERLAPPED must stay the first field.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "common/ReferenceCounter.h"
#include "socket/CNodeList.h"

namespace OrvelSocket {

class IAllocator;

class CSocketIOBuffer {
public:
    enum Storage : uint32_t {
        StoragePooled = 1,    // made by an allocator, data follows the header
        StorageBorrowed = 2,  // wraps the caller's memory, never freed here
        StorageOwned = 3,     // data allocated separately and freed with the buffer
    };

    // Owned buffer of `capacity` bytes; GetData() is null when the allocation failed.
    explicit CSocketIOBuffer(size_t capacity);
    // Owned buffer of `capacity` bytes, or null (nothing left behind) when memory runs out.
    static CSocketIOBuffer* CreateOwned(size_t capacity);
    // Borrowed buffer over the caller's `length` bytes, all counted as used.
    CSocketIOBuffer(uint8_t* data, size_t length);
    CSocketIOBuffer(const CSocketIOBuffer&) = delete;
    CSocketIOBuffer& operator=(const CSocketIOBuffer&) = delete;

    // Pooled buffer: one block holding the header and `capacity` data bytes. Used by CAllocator.
    static CSocketIOBuffer* CreatePooled(IAllocator* owner, size_t capacity);
    // Frees a pooled buffer's block. Used by CAllocator.
    static void DestroyPooled(CSocketIOBuffer* buffer);

    static CSocketIOBuffer* FromOverlapped(OVERLAPPED* overlapped) {
        return reinterpret_cast<CSocketIOBuffer*>(overlapped);
    }
    static CSocketIOBuffer* FromNode(CNodeList::Node* node);
    // Buffers alive in the process (any storage): lets tests prove nothing leaked.
    static long LiveCount();

    OVERLAPPED* GetOverlapped() { return &m_overlapped; }
    CNodeList::Node* GetNode() { return &m_node; }

    long AddRef();
    // Drops one reference; at zero the buffer goes back to its allocator or is deleted.
    // Releasing a buffer whose count is already zero does nothing.
    long Release();
    long GetRefCount() const { return m_refCount; }

    uint32_t GetStorage() const { return m_storage; }
    IAllocator* GetOwner() const { return m_owner; }
    uint8_t* GetData() const { return m_data; }
    size_t GetCapacity() const { return static_cast<size_t>(m_capacity); }

    size_t GetUsed() const { return static_cast<size_t>(m_used); }
    // Sets the filled length, clamped to the capacity.
    void SetUsed(size_t used);
    size_t GetCursor() const { return static_cast<size_t>(m_cursor); }
    // Sets the consumer's position, clamped to the capacity.
    void SetCursor(size_t cursor);
    // Advances the consumer's position, clamped to the capacity.
    void AdvanceCursor(size_t count);
    size_t GetStart() const { return static_cast<size_t>(m_start); }
    // Sets the first byte still to write, clamped to the used length.
    void SetStart(size_t start);

    // Copies n bytes after the used ones; returns the new used length, or 0 (logged) when the
    // bytes do not fit.
    size_t Append(const void* bytes, size_t n);
    // Makes the buffer empty for reuse: the bytes wiped, WSABUF over the whole data, offsets 0.
    void ResetForReuse();

    // Another buffer released together with this one (takes over the caller's reference).
    void SetChained(CSocketIOBuffer* chained) { m_chained = chained; }
    CSocketIOBuffer* GetChained() const { return m_chained; }

    uint64_t GetOperation() const { return m_operation; }
    void SetOperation(uint64_t operation) { m_operation = operation; }
    WSABUF* GetWSABuf() { return &m_wsaBuf; }

    // The word shared with a synchronous caller: a waiter's event, a stored error code, or a
    // marker. All changes are interlocked.
    int64_t GetWaitState() const { return ::InterlockedCompareExchange64(&m_waitState, 0, 0); }
    void SetWaitState(int64_t value) { ::InterlockedExchange64(&m_waitState, value); }
    int64_t ExchangeWaitState(int64_t value) {
        return ::InterlockedExchange64(&m_waitState, value);
    }
    int64_t CompareExchangeWaitState(int64_t value, int64_t comparand) {
        return ::InterlockedCompareExchange64(&m_waitState, value, comparand);
    }

    // Bytes moved by the last completed transfer, recorded for a synchronous waiter.
    size_t GetTransferred() const { return static_cast<size_t>(m_transferred); }
    void SetTransferred(size_t bytes) { m_transferred = bytes; }

private:
    // Zeroes the data the buffer owns (pooled or owned storage).
    void WipeOwnData();

    struct PooledTag {};
    CSocketIOBuffer(PooledTag, IAllocator* owner, uint8_t* data, size_t capacity);
    ~CSocketIOBuffer();

    OVERLAPPED m_overlapped;
    CNodeList::Node m_node;
    mutable volatile LONG64 m_waitState;
    volatile LONG m_refCount;
    uint32_t m_storage;
    CSocketIOBuffer* m_chained;
    uint64_t m_operation;
    WSABUF m_wsaBuf;
    IAllocator* m_owner;
    uint64_t m_capacity;
    uint64_t m_used;
    uint64_t m_cursor;
    uint64_t m_start;
    uint8_t* m_data;
    uint64_t m_transferred;
};

// An owning pointer to a buffer: holds one reference, drops it when it goes.
using BufferPtr = RefPtr<CSocketIOBuffer>;

}  // namespace OrvelSocket
