/*
 * Tests the blocking Socket wrapper against loopback peers. It covers connects over IPv4 and IPv6
 * with and without a time limit, refused and timed-out connects, address errors caught before any
 * system call, and the status texts that close and shutdown leave in getError. Listener and
 * ClosedPort build their peers from Socket itself and read the chosen ephemeral port with
 * getsockname. A SocketTimeout is a timeval plus a flag: kNoLimit has flag 0, and Limit sets flag
 * 1.
 */
#include <gtest/gtest.h>

#include <vector>

#include "socket/Socket.h"
#include "support/UnknownNames.h"

using OrvelSocket::SockAddr;
using OrvelSocket::SockAddrHost;
using OrvelSocket::Socket;
using OrvelSocket::SocketTimeout;

namespace {

const SocketTimeout kNoLimit = {{0, 0}, 0};

SocketTimeout Limit(long milliseconds) {
    // Splits milliseconds into seconds and microseconds: 1500 gives {1, 500000}.
    SocketTimeout t = {{milliseconds / 1000, (milliseconds % 1000) * 1000}, 1};
    return t;
}

// Port that a loopback socket was bound to.
uint16_t BoundPort(SOCKET s) {
    sockaddr_storage address = {};
    int length = sizeof(address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    // Reading the port through sockaddr_in works for IPv6 as well, because sin6_port sits at the
    // same offset as sin_port.
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A listening socket on an ephemeral loopback port.
struct Listener {
    explicit Listener(const char* host = "127.0.0.1", int backlog = SOMAXCONN)
        : socket(SOCK_STREAM, SockAddrHost(host).getFamily(), 0, 0) {
        EXPECT_TRUE(socket.bind(SockAddr(0, SockAddrHost(host))));
        EXPECT_TRUE(socket.listen(backlog));
        port = BoundPort(socket.getHandle());
    }
    ~Listener() { socket.close(); }
    Socket socket;
    uint16_t port = 0;
};

// A loopback port on which nothing listens.
uint16_t ClosedPort() {
    Socket s(SOCK_STREAM, AF_INET, 0, 0);
    s.bind(SockAddr(0, SockAddrHost("127.0.0.1")));
    uint16_t port = BoundPort(s.getHandle());
    // Closing the socket frees the port, so connects to it are refused.
    s.close();
    return port;
}

TEST(Socket, ConnectsOverIPv4AndIPv6) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        Listener listener(host);
        SockAddr address(listener.port, SockAddrHost(host));
        // Each host is tried with the unbounded connect and with a 5-second limit.
        for (const SocketTimeout& timeout : {kNoLimit, Limit(5000)}) {
            Socket client(SOCK_STREAM, address.getFamily(), 0, 0);
            ASSERT_NE(0u, client.getHandle());
            EXPECT_TRUE(client.connect(address, timeout)) << host << ": " << client.getError();
            EXPECT_EQ(listener.port, client.getAddress().getPort());

            // The socket is blocking again after a bounded connect.
            SOCKET accepted = accept(listener.socket.getHandle(), nullptr, nullptr);
            ASSERT_NE(INVALID_SOCKET, accepted);
            // Sending a byte and receiving it on the accepted side shows the connection carries
            // data.
            ASSERT_EQ(1, send(client.getHandle(), "x", 1, 0));
            char byte = 0;
            EXPECT_EQ(1, recv(accepted, &byte, 1, 0));
            closesocket(accepted);

            linger value = {};
            int length = sizeof(value);
            getsockopt(client.getHandle(), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&value),
                       &length);
            // After connect, the socket has linger switched on with a 1-second timeout.
            EXPECT_EQ(1, value.l_onoff);
            EXPECT_EQ(1, value.l_linger);
            EXPECT_TRUE(client.close());
        }
    }
}

TEST(Socket, RefusedConnectReportsTheWinsockError) {
    SockAddr address(ClosedPort(), SockAddrHost("127.0.0.1"));
    for (const SocketTimeout& timeout : {kNoLimit, Limit(5000)}) {
        Socket client(SOCK_STREAM, AF_INET, 0, 0);
        EXPECT_FALSE(client.connect(address, timeout));
        // 10061 is WSAECONNREFUSED. Both connect paths put the same text into getError.
        EXPECT_EQ("Socket::formatError;GetLastError::10061", client.getError());
        client.close();
    }
}

