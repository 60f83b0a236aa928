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

// Through a volatile pointer the compiler cannot drop the wipe of memory that is freed next, and
// it runs at memset's speed (SecureZeroMemory is a byte loop in 32-bit builds).
void* (*volatile g_wipe)(void*, int, size_t) = std::memset;

// Data blocks of released owned buffers, kept for the next buffer of the same size class. Under
// Wine a block of this size comes from the system and goes back to it on every allocation, and
// each of its pages faults in afresh when first touched: without the cache a bulk transfer paid
// that twice per read and per write. Blocks come in wiped; the cache is bounded and emptied
// when the module unloads.
class BlockCache {
public:
    constexpr BlockCache() = default;
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    ~BlockCache() {
        ::AcquireSRWLockExclusive(&m_lock);
        m_closed = true;
        for (size_t c = 0; c < kClasses; ++c) {
            for (size_t i = 0; i < m_count[c]; ++i) {
                delete[] m_blocks[c][i];
            }
            m_count[c] = 0;
        }
        ::ReleaseSRWLockExclusive(&m_lock);
    }

    // A block of at least `capacity` bytes (1 for 0), or null when memory runs out.
    uint8_t* Take(size_t capacity) {
        const size_t c = ClassOf(capacity);
        if (c < kClasses) {
            ::AcquireSRWLockExclusive(&m_lock);
            uint8_t* block = m_count[c] > 0 ? m_blocks[c][--m_count[c]] : nullptr;
            if (block != nullptr) {
                m_cachedBytes -= ClassSize(c);
            }
            ::ReleaseSRWLockExclusive(&m_lock);
            if (block != nullptr) {
                return block;
            }
            return new (std::nothrow) uint8_t[ClassSize(c)];
        }
        return new (std::nothrow) uint8_t[capacity == 0 ? 1 : capacity];
    }

    // Takes back a wiped block that Take gave for `capacity`.
    void Give(uint8_t* block, size_t capacity) {
        const size_t c = ClassOf(capacity);
        if (c < kClasses) {
            ::AcquireSRWLockExclusive(&m_lock);
            const bool kept = !m_closed && m_count[c] < kPerClass &&
                              m_cachedBytes + ClassSize(c) <= kMaxCachedBytes;
            if (kept) {
                m_blocks[c][m_count[c]++] = block;
                m_cachedBytes += ClassSize(c);
            }
            ::ReleaseSRWLockExclusive(&m_lock);
            if (kept) {
                return;
            }
        }
        delete[] block;
    }

private:
    // Powers of two from 16 KiB to 1 MiB; smaller blocks stay warm in the heap by themselves.
    static constexpr size_t kSmallest = 16 * 1024;
    static constexpr size_t kClasses = 7;
    static constexpr size_t kPerClass = 2;
    static constexpr size_t kMaxCachedBytes = 2 * 1024 * 1024;

    static size_t ClassSize(size_t c) { return kSmallest << c; }
    // The class of a block of `capacity` bytes; kClasses when it is not cached.
    static size_t ClassOf(size_t capacity) {
        if (capacity <= kSmallest / 2) {
            return kClasses;
        }
        size_t c = 0;
        while (c < kClasses && ClassSize(c) < capacity) {
            ++c;
        }
        return c;
    }

    SRWLOCK m_lock = SRWLOCK_INIT;
    bool m_closed = false;
    uint8_t* m_blocks[kClasses][kPerClass] = {};
    size_t m_count[kClasses] = {};
    size_t m_cachedBytes = 0;
};

BlockCache g_blockCache;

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
      m_data(g_blockCache.Take(capacity)),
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
    if (m_storage == StorageOwned && m_data != nullptr) {
        g_blockCache.Give(m_data, static_cast<size_t>(m_capacity));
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
        g_wipe(m_data, 0, static_cast<size_t>(m_capacity));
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
