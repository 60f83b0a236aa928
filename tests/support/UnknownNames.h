// Name resolution that finds no name under the reserved ".invalid" domain and asks this
// machine's resolver for every other name: "host not found" whether or not the machine has a
// name server (without one its resolver answers with a time-out instead).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "socket/SocketFunctions.h"
#include "support/ScopedGuards.h"

namespace testsupport {

inline int WSAAPI ResolveAllButInvalidNames(const char* node, const char* service,
                                            const addrinfo* hints, addrinfo** results) {
    static const char kInvalid[] = ".invalid";
    const size_t suffix = sizeof(kInvalid) - 1;
    const size_t length = node != nullptr ? std::strlen(node) : 0;
    if (length >= suffix && _stricmp(node + length - suffix, kInvalid) == 0) {
        *results = nullptr;
        return WSAHOST_NOT_FOUND;
    }
    return ::getaddrinfo(node, service, hints, results);
}

// For the scope, names under ".invalid" are not found.
class InvalidNamesNotFound {
public:
    InvalidNamesNotFound()
        : seam_(&OrvelSocket::SetNameResolution, {&ResolveAllButInvalidNames, nullptr}) {}

private:
    ScopedSeam<OrvelSocket::NameResolution> seam_;
};

}  // namespace testsupport
