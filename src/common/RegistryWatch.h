// Registry answers kept between requests for as long as a change notification vouches for them.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <utility>

#include "common/Handle.h"

// Tells whether a registry key may have changed since it was last armed. While the key is
// missing, its nearest existing parent is watched with everything below it, so that creating the
// key counts as a change too. Not thread-safe on its own: WatchedRegistryValue holds the lock.
class RegistryWatch {
public:
    RegistryWatch(HKEY root, std::wstring path) : root_(root), path_(std::move(path)) {}
    ~RegistryWatch() { CloseKey(); }
    RegistryWatch(const RegistryWatch&) = delete;
    RegistryWatch& operator=(const RegistryWatch&) = delete;

    // Starts a new notification; a read made after this call is current until Changed says
    // otherwise. False when nothing can be watched (every read must then go to the registry).
    bool Arm();
    // True when a change may have happened since the last successful Arm (or it never succeeded).
    bool Changed() const;

private:
    void CloseKey();

    HKEY root_;
    std::wstring path_;
    HKEY watched_ = nullptr;
    UniqueHandle changed_;
    bool armed_ = false;
};

// One value read from the registry, read again only after its key's change notification fired.
// Safe to use from several threads.
template <typename T>
class WatchedRegistryValue {
public:
    WatchedRegistryValue(HKEY root, const wchar_t* path) : watch_(root, path) {}

    // The value as `read` (a callable returning T) reads it, from the cache while nothing changed.
    template <typename Read>
    T Get(Read read) {
        std::lock_guard<CriticalSection> guard(lock_);
        if (known_ && !watch_.Changed()) {
            return value_;
        }
        // Armed before the read, so that a change made during the read fires for the next call.
        known_ = watch_.Arm();
        value_ = read();
        return value_;
    }

private:
    CriticalSection lock_;
    RegistryWatch watch_;
    bool known_ = false;
    T value_{};
};