TEST(Socket, ConnectToUnansweringPeerTimesOut) {
    // A listener whose backlog is full never completes further connects.
    Listener listener("127.0.0.1", 0);
    SockAddr address(listener.port, SockAddrHost("127.0.0.1"));
    std::vector<SOCKET> fillers;
    for (int i = 0; i < 8; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        connect(s, address.getSockAddr(), address.getSockAddrLength());
        fillers.push_back(s);
    }
    Sleep(200);

    Socket client(SOCK_STREAM, AF_INET, 0, 0);
    DWORD start = GetTickCount();
    EXPECT_FALSE(client.connect(address, Limit(300)));
    DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ("timed out", client.getError());
    // The bound is 250 rather than 300 to allow for the coarse resolution of GetTickCount.
    EXPECT_GE(elapsed, 250u);
    client.close();
    for (SOCKET s : fillers) {
        closesocket(s);
    }
}

TEST(Socket, InvalidAddressIsRefusedBeforeAnyCall) {
    testsupport::InvalidNamesNotFound names;
    Socket s(SOCK_STREAM, AF_INET, 0, 0);
    SockAddr missing(80, SockAddrHost("no-such-host.invalid"));
    // Both calls fail with the host's own error text instead of a Winsock code.
    EXPECT_FALSE(s.bind(missing));
    EXPECT_EQ("host not found", s.getError());
    EXPECT_FALSE(s.connect(SockAddr(80, SockAddrHost()), kNoLimit));
    EXPECT_EQ("Uninitialized Host", s.getError());
    EXPECT_TRUE(s.close());
}

TEST(Socket, CloseAndShutdownStatusTexts) {
    Socket s(SOCK_STREAM, AF_INET, 0, 0);
    // Not connected: the Winsock error goes into the text.
    EXPECT_FALSE(s.shutdown(SD_BOTH));
    // 10057 is WSAENOTCONN, since this socket never connected.
    EXPECT_EQ("Socket::formatError;GetLastError::10057", s.getError());
    EXPECT_TRUE(s.close());
    // After close, the handle reads 0 and the text becomes "connection closed".
    EXPECT_EQ(0u, s.getHandle());
    EXPECT_EQ("connection closed", s.getError());
    // Nothing left to close or shut down.
    EXPECT_TRUE(s.close());
    // Once the handle is 0, close and shutdown both succeed without doing anything.
    EXPECT_TRUE(s.shutdown(SD_SEND));
    EXPECT_EQ("connection shut down", s.getError());

    // The system cannot create a stream socket with this protocol, so the handle stays 0 and close
    // reports 10038, WSAENOTSOCK.
    Socket noCreate(SOCK_STREAM, AF_INET, 1, 0);
    EXPECT_EQ(0u, noCreate.getHandle());
    EXPECT_FALSE(noCreate.close());
    EXPECT_EQ("Socket::formatError;GetLastError::10038", noCreate.getError());
    EXPECT_FALSE(noCreate.shutdown(SD_BOTH));
}

TEST(Socket, ShutdownOfConnectedSocket) {
    Listener listener;
    Socket client(SOCK_STREAM, AF_INET, 0, 0);
    ASSERT_TRUE(client.connect(SockAddr(listener.port, SockAddrHost("127.0.0.1")), kNoLimit));
    SOCKET accepted = accept(listener.socket.getHandle(), nullptr, nullptr);
    EXPECT_TRUE(client.shutdown(SD_SEND));
    EXPECT_EQ("connection shut down", client.getError());
    char byte;
    // recv returning 0 shows that the peer saw the end of the stream after shutdown(SD_SEND).
    EXPECT_EQ(0, recv(accepted, &byte, 1, 0));
    closesocket(accepted);
    EXPECT_TRUE(client.close());
}

}  // namespace
