// Registry answers kept between requests for as long as a change notification vouches for them.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/Handle.h"

// Tells whether a registry key may have changed since it was last armed: its values or subkeys
// changed, or the key was removed (its parent is watched for the names of its subkeys too). While
// the key is missing, its nearest existing parent is watched with everything below it, so that
// creating the key counts as a change too. Not thread-safe on its own: WatchedRegistryValue holds
// the lock.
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
    // The events the notifications set while armed, and how many there are (0 when not armed: a
    // change must then be assumed).
    DWORD ArmedEvents(HANDLE (&events)[2]) const;

private:
    void CloseKey();

    HKEY root_;
    std::wstring path_;
    HKEY watched_ = nullptr;
    HKEY parent_ = nullptr;
    UniqueHandle changed_;
    UniqueHandle parentChanged_;
    bool armed_ = false;
};

// One value read from the registry (or computed from it), read again only after the change
// notification of one of its keys fired. Safe to use from several threads.
template <typename T>
class WatchedRegistryValue {
public:
    WatchedRegistryValue(HKEY root, std::initializer_list<const wchar_t*> paths) {
        for (const wchar_t* path : paths) {
            watches_.push_back(std::make_unique<RegistryWatch>(root, path));
        }
    }
    WatchedRegistryValue(HKEY root, const wchar_t* path) : WatchedRegistryValue(root, {path}) {}

    // The value as `read` (a callable returning T) reads it, from the cache while nothing changed.
    template <typename Read>
    T Get(Read read) {
        std::lock_guard<CriticalSection> guard(lock_);
        if (known_ && !AnyChanged()) {
            return value_;
        }
        // Armed before the read, so that a change made during the read fires for the next call.
        known_ = ArmAll();
        value_ = read();
        return value_;
    }

private:
    // One look at every notification at once: each look is a round trip to the system.
    bool AnyChanged() const {
        if (watches_.size() == 1) {
            return watches_.front()->Changed();
        }
        HANDLE events[MAXIMUM_WAIT_OBJECTS];
        DWORD count = 0;
        for (const auto& watch : watches_) {
            HANDLE armed[2];
            const DWORD n = watch->ArmedEvents(armed);
            if (n == 0 || count + n > MAXIMUM_WAIT_OBJECTS) {
                return true;
            }
            for (DWORD i = 0; i < n; ++i) {
                events[count++] = armed[i];
            }
        }
        return count != 0 && ::WaitForMultipleObjects(count, events, FALSE, 0) != WAIT_TIMEOUT;
    }
    bool ArmAll() {
        bool armed = true;
        for (const auto& watch : watches_) {
            armed = watch->Arm() && armed;
        }
        return armed;
    }

    CriticalSection lock_;
    std::vector<std::unique_ptr<RegistryWatch>> watches_;
    bool known_ = false;
    T value_{};
};
