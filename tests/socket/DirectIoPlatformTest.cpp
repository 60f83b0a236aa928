// What the direct road of ReadSync / WriteSync relies on, checked against the platform itself
// with bare Winsock: an overlapped operation whose event handle has its low bit set completes
// through that event alone, even on a socket bound to a completion port; the event is reset
// when the operation is issued; CancelIoEx ends such a read through the same event; and a
// write left pending by a thread that has since ended still completes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <mswsock.h>

#include "EngineTestSupport.h"
#include "common/Handle.h"

using namespace enginetest;

namespace {

// Completion packets the port delivers within waitMs.
int DrainPackets(HANDLE port, DWORD waitMs) {
    int packets = 0;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    while (GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, waitMs) ||
           overlapped != nullptr) {
        ++packets;
    }
    return packets;
}

// The event as an OVERLAPPED carries it: tagged (low bit set) or plain.
HANDLE TaggedIf(bool tagged, HANDLE event) {
    return tagged ? reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1) : event;
}

// Closes a socket when it goes.
struct SocketCloser {
    SOCKET socket;
    ~SocketCloser() {
        if (socket != INVALID_SOCKET) {
            closesocket(socket);
        }
    }
};

// An overlapped client socket connected to a blocking peer, bound to its own completion port.
class DirectIoPlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        uint16_t port = 0;
        SOCKET listener = ListenLoopback(&port);
        ASSERT_NE(listener, INVALID_SOCKET);
        client_ = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        peer_ = accept(listener, nullptr, nullptr);
        closesocket(listener);
        ASSERT_NE(peer_, INVALID_SOCKET);
        port_ = CreateIoCompletionPort(reinterpret_cast<HANDLE>(client_), nullptr, 1, 0);
        ASSERT_NE(port_, nullptr);
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event_, nullptr);
    }

    void TearDown() override {
        closesocket(client_);
        closesocket(peer_);
        // Whatever the close completed may queue a packet: drain before the port goes.
        DrainPackets(100);
        CloseHandle(port_);
        CloseHandle(event_);
    }

    HANDLE EventFor(bool tagged) const { return TaggedIf(tagged, event_); }
    int DrainPackets(DWORD waitMs) { return ::DrainPackets(port_, waitMs); }

    // Waits for the event and returns the operation's outcome: bytes moved, or -error.
    long Outcome(OVERLAPPED* overlapped, DWORD waitMs = 5000) {
        if (WaitForSingleObject(event_, waitMs) != WAIT_OBJECT_0) {
            return -WAIT_TIMEOUT;
        }
        DWORD bytes = 0;
        DWORD flags = 0;
        if (!WSAGetOverlappedResult(client_, overlapped, &bytes, FALSE, &flags)) {
            return -static_cast<long>(WSAGetLastError());
        }
        return static_cast<long>(bytes);
    }

    SOCKET client_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    HANDLE port_ = nullptr;
    HANDLE event_ = nullptr;
};

// More than the socket buffers hold, so a send stays pending until the peer reads.
constexpr size_t kBigWrite = 8 * 1024 * 1024;

}  // namespace

// The plain event is the control: the same operation on the same socket does queue a packet.
TEST_F(DirectIoPlatformTest, TaggedEventKeepsReadsAndWritesOffThePort) {
    for (bool tagged : {true, false}) {
        for (bool pending : {true, false}) {
            SCOPED_TRACE(std::string(tagged ? "tagged" : "plain") +
                         (pending ? ", pending" : ", at once"));
            const int expectedPackets = tagged ? 0 : 1;

            // A read, issued before or after the bytes are there.
            if (!pending) {
                ASSERT_TRUE(SendAll(peer_, "ping"));
                Sleep(50);
            }
            SetEvent(event_);  // issuing the operation resets it
            char data[16];
            WSABUF buffer = {sizeof(data), data};
            OVERLAPPED overlapped = {};
            overlapped.hEvent = EventFor(tagged);
            DWORD flags = 0;
            int rc = WSARecv(client_, &buffer, 1, nullptr, &flags, &overlapped, nullptr);
            ASSERT_TRUE(rc == 0 || WSAGetLastError() == WSA_IO_PENDING);
            if (pending) {
                ASSERT_NE(rc, 0);
                EXPECT_EQ(WaitForSingleObject(event_, 0), static_cast<DWORD>(WAIT_TIMEOUT));
                ASSERT_TRUE(SendAll(peer_, "ping"));
            }
            EXPECT_EQ(Outcome(&overlapped), 4);
            EXPECT_EQ(std::string(data, 4), "ping");
            EXPECT_EQ(DrainPackets(200), expectedPackets);

            // A write, small enough to go at once or too big to go before the peer reads.
            std::vector<char> out(pending ? kBigWrite : 5, 'w');
            WSABUF outBuffer = {static_cast<ULONG>(out.size()), out.data()};
            overlapped = OVERLAPPED();
            overlapped.hEvent = EventFor(tagged);
            rc = WSASend(client_, &outBuffer, 1, nullptr, 0, &overlapped, nullptr);
            ASSERT_TRUE(rc == 0 || WSAGetLastError() == WSA_IO_PENDING);
            if (pending) {
                ASSERT_NE(rc, 0);
            }
            EXPECT_EQ(RecvExact(peer_, out.size(), 20000).size(), out.size());
            EXPECT_EQ(Outcome(&overlapped), static_cast<long>(out.size()));
            EXPECT_EQ(DrainPackets(200), expectedPackets);
        }
    }
}

