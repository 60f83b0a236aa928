/*
 * Implements the helpers the engine tests share: a Winsock start that lasts the whole program, a
 * polling wait, loopback listeners and peers built with plain Winsock, blocking send and receive
 * helpers, a reset close, a handle count and the byte pattern that checks echoed streams.
 * ListenLoopback reads back its chosen port through LocalPort, and ConnectPair builds on
 * ListenLoopback: it has the engine connect to a fresh listener, accepts the peer side, then
 * closes the listener. The global WinsockUser starts Winsock during static initialization and
 * cleans it up at exit, so every helper may call Winsock directly.
 */
#include "EngineTestSupport.h"

#include <vector>

#include "socket/SockAddr.h"
#include "socket/SockAddrHost.h"
#include "support/HandleCount.h"

namespace enginetest {

namespace {
// The tests use Winsock directly as well; keep it started for the whole program.
struct WinsockUser {
    // Asks for Winsock 2.2; the matching WSACleanup runs when static objects are destroyed at
    // program exit.
    WinsockUser() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockUser() { WSACleanup(); }
} g_winsockUser;
}  // namespace

bool WaitFor(const std::function<bool()>& cond, DWORD timeoutMs) {
    ULONGLONG start = GetTickCount64();
    while (!cond()) {
        // The tick difference is unsigned, and the comparison is strict. cond is checked once more
        // before giving up, so a condition that became true during the last sleep still counts.
        if (GetTickCount64() - start > timeoutMs) {
            return cond();
        }
        Sleep(2);
    }
    return true;
}

SOCKET ListenLoopback(uint16_t* port, bool overlapped) {
    // With overlapped set, the socket is made with WSA_FLAG_OVERLAPPED, as the stress test does
    // before it attaches the listener to the engine.
    SOCKET s = overlapped ? WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED)
                          : socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        return s;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port asks the system for an ephemeral port, which LocalPort reads back. On either
    // failure the socket is closed so no handle is left open.
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(s, SOMAXCONN) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    *port = LocalPort(s);
    return s;
}

uint16_t LocalPort(SOCKET socket) {
    sockaddr_in address = {};
    int length = sizeof(address);
    // If getsockname fails, address stays zeroed and the result is 0.
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool SendAll(SOCKET socket, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        int n = send(socket, data.data() + sent, static_cast<int>(data.size() - sent), 0);
        // Zero is treated as a failure along with SOCKET_ERROR, so the loop cannot spin without
        // progress.
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string RecvExact(SOCKET socket, size_t n, DWORD timeoutMs) {
    DWORD timeout = timeoutMs;
    // The receive timeout stays set on the socket after this returns.
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof(timeout));
    std::string data;
    std::vector<char> chunk(65536);
    while (data.size() < n) {
        // Reads at most one chunk at a time: for n = 100000 it asks for 65536 and then 34464.
        int want = static_cast<int>(std::min(chunk.size(), n - data.size()));
        int got = recv(socket, chunk.data(), want, 0);
        // A timeout, a close or an error ends the loop, and the shorter string is returned.
        if (got <= 0) {
            break;
        }
        data.append(chunk.data(), static_cast<size_t>(got));
    }
    return data;
}

void ResetClose(SOCKET socket) {
    // l_onoff 1 with l_linger 0 makes closesocket abort the connection instead of a graceful
    // close.
    linger option = {1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option),
               sizeof(option));
    closesocket(socket);
}

unsigned long CountProcessHandles() {
    return testsupport::CountProcessHandles();
}

uint8_t PatternByte(uint64_t i, unsigned stream) {
    // Only the low byte survives. For example i = 0x0102 and stream 1 give 0x0102 ^ 0x01 ^ 0 ^
    // 131, whose low byte is 0x80.
    return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ (stream * 131));
}

OrvelSocket::CSocketConnection* ConnectPair(TestEngine& engine, SOCKET* peer) {
    *peer = INVALID_SOCKET;
    uint16_t port = 0;
    SOCKET listener = ListenLoopback(&port);
    if (listener == INVALID_SOCKET) {
        return nullptr;
    }
    OrvelSocket::CSocketConnection* connection =
        engine.Connect(OrvelSocket::SockAddr(port, OrvelSocket::SockAddrHost("127.0.0.1")));
    // accept blocks until the engine's connection is queued on the listener. When Connect returns
    // nullptr, *peer stays INVALID_SOCKET.
    if (connection != nullptr) {
        *peer = accept(listener, nullptr, nullptr);
    }
    // Only one peer is needed, so the listener goes away right after the accept.
    closesocket(listener);
    return connection;
}

}  // namespace enginetest
