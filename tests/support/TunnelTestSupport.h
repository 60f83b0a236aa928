// Shared pieces of the tunnel and portal tests: an engine that ignores its events, and peers
// played by a test thread over plain blocking Winsock.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket/CIOCPClientSocket.h"
#include "socket/CIOPool.h"
#include "socket/CSocketConnection.h"
#include "socket/CSocketIOBuffer.h"
#include "socket/SockAddr.h"
#include "support/Loopback.h"
#include "support/PeerPort.h"
#include "tunnel/CIOCPDataTransport.h"
#include "tunnel/CProxyDataTransport.h"
#include "tunnel/ITunnelDataTransport.h"

namespace tunneltest {

using OrvelSocket::CIOCPClientSocket;
using OrvelSocket::CSocketConnection;
using OrvelSocket::CSocketIOBuffer;

class QuietEngine : public CIOCPClientSocket {
public:
    explicit QuietEngine(OrvelSocket::IIOPool* pool) : CIOCPClientSocket(16384, 10, 10, 16, pool) {}
    void OnReadCompleted(CSocketConnection*, CSocketIOBuffer*, DWORD) override {}
    void OnWriteCompleted(CSocketConnection*, CSocketIOBuffer*) override {}
};

// Receives one request head (up to its empty line) from a blocking socket.
inline std::string ReceiveHead(SOCKET s) {
    std::string head;
    char c;
    while (head.size() < 65536 && recv(s, &c, 1, 0) == 1) {
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
            break;
        }
    }
    return head;
}

inline void SendText(SOCKET s, const std::string& text) {
    send(s, text.data(), static_cast<int>(text.size()), 0);
}

using testsupport::ConnectLoopback;
using testsupport::ListenLoopback;

// Carries bytes both ways until either side closes.
inline void Relay(SOCKET a, SOCKET b) {
    char buffer[4096];
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(a, &readable);
        FD_SET(b, &readable);
        timeval wait = {30, 0};
        if (select(0, &readable, nullptr, nullptr, &wait) <= 0) {
            return;
        }
        for (SOCKET from : {a, b}) {
            if (!FD_ISSET(from, &readable)) {
                continue;
            }
            const int n = recv(from, buffer, sizeof(buffer), 0);
            if (n <= 0 || send(from == a ? b : a, buffer, n, 0) != n) {
                return;
            }
        }
    }
}

