// Plain Winsock helpers for sockets not (yet) owned by a connection.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

namespace OrvelSocket {

// Shuts the send side, waits up to one second for the peer's close and drains what it still
// sends, then closes the socket (linger 0) and sets *socket to INVALID_SOCKET.
void GracefulCloseSocket(SOCKET* socket);

// Binds to an IPv4 address (network order) and port (host order); false with the Winsock
// error in *error.
bool BindIPv4Socket(SOCKET socket, uint32_t address, uint16_t port, int* error);

// Blocking connect to an IPv4 address; 0 on success, -1 on failure (logged).
int ConnectIPv4Socket(SOCKET socket, const sockaddr_in& address);

// Name resolution as getaddrinfo does it: 0 with the list in *results, which ReleaseNames
// frees, or the Winsock error with *results null.
int ResolveNames(const char* host, const addrinfo& hints, addrinfo** results);
void ReleaseNames(addrinfo* results);

// Test seam: the resolver behind ResolveNames and the function that frees its lists; a null
// member restores getaddrinfo or freeaddrinfo. Returns the resolution it replaced.
struct NameResolution {
    int(WSAAPI* resolve)(const char* node, const char* service, const addrinfo* hints,
                         addrinfo** results);
    void(WSAAPI* release)(addrinfo* results);
};
NameResolution SetNameResolution(NameResolution resolution);

}  // namespace OrvelSocket
