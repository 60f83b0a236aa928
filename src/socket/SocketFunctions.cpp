// Plain Winsock helpers. Name resolution goes through a pair of function pointers held in atomics,
// which SetNameResolution swaps so that later ResolveNames and ReleaseNames calls use the new
// pair; the close, bind and connect helpers act on raw sockets and log each Winsock failure.
#define ORVEL_LOG_FILE L"OrvelSocket.cpp"

#include "socket/SocketFunctions.h"

#include "common/Loglib.h"
#include "socket/SockAddrHost.h"

#include <atomic>

namespace OrvelSocket {

namespace {

std::atomic<decltype(NameResolution::resolve)> g_resolve{&::getaddrinfo};
std::atomic<decltype(NameResolution::release)> g_release{&::freeaddrinfo};

}  // namespace

int ResolveNames(const char* host, const addrinfo& hints, addrinfo** results) {
    *results = nullptr;
    // The resolver is loaded anew on each call; results is nulled again on failure so the caller
    // gets no partial list.
    const int error = g_resolve.load()(host, nullptr, &hints, results);
    if (error != 0) {
        *results = nullptr;
    }
    return error;
}

void ReleaseNames(addrinfo* results) {
    if (results != nullptr) {
        g_release.load()(results);
    }
}

NameResolution SetNameResolution(NameResolution resolution) {
    NameResolution previous;
    // A null member becomes the system function, so neither pointer is ever null, and the returned
    // pair can be passed back to restore the earlier one.
    previous.resolve = g_resolve.exchange(resolution.resolve ? resolution.resolve : &::getaddrinfo);
    previous.release =
        g_release.exchange(resolution.release ? resolution.release : &::freeaddrinfo);
    return previous;
}

void GracefulCloseSocket(SOCKET* socket) {
    if (socket == nullptr || *socket == INVALID_SOCKET) {
        return;
    }
    SOCKET s = *socket;
    // l_onoff 1 with l_linger 0 makes the final closesocket a hard close that discards anything
    // still unsent.
    linger option = {1, 0};
    if (::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option),
                     sizeof(option)) != 0) {
        ORVEL_LOGA(LOG_ERROR, "setsockopt error %d\n", ::WSAGetLastError());
    }
    WSAEVENT event = ::WSACreateEvent();
    if (event != WSA_INVALID_EVENT) {
        // WSAEventSelect also makes the socket non-blocking, so the drain loop ends with an error
        // once no data is left instead of blocking.
        if (::WSAEventSelect(s, event, FD_CLOSE) == 0) {
            ::shutdown(s, SD_SEND);
            // The peer's close is awaited for at most 1000 ms after the FIN; on time-out the
            // socket is closed without draining.
            if (::WaitForSingleObject(event, 1000) == WAIT_OBJECT_0) {
                char drain[1024];
                while (::recv(s, drain, sizeof(drain), 0) > 0) {
                }
            }
        }
        ::WSACloseEvent(event);
    }
    if (::closesocket(s) != 0) {
        ORVEL_LOGA(LOG_ERROR, "closesocket error %d\n", ::WSAGetLastError());
    }
    *socket = INVALID_SOCKET;
}

bool BindIPv4Socket(SOCKET socket, uint32_t address, uint16_t port, int* error) {
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons(port);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0) {
        if (error != nullptr) {
            *error = 0;
        }
        return true;
    }
    int code = ::WSAGetLastError();
    if (code == WSAEACCES) {
        ORVEL_LOGA(LOG_ERROR, "bind %u error WSAEACCES, already been bound by another app\n",
                   static_cast<unsigned>(port));
    } else {
        ORVEL_LOGA(LOG_ERROR, "bind  %u error %d\n", static_cast<unsigned>(port), code);
    }
    if (error != nullptr) {
        *error = code;
    }
    return false;
}

int ConnectIPv4Socket(SOCKET socket, const sockaddr_in& address) {
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return 0;
    }
    int code = ::WSAGetLastError();
    ORVEL_LOGA(LOG_ERROR, "connect to %s:%u error: %d\n",
               FormatIPv4Address(address.sin_addr.s_addr).c_str(),
               static_cast<unsigned>(ntohs(address.sin_port)), code);
    return -1;
}

}  // namespace OrvelSocket
