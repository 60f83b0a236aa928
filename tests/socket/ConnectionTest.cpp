#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "socket/CIOPool.h"
#include "socket/SockAddr.h"
#include "socket/SockAddrHost.h"
#include "support/LogCapture.h"

using namespace OrvelSocket;
using namespace enginetest;

namespace {

std::string Text(CSocketIOBuffer* buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
}

// More than the socket buffers hold: a write of it cannot finish while the peer does not read.
constexpr size_t kBigWrite = 8 * 1024 * 1024;

// kBigWrite bytes of test pattern `stream`.
std::string BigPattern(unsigned stream) {
    std::string bytes(kBigWrite, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(PatternByte(i, stream));
    }
    return bytes;
}

// A pool that counts the completions its workers dispatch.
class CountingPool : public CIOPool {
public:
    using CIOPool::CIOPool;
    void OnBeforeDispatch() override { ++dispatched; }
    std::atomic<int> dispatched{0};
};

// Every test runs on its own pool and engine and must end with nothing left over: no handed-out
// connection, no buffer in use, no buffer or connection object alive.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        buffersBefore_ = CSocketIOBuffer::LiveCount();
        connectionsBefore_ = CSocketConnection::LiveCount();
        pool_ = std::make_unique<CountingPool>(2);
        pool_->Start();
        engine_ = std::make_unique<TestEngine>(pool_.get());
    }

    void TearDown() override {
        EXPECT_TRUE(WaitFor([&] {
            return engine_->GetActiveConnectionCount() == 0 && engine_->GetInUseCount() == 0;
        })) << "active "
            << engine_->GetActiveConnectionCount() << ", buffers " << engine_->GetInUseCount();
        EXPECT_TRUE(WaitFor([&] {
            return CSocketIOBuffer::LiveCount() ==
                   buffersBefore_ + static_cast<long>(engine_->GetFreeCount());
        }));
        engine_.reset();
        pool_->Stop();
        EXPECT_EQ(CSocketIOBuffer::LiveCount(), buffersBefore_);
        EXPECT_EQ(CSocketConnection::LiveCount(), connectionsBefore_);
    }

    // A connected pair: the engine's connection and the plain peer socket.
    CSocketConnection* Pair(SOCKET* peer) {
        CSocketConnection* connection = ConnectPair(*engine_, peer);
        EXPECT_NE(connection, nullptr);
        EXPECT_NE(*peer, INVALID_SOCKET);
        return connection;
    }

    std::unique_ptr<CountingPool> pool_;
    std::unique_ptr<TestEngine> engine_;
    long buffersBefore_ = 0;
    long connectionsBefore_ = 0;
};

TEST_F(ConnectionTest, SyncReadAndWriteCarryBytesInOrder) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);

    // 10000 bytes written in pieces of at most 4096, the way the TCP transport loops.
    std::string out(10000, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>(PatternByte(i, 1));
    }
    for (size_t sent = 0; sent < out.size();) {
        size_t piece = std::min<size_t>(4096, out.size() - sent);
        size_t written = 0;
        ASSERT_EQ(c->WriteSync(out.data() + sent, piece, &written, 5000), SYNC_SUCCESS);
        ASSERT_GT(written, 0u);
        sent += written;
    }
    EXPECT_EQ(RecvExact(peer, out.size()), out);

    // The peer's 10000 bytes come back through reads of at most 4096.
    ASSERT_TRUE(SendAll(peer, out));
    std::string in;
    while (in.size() < out.size()) {
        CSocketIOBuffer* buffer = nullptr;
        ASSERT_EQ(c->ReadSync(4096, &buffer, 5000), SYNC_SUCCESS);
        ASSERT_LE(buffer->GetUsed(), 4096u);
        in += Text(buffer);
        buffer->Release();
    }
    EXPECT_EQ(in, out);
    EXPECT_EQ(c->GetPendingReads(), 0);
    EXPECT_EQ(c->GetPendingWrites(), 0);

    c->Release();
    closesocket(peer);
}

