// Intrusive, thread-safe reference count: the base of objects shared between threads and layers
// (tunnel transports, asynchronous request cookies).
#pragma once

#include <windows.h>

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
