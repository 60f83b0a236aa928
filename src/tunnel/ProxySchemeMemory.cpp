/*
 * Keeps one PROXY_AUTH_* scheme per proxy host and port in one process-wide HostPortMemory.
 * Storing PROXY_AUTH_NONE removes the entry.
 */
#include "tunnel/ProxySchemeMemory.h"

#include "tunnel/HostPortMemory.h"
#include "tunnel/ProxyAuthRecord.h"

namespace {

// Lives for the process: requests may still end while static objects are torn down.
HostPortMemory<uint32_t>& TheMemory() {
    static HostPortMemory<uint32_t>* memory = new HostPortMemory<uint32_t>();
    return *memory;
}

}  // namespace

void RememberProxyScheme(const std::string& host, uint16_t port, uint32_t scheme) {
    if (scheme == PROXY_AUTH_NONE) {
        TheMemory().Forget(host, port);
    } else {
        TheMemory().Remember(host, port, scheme);
    }
}

uint32_t RememberedProxyScheme(const std::string& host, uint16_t port) {
    uint32_t scheme = PROXY_AUTH_NONE;
    // A proxy never stored and one forgotten both give PROXY_AUTH_NONE.
    return TheMemory().Get(host, port, &scheme) ? scheme : PROXY_AUTH_NONE;
}

void ClearRememberedProxySchemes() {
    TheMemory().Clear();
}