TEST_F(ConnectionTest, TimedOutReadKeepsLateDataForTheNextRead) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);

    CSocketIOBuffer* buffer = reinterpret_cast<CSocketIOBuffer*>(1);
    EXPECT_EQ(c->ReadSync(64, &buffer, 50), SYNC_TIMEOUT);
    EXPECT_EQ(buffer, nullptr);
    // The abandoned read is still outstanding: a new one waits for it and times out too.
    EXPECT_EQ(c->ReadSync(64, &buffer, 50), SYNC_TIMEOUT);

    ASSERT_TRUE(SendAll(peer, "late"));
    ASSERT_TRUE(WaitFor([&] { return c->GetLeftoverSize() == 4; }));

    // Kept bytes are returned at once, as much as was asked for, and no read is posted for more.
    ASSERT_EQ(c->ReadSync(3, &buffer, 5000), SYNC_SUCCESS);
    EXPECT_EQ(Text(buffer), "lat");
    buffer->Release();
    ASSERT_EQ(c->ReadSync(64, &buffer, 5000), SYNC_SUCCESS);
    EXPECT_EQ(Text(buffer), "e");
    buffer->Release();
    EXPECT_EQ(c->GetPendingReads(), 0);

    // Then what the socket brings.
    ASSERT_TRUE(SendAll(peer, "next"));
    ASSERT_EQ(c->ReadSync(64, &buffer, 5000), SYNC_SUCCESS);
    EXPECT_EQ(Text(buffer), "next");
    buffer->Release();
    EXPECT_EQ(c->GetLeftoverSize(), 0u);

    c->Release();
    closesocket(peer);
}

// Late data of an abandoned read must come before anything a later read receives, even while
// the worker is still storing it. The worker is held at that point through the logger's lock,
// which it takes for "collect timeout sync read data" just before it keeps the data.
TEST_F(ConnectionTest, LateDataIsNotOvertakenWhileItIsBeingKept) {
    testsupport::LogCapture log;
    ASSERT_TRUE(log.ok());
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);

    CSocketIOBuffer* buffer = nullptr;
    ASSERT_EQ(c->ReadSync(64, &buffer, 50), SYNC_TIMEOUT);
    struct LoggerHold {
        bool held = LogTest(LOG_INFO, L"ConnectionTest", __LINE__) == 1;
        void LetGo() {
            if (held) {
                LogLeave();
                held = false;
            }
        }
        ~LoggerHold() { LetGo(); }
    } hold;
    ASSERT_TRUE(hold.held);
    ASSERT_TRUE(SendAll(peer, "first"));
    // The abandoned read has completed and its worker now waits for the logger.
    EXPECT_TRUE(WaitFor([&] { return c->GetPendingReads() == 0; }));
    ASSERT_TRUE(SendAll(peer, "second"));

    std::string got;
    if (c->ReadSync(64, &buffer, 300) == SYNC_SUCCESS) {
        got += Text(buffer);
        buffer->Release();
    }
    hold.LetGo();
    while (got.size() < 11 && c->ReadSync(64, &buffer, 5000) == SYNC_SUCCESS) {
        got += Text(buffer);
        buffer->Release();
    }
    EXPECT_EQ(got, "firstsecond");

    c->Release();
    closesocket(peer);
    // The last release may still be logging on a worker: let it finish before logging stops.
    EXPECT_TRUE(WaitFor([&] { return engine_->GetActiveConnectionCount() == 0; }));
}

TEST_F(ConnectionTest, CancelHandleEndsEveryWaitOfARead) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);
    HANDLE cancel = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CSocketIOBuffer* buffer = nullptr;
    EXPECT_EQ(c->ReadSync(16, &buffer, 5000, cancel), SYNC_CANCELLED);
    // The cancelled read is still outstanding: a read that must first wait for it ends too.
    EXPECT_EQ(c->ReadSync(16, &buffer, 5000, cancel), SYNC_CANCELLED);
    CloseHandle(cancel);

    ASSERT_TRUE(SendAll(peer, "kept"));  // lands in leftover, not lost
    ASSERT_EQ(c->ReadSync(4, &buffer, 5000), SYNC_SUCCESS);
    EXPECT_EQ(Text(buffer), "kept");
    buffer->Release();
    c->Release();
    closesocket(peer);
}

TEST_F(ConnectionTest, PeerCloseIsReportedOnceAndEndsReads) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(SendAll(peer, "bye"));
    closesocket(peer);

    CSocketIOBuffer* buffer = nullptr;
    ASSERT_EQ(c->ReadSync(16, &buffer, 5000), SYNC_SUCCESS);  // data before the close
    EXPECT_EQ(Text(buffer), "bye");
    buffer->Release();
    EXPECT_EQ(c->ReadSync(16, &buffer, 5000), SYNC_PEER_CLOSED);
    EXPECT_TRUE(WaitFor([&] { return c->IsReadShut() && engine_->drops == 1; }));

    // Further zero-byte completions do not report the drop again.
    ASSERT_TRUE(c->Read());
    ASSERT_TRUE(WaitFor([&] { return c->GetPendingReads() == 0; }));
    EXPECT_EQ(engine_->drops, 1);
    EXPECT_EQ(engine_->reads, 0);
    c->Release();
}

