// Plain blocking Winsock ends on 127.0.0.1 for test and benchmark peers (no test framework).
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace testsupport {

// A blocking IPv4 listener on 127.0.0.1 and an ephemeral port (*port, host order).
inline SOCKET ListenLoopback(uint16_t* port, int backlog = 4) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener, backlog);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return listener;
}

// A blocking connection to 127.0.0.1:port.
inline SOCKET ConnectLoopback(uint16_t port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return s;
}

}  // namespace testsupport
