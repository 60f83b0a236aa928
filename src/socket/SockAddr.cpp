/*
 * Builds a socket address from a port and a host, filling the IPv4 or IPv6 structure that matches
 * the host's family, or recording error text when the port or host is invalid. The getters choose
 * between the two structures by the same family test.
 */
#include "socket/SockAddr.h"

#include <cstring>

#include "common/Loglib.h"

namespace OrvelSocket {

SockAddr::SockAddr() : m_port(0), m_addr4{}, m_addr6{} {}

// htons stores the port once in network byte order, and both structures copy m_port as is; port 80
// becomes the bytes 0x00 0x50.
SockAddr::SockAddr(uint16_t port, const SockAddrHost& host, int family)
    : m_port(htons(port)), m_addr4{}, m_addr6{} {
    // Assignment, not copy construction: an invalid host keeps its own error text here.
    m_host = host;
    // The port error is checked first, so it wins when both errors are present.
    if (!m_portError.empty()) {
        m_error = m_portError;
        return;
    }
    if (!m_host.isValid()) {
        m_error = m_host.getError();
        return;
    }
    if (m_host.getFamily() == AF_INET) {
        // The IPv4 family comes from the caller's argument, while the IPv6 branch always writes
        // AF_INET6.
        m_addr4.sin_family = static_cast<ADDRESS_FAMILY>(family);
        m_addr4.sin_port = m_port;
        m_addr4.sin_addr.s_addr = m_host.getIPv4Address();
    } else if (m_host.getFamily() == AF_INET6) {
        m_addr6.sin6_family = AF_INET6;
        m_addr6.sin6_port = m_port;
        std::memcpy(&m_addr6.sin6_addr, m_host.getIPv6Address(), sizeof(m_addr6.sin6_addr));
    } else {
        // With neither family, both structures stay zeroed.
        m_error = "SockAddr::SockAddr  NULL ptr";
        ORVEL_LOGA(LOG_ERROR, "SockAddr::SockAddr  NULL ptr\n");
    }
}

const sockaddr* SockAddr::getSockAddr() const {
    if (m_host.getFamily() == AF_INET) {
        return reinterpret_cast<const sockaddr*>(&m_addr4);
    }
    return reinterpret_cast<const sockaddr*>(&m_addr6);
}

// Uses the same test as getSockAddr, so the pointer and the length always describe the same
// structure.
int SockAddr::getSockAddrLength() const {
    return m_host.getFamily() == AF_INET ? static_cast<int>(sizeof(m_addr4))
                                         : static_cast<int>(sizeof(m_addr6));
}

}  // namespace OrvelSocket