TEST_F(ConnectionTest, PeerResetClosesTheConnection) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);
    CSocketIOBuffer* buffer = nullptr;
    EXPECT_EQ(c->ReadSync(16, &buffer, 50), SYNC_TIMEOUT);  // a read is outstanding
    ResetClose(peer);

    ASSERT_TRUE(WaitFor([&] { return !c->IsOpen(); }));
    EXPECT_EQ(engine_->resets, 1);
    EXPECT_EQ(engine_->drops, 0);
    EXPECT_EQ(c->ReadSync(16, &buffer, 1000), SYNC_ERROR);
    size_t written = 0;
    EXPECT_EQ(c->WriteSync("x", 1, &written, 1000), SYNC_ERROR);
    c->Release();
}

// A write whose WSASend fails as it is issued has lost its bytes, so the stream cannot go on:
// the connection is closed as after a reset and the write ends like one that completed with
// the error. The real failure used here is WSAESHUTDOWN: the socket's send side is shut behind
// the connection's back, so the connection itself still takes the write.
TEST_F(ConnectionTest, WriteThatFailsAsItIsIssuedClosesTheStream) {
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "WriteSync" : "Write");
        engine_->writes = 0;
        engine_->resets = 0;
        SOCKET peer;
        CSocketConnection* c = Pair(&peer);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(shutdown(c->GetSocket(), SD_SEND), 0);
        ASSERT_FALSE(c->IsSendShut());

        size_t written = 99;
        if (sync) {
            EXPECT_EQ(c->WriteSync("lost", 4, &written, 5000), SYNC_ERROR);
            EXPECT_EQ(written, 0u);
        } else {
            CSocketIOBuffer* buffer = engine_->Allocate();
            buffer->Append("lost", 4);
            ASSERT_TRUE(c->Write(buffer));
            buffer->Release();
            EXPECT_TRUE(WaitFor([&] { return engine_->writes == 1; }));
        }
        // The writer wakes just before the worker counts the write done.
        EXPECT_TRUE(WaitFor([&] { return !c->IsOpen() && c->GetPendingWrites() == 0; }));
        EXPECT_EQ(engine_->resets, 1);
        EXPECT_EQ(engine_->writes, sync ? 0 : 1);
        EXPECT_EQ(c->WriteSync("more", 4, &written, 1000), SYNC_ERROR);
        c->Release();
        closesocket(peer);
    }
}

// Each write is issued by whichever worker takes its request, so two writes posted together
// may go out in either order; callers that need order (the TCP transport's queue) post the next
// write once the previous one has completed, as done here.
TEST_F(ConnectionTest, AsyncWritesPostedAfterCompletionArriveInOrder) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);
    CSocketIOBuffer* first = engine_->Allocate();
    CSocketIOBuffer* second = engine_->Allocate();
    first->Append("first-", 6);
    second->Append("second", 6);
    second->SetStart(3);  // only the bytes from the start offset go out
    ASSERT_TRUE(c->Write(first));
    ASSERT_TRUE(WaitFor([&] { return engine_->writes == 1; }));
    ASSERT_TRUE(c->Write(second));
    first->Release();
    second->Release();

    EXPECT_EQ(RecvExact(peer, 9), "first-ond");
    ASSERT_TRUE(WaitFor([&] { return engine_->writes == 2; }));
    EXPECT_EQ(c->GetPendingWrites(), 0);
    c->Release();
    closesocket(peer);
}

TEST_F(ConnectionTest, AsyncReadDeliversToTheEngine) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);
    std::string got;
    engine_->onRead = [&](CSocketConnection*, CSocketIOBuffer* b, DWORD bytes) {
        got.assign(reinterpret_cast<const char*>(b->GetData()), bytes);
    };
    ASSERT_TRUE(c->Read());
    EXPECT_EQ(c->GetPendingReads(), 1);
    ASSERT_TRUE(SendAll(peer, "async"));
    ASSERT_TRUE(WaitFor([&] { return engine_->reads == 1; }));
    EXPECT_EQ(got, "async");
    EXPECT_EQ(c->GetPendingReads(), 0);
    c->Release();
    closesocket(peer);
}

