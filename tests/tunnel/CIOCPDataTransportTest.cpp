/*
 * Exercises CIOCPDataTransport over real loopback sockets. A TestEngine owns the connections and
 * routes each read completion into the transport's AddData and each write completion into
 * WriteCompleted, while a blocking Peer plays the far end. One CIOPool with two workers serves the
 * whole suite, so completions arrive on worker threads and tests wait on the engine's events or
 * poll counts instead of assuming timing. The fixture counts live CSocketIOBuffers before each
 * test and again after teardown, so every buffer a test or a transport takes must be released by
 * the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "socket/CIOCPClientSocket.h"
#include "socket/CIOPool.h"
#include "socket/CSocketConnection.h"
#include "socket/CSocketIOBuffer.h"
#include "socket/SockAddr.h"
#include "tunnel/CIOCPDataTransport.h"

using OrvelSocket::CIOCPClientSocket;
using OrvelSocket::CIOPool;
using OrvelSocket::CSocketConnection;
using OrvelSocket::CSocketIOBuffer;
using OrvelSocket::SockAddr;
using OrvelSocket::SockAddrHost;

namespace {

// Engine that hands asynchronous reads to the transport and, unless told otherwise, advances
// the transport's write queue on every completed write.
class TestEngine : public CIOCPClientSocket {
public:
    // Both events are auto-reset (the second argument is FALSE), so each wait consumes one signal
    // and the next completion must set the event again.
    explicit TestEngine(OrvelSocket::IIOPool* pool)
        : CIOCPClientSocket(16384, 10, 10, 16, pool),
          readEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          writeEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~TestEngine() override {
        CloseHandle(readEvent);
        CloseHandle(writeEvent);
    }

    // The buffer goes to AddData before the event is set, so a test woken by readEvent can already
    // take it; with no transport attached, the read data is simply dropped.
    void OnReadCompleted(CSocketConnection*, CSocketIOBuffer* buffer, DWORD) override {
        if (ITunnelDataTransport* t = transport.load()) {
            t->AddData(buffer);
        }
        SetEvent(readEvent);
    }
    // The counter moves on every completion, even with advanceQueue off; tests turn advanceQueue
    // off to call WriteCompleted by hand and keep the queue's head in place.
    void OnWriteCompleted(CSocketConnection*, CSocketIOBuffer*) override {
        ++writesCompleted;
        ITunnelDataTransport* t = transport.load();
        if (t != nullptr && advanceQueue.load()) {
            t->WriteCompleted();
        }
        SetEvent(writeEvent);
    }

    // These are atomic because tests change them on their own thread while the pool's workers read
    // them in the completion handlers.
    std::atomic<ITunnelDataTransport*> transport{nullptr};
    std::atomic<bool> advanceQueue{true};
    std::atomic<int> writesCompleted{0};
    HANDLE readEvent;
    HANDLE writeEvent;
};

// A blocking loopback TCP listener standing in for the gateway.
class Peer {
public:
    // sockaddr_in6 is storage big enough for either family. With the port left zero, bind picks a
    // free port and getsockname reads it back. Reading it through sin6_port works for IPv4 too,
    // since sin_port sits at the same offset.
    explicit Peer(int family = AF_INET) {
        listener_ = socket(family, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in6 address = {};
        int length;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        }
        bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        listen(listener_, 4);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin6_port);
    }
    ~Peer() {
        CloseAccepted();
        closesocket(listener_);
    }
    uint16_t port() const { return port_; }
    // Blocks until the transport's connection arrives; the five-second receive time-out keeps
    // later recv calls from hanging a test.
    SOCKET Accept() {
        accepted_ = accept(listener_, nullptr, nullptr);
        DWORD timeout = 5000;
        setsockopt(accepted_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof(timeout));
        return accepted_;
    }
    SOCKET accepted() const { return accepted_; }
    void Send(const std::string& text) {
        ASSERT_EQ(static_cast<int>(text.size()),
                  send(accepted_, text.data(), static_cast<int>(text.size()), 0));
    }
    // Receives exactly n bytes (or less on time-out or close).
    std::string Receive(size_t n, DWORD timeoutMs = 5000) {
        // The time-out is set on every call, so a short wait (200 ms to prove nothing more
        // arrives) does not carry over to the next Receive. The result holds whatever came before
        // recv returned 0 or an error, e.g. "" when nothing was sent in time.
        setsockopt(accepted_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                   sizeof(timeoutMs));
        std::string data;
        char chunk[65536];
        while (data.size() < n) {
            // Asks only for the bytes still missing, so nothing meant for a later Receive is
            // consumed.
            int want = static_cast<int>(std::min(n - data.size(), sizeof(chunk)));
            int got = recv(accepted_, chunk, want, 0);
            if (got <= 0) {
                break;
            }
            data.append(chunk, got);
        }
        return data;
    }
    // The destructor calls this too; the INVALID_SOCKET check makes a second close a no-op.
    void CloseAccepted() {
        if (accepted_ != INVALID_SOCKET) {
            closesocket(accepted_);
            accepted_ = INVALID_SOCKET;
        }
    }

private:
    SOCKET listener_;
    SOCKET accepted_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

// An owned buffer holding the text, with `capacity` bytes of room.
CSocketIOBuffer* MakeBuffer(const std::string& bytes, size_t capacity = 0) {
    // A capacity of 0 sizes the buffer to the text exactly; the datagram test passes a capacity of
    // its own.
    auto* buffer = new CSocketIOBuffer(capacity != 0 ? capacity : bytes.size());
    buffer->Append(bytes.data(), bytes.size());
    return buffer;
}

std::string Text(CSocketIOBuffer* buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
}

// Waits until the engine has dropped its references to the buffer.
long SettledRefCount(CSocketIOBuffer* buffer, long expected) {
    // Polls every 10 ms for up to 200 rounds, about two seconds, because workers drop the engine's
    // references after the completion. It returns the count last seen, so a failed expectation
    // prints the real value.
    for (int i = 0; i < 200 && buffer->GetRefCount() != expected; ++i) {
        Sleep(10);
    }
    return buffer->GetRefCount();
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Byte i is (i*131 + i/251) mod 256, e.g. i=1 gives 131 and i=2 gives 6. Neighbouring
        // bytes always differ by 131 or 132, so a dropped, doubled or reordered chunk breaks the
        // comparison.
        s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    }
    return s;
}

class TransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Two workers are started once and shared by every test's engine; they stop only after the
        // last test.
        pool_ = new CIOPool(2);
        pool_->Start();
    }
    static void TearDownTestSuite() {
        pool_->Stop();
        delete pool_;
    }

    void SetUp() override {
        // This snapshot is compared in TearDown to catch any buffer a test or transport left
        // alive.
        baselineBuffers_ = CSocketIOBuffer::LiveCount();
        engine_ = new TestEngine(pool_);
    }
    void TearDown() override {
        // Tests that release the transport themselves set transport_ to null, so it is not
        // released twice here.
        if (transport_ != nullptr) {
            transport_->Close();
            transport_->Release();
        }
        // Outstanding completions finish on the workers before the connection is recycled.
        for (int i = 0; i < 200 && engine_->GetActiveConnectionCount() != 0; ++i) {
            Sleep(10);
        }
        EXPECT_EQ(0u, engine_->GetActiveConnectionCount());
        delete engine_;
        // Fails if any buffer made during the test is still alive, such as one kept by a transport
        // that was never freed.
        EXPECT_EQ(baselineBuffers_, CSocketIOBuffer::LiveCount());
    }

    // Connects a transport to the peer the way the transport manager does: the transport
    // holds the only connection reference.
    void Connect(Peer& peer, const char* host = "127.0.0.1") {
        // The engine's reference is dropped right after Init, so releasing the transport is what
        // frees the connection. engine_->transport is set last, so a read completing earlier finds
        // no transport and is dropped.
        CSocketConnection* connection = engine_->Connect(SockAddr(peer.port(), SockAddrHost(host)));
        ASSERT_NE(nullptr, connection);
        ASSERT_NE(INVALID_SOCKET, peer.Accept());
        transport_ = new CIOCPDataTransport(connection);
        ASSERT_TRUE(transport_->Init());
        connection->Release();
        engine_->transport = transport_;
    }

    static CIOPool* pool_;
    TestEngine* engine_ = nullptr;
    CIOCPDataTransport* transport_ = nullptr;
    long baselineBuffers_ = 0;
};

CIOPool* TransportTest::pool_ = nullptr;

TEST_F(TransportTest, SyncWriteAndReadMoveEveryByte) {
    Peer peer;
    Connect(peer);
    // 3 MiB plus 17 bytes is far more than a socket's send buffer and ends on an odd remainder.
    const std::string bulk = Pattern(3 * 1024 * 1024 + 17);
    std::string received;
    // The peer reads on its own thread; with no reader, WriteSync would wait on a full send buffer
    // until its time-out.
    std::thread reader([&] { received = peer.Receive(bulk.size()); });
    EXPECT_TRUE(transport_->WriteSync(bulk.data(), bulk.size(), 10000));
    reader.join();
    EXPECT_TRUE(received == bulk) << "received " << received.size() << " bytes";

    peer.Send("0123456789abcdef");
    std::string collected;
    while (collected.size() < 16) {
        CSocketIOBuffer* buffer = nullptr;
        // Each ReadSync asks for at most 10 bytes, so the 16 bytes take at least two reads, each
        // returning 1 to 10 bytes as TCP delivered them.
        ASSERT_TRUE(transport_->ReadSync(10, &buffer, 5000));
        ASSERT_NE(nullptr, buffer);
        EXPECT_GE(buffer->GetUsed(), 1u);
        EXPECT_LE(buffer->GetUsed(), 10u);
        collected += Text(buffer);
        buffer->Release();
    }
    EXPECT_EQ("0123456789abcdef", collected);
    // A zero-length write succeeds.
    EXPECT_TRUE(transport_->WriteSync("", 0, 1000));
}

TEST_F(TransportTest, TimedOutReadLeavesLateDataForTheNextRead) {
    Peer peer;
    Connect(peer);
    CSocketIOBuffer* buffer = nullptr;
    // With nothing sent, the 100 ms read fails and leaves buffer null, abandoning its receive.
    EXPECT_FALSE(transport_->ReadSync(64, &buffer, 100));
    EXPECT_EQ(nullptr, buffer);

    // One read returns the late bytes, whether they arrive before it starts or while it waits
    // for the abandoned read, and leaves no read of its own behind.
    peer.Send("late");
    ASSERT_TRUE(transport_->ReadSync(64, &buffer, 5000));
    EXPECT_EQ("late", Text(buffer));
    buffer->Release();
    // Returning the late data leaves no read pending.
    EXPECT_EQ(0, transport_->GetPendingReads());
}

TEST_F(TransportTest, ReadAfterPeerCloseAndWriteAfterCloseFail) {
    Peer peer;
    Connect(peer);
    peer.CloseAccepted();
    CSocketIOBuffer* buffer = nullptr;
    // The peer has closed, so the read fails and hands back no buffer.
    EXPECT_FALSE(transport_->ReadSync(64, &buffer, 5000));
    EXPECT_EQ(nullptr, buffer);

    transport_->Close();
    EXPECT_FALSE(transport_->WriteSync("x", 1, 1000));
    CSocketIOBuffer* data = MakeBuffer("x");
    // After Close, WriteAsync refuses the buffer without queuing it or keeping a reference, so its
    // count stays at the caller's 1.
    EXPECT_FALSE(transport_->WriteAsync(data));
    EXPECT_EQ(0u, transport_->GetQueuedWriteCount());
    EXPECT_EQ(1, data->GetRefCount());
    data->Release();
    // A second Close does no harm, and TearDown closes once more.
    transport_->Close();
}

TEST_F(TransportTest, AsyncWritesGoOutInQueueOrder) {
    Peer peer;
    Connect(peer);
    // With advanceQueue off nothing calls WriteCompleted, so the test steps the queue itself and
    // can see that only the head is in flight.
    engine_->advanceQueue = false;

    CSocketIOBuffer* first = MakeBuffer("first;");
    CSocketIOBuffer* second = MakeBuffer("second;");
    EXPECT_TRUE(transport_->WriteAsync(first));
    EXPECT_TRUE(transport_->WriteAsync(second));
    EXPECT_EQ(2u, transport_->GetQueuedWriteCount());
    // The transport holds its own references, so the caller may release right after WriteAsync.
    first->Release();
    second->Release();

    // Only the head went to the connection.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(engine_->writeEvent, 5000));
    EXPECT_EQ("first;", peer.Receive(6));
    // A 200 ms wait that gets nothing shows "second;" was not sent before the head completed.
    EXPECT_EQ("", peer.Receive(1, 200));
    EXPECT_EQ(1, engine_->writesCompleted.load());

    // Each WriteCompleted pops the finished head and issues the next; the second call empties the
    // queue.
    transport_->WriteCompleted();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(engine_->writeEvent, 5000));
    EXPECT_EQ("second;", peer.Receive(7));
    transport_->WriteCompleted();
    EXPECT_EQ(0u, transport_->GetQueuedWriteCount());
    transport_->WriteCompleted();  // an empty queue is left alone

    // Completions advancing the queue on the workers keep the order.
    engine_->advanceQueue = true;
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        std::string piece = std::to_string(i) + ",";
        expected += piece;
        CSocketIOBuffer* buffer = MakeBuffer(piece);
        EXPECT_TRUE(transport_->WriteAsync(buffer));
        buffer->Release();
    }
    // All 200 pieces, "0," through "199,", must arrive back to back in order.
    EXPECT_EQ(expected, peer.Receive(expected.size()));
}

TEST_F(TransportTest, QueueThatCanNoLongerBeWrittenIsDropped) {
    Peer peer;
    Connect(peer);
    // The head "first" is sent but never completed, so "second" waits behind it.
    engine_->advanceQueue = false;
    CSocketIOBuffer* first = MakeBuffer("first");
    CSocketIOBuffer* second = MakeBuffer("second");
    EXPECT_TRUE(transport_->WriteAsync(first));
    EXPECT_TRUE(transport_->WriteAsync(second));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(engine_->writeEvent, 5000));

    // With the send side shut the next head cannot be written: nothing may wait behind it.
    transport_->ShutdownSend();
    // Completing the head would issue "second" on a shut send side; instead the queue is emptied
    // and its reference on second released.
    transport_->WriteCompleted();
    EXPECT_EQ(0u, transport_->GetQueuedWriteCount());
    EXPECT_EQ(1, SettledRefCount(second, 1));
    // After ShutdownSend new writes are refused.
    EXPECT_FALSE(transport_->WriteAsync(second));
    EXPECT_EQ(0u, transport_->GetQueuedWriteCount());
    EXPECT_EQ("first", peer.Receive(5));
    // Half a second of silence shows "second" never reached the wire.
    EXPECT_EQ("", peer.Receive(1, 500));
    first->Release();
    second->Release();
}

TEST_F(TransportTest, WriteBehindAHeadOnAClosedConnectionFails) {
    Peer peer;
    Connect(peer);
    engine_->advanceQueue = false;  // the head stays queued, as when its completion never comes
    CSocketIOBuffer* first = MakeBuffer("first");
    CSocketIOBuffer* second = MakeBuffer("second");
    EXPECT_TRUE(transport_->WriteAsync(first));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(engine_->writeEvent, 5000));

    // The connection is closed directly, not through the transport, so the transport only finds
    // out on its next write.
    transport_->GetConnection()->Close();
    // The refused write also empties the queue, releasing the transport's reference on the stuck
    // head.
    EXPECT_FALSE(transport_->WriteAsync(second));
    EXPECT_EQ(0u, transport_->GetQueuedWriteCount());
    EXPECT_EQ(1, SettledRefCount(first, 1));
    EXPECT_EQ(1, second->GetRefCount());
    first->Release();
    second->Release();
}

// The head's WSASend fails as it is issued (the socket's send side was shut behind the
// connection's back): nothing queued may wait behind it and later writes fail.
TEST_F(TransportTest, WriteThatFailsAsItIsIssuedFailsTheQueue) {
    Peer peer;
    Connect(peer);
    // Shutting the raw socket without the connection knowing makes the head's WSASend fail as it
    // is issued.
    ASSERT_EQ(0, shutdown(transport_->GetConnection()->GetSocket(), SD_SEND));
    CSocketIOBuffer* first = MakeBuffer("first");
    CSocketIOBuffer* second = MakeBuffer("second");
    EXPECT_TRUE(transport_->WriteAsync(first));
    transport_->WriteAsync(second);  // queued or refused, depending on how far the head got

    // Waits up to five seconds for a worker to clear the failed queue.
    for (int i = 0; i < 500 && transport_->GetQueuedWriteCount() != 0; ++i) {
        Sleep(10);
    }
    EXPECT_EQ(0u, transport_->GetQueuedWriteCount());
    EXPECT_EQ(1, SettledRefCount(first, 1));
    EXPECT_EQ(1, SettledRefCount(second, 1));
    CSocketIOBuffer* third = MakeBuffer("third");
    // Once the queue has failed, later async and sync writes fail too, and the refused buffer
    // keeps only the caller's reference.
    EXPECT_FALSE(transport_->WriteAsync(third));
    EXPECT_EQ(1, third->GetRefCount());
    EXPECT_FALSE(transport_->WriteSync("x", 1, 1000));
    first->Release();
    second->Release();
    third->Release();
}

TEST_F(TransportTest, ConcurrentAsyncWritersKeepTheirOwnOrder) {
    Peer peer;
    Connect(peer);
    // 4 writers × 300 records × 8 bytes gives 9600 bytes in all.
    constexpr int kWriters = 4;
    constexpr int kRecords = 300;
    constexpr size_t kRecordSize = 8;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([this, w] {
            for (int i = 0; i < kRecords; ++i) {
                char record[kRecordSize + 1];
                // "%dn%06d" makes 8 characters, e.g. writer 2, record 45 gives "2n000045"; the
                // ninth byte holds snprintf's terminator, which the string leaves out.
                snprintf(record, sizeof(record), "%dn%06d", w, i);
                CSocketIOBuffer* buffer = MakeBuffer(std::string(record, kRecordSize));
                EXPECT_TRUE(transport_->WriteAsync(buffer));
                buffer->Release();
            }
        });
    }
    const std::string stream = peer.Receive(kWriters * kRecords * kRecordSize);
    for (auto& writer : writers) {
        writer.join();
    }
    ASSERT_EQ(kWriters * kRecords * kRecordSize, stream.size());
    int next[kWriters] = {};
    // Records from different writers may interleave, but each must arrive whole and each writer's
    // numbers must run 0, 1, 2, … with no gap or swap; next[w] holds the number expected next from
    // writer w.
    for (size_t at = 0; at < stream.size(); at += kRecordSize) {
        const int w = stream[at] - '0';
        ASSERT_TRUE(w >= 0 && w < kWriters) << stream.substr(at, kRecordSize);
        EXPECT_EQ(next[w], std::stoi(stream.substr(at + 2, 6))) << "writer " << w;
        next[w] = std::stoi(stream.substr(at + 2, 6)) + 1;
    }
    for (int w = 0; w < kWriters; ++w) {
        // Seeing record 299 last leaves next at 300 for every writer.
        EXPECT_EQ(kRecords, next[w]);
    }
}

TEST_F(TransportTest, AsyncReadDataIsKeptUntilTaken) {
    Peer peer;
    Connect(peer);
    // Nothing is kept yet, so TakeData returns null.
    EXPECT_EQ(nullptr, transport_->TakeData());
    // StartRead posts one read; its completion reaches AddData through the engine and sets
    // readEvent.
    transport_->StartRead();
    EXPECT_EQ(1, transport_->GetPendingReads());
    peer.Send("abc");
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(engine_->readEvent, 5000));
    EXPECT_EQ(0, transport_->GetPendingReads());
    CSocketIOBuffer* data = transport_->TakeData();
    ASSERT_NE(nullptr, data);
    EXPECT_EQ("abc", Text(data));
    data->Release();
    // TakeData hands the buffer over and clears it, so a second call returns null.
    EXPECT_EQ(nullptr, transport_->TakeData());
}

TEST_F(TransportTest, AddressQueriesOverIPv4AndIPv6) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        // The address family follows the host: a colon means IPv6.
        Peer peer(std::strchr(host, ':') ? AF_INET6 : AF_INET);
        Connect(peer, host);
        EXPECT_EQ(TRANSPORT_TCP, transport_->GetTransportType());
        SockAddrHost remote = transport_->GetRemoteAddress();
        EXPECT_TRUE(remote.isValid()) << remote.getError();
        EXPECT_EQ(host, remote.getAddressString());
        EXPECT_EQ(host, transport_->GetLocalAddress().getAddressString());
        // Compared with htons of the peer's port, so GetRemotePort gives the port in network byte
        // order.
        EXPECT_EQ(htons(peer.port()), transport_->GetRemotePort());
        // Released and nulled inside the loop so TearDown does not release it again; clearing
        // engine_->transport keeps completions off the freed transport.
        transport_->Close();
        transport_->Release();
        transport_ = nullptr;
        engine_->transport = nullptr;
    }
}

TEST_F(TransportTest, ReleasedWhileInUse) {
    Peer peer;
    Connect(peer);
    // An upper layer takes its reference and the manager drops its own.
    transport_->AddRef();
    // Release returns the count left, 1, so the transport is still alive and usable below.
    EXPECT_EQ(1, transport_->Release());
    EXPECT_TRUE(transport_->WriteSync("still here", 10, 5000));
    EXPECT_EQ("still here", peer.Receive(10));

    // Queued writes, a kept buffer and a posted read are all outstanding at the last release.
    engine_->advanceQueue = false;
    CSocketIOBuffer* queued[3];
    for (auto& buffer : queued) {
        buffer = MakeBuffer("queued");
        EXPECT_TRUE(transport_->WriteAsync(buffer));
    }
    CSocketIOBuffer* kept = MakeBuffer("kept");
    transport_->AddData(kept);
    transport_->StartRead();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(engine_->writeEvent, 5000));

    // Detached first so the posted read, still pending at the last release, cannot complete into a
    // freed transport.
    engine_->transport = nullptr;
    transport_->Close();
    // This is the last reference: freeing the transport must release the queued buffers, checked
    // below once the workers settle, and the kept one.
    transport_->Release();
    transport_ = nullptr;
    for (auto& buffer : queued) {
        EXPECT_EQ(1, SettledRefCount(buffer, 1));
        buffer->Release();
    }
    EXPECT_EQ(1, kept->GetRefCount());
    kept->Release();
}

TEST_F(TransportTest, DatagramsAreFramedForTheVimbaPeer) {
    // A plain UDP socket on a loopback port the system picks acts as the receiver; its five-second
    // time-out keeps recv from hanging.
    SOCKET receiver = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    ASSERT_EQ(0, bind(receiver, reinterpret_cast<sockaddr*>(&address), length));
    getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    DWORD timeout = 5000;
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof(timeout));

    // The sender is overlapped and attached as a datagram connection but never connected, so each
    // send goes to the host and port set in the user data slots.
    SOCKET sender = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    CSocketConnection* connection = engine_->AttachSocket(OrvelSocket::KIND_DATAGRAM, sender);
    ASSERT_NE(nullptr, connection);
    connection->SetUserDataString(OrvelSocket::SLOT_DEST_HOST, "127.0.0.1");
    connection->SetUserDataNumber(OrvelSocket::SLOT_DEST_PORT, ntohs(address.sin_port));
    transport_ = new CIOCPDataTransport(connection);
    // As in Connect, the transport is left holding the only connection reference.
    connection->Release();
    engine_->transport = transport_;
    EXPECT_EQ(TRANSPORT_DATAGRAM, transport_->GetTransportType());

    std::string twenty;
    for (int i = 0; i < 20; ++i) {
        twenty += static_cast<char>(0x10 + i);
    }
    std::string keepAlive = twenty;
    keepAlive[9] = static_cast<char>(0xFF);
    keepAlive[13] = 1;
    const std::string twelve("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12);

    // Each case sets the core id and no-header slots, writes a buffer with the given start offset
    // and capacity, and expects exactly frame as one datagram. Per the table, a nonzero core id
    // puts four bytes before the payload (sent from the start offset, or from 0 in the keep-alive
    // case), the no-header flag sends the whole buffer including bytes before the start, and core
    // id 0 sends from the start unchanged.
    struct {
        const char* name;
        uint32_t coreId;
        uint32_t noHeader;
        std::string data;
        size_t start;
        size_t capacity;
        std::string frame;
    } const cases[] = {
        {"12-byte payload", 0x1234, 0, twelve, 0, 64, std::string("\x34\x03\x05\x06", 4) + twelve},
        {"keep-alive framed from 0", 0x0102, 0, keepAlive, 4, 64,
         std::string("\x02\x04\x03\x07", 4) + keepAlive},
        {"framed from the start offset", 0x0102, 0, twenty, 4, 64,
         std::string("\x02\x03\x03\x00", 4) + twenty.substr(4)},
        {"no header: whole buffer", 7, 1, twenty, 4, 64, twenty},
        {"core id 0: unchanged", 0, 0, twenty, 4, 64, twenty.substr(4)},
        {"short payload", 9, 0, "\xaa\xbb", 0, 64, std::string("\x09\x01\xaa\xab", 4) + "\xaa\xbb"},
        {"frame larger than the buffer", 0x1234, 0, twelve, 0, 12,
         std::string("\x34\x03\x05\x06", 4) + twelve},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection->SetUserDataNumber(SLOT_VIMBA_CORE_ID, c.coreId);
        connection->SetUserDataNumber(SLOT_VIMBA_NO_HEADER, c.noHeader);
        CSocketIOBuffer* buffer = MakeBuffer(c.data, c.capacity);
        buffer->SetStart(c.start);
        ASSERT_TRUE(transport_->WriteAsync(buffer));
        char datagram[256];
        int got = recv(receiver, datagram, sizeof(datagram), 0);
        ASSERT_GT(got, 0);
        EXPECT_EQ(c.frame, std::string(datagram, got));
        // A 12-byte buffer cannot hold the 16-byte frame, so the transport builds it in a buffer
        // of its own.
        if (c.capacity < c.frame.size()) {
            // The frame went out in a new buffer; the caller's is untouched.
            EXPECT_EQ(c.data, Text(buffer));
        }
        // Once the worker drops the transport's reference, only the caller's remains.
        EXPECT_EQ(1, SettledRefCount(buffer, 1));
        buffer->Release();
    }
    // Lets the last completion pop the queue before the failing case.
    for (int i = 0; i < 200 && transport_->GetQueuedWriteCount() != 0; ++i) {
        Sleep(10);
    }
    EXPECT_EQ(0u, transport_->GetQueuedWriteCount());

    // A datagram that fails as it is issued (no destination) does not hold up the next one.
    connection->SetUserDataNumber(SLOT_VIMBA_CORE_ID, 0);
    // An empty host leaves the send with no destination; WriteAsync still accepts the buffer, and
    // the failure at issue must release it and move the queue on.
    connection->SetUserDataString(OrvelSocket::SLOT_DEST_HOST, "");
    CSocketIOBuffer* lost = MakeBuffer("lost");
    EXPECT_TRUE(transport_->WriteAsync(lost));
    EXPECT_EQ(1, SettledRefCount(lost, 1));
    lost->Release();
    connection->SetUserDataString(OrvelSocket::SLOT_DEST_HOST, "127.0.0.1");
    CSocketIOBuffer* next = MakeBuffer("next");
    EXPECT_TRUE(transport_->WriteAsync(next));
    next->Release();
    char datagram[16];
    int got = recv(receiver, datagram, sizeof(datagram), 0);
    // On a time-out recv returns SOCKET_ERROR; the guard makes the comparison fail against ""
    // rather than build a string of negative length.
    EXPECT_EQ("next", std::string(datagram, got > 0 ? got : 0));
    closesocket(receiver);
}

TEST(TransportWithoutConnection, EveryOperationFailsQuietly) {
    // With a null connection Init still succeeds, and every I/O call fails or does nothing without
    // crashing.
    auto* transport = new CIOCPDataTransport(nullptr);
    EXPECT_TRUE(transport->Init());
    EXPECT_EQ(TRANSPORT_OTHER, transport->GetTransportType());
    EXPECT_EQ("Uninitialized Host", transport->GetLocalAddress().getError());
    EXPECT_EQ("Uninitialized Host", transport->GetRemoteAddress().getError());
    EXPECT_EQ(0, transport->GetRemotePort());
    EXPECT_EQ(0, transport->GetPendingReads());
    CSocketIOBuffer* out = nullptr;
    EXPECT_FALSE(transport->ReadSync(10, &out, 10));
    EXPECT_FALSE(transport->WriteSync("x", 1, 10));
    CSocketIOBuffer* buffer = MakeBuffer("x");
    EXPECT_FALSE(transport->WriteAsync(buffer));
    transport->StartRead();
    transport->ShutdownSend();
    transport->WriteCompleted();
    transport->Close();
    // None of the failed calls kept the buffer.
    EXPECT_EQ(1, buffer->GetRefCount());

    // A kept buffer is replaced (the old one released) and freed with the transport.
    CSocketIOBuffer* other = MakeBuffer("y");
    transport->AddData(buffer);
    // AddData takes its own reference.
    EXPECT_EQ(2, buffer->GetRefCount());
    transport->AddData(other);
    EXPECT_EQ(1, buffer->GetRefCount());
    EXPECT_EQ(2, other->GetRefCount());
    // Release returns 0: the transport is freed and drops its reference on the kept buffer.
    EXPECT_EQ(0, transport->Release());
    EXPECT_EQ(1, other->GetRefCount());
    buffer->Release();
    other->Release();
}

TEST(TransportError, FirstCodeStaysUntilCleared) {
    auto* transport = new CIOCPDataTransport(nullptr);
    EXPECT_EQ(0u, transport->GetError());
    // Only the first nonzero code is kept: 5 then 7 leaves 5, and after SetError(0) clears it, 7
    // sticks.
    transport->SetError(5);
    transport->SetError(7);
    EXPECT_EQ(5u, transport->GetError());
    transport->SetError(0);
    EXPECT_EQ(0u, transport->GetError());
    transport->SetError(7);
    EXPECT_EQ(7u, transport->GetError());
    EXPECT_EQ(10u, transport->GetUserData().GetSlotCount());
    transport->Release();
}

}  // namespace
