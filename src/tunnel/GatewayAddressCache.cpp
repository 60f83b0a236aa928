#include "tunnel/GatewayAddressCache.h"

#include "tunnel/HostPortMemory.h"

namespace {

// Lives for the process: requests may still end while static objects are torn down.
HostPortMemory<std::string>& TheCache() {
    static HostPortMemory<std::string>* cache = new HostPortMemory<std::string>();
    return *cache;
}

}  // namespace

void RememberGatewayAddress(const std::string& host, uint16_t port, const std::string& address) {
    TheCache().Remember(host, port, address);
}

bool GetRememberedGatewayAddress(const std::string& host, uint16_t port, std::string* address) {
    return TheCache().Get(host, port, address);
}

void ForgetGatewayAddress(const std::string& host, uint16_t port) {
    TheCache().Forget(host, port);
}

void ClearRememberedGatewayAddresses() {
    TheCache().Clear();
}
