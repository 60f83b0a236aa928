#include "tunnel/GatewayAddressCache.h"

#include <map>
#include <mutex>
#include <utility>

#include "common/Handle.h"

namespace {

using Key = std::pair<std::string, uint16_t>;

// Host names are compared without regard to letter case.
Key MakeKey(const std::string& host, uint16_t port) {
    std::string lower = host;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return Key(lower, port);
}

struct Cache {
    CriticalSection lock;
    std::map<Key, std::string> addresses;
};

// Lives for the process: requests may still end while static objects are torn down.
Cache& TheCache() {
    static Cache* cache = new Cache();
    return *cache;
}

}  // namespace

void RememberGatewayAddress(const std::string& host, uint16_t port, const std::string& address) {
    Cache& cache = TheCache();
    std::lock_guard<CriticalSection> guard(cache.lock);
    cache.addresses[MakeKey(host, port)] = address;
}

bool GetRememberedGatewayAddress(const std::string& host, uint16_t port, std::string* address) {
    Cache& cache = TheCache();
    std::lock_guard<CriticalSection> guard(cache.lock);
    const auto found = cache.addresses.find(MakeKey(host, port));
    if (found == cache.addresses.end()) {
        return false;
    }
    if (address != nullptr) {
        *address = found->second;
    }
    return true;
}

void ForgetGatewayAddress(const std::string& host, uint16_t port) {
    Cache& cache = TheCache();
    std::lock_guard<CriticalSection> guard(cache.lock);
    cache.addresses.erase(MakeKey(host, port));
}

void ClearRememberedGatewayAddresses() {
    Cache& cache = TheCache();
    std::lock_guard<CriticalSection> guard(cache.lock);
    cache.addresses.clear();
}