TEST_F(ConnectionTest, SendShutdownWaitsForPendingWrites) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);
    // Larger than the socket buffers, so the write stays pending while the peer does not read.
    const size_t size = 8 * 1024 * 1024;
    CSocketIOBuffer* big = new CSocketIOBuffer(size);
    for (size_t i = 0; i < size; ++i) {
        big->GetData()[i] = PatternByte(i, 7);
    }
    big->SetUsed(size);
    ASSERT_TRUE(c->Write(big));
    ASSERT_TRUE(WaitFor([&] { return c->GetPendingWrites() == 1; }));

    c->Shutdown(SD_SEND);
    EXPECT_TRUE(c->IsSendShut());
    size_t written = 0;
    EXPECT_EQ(c->WriteSync("x", 1, &written, 1000), SYNC_ERROR);  // refused, not posted
    EXPECT_FALSE(c->Write(big));
    EXPECT_EQ(c->GetPendingWrites(), 1);

    std::string received = RecvExact(peer, size, 20000);
    ASSERT_EQ(received.size(), size);
    EXPECT_EQ(std::memcmp(received.data(), big->GetData(), size), 0);
    big->Release();
    char byte;
    EXPECT_EQ(recv(peer, &byte, 1, 0), 0);  // the end of the stream follows the last byte
    ASSERT_TRUE(WaitFor([&] { return c->GetPendingWrites() == 0; }));
    EXPECT_EQ(engine_->writes, 1);
    c->Release();
    closesocket(peer);
}

TEST_F(ConnectionTest, TimedOutWriteStillSendsTheBytesGivenAtTheCall) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);
    // Larger than the socket buffers, so the write cannot finish while the peer does not read.
    const size_t size = 8 * 1024 * 1024;
    std::string original(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        original[i] = static_cast<char>(PatternByte(i, 3));
    }
    std::vector<char> callerMemory(original.begin(), original.end());
    size_t written = 99;
    ASSERT_EQ(c->WriteSync(callerMemory.data(), size, &written, 50), SYNC_TIMEOUT);
    EXPECT_EQ(written, 0u);
    // The caller may reuse its memory at once; the bytes on the wire do not change.
    std::fill(callerMemory.begin(), callerMemory.end(), 'X');

    std::string received = RecvExact(peer, size, 20000);
    EXPECT_TRUE(received == original);
    ASSERT_TRUE(WaitFor([&] { return c->GetPendingWrites() == 0; }));
    EXPECT_EQ(engine_->writes, 0);  // nobody posted it asynchronously
    c->Release();
    closesocket(peer);
}

TEST_F(ConnectionTest, ClosedOrReleasedConnectionRefusesEveryOperation) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);
    CSocketIOBuffer* buffer = engine_->Allocate();
    buffer->Append("x", 1);

    auto expectRefused = [&](CSocketConnection* connection) {
        CSocketIOBuffer* out = nullptr;
        size_t written = 0;
        sockaddr_in6 address;
        EXPECT_FALSE(connection->IsOpen());
        EXPECT_FALSE(connection->Read());
        EXPECT_FALSE(connection->Read(buffer));
        EXPECT_FALSE(connection->Write(buffer));
        EXPECT_EQ(connection->ReadSync(8, &out, 100), SYNC_ERROR);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(connection->WriteSync("x", 1, &written, 100), SYNC_ERROR);
        EXPECT_FALSE(connection->GetPeerName(&address));
        connection->Shutdown(SD_BOTH);
        connection->Close();
        EXPECT_EQ(connection->GetPendingReads(), 0);
        EXPECT_EQ(connection->GetPendingWrites(), 0);
    };

    c->Close();
    expectRefused(c);
    EXPECT_EQ(c->Release(), 0);
    EXPECT_EQ(engine_->GetFreeConnectionCount(), 1u);
    // Released: it waits in the free list, still refusing everything.
    expectRefused(c);
    EXPECT_EQ(c->Release(), 0);  // an extra release does not recycle it twice
    EXPECT_EQ(engine_->GetFreeConnectionCount(), 1u);
    EXPECT_EQ(engine_->released, 1);

    buffer->Release();
    closesocket(peer);
}

