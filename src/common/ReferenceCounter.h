// Intrusive, thread-safe reference count: the base of objects shared between threads and layers
// (tunnel transports, asynchronous request cookies).
#pragma once

#include <windows.h>

// Drops one from count unless it is already zero or below (a stray extra release must not free
// an object twice). Returns the new count, or -1 when nothing was dropped.
inline LONG DecrementUnlessZero(volatile LONG* count) {
    LONG current = *count;
    for (;;) {
        if (current <= 0) {
            return -1;
        }
        LONG seen = ::InterlockedCompareExchange(count, current - 1, current);
        if (seen == current) {
            return current - 1;
        }
        current = seen;
    }
}

class ReferenceCounter {
public:
    // The creator holds the first reference.
    ReferenceCounter() : m_refCount(1) {}
    virtual ~ReferenceCounter() = default;

    ReferenceCounter(const ReferenceCounter&) = delete;
    ReferenceCounter& operator=(const ReferenceCounter&) = delete;

    // Adds a reference; returns the new count.
    virtual long AddRef() { return ::InterlockedIncrement(&m_refCount); }
    // Drops a reference and deletes the object when none is left; returns the new count.
    virtual long Release() {
        long count = ::InterlockedDecrement(&m_refCount);
        if (count <= 0) {
            delete this;
        }
        return count;
    }

protected:
    volatile LONG m_refCount;
};