// The issuing thread waits on the event while the read is cancelled: the cancellation arrives
// through the event, with nothing queued, and the stream goes on with the next read.
TEST_F(DirectIoPlatformTest, CancelledTaggedReadEndsThroughItsEvent) {
    char data[16];
    WSABUF buffer = {sizeof(data), data};
    OVERLAPPED overlapped = {};
    overlapped.hEvent = EventFor(true);
    DWORD flags = 0;
    ASSERT_NE(WSARecv(client_, &buffer, 1, nullptr, &flags, &overlapped, nullptr), 0);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(event_, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(client_), &overlapped));
    EXPECT_EQ(Outcome(&overlapped), -WSA_OPERATION_ABORTED);
    EXPECT_EQ(DrainPackets(200), 0);

    ASSERT_TRUE(SendAll(peer_, "next"));
    overlapped = OVERLAPPED();
    overlapped.hEvent = EventFor(true);
    int rc = WSARecv(client_, &buffer, 1, nullptr, &flags, &overlapped, nullptr);
    ASSERT_TRUE(rc == 0 || WSAGetLastError() == WSA_IO_PENDING);
    EXPECT_EQ(Outcome(&overlapped), 4);
    EXPECT_EQ(std::string(data, 4), "next");
}

// Under this Wine a thread's end cancels the socket operations it left pending: a write whose
// caller's thread has ended finishes through its event as cancelled, counting the bytes that
// went out before (Windows lets it go on, the socket being bound to a completion port). Its
// stream has lost the rest.
TEST_F(DirectIoPlatformTest, PendingTaggedWriteEndsWithTheThreadThatIssuedIt) {
    std::vector<char> out(kBigWrite, 'o');
    WSABUF outBuffer = {static_cast<ULONG>(out.size()), out.data()};
    OVERLAPPED overlapped = {};
    overlapped.hEvent = EventFor(true);
    int rc = 0;
    DWORD issueError = 0;
    std::thread issuer([&] {
        rc = WSASend(client_, &outBuffer, 1, nullptr, 0, &overlapped, nullptr);
        issueError = rc == 0 ? 0 : WSAGetLastError();
    });
    issuer.join();
    ASSERT_NE(rc, 0);
    ASSERT_EQ(issueError, static_cast<DWORD>(WSA_IO_PENDING));

    ASSERT_EQ(WaitForSingleObject(event_, 5000), WAIT_OBJECT_0);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(nullptr, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_GT(bytes, 0u);
    EXPECT_LT(bytes, out.size());
    EXPECT_EQ(RecvExact(peer_, out.size(), 1000).size(), bytes);
    EXPECT_EQ(DrainPackets(200), 0);
}

// The bounded connect relies on the same for ConnectEx on a socket bound to a completion port:
// with the tagged event, a connect that succeeds or is refused ends through the event alone.
TEST(DirectConnectPlatformTest, TaggedConnectExStaysOffThePort) {
    for (bool tagged : {true, false}) {
        for (bool refused : {false, true}) {
            SCOPED_TRACE(std::string(tagged ? "tagged" : "plain") +
                         (refused ? ", refused" : ", accepted"));
            uint16_t port = 0;
            SocketCloser listener{ListenLoopback(&port)};
            ASSERT_NE(listener.socket, INVALID_SOCKET);
            if (refused) {
                closesocket(listener.socket);
                listener.socket = INVALID_SOCKET;
            }
            SocketCloser client{
                WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED)};
            ASSERT_NE(client.socket, INVALID_SOCKET);
            sockaddr_in any = {};
            any.sin_family = AF_INET;
            ASSERT_EQ(bind(client.socket, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
            const UniqueHandle completion(
                CreateIoCompletionPort(reinterpret_cast<HANDLE>(client.socket), nullptr, 1, 0));
            ASSERT_TRUE(completion);
            const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            ASSERT_TRUE(event);
            LPFN_CONNECTEX connectEx = nullptr;
            GUID id = WSAID_CONNECTEX;
            DWORD size = 0;
            ASSERT_EQ(WSAIoctl(client.socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id),
                               &connectEx, sizeof(connectEx), &size, nullptr, nullptr),
                      0);
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            OVERLAPPED overlapped = {};
            overlapped.hEvent = TaggedIf(tagged, event.get());
            DWORD sent = 0;
            const BOOL at = connectEx(client.socket, reinterpret_cast<sockaddr*>(&address),
                                      sizeof(address), nullptr, 0, &sent, &overlapped);
            ASSERT_TRUE(at || WSAGetLastError() == WSA_IO_PENDING);
            EXPECT_EQ(WaitForSingleObject(event.get(), 5000), WAIT_OBJECT_0);
            DWORD bytes = 0;
            DWORD flags = 0;
            const BOOL connected =
                WSAGetOverlappedResult(client.socket, &overlapped, &bytes, FALSE, &flags);
            EXPECT_EQ(connected != FALSE, !refused);
            if (refused) {
                EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
            }
            EXPECT_EQ(DrainPackets(completion.get(), 200), tagged ? 0 : 1);
            closesocket(client.socket);
            client.socket = INVALID_SOCKET;
            // Whatever the close completed may queue a packet: drained before the port goes.
            DrainPackets(completion.get(), 50);
        }
    }
}
