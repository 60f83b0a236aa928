#include "tunnel/GatewayAddressCache.h"

#include <mutex>

#include "common/Handle.h"

namespace {

struct Cache {
    CriticalSection lock;
    bool set = false;
    std::string address;
};

// Lives for the process: transports may be destroyed while static objects are torn down.
Cache& TheCache() {
    static Cache* cache = new Cache();
    return *cache;
}

}  // namespace

void RememberGatewayAddress(const std::string& address) {
    Cache& cache = TheCache();
    std::lock_guard<CriticalSection> guard(cache.lock);
    cache.set = true;
    cache.address = address;
}

bool GetRememberedGatewayAddress(std::string* address) {
    Cache& cache = TheCache();
    std::lock_guard<CriticalSection> guard(cache.lock);
    if (cache.set && address != nullptr) {
        *address = cache.address;
    }
    return cache.set;
}

void ClearRememberedGatewayAddress() {
    Cache& cache = TheCache();
    std::lock_guard<CriticalSection> guard(cache.lock);
    cache.set = false;
    cache.address.clear();
}
