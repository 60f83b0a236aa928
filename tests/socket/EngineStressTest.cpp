#include <gtest/gtest.h>

#include "common/Handle.h"

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "socket/CIOPool.h"

using namespace OrvelSocket;
using namespace enginetest;

namespace {

// An echo server on the engine: every accepted connection reads a buffer, writes it back,
// reads again, until the peer closes.
class EchoServer {
public:
    explicit EchoServer(IIOPool* pool) : engine(pool) {
        engine.onAccepted = [this](CSocketConnection* listening, CSocketConnection* c,
                                   const sockaddr*) {
            c->AddRef();
            {
                std::lock_guard<CriticalSection> lock(lock_);
                held_.insert(c);
            }
            if (!c->Read()) {
                Drop(c);
            }
            engine.PostOperation(listening, nullptr, IO_Accept_Post);
        };
        engine.onRead = [this](CSocketConnection* c, CSocketIOBuffer* b, DWORD) {
            if (!c->Write(b)) {
                Drop(c);
            }
        };
        engine.onWrite = [this](CSocketConnection* c, CSocketIOBuffer*) {
            if (!c->Read()) {
                Drop(c);
            }
        };
        engine.onDrop = [this](CSocketConnection* c) { Drop(c); };
        engine.onBroken = [this](CSocketConnection* c) { Drop(c); };
    }

    // Lets go of a connection once; pending operations keep it alive until they complete.
    void Drop(CSocketConnection* c) {
        {
            std::lock_guard<CriticalSection> lock(lock_);
            if (held_.erase(c) == 0) {
                return;
            }
        }
        c->Release();
    }

    TestEngine engine;

private:
    // Not std::mutex: with this toolchain a std::mutex that was ever contended keeps an event
    // handle after its destruction, which would show up as a leaked handle.
    CriticalSection lock_;
    std::set<CSocketConnection*> held_;
};

struct ClientStream {
    SOCKET socket = INVALID_SOCKET;
    unsigned id = 0;
    uint64_t sent = 0;
    uint64_t received = 0;
    bool corrupt = false;
};

// Drives `streams` with non-blocking sockets: sends the pattern, checks every echoed byte.
void RunClients(std::vector<ClientStream>& streams, uint64_t total, std::atomic<int>& failures) {
    std::vector<char> chunk(65536);
    size_t open = streams.size();
    for (ClientStream& s : streams) {
        u_long nonBlocking = 1;
        ioctlsocket(s.socket, FIONBIO, &nonBlocking);
    }
    ULONGLONG start = GetTickCount64();
    while (open > 0 && GetTickCount64() - start < 120000) {
        fd_set readable, writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        for (ClientStream& s : streams) {
            if (s.socket == INVALID_SOCKET) {
                continue;
            }
            FD_SET(s.socket, &readable);
            if (s.sent < total) {
                FD_SET(s.socket, &writable);
            }
        }
        timeval wait = {1, 0};
        if (select(0, &readable, &writable, nullptr, &wait) <= 0) {
            continue;
        }
        for (ClientStream& s : streams) {
            if (s.socket == INVALID_SOCKET) {
                continue;
            }
            if (FD_ISSET(s.socket, &writable)) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - s.sent));
                for (size_t i = 0; i < n; ++i) {
                    chunk[i] = static_cast<char>(PatternByte(s.sent + i, s.id));
                }
                int put = send(s.socket, chunk.data(), static_cast<int>(n), 0);
                if (put > 0) {
                    s.sent += static_cast<uint64_t>(put);
                }
            }
            if (FD_ISSET(s.socket, &readable)) {
                int got = recv(s.socket, chunk.data(), static_cast<int>(chunk.size()), 0);
                if (got <= 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
                    s.corrupt = true;  // the echo ended early
                    got = 0;
                }
                for (int i = 0; i < got; ++i) {
                    if (static_cast<uint8_t>(chunk[i]) != PatternByte(s.received + i, s.id)) {
                        s.corrupt = true;
                    }
                }
                s.received += static_cast<uint64_t>(std::max(got, 0));
                if (s.received >= total || s.corrupt) {
                    if (s.corrupt || s.received != total) {
                        ++failures;
                    }
                    closesocket(s.socket);
                    s.socket = INVALID_SOCKET;
                    --open;
                }
            }
        }
    }
    for (ClientStream& s : streams) {
        if (s.socket != INVALID_SOCKET) {
            ++failures;
            closesocket(s.socket);
        }
    }
}

// One full round: pool, engine, listener, `connections` clients echoing `total` bytes each on
// `threads` client threads; everything is torn down again before returning.
void RunEchoRound(size_t connections, uint64_t total, size_t threads) {
    CIOPool pool(0);
    pool.Start();
    auto server = std::make_unique<EchoServer>(&pool);
    TestEngine& engine = server->engine;

    uint16_t port = 0;
    SOCKET listenSocket = ListenLoopback(&port, true);
    ASSERT_NE(listenSocket, INVALID_SOCKET);
    CSocketConnection* listening = engine.AttachSocket(KIND_NO_DATA, listenSocket);
    ASSERT_NE(listening, nullptr);
    ASSERT_TRUE(engine.PostOperation(listening, nullptr, IO_Accept_Post));

    std::vector<std::vector<ClientStream>> groups(threads);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (size_t i = 0; i < connections; ++i) {
        ClientStream s;
        s.id = static_cast<unsigned>(i);
        s.socket = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(s.socket, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        groups[i % threads].push_back(s);
    }

    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (auto& group : groups) {
        clients.emplace_back([&group, total, &failures] { RunClients(group, total, failures); });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(engine.accepted, static_cast<int>(connections));

    // Every echo connection goes away once its client has closed.
    EXPECT_TRUE(WaitFor([&] { return engine.GetActiveConnectionCount() == 1; }, 20000))
        << engine.GetActiveConnectionCount();
    listening->Close();  // ends the pending accept
    listening->Release();
    EXPECT_TRUE(WaitFor(
        [&] { return engine.GetActiveConnectionCount() == 0 && engine.GetInUseCount() == 0; }));
    EXPECT_LE(engine.GetFreeConnectionCount(), 10u);
    EXPECT_LE(engine.GetFreeCount(), 10u);
    server.reset();
    pool.Stop();
}

TEST(EngineStressTest, EchoesTwoHundredConnectionsOfOneMebibyteAndLeavesNothingBehind) {
    // A small round on as many client threads first, so that objects the system creates
    // lazily (Wine makes an event on first use) exist before counting.
    RunEchoRound(16, 65536, 8);
    long buffers = CSocketIOBuffer::LiveCount();
    long connections = CSocketConnection::LiveCount();
    unsigned long handles = CountProcessHandles();

    RunEchoRound(200, 1 << 20, 8);

    EXPECT_EQ(CSocketIOBuffer::LiveCount(), buffers);
    EXPECT_EQ(CSocketConnection::LiveCount(), connections);
    // The thread runtime creates an event for one of its own process-wide locks the first time
    // that lock is contended (here: client threads ending together), and keeps it. Allow for
    // such one-time objects; anything the engine leaked per connection would be hundreds.
    constexpr unsigned long kRuntimeLazyHandles = 2;
    unsigned long handlesAfter = 0;
    EXPECT_TRUE(WaitFor(
        [&] { return (handlesAfter = CountProcessHandles()) <= handles + kRuntimeLazyHandles; },
        5000))
        << handlesAfter << " handles after, " << handles << " before";
}

}  // namespace
