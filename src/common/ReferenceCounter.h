// Intrusive, thread-safe reference count: the base of objects shared between threads and layers
// (tunnel transports, asynchronous request cookies).
#pragma once

#include <windows.h>

#include <cstddef>
#include <utility>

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

// An owning pointer for any object with AddRef and Release (ReferenceCounter's children, the
// engine's connections and buffers). Copying adds a reference, going out of scope drops it.
template <class T>
class RefPtr {
public:
    RefPtr() = default;
    RefPtr(std::nullptr_t) {}  // NOLINT: an empty pointer
    // Shares p: adds a reference of its own.
    explicit RefPtr(T* p) : p_(p) {
        if (p_ != nullptr) {
            p_->AddRef();
        }
    }
    RefPtr(const RefPtr& other) : RefPtr(other.p_) {}
    RefPtr(RefPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    template <class U>
    RefPtr(RefPtr<U>&& other) noexcept : p_(other.Detach()) {}  // NOLINT: upcast
    ~RefPtr() { Reset(); }
    RefPtr& operator=(RefPtr other) noexcept {
        T* old = p_;
        p_ = other.p_;
        other.p_ = old;
        return *this;
    }

    // Takes over the reference the caller holds (a new object's first one).
    static RefPtr Adopt(T* p) {
        RefPtr owner;
        owner.p_ = p;
        return owner;
    }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void Reset() {
        if (p_ != nullptr) {
            T* old = p_;
            p_ = nullptr;
            old->Release();
        }
    }
    // Hands the reference to the caller.
    T* Detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

// A new object owned by the returned pointer.
template <class T, class... Args>
RefPtr<T> MakeRef(Args&&... args) {
    return RefPtr<T>::Adopt(new T(std::forward<Args>(args)...));
}