TEST_F(ConnectionTest, LastReleaseAbortsAndRecyclesUpToTheLimit) {
    std::vector<CSocketConnection*> connections;
    std::vector<SOCKET> peers;
    for (int i = 0; i < 11; ++i) {
        SOCKET peer;
        connections.push_back(Pair(&peer));
        peers.push_back(peer);
        ASSERT_NE(connections.back(), nullptr);
    }
    long live = CSocketConnection::LiveCount();
    connections[0]->SetUserDataNumber(5, 42);

    // Linger 0: the peer sees a reset, not an orderly end. (Wine reports the reset only to a
    // receive that is already waiting when the close happens: the receive is posted first.)
    UniqueHandle received(WSACreateEvent());
    ASSERT_TRUE(received.valid());
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = received.get();
    char byte = 0;
    WSABUF buffer{1, &byte};
    DWORD flags = 0;
    ASSERT_EQ(WSARecv(peers[0], &buffer, 1, nullptr, &flags, &overlapped, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    for (CSocketConnection* c : connections) {
        EXPECT_EQ(c->Release(), 0);
    }
    const bool completed = WaitForSingleObject(received.get(), 10000) == WAIT_OBJECT_0;
    if (!completed) {
        // The buffer and the overlapped record live on this stack: end the receive first.
        CancelIoEx(reinterpret_cast<HANDLE>(peers[0]), &overlapped);
        WaitForSingleObject(received.get(), 5000);
    }
    ASSERT_TRUE(completed) << "the peer's receive did not end";
    DWORD transferred = 0;
    EXPECT_FALSE(WSAGetOverlappedResult(peers[0], &overlapped, &transferred, FALSE, &flags));
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(engine_->GetFreeConnectionCount(), 10u);
    EXPECT_EQ(CSocketConnection::LiveCount(), live - 1);  // the 11th was deleted

    // A recycled connection starts clean.
    SOCKET peer;
    CSocketConnection* reused = Pair(&peer);
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(CSocketConnection::LiveCount(), live - 1);
    EXPECT_EQ(reused->GetUserDataNumber(5), 0u);
    EXPECT_EQ(reused->GetRefCount(), 1);
    EXPECT_FALSE(reused->IsSendShut());
    reused->Release();
    closesocket(peer);
    for (SOCKET s : peers) {
        closesocket(s);
    }
}

TEST_F(ConnectionTest, AcceptsThroughTheEngineAndKnowsBothEnds) {
    uint16_t port = 0;
    SOCKET listenSocket = ListenLoopback(&port, true);
    ASSERT_NE(listenSocket, INVALID_SOCKET);
    CSocketConnection* listening = engine_->AttachSocket(KIND_NO_DATA, listenSocket);
    ASSERT_NE(listening, nullptr);
    EXPECT_FALSE(listening->Read());  // a listener has no data path

    CSocketConnection* accepted = nullptr;
    uint16_t remotePort = 0;
    engine_->onAccepted = [&](CSocketConnection*, CSocketConnection* c, const sockaddr* remote) {
        c->AddRef();
        remotePort = ntohs(reinterpret_cast<const sockaddr_in*>(remote)->sin_port);
        accepted = c;
    };
    ASSERT_TRUE(engine_->PostOperation(listening, nullptr, IO_Accept_Post));

    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    ASSERT_TRUE(WaitFor([&] { return accepted != nullptr; }));
    EXPECT_EQ(remotePort, LocalPort(client));

    sockaddr_in6 local = {}, remote = {};
    ASSERT_TRUE(accepted->GetSockName(&local));
    ASSERT_TRUE(accepted->GetPeerName(&remote));
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port), port);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&remote)->sin_port), LocalPort(client));

    size_t written = 0;
    ASSERT_EQ(accepted->WriteSync("hello", 5, &written, 5000), SYNC_SUCCESS);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(RecvExact(client, 5), "hello");

    // A pending accept ends quietly when the listener closes, and its socket is not kept.
    ASSERT_TRUE(engine_->PostOperation(listening, nullptr, IO_Accept_Post));
    ASSERT_TRUE(WaitFor([&] { return listening->GetNumber(SLOT_ACCEPT_SOCKET) != 0; }));
    listening->Close();
    ASSERT_TRUE(WaitFor([&] { return listening->GetNumber(SLOT_ACCEPT_SOCKET) == 0; }));
    EXPECT_EQ(engine_->accepted, 1);
    EXPECT_EQ(engine_->acceptFailed, 0);

    accepted->Release();
    listening->Release();
    closesocket(client);
}

TEST_F(ConnectionTest, ConnectFailuresGiveNoConnection) {
    // Nothing listens on a port that was just released.
    uint16_t port = 0;
    SOCKET s = ListenLoopback(&port);
    closesocket(s);
    EXPECT_EQ(engine_->Connect(SockAddr(port, SockAddrHost("127.0.0.1"))), nullptr);
    EXPECT_EQ(engine_->Connect(SockAddr()), nullptr);  // an address carrying an error
    int error = 0;
    EXPECT_EQ(engine_->ConnectBound(SockAddr(port, SockAddrHost("127.0.0.1")),
                                    htonl(INADDR_LOOPBACK), 0, &error),
              nullptr);
}

