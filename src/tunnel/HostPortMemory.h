// A value remembered for each host and port, shared by the requests of the process under a lock
// of its own. Host names are compared without regard to letter case.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/Handle.h"
#include "common/Utility.h"

template <typename Value>
class HostPortMemory {
public:
    void Remember(const std::string& host, uint16_t port, const Value& value) {
        std::lock_guard<CriticalSection> guard(lock_);
        values_[MakeKey(host, port)] = value;
    }
    // True and the value when one is remembered for host:port.
    bool Get(const std::string& host, uint16_t port, Value* value) {
        std::lock_guard<CriticalSection> guard(lock_);
        const auto found = values_.find(MakeKey(host, port));
        if (found == values_.end()) {
            return false;
        }
        if (value != nullptr) {
            *value = found->second;
        }
        return true;
    }
    void Forget(const std::string& host, uint16_t port) {
        std::lock_guard<CriticalSection> guard(lock_);
        values_.erase(MakeKey(host, port));
    }
    void Clear() {
        std::lock_guard<CriticalSection> guard(lock_);
        values_.clear();
    }

private:
    using Key = std::pair<std::string, uint16_t>;

    static Key MakeKey(const std::string& host, uint16_t port) {
        return Key(LowerAscii(host), port);
    }

    CriticalSection lock_;
    std::map<Key, Value> values_;
};
