// A host and a port combined into the socket address structure that the system calls take.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <string>

#include "socket/SockAddrHost.h"

namespace OrvelSocket {

class SockAddr {
public:
    // Default host (invalid), port 0, empty error text.
    SockAddr();
    // port is in host byte order; family is written into the IPv4 structure of an IPv4 host.
    SockAddr(uint16_t port, const SockAddrHost& host, int family = AF_INET);

    bool isValid() const { return m_error.empty(); }
    const std::string& getError() const { return m_error; }

    const SockAddrHost& getHost() const { return m_host; }
    // The address family of the host (AF_INET or AF_INET6).
    int getFamily() const { return m_host.getFamily(); }
    // Port in host byte order.
    uint16_t getPort() const { return ntohs(m_port); }
    // The IPv4 structure for an AF_INET host, else the IPv6 structure.
    const sockaddr* getSockAddr() const;
    // 16 for an AF_INET host, else 28.
    int getSockAddrLength() const;

private:
    SockAddrHost m_host;
    uint16_t m_port;  // network byte order
    std::string m_portError;
    sockaddr_in m_addr4;
    sockaddr_in6 m_addr6;
    std::string m_error;
};

}  // namespace OrvelSocket