TEST_F(ConnectionTest, ConnectBoundUsesTheLocalAddress) {
    uint16_t port = 0;
    SOCKET listener = ListenLoopback(&port);
    ASSERT_NE(listener, INVALID_SOCKET);
    int error = -1;
    CSocketConnection* c = engine_->ConnectBound(SockAddr(port, SockAddrHost("127.0.0.1")),
                                                 htonl(INADDR_LOOPBACK), 0, &error);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(error, 0);
    SOCKET peer = accept(listener, nullptr, nullptr);
    sockaddr_in6 local = {};
    ASSERT_TRUE(c->GetSockName(&local));
    const sockaddr_in* local4 = reinterpret_cast<sockaddr_in*>(&local);
    EXPECT_EQ(local4->sin_family, AF_INET);
    EXPECT_EQ(local4->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    // The same local port again cannot be bound while the first connection holds it.
    int bindError = 0;
    EXPECT_EQ(
        engine_->CreateBoundSocket(htonl(INADDR_LOOPBACK), ntohs(local4->sin_port), &bindError),
        INVALID_SOCKET);
    EXPECT_EQ(bindError, WSAEADDRINUSE);

    c->Release();
    closesocket(peer);
    closesocket(listener);
}

TEST_F(ConnectionTest, FileHandleConnectionWritesReadsAndClosesItsHandle) {
    wchar_t dir[MAX_PATH], path[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
    ASSERT_NE(GetTempFileNameW(dir, L"eng", 0, path), 0u);
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CSocketConnection* c = engine_->AttachHandle(file);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetKind(), KIND_FILE);

    size_t written = 0;
    ASSERT_EQ(c->WriteSync("file data", 9, &written, 5000), SYNC_SUCCESS);  // at offset 0
    EXPECT_EQ(written, 9u);
    CSocketIOBuffer* buffer = nullptr;
    ASSERT_EQ(c->ReadSync(9, &buffer, 5000), SYNC_SUCCESS);
    EXPECT_EQ(Text(buffer), "file data");
    buffer->Release();

    // The last release (ours or the worker's, whichever comes last) closes the handle, so the
    // file goes away, and recycles the connection without looping.
    c->Release();
    ASSERT_TRUE(WaitFor([&] { return engine_->GetFreeConnectionCount() == 1; }));
    EXPECT_EQ(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);
}

TEST_F(ConnectionTest, DatagramConnectionSendsToItsSlotsAddress) {
    auto boundUdp = [](bool overlapped) {
        SOCKET s = overlapped ? WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED)
                              : socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        return s;
    };
    SOCKET peer = boundUdp(false);
    SOCKET own = boundUdp(true);
    uint16_t ownPort = LocalPort(own);
    CSocketConnection* c = engine_->AttachSocket(KIND_DATAGRAM, own);
    ASSERT_NE(c, nullptr);
    c->SetUserDataString(SLOT_DEST_HOST, "127.0.0.1");
    c->SetUserDataNumber(SLOT_DEST_PORT, LocalPort(peer));

    size_t written = 0;
    ASSERT_EQ(c->WriteSync("ping", 4, &written, 5000), SYNC_SUCCESS);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(RecvExact(peer, 4), "ping");

    sockaddr_in back = {};
    back.sin_family = AF_INET;
    back.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    back.sin_port = htons(ownPort);
    ASSERT_EQ(sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&back), sizeof(back)), 4);
    CSocketIOBuffer* buffer = nullptr;
    ASSERT_EQ(c->ReadSync(64, &buffer, 5000), SYNC_SUCCESS);
    EXPECT_EQ(Text(buffer), "pong");
    buffer->Release();

    // An unresolvable destination fails the write instead of sending somewhere.
    c->SetUserDataString(SLOT_DEST_HOST, "");
    EXPECT_EQ(c->WriteSync("ping", 4, &written, 5000), SYNC_ERROR);

    c->Release();
    closesocket(peer);
}

TEST_F(ConnectionTest, LocalCloseEndsAPendingReadQuietly) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);
    CSocketIOBuffer* buffer = nullptr;
    EXPECT_EQ(c->ReadSync(16, &buffer, 20), SYNC_TIMEOUT);  // leaves a read outstanding
    ASSERT_EQ(c->GetPendingReads(), 1);
    c->Close();  // the read ends as cancelled (Wine: ERROR_HANDLES_CLOSED), not as a failure
    ASSERT_TRUE(WaitFor([&] { return c->GetPendingReads() == 0; }));
    EXPECT_EQ(engine_->errors, 0);
    EXPECT_EQ(engine_->resets, 0);
    EXPECT_EQ(engine_->drops, 0);
    c->Release();
    closesocket(peer);
}

