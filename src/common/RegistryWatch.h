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

// Tells whether a registry key may have changed since it was last armed. While the key is
// missing, its nearest existing parent is watched with everything below it, so that creating the
// key counts as a change too. A watch made withParent watches the key's parent with everything
// below it from the start, so that removing the key (a key goes only after its subkeys) counts
// as a change too; changes next to the key count as well. Not thread-safe on its own:
// WatchedRegistryValue holds the lock.
class RegistryWatch {
public:
    RegistryWatch(HKEY root, std::wstring path, bool withParent = false)
        : root_(root), path_(std::move(path)), withParent_(withParent) {}
    ~RegistryWatch() { CloseKey(); }
    RegistryWatch(const RegistryWatch&) = delete;
    RegistryWatch& operator=(const RegistryWatch&) = delete;

    // Starts a new notification; a read made after this call is current until Changed says
    // otherwise. False when nothing can be watched (every read must then go to the registry).
    bool Arm();
    // True when a change may have happened since the last successful Arm (or it never succeeded).
    bool Changed() const;
    // The event the notification sets while armed; null when not armed (a change must then be
    // assumed).
    HANDLE ArmedEvent() const { return armed_ ? changed_.get() : nullptr; }

private:
    void CloseKey();

    HKEY root_;
    std::wstring path_;
    bool withParent_;
    HKEY watched_ = nullptr;
    UniqueHandle changed_;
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
    // withParent: see RegistryWatch.
    WatchedRegistryValue(HKEY root, const wchar_t* path, bool withParent = false) {
        watches_.push_back(std::make_unique<RegistryWatch>(root, path, withParent));
    }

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
            const HANDLE event = watch->ArmedEvent();
            if (event == nullptr || count == MAXIMUM_WAIT_OBJECTS) {
                return true;
            }
            events[count++] = event;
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
