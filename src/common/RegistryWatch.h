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

class RegistryGlance;

// What every watched value shares: its keys' watches, its lock and whether its cache is known.
// Each living watched value is listed for RegistryGlance.
class WatchedValueBase {
public:
    WatchedValueBase(const WatchedValueBase&) = delete;
    WatchedValueBase& operator=(const WatchedValueBase&) = delete;

protected:
    WatchedValueBase(HKEY root, std::initializer_list<const wchar_t*> paths);
    ~WatchedValueBase();

    // True when the cache may be used without reading: it is known, and either this thread's
    // glance still vouches for it or one look at its notifications finds nothing. Under lock_.
    bool CacheCurrent();
    // Arms every watch before a read; the cache is known after the read only when all armed.
    // Under lock_.
    void ArmBeforeRead() { known_ = ArmAll(); }
    // Whether what is read now may be kept: the watches are armed. Under lock_.
    bool CacheKnown() const { return known_; }

    mutable CriticalSection lock_;

private:
    friend class RegistryGlance;

    // One look at every notification at once: each look is a round trip to the system.
    bool AnyChanged() const;
    bool ArmAll();
    // Adds the armed events of every watch to events (count in and out); false when one is not
    // armed or they do not fit. Under lock_.
    bool AddArmedEvents(HANDLE* events, DWORD capacity, DWORD* count) const;

    std::vector<std::unique_ptr<RegistryWatch>> watches_;
    bool known_ = false;
    // Tells this value from one made later at the same address.
    const unsigned long long serial_;
};

// One value read from the registry (or computed from it), read again only after the change
// notification of one of its keys fired. Safe to use from several threads.
template <typename T>
class WatchedRegistryValue : public WatchedValueBase {
public:
    WatchedRegistryValue(HKEY root, std::initializer_list<const wchar_t*> paths)
        : WatchedValueBase(root, paths) {}
    WatchedRegistryValue(HKEY root, const wchar_t* path) : WatchedRegistryValue(root, {path}) {}

    // The value as `read` (a callable returning T) reads it, from the cache while nothing changed.
    template <typename Read>
    T Get(Read read) {
        std::lock_guard<CriticalSection> guard(lock_);
        if (CacheCurrent()) {
            return value_;
        }
        // Armed before the read, so that a change made during the read fires for the next call.
        ArmBeforeRead();
        value_ = read();
        return value_;
    }

private:
    T value_{};
};

// One look at the notifications of every watched value of the process at once, for one request
// on its thread: while the glance lives, each value it found unchanged is taken from its cache
// the first time this thread asks for it, without a look of its own. A request so reads its
// registry answers as they stood when it started, for one round trip to the system instead of
// one per value. A value's later reads within the glance look again, so that what the request
// itself wrote meanwhile is seen. Glances nest; the innermost one answers.
class RegistryGlance {
public:
    RegistryGlance();
    ~RegistryGlance();
    RegistryGlance(const RegistryGlance&) = delete;
    RegistryGlance& operator=(const RegistryGlance&) = delete;

    // True (once) when this thread's glance vouches for value.
    static bool Vouches(const WatchedValueBase* value);

private:
    RegistryGlance* outer_;
    // The values vouched for, each with its serial.
    std::vector<std::pair<const WatchedValueBase*, unsigned long long>> vouched_;
};