TEST_F(ConnectionTest, BindSocketBindsOrReportsTheBadHost) {
    SOCKET bound = engine_->BindSocket("127.0.0.1", 0);
    ASSERT_NE(bound, 0u);
    ASSERT_NE(bound, INVALID_SOCKET);
    EXPECT_NE(LocalPort(bound), 0);
    EXPECT_EQ(engine_->BindSocket("", 0), 0u);  // unresolvable host
    EXPECT_EQ(engine_->BindSocket("127.0.0.1", LocalPort(bound)), INVALID_SOCKET);  // in use
    closesocket(bound);
}

TEST_F(ConnectionTest, UnboundSocketIsNotAttached) {
    EXPECT_EQ(engine_->AttachSocket(KIND_STREAM, INVALID_SOCKET), nullptr);
    EXPECT_EQ(engine_->GetActiveConnectionCount(), 0u);
}

// Synchronous reads and writes on a stream run on the caller's thread: no completion reaches a
// worker, whether the operation finishes at once or after a wait.
TEST_F(ConnectionTest, SyncStreamOperationsBypassTheWorkers) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);
    const int dispatchedBefore = pool_->dispatched;
    size_t written = 0;
    ASSERT_EQ(c->WriteSync("ping", 4, &written, 5000), SYNC_SUCCESS);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(RecvExact(peer, 4), "ping");

    CSocketIOBuffer* buffer = nullptr;
    ASSERT_TRUE(SendAll(peer, "here"));
    ASSERT_EQ(c->ReadSync(16, &buffer, 5000), SYNC_SUCCESS);
    EXPECT_EQ(Text(buffer), "here");
    buffer->Release();
    std::thread answer([&] {
        Sleep(50);
        SendAll(peer, "late");
    });
    ASSERT_EQ(c->ReadSync(16, &buffer, 5000), SYNC_SUCCESS);
    EXPECT_EQ(Text(buffer), "late");
    buffer->Release();
    answer.join();

    EXPECT_EQ(pool_->dispatched, dispatchedBefore);
    EXPECT_EQ(c->GetPendingReads(), 0);
    EXPECT_EQ(c->GetPendingWrites(), 0);
    c->Release();
    closesocket(peer);
}

// A bounded connect leaves the socket off the port until the connection's first asynchronous
// operation: synchronous reads and writes wake no worker, and whichever asynchronous operation
// comes first (a read, a write, or the read a timed-out reader leaves behind), it and every
// later one still complete, each exactly once.
TEST_F(ConnectionTest, BoundedConnectJoinsThePortWithItsFirstAsynchronousOperation) {
    enum First { kAsyncRead, kAsyncWrite, kLeftBehindRead };
    for (First first : {kAsyncRead, kAsyncWrite, kLeftBehindRead}) {
        SCOPED_TRACE(first);
        engine_->reads = 0;
        engine_->writes = 0;
        uint16_t port = 0;
        SOCKET listener = ListenLoopback(&port);
        ASSERT_NE(listener, INVALID_SOCKET);
        CSocketConnection* c =
            engine_->ConnectWithin(SockAddr(port, SockAddrHost("127.0.0.1")), 5000);
        SOCKET peer = c != nullptr ? accept(listener, nullptr, nullptr) : INVALID_SOCKET;
        closesocket(listener);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(peer, INVALID_SOCKET);

        const int dispatchedBefore = pool_->dispatched;
        size_t written = 0;
        ASSERT_EQ(c->WriteSync("sync", 4, &written, 5000), SYNC_SUCCESS);
        EXPECT_EQ(RecvExact(peer, 4), "sync");
        ASSERT_TRUE(SendAll(peer, "back"));
        CSocketIOBuffer* buffer = nullptr;
        ASSERT_EQ(c->ReadSync(16, &buffer, 5000), SYNC_SUCCESS);
        EXPECT_EQ(Text(buffer), "back");
        buffer->Release();
        EXPECT_EQ(pool_->dispatched, dispatchedBefore);

        if (first == kLeftBehindRead) {
            EXPECT_EQ(c->ReadSync(16, &buffer, 20), SYNC_TIMEOUT);
            ASSERT_TRUE(SendAll(peer, "kept"));
            ASSERT_EQ(c->ReadSync(16, &buffer, 5000), SYNC_SUCCESS);
            EXPECT_EQ(Text(buffer), "kept");
            buffer->Release();
        }
        const BufferPtr out = BufferPtr::Adopt(engine_->Allocate());
        ASSERT_TRUE(out);
        out->Append("async", 5);
        if (first == kAsyncWrite) {
            ASSERT_TRUE(c->Write(out.Get()));
            EXPECT_EQ(RecvExact(peer, 5), "async");
        }
        ASSERT_TRUE(c->Read());
        ASSERT_TRUE(SendAll(peer, "in"));
        if (first != kAsyncWrite) {
            ASSERT_TRUE(c->Write(out.Get()));
            EXPECT_EQ(RecvExact(peer, 5), "async");
        }
        EXPECT_TRUE(WaitFor([&] { return engine_->reads == 1 && engine_->writes == 1; }));
        Sleep(50);  // a second completion of either would land by now
        EXPECT_EQ(engine_->reads, 1);
        EXPECT_EQ(engine_->writes, 1);
        EXPECT_EQ(c->GetPendingReads(), 0);
        EXPECT_EQ(c->GetPendingWrites(), 0);
        c->Release();
        closesocket(peer);
    }
}

