// Shared pieces of the engine tests: an engine that records its events, loopback peers made
// with plain blocking Winsock, and a polling wait.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "socket/CIOCPClientSocket.h"
#include "socket/CSocketConnection.h"
#include "socket/CSocketIOBuffer.h"

namespace enginetest {

// Polls cond every few milliseconds; true as soon as it holds, false after timeoutMs.
bool WaitFor(const std::function<bool()>& cond, DWORD timeoutMs = 5000);

// A listening IPv4 socket on 127.0.0.1 and an ephemeral port; INVALID_SOCKET on failure.
SOCKET ListenLoopback(uint16_t* port, bool overlapped = false);
// Port a socket is bound to (host order).
uint16_t LocalPort(SOCKET socket);
bool SendAll(SOCKET socket, const std::string& data);
// Receives exactly n bytes (or fewer when the peer closes or timeoutMs passes).
std::string RecvExact(SOCKET socket, size_t n, DWORD timeoutMs = 5000);
// Closes with linger 0, so the other side sees a reset.
void ResetClose(SOCKET socket);
// Open kernel handles of this process. Wine's GetProcessHandleCount reports 0, so then the
// handle values are probed one by one.
unsigned long CountProcessHandles();
// Test pattern: byte i of stream `stream`; adjacent blocks differ, so reordering shows.
uint8_t PatternByte(uint64_t i, unsigned stream);

// An engine that counts its events and forwards them to optional hooks.
class TestEngine : public OrvelSocket::CIOCPClientSocket {
public:
    explicit TestEngine(OrvelSocket::IIOPool* pool, size_t maxFreeConnections = 10)
        : CIOCPClientSocket(16384, 10, maxFreeConnections, 16, pool) {}

    std::function<void(OrvelSocket::CSocketConnection*, OrvelSocket::CSocketIOBuffer*, DWORD)>
        onRead;
    std::function<void(OrvelSocket::CSocketConnection*, OrvelSocket::CSocketIOBuffer*)> onWrite;
    std::function<void(OrvelSocket::CSocketConnection*, OrvelSocket::CSocketConnection*,
                       const sockaddr*)>
        onAccepted;
    std::function<void(OrvelSocket::CSocketConnection*)> onDrop;
    std::function<void(OrvelSocket::CSocketConnection*)> onBroken;  // reset or error

    std::atomic<int> reads{0}, writes{0}, drops{0}, resets{0}, errors{0}, accepted{0},
        acceptFailed{0}, released{0};

    void OnReadCompleted(OrvelSocket::CSocketConnection* c, OrvelSocket::CSocketIOBuffer* b,
                         DWORD bytes) override {
        ++reads;
        if (onRead) {
            onRead(c, b, bytes);
        }
    }
    void OnWriteCompleted(OrvelSocket::CSocketConnection* c,
                          OrvelSocket::CSocketIOBuffer* b) override {
        ++writes;
        if (onWrite) {
            onWrite(c, b);
        }
    }
    void OnConnectionDropByRemotePeer(OrvelSocket::CSocketConnection* c) override {
        ++drops;
        if (onDrop) {
            onDrop(c);
        }
    }
    void OnConnectionResetByRemotePeer(OrvelSocket::CSocketConnection* c, DWORD) override {
        ++resets;
        if (onBroken) {
            onBroken(c);
        }
    }
    void OnConnectionError(int, OrvelSocket::CSocketConnection* c, OrvelSocket::CSocketIOBuffer*,
                           DWORD) override {
        ++errors;
        if (onBroken) {
            onBroken(c);
        }
    }
    void OnConnectionReleased(OrvelSocket::CSocketConnection*) override { ++released; }
    void OnAcceptFailed(OrvelSocket::CSocketConnection*, OrvelSocket::CSocketIOBuffer*) override {
        ++acceptFailed;
    }
    void OnConnectionAccepted(OrvelSocket::CSocketConnection* listening,
                              OrvelSocket::CSocketConnection* c, const sockaddr*,
                              const sockaddr* remote) override {
        ++accepted;
        if (onAccepted) {
            onAccepted(listening, c, remote);
        }
    }
};

// Connects an engine connection to a fresh loopback peer; *peer receives the peer's socket.
OrvelSocket::CSocketConnection* ConnectPair(TestEngine& engine, SOCKET* peer);

}  // namespace enginetest
