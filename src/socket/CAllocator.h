// Pooling buffer allocator: fixed-size buffers, a free list with an optional limit, and an
// in-use list so that everything can be freed with the allocator.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "socket/CNodeList.h"
#include "socket/IAllocator.h"

namespace OrvelSocket {

class CAllocator : public IAllocator {
public:
    // maxFreeBuffers 0 keeps every released buffer. Throws std::runtime_error when the lock
    // cannot be created.
    CAllocator(size_t bufferSize, size_t maxFreeBuffers);
    ~CAllocator() override;
    CAllocator(const CAllocator&) = delete;
    CAllocator& operator=(const CAllocator&) = delete;

    // Reuses the buffer released last, else makes a new one; null only when memory runs out.
    CSocketIOBuffer* Allocate() override;
    // Pools the buffer, or frees it when the free list is full. Null is logged and ignored.
    void Release(CSocketIOBuffer* buffer) override;

    size_t GetBufferSize() const { return static_cast<size_t>(m_bufferSize); }
    // Buffers handed out and not yet released.
    uint64_t GetInUseCount() const;
    // Released buffers kept for reuse.
    uint64_t GetFreeCount() const;

private:
    uint64_t m_bufferSize;
    CNodeList m_freeList;
    CNodeList m_inUseList;
    uint64_t m_maxFreeBuffers;
    mutable CRITICAL_SECTION m_lock;
};

}  // namespace OrvelSocket