// A timed-out write stays pending and keeps its place: a later write waits for it (and times
// out, sending nothing, while it cannot finish), and a send shutdown waits for both.
TEST_F(ConnectionTest, TimedOutWriteKeepsItsPlaceAheadOfLaterWrites) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);
    const std::string big = BigPattern(4);
    const size_t size = big.size();
    size_t written = 99;
    EXPECT_EQ(c->WriteSync(big.data(), size, &written, 50), SYNC_TIMEOUT);
    EXPECT_EQ(c->GetPendingWrites(), 1);
    EXPECT_EQ(c->WriteSync("tail", 4, &written, 50), SYNC_TIMEOUT);
    EXPECT_EQ(written, 0u);

    std::thread tail([&] {
        size_t sent = 0;
        EXPECT_EQ(c->WriteSync("tail", 4, &sent, 20000), SYNC_SUCCESS);
        EXPECT_EQ(sent, 4u);
        c->Shutdown(SD_SEND);
    });
    std::string received = RecvExact(peer, size + 4, 20000);
    tail.join();
    EXPECT_TRUE(received == big + "tail");
    char byte;
    EXPECT_EQ(recv(peer, &byte, 1, 0), 0);  // the end of the stream follows the last byte
    EXPECT_TRUE(WaitFor([&] { return c->GetPendingWrites() == 0; }));
    EXPECT_EQ(engine_->writes, 0);
    EXPECT_EQ(engine_->resets + engine_->errors, 0);
    c->Release();
    closesocket(peer);
}

// A pending write that ends short (under Wine: its writer's thread ended, which cancels it)
// has cut the stream: the connection is closed, so no later byte follows the gap. Where the
// write goes on instead, every byte arrives and the stream stays usable.
TEST_F(ConnectionTest, TimedOutWriteCutShortClosesTheStream) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);
    const std::string big = BigPattern(5);
    const size_t size = big.size();
    std::thread writer([&] {
        size_t written = 99;
        EXPECT_EQ(c->WriteSync(big.data(), size, &written, 50), SYNC_TIMEOUT);
    });
    writer.join();
    size_t written = 0;
    const int tail = c->WriteSync("tail", 4, &written, 20000);
    std::string received = RecvExact(peer, size + 4, 20000);
    if (received.size() == size + 4) {
        EXPECT_EQ(tail, SYNC_SUCCESS);
        EXPECT_EQ(received.substr(size), "tail");
    } else {
        EXPECT_EQ(tail, SYNC_ERROR);
        EXPECT_FALSE(c->IsOpen());
        EXPECT_LT(received.size(), size);
        EXPECT_EQ(received.find("tail"), std::string::npos);
        EXPECT_EQ(engine_->resets, 1);
    }
    EXPECT_TRUE(WaitFor([&] { return c->GetPendingWrites() == 0; }));
    c->Release();
    closesocket(peer);
}

// A pending write holds its connection: released by its user meanwhile, the connection stays
// open while the write goes on, and goes back to the engine once the write has finished (the
// last release then aborts it, as any last release does).
TEST_F(ConnectionTest, ReleasedConnectionStaysOpenForItsTimedOutWrite) {
    SOCKET peer;
    CSocketConnection* c = Pair(&peer);
    ASSERT_NE(c, nullptr);
    const std::string big = BigPattern(6);
    const size_t size = big.size();
    size_t written = 99;
    ASSERT_EQ(c->WriteSync(big.data(), size, &written, 50), SYNC_TIMEOUT);
    c->Release();
    EXPECT_TRUE(c->IsOpen());
    EXPECT_EQ(engine_->GetActiveConnectionCount(), 1u);
    const std::string received = RecvExact(peer, size, 20000);
    EXPECT_GT(received.size(), 0u);
    EXPECT_EQ(big.compare(0, received.size(), received), 0);
    EXPECT_TRUE(WaitFor([&] { return engine_->GetActiveConnectionCount() == 0; }));
    closesocket(peer);
}

}  // namespace