// A relay on a port of its own in front of a proxy on 127.0.0.1:upstream, one connection after
// another; it keeps the first request head of each connection.
class RecordingRelay {
public:
    explicit RecordingRelay(uint16_t upstream) : upstream_(upstream) {
        listener_ = ListenLoopback(&port_);
        thread_ = std::thread([this] {
            for (;;) {
                SOCKET client = accept(listener_, nullptr, nullptr);
                if (client == INVALID_SOCKET) {
                    return;
                }
                SOCKET up = ConnectLoopback(upstream_);
                const std::string head = ReceiveHead(client);
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    firstHeads_.push_back(head);
                }
                SendText(up, head);
                Relay(client, up);
                closesocket(up);
                closesocket(client);
            }
        });
    }
    ~RecordingRelay() {
        closesocket(listener_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    // The first head of each connection so far.
    std::vector<std::string> FirstHeads() {
        std::lock_guard<std::mutex> guard(lock_);
        return firstHeads_;
    }

private:
    uint16_t upstream_;
    SOCKET listener_;
    uint16_t port_ = 0;
    std::mutex lock_;
    std::vector<std::string> firstHeads_;
    std::thread thread_;
};

#ifdef PEERS_DIR
using testsupport::PeerPort;
#endif

// A peer (proxy or gateway) played by a test thread: accepts one connection and runs the script on
// it.
class ScriptedPeer {
public:
    using Script = std::function<void(SOCKET, std::string& heads)>;

    explicit ScriptedPeer(Script script) {
        listener_ = ListenLoopback(&port_);
        thread_ = std::thread([this, script] {
            SOCKET s = accept(listener_, nullptr, nullptr);
            if (s == INVALID_SOCKET) {
                return;
            }
            DWORD timeout = 30000;
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                       sizeof(timeout));
            script(s, heads_);
            closesocket(s);
        });
    }
    ~ScriptedPeer() {
        if (listener_ != INVALID_SOCKET) {
            closesocket(listener_);
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    uint16_t port() const { return port_; }
    // Everything the client sent, once the script has ended.
    std::string Heads() {
        closesocket(listener_);
        listener_ = INVALID_SOCKET;
        if (thread_.joinable()) {
            thread_.join();
        }
        return heads_;
    }

private:
    SOCKET listener_;
    uint16_t port_ = 0;
    std::string heads_;
    std::thread thread_;
};

// Reads a request head and answers it with each reply in turn, then keeps the connection open
// until the client goes.
inline ScriptedPeer::Script AnswerInTurn(const std::vector<std::string>& replies) {
    return [replies](SOCKET s, std::string& heads) {
        for (const std::string& reply : replies) {
            const std::string head = ReceiveHead(s);
            if (head.empty()) {
                return;
            }
            heads += head;
            SendText(s, reply);
        }
        char c;
        while (recv(s, &c, 1, 0) == 1) {
        }
    };
}

// Sends text through the tunnel and reads the echo back.
inline std::string EchoThrough(ITunnelDataTransport* transport, const std::string& text) {
    if (!transport->WriteSync(text.data(), text.size(), 5000)) {
        return "write failed";
    }
    std::string echoed;
    while (echoed.size() < text.size()) {
        CSocketIOBuffer* buffer = nullptr;
        if (!transport->ReadSync(text.size() - echoed.size(), &buffer, 5000)) {
            break;
        }
        echoed.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
        buffer->Release();
    }
    return echoed;
}

// A loopback server that echoes what it receives: the gateway behind the proxy.
class EchoServer {
public:
    EchoServer() {
        listener_ = tunneltest::ListenLoopback(&port_);
        thread_ = std::thread([this] {
            SOCKET s = accept(listener_, nullptr, nullptr);
            if (s == INVALID_SOCKET) {
                return;
            }
            char buffer[4096];
            int n;
            while ((n = recv(s, buffer, sizeof(buffer), 0)) > 0) {
                send(s, buffer, n, 0);
            }
            closesocket(s);
        });
    }
    ~EchoServer() {
        closesocket(listener_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    SOCKET listener_;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Tests over TCP transports of a quiet engine on a pool of their own; each test must end with
// no connection and no buffer left over.
class TcpTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pool_ = new OrvelSocket::CIOPool(2);
        pool_->Start();
    }
    static void TearDownTestSuite() {
        pool_->Stop();
        delete pool_;
        pool_ = nullptr;
    }
    void SetUp() override {
        baselineBuffers_ = CSocketIOBuffer::LiveCount();
        engine_ = new QuietEngine(pool_);
    }
    void TearDown() override {
        CloseTransports();
        for (int i = 0; i < 300 && engine_->GetActiveConnectionCount() != 0; ++i) {
            Sleep(10);
        }
        EXPECT_EQ(0u, engine_->GetActiveConnectionCount());
        delete engine_;
        EXPECT_EQ(baselineBuffers_, CSocketIOBuffer::LiveCount());
    }
    // Closes and releases what a test opened; derived fixtures add their layers.
    virtual void CloseTransports() {
        if (tcp_) {
            tcp_->Close();
            tcp_->Release();
            tcp_ = nullptr;
        }
    }
    // A TCP transport to 127.0.0.1:port holding the only connection reference.
    void OpenTcp(uint16_t port) {
        CSocketConnection* connection =
            engine_->Connect(OrvelSocket::SockAddr(port, OrvelSocket::SockAddrHost("127.0.0.1")));
        ASSERT_NE(nullptr, connection);
        tcp_ = new CIOCPDataTransport(connection);
        ASSERT_TRUE(tcp_->Init());
        connection->Release();
    }

    static inline OrvelSocket::CIOPool* pool_ = nullptr;
    QuietEngine* engine_ = nullptr;
    CIOCPDataTransport* tcp_ = nullptr;
    long baselineBuffers_ = 0;
};

// Tests of the CONNECT exchange: the TCP transport to the proxy and the proxy transport over it,
// as the transport manager makes them, with the record the exchange reads and rewrites.
class ProxyTransportTest : public TcpTransportTest {
protected:
    void CloseTransports() override {
        if (proxy_) {
            proxy_->Close();
            proxy_->Release();
            proxy_ = nullptr;
        }
        TcpTransportTest::CloseTransports();
    }
    void Open(uint16_t proxyPort, const char* target, uint16_t targetPort) {
        OpenTcp(proxyPort);
        proxy_ = new CProxyDataTransport(tcp_, &settings_, target, targetPort);
    }

    CProxyDataTransport* proxy_ = nullptr;
    ProxyAuthRecord settings_;
};

}  // namespace tunneltest
