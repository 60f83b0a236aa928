#define ORVEL_LOG_FILE L"OrvelSocketIOBuffer.cpp"

#include "socket/CSocketIOBuffer.h"

#include <atomic>
#include <cstring>
#include <new>

#include "common/Loglib.h"
#include "common/ReferenceCounter.h"
#include "socket/IAllocator.h"

namespace OrvelSocket {

namespace {
std::atomic<long> g_liveBuffers{0};
}  // namespace

long CSocketIOBuffer::LiveCount() {
    return g_liveBuffers.load();
}

CSocketIOBuffer::CSocketIOBuffer(size_t capacity)
    : m_overlapped(),
      m_waitState(0),
      m_refCount(1),
      m_storage(StorageOwned),
      m_chained(nullptr),
      m_operation(0),
      m_wsaBuf(),
      m_owner(nullptr),
      m_capacity(0),
      m_used(0),
      m_cursor(0),
      m_start(0),
      m_data(new (std::nothrow) uint8_t[capacity == 0 ? 1 : capacity]),
      m_transferred(0) {
    if (m_data != nullptr) {
        m_capacity = capacity;
    }
    m_wsaBuf.buf = reinterpret_cast<char*>(m_data);
    m_wsaBuf.len = static_cast<ULONG>(m_capacity);
    ++g_liveBuffers;
}

CSocketIOBuffer::CSocketIOBuffer(uint8_t* data, size_t length)
    : m_overlapped(),
      m_waitState(0),
      m_refCount(1),
      m_storage(StorageBorrowed),
      m_chained(nullptr),
      m_operation(0),
      m_wsaBuf(),
      m_owner(nullptr),
      m_capacity(length),
      m_used(length),
      m_cursor(0),
      m_start(0),
      m_data(data),
      m_transferred(0) {
    m_wsaBuf.buf = reinterpret_cast<char*>(m_data);
    m_wsaBuf.len = static_cast<ULONG>(length);
    ++g_liveBuffers;
}

CSocketIOBuffer::CSocketIOBuffer(PooledTag, IAllocator* owner, uint8_t* data, size_t capacity)
    : m_overlapped(),
      m_waitState(0),
      m_refCount(1),
      m_storage(StoragePooled),
      m_chained(nullptr),
      m_operation(0),
      m_wsaBuf(),
      m_owner(owner),
      m_capacity(capacity),
      m_used(0),
      m_cursor(0),
      m_start(0),
      m_data(data),
      m_transferred(0) {
    m_wsaBuf.buf = reinterpret_cast<char*>(m_data);
    m_wsaBuf.len = static_cast<ULONG>(capacity);
    ++g_liveBuffers;
}

CSocketIOBuffer::~CSocketIOBuffer() {
    WipeOwnData();
    if (m_storage == StorageOwned) {
        delete[] m_data;
    }
    --g_liveBuffers;
}

CSocketIOBuffer* CSocketIOBuffer::CreateOwned(size_t capacity) {
    CSocketIOBuffer* buffer = new (std::nothrow) CSocketIOBuffer(capacity);
    if (buffer != nullptr && buffer->m_data == nullptr) {
        buffer->Release();
        return nullptr;
    }
    return buffer;
}

CSocketIOBuffer* CSocketIOBuffer::CreatePooled(IAllocator* owner, size_t capacity) {
    void* block = ::operator new(sizeof(CSocketIOBuffer) + capacity, std::nothrow);
    if (block == nullptr) {
        return nullptr;
    }
    uint8_t* data = static_cast<uint8_t*>(block) + sizeof(CSocketIOBuffer);
    return new (block) CSocketIOBuffer(PooledTag{}, owner, data, capacity);
}

void CSocketIOBuffer::DestroyPooled(CSocketIOBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    buffer->~CSocketIOBuffer();
    ::operator delete(static_cast<void*>(buffer));
}

CSocketIOBuffer* CSocketIOBuffer::FromNode(CNodeList::Node* node) {
    if (node == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<CSocketIOBuffer*>(reinterpret_cast<uint8_t*>(node) -
                                              offsetof(CSocketIOBuffer, m_node));
}

long CSocketIOBuffer::AddRef() {
    return ::InterlockedIncrement(&m_refCount);
}

long CSocketIOBuffer::Release() {
    // Refuse to go below zero: a stray extra release must not free the buffer twice.
    const LONG left = DecrementUnlessZero(&m_refCount);
    if (left != 0) {
        return left < 0 ? 0 : left;
    }

    m_operation = 0;
    m_used = 0;
    if (m_chained != nullptr) {
        CSocketIOBuffer* chained = m_chained;
        m_chained = nullptr;
        chained->Release();
    }
    switch (m_storage) {
        case StoragePooled:
            if (m_owner != nullptr) {
                m_owner->Release(this);
            }
            break;
        case StorageBorrowed:
        case StorageOwned:
            delete this;
            break;
        default:
            break;
    }
    return 0;
}

void CSocketIOBuffer::SetUsed(size_t used) {
    m_used = used > m_capacity ? m_capacity : used;
}

void CSocketIOBuffer::SetCursor(size_t cursor) {
    m_cursor = cursor > m_capacity ? m_capacity : cursor;
}

void CSocketIOBuffer::AdvanceCursor(size_t count) {
    uint64_t room = m_capacity - m_cursor;
    m_cursor += count > room ? room : count;
}

void CSocketIOBuffer::SetStart(size_t start) {
    m_start = start > m_used ? m_used : start;
}

size_t CSocketIOBuffer::Append(const void* bytes, size_t n) {
    if (m_capacity - m_used < n) {
        ORVEL_LOGA(LOG_ERROR, "Not enough space in buffer\n");
        return 0;
    }
    if (n != 0) {
        std::memcpy(m_data + m_used, bytes, n);
    }
    m_used += n;
    return static_cast<size_t>(m_used);
}

void CSocketIOBuffer::WipeOwnData() {
    // What a buffer carried (a proxy's credentials, a request with its cookie) must not outlive
    // its use in memory that is pooled or handed back to the heap. A borrowed block is its
    // lender's.
    if (m_storage != StorageBorrowed && m_data != nullptr) {
        ::SecureZeroMemory(m_data, static_cast<size_t>(m_capacity));
    }
}

void CSocketIOBuffer::ResetForReuse() {
    WipeOwnData();
    m_wsaBuf.buf = reinterpret_cast<char*>(m_data);
    m_wsaBuf.len = static_cast<ULONG>(m_capacity);
    m_start = 0;
    m_cursor = 0;
    m_used = 0;
}

}  // namespace OrvelSocket
