// Pools fixed-size socket I/O buffers. Allocate takes one from the free list, or creates one, and
// records it on the in-use list. Release resets its state and moves it back to the free list, or
// destroys it once the free list is at its limit. One critical section guards both lists. The
// destructor destroys every buffer on both lists, including any still handed out.
#define ORVEL_LOG_FILE L"OrvelSocketIOBuffer.cpp"

#include "socket/CAllocator.h"

#include <stdexcept>

#include "common/Handle.h"
#include "common/Loglib.h"
#include "socket/CSocketIOBuffer.h"

namespace OrvelSocket {

namespace {

// PopNode returns null when the list is empty, which ends the loop.
void DestroyAll(CNodeList& list) {
    while (CNodeList::Node* node = list.PopNode()) {
        CSocketIOBuffer::DestroyPooled(CSocketIOBuffer::FromNode(node));
    }
}
}  // namespace

CAllocator::CAllocator(size_t bufferSize, size_t maxFreeBuffers)
    : m_bufferSize(bufferSize), m_maxFreeBuffers(maxFreeBuffers) {
    // A failure throws, so no allocator exists without its lock.
    if (!::InitializeCriticalSectionAndSpinCount(&m_lock, 0)) {
        throw std::runtime_error("CAllocator: lock creation failed");
    }
}

CAllocator::~CAllocator() {
    {
        CriticalSectionLock guard(&m_lock);
        DestroyAll(m_freeList);
        DestroyAll(m_inUseList);
    }
    ::DeleteCriticalSection(&m_lock);
}

CSocketIOBuffer* CAllocator::Allocate() {
    CriticalSectionLock guard(&m_lock);
    CSocketIOBuffer* buffer = nullptr;
    if (!m_freeList.Empty()) {
        buffer = CSocketIOBuffer::FromNode(m_freeList.PopNode());
        // A pooled buffer gets a new reference as it leaves the free list.
        buffer->AddRef();
    } else {
        buffer = CSocketIOBuffer::CreatePooled(this, static_cast<size_t>(m_bufferSize));
        if (buffer == nullptr) {
            return nullptr;
        }
    }
    // Recording the buffer here lets the destructor free it even if it is never released.
    m_inUseList.PushNode(buffer->GetNode());
    return buffer;
}

void CAllocator::Release(CSocketIOBuffer* buffer) {
    if (buffer == nullptr) {
        ORVEL_LOGA(LOG_ERROR, "pBuffer is NULL");
        return;
    }
    CriticalSectionLock guard(&m_lock);
    m_inUseList.RemoveNode(buffer->GetNode());
    // With a limit of 8 and eight buffers already free, the next release destroys its buffer
    // instead of pooling it.
    if (m_maxFreeBuffers != 0 && m_freeList.Count() >= m_maxFreeBuffers) {
        CSocketIOBuffer::DestroyPooled(buffer);
        return;
    }
    // Its state is cleared here so that the next Allocate hands out a buffer with no leftover
    // operation, count or chain.
    buffer->ResetForReuse();
    buffer->SetWaitState(0);
    buffer->SetTransferred(0);
    buffer->SetChained(nullptr);
    m_freeList.PushNode(buffer->GetNode());
}

uint64_t CAllocator::GetInUseCount() const {
    CriticalSectionLock guard(&m_lock);
    return m_inUseList.Count();
}

uint64_t CAllocator::GetFreeCount() const {
    CriticalSectionLock guard(&m_lock);
    return m_freeList.Count();
}

}  // namespace OrvelSocket
