// Log records of the TCP transport: failures are logged, read time-outs are not.
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/TunnelTestSupport.h"
#include "socket/CIOPool.h"
#include "socket/CIOCPClientSocket.h"
#include "socket/CSocketIOBuffer.h"
#include "socket/SockAddr.h"
#include "tunnel/CIOCPDataTransport.h"

using OrvelSocket::CSocketConnection;
using OrvelSocket::CSocketIOBuffer;

namespace {

using tunneltest::QuietEngine;

TEST(TransportLog, FailuresAreLoggedAndTimeoutsAreNot) {
    testsupport::LogCapture log;
    ASSERT_TRUE(log.ok());
    OrvelSocket::CIOPool pool(1);
    pool.Start();
    {
        uint16_t port = 0;
        SOCKET listener = tunneltest::ListenLoopback(&port);

        QuietEngine engine(&pool);
        CSocketConnection* connection =
            engine.Connect(OrvelSocket::SockAddr(port, OrvelSocket::SockAddrHost("127.0.0.1")));
        ASSERT_NE(nullptr, connection);
        SOCKET peer = accept(listener, nullptr, nullptr);
        auto* transport = new CIOCPDataTransport(connection);
        connection->Release();

        CSocketIOBuffer* out = nullptr;
        EXPECT_FALSE(transport->ReadSync(16, &out, 50));
        EXPECT_FALSE(log.Contains(L"Read data from socket error"));
        transport->GetRemoteAddress();

        closesocket(peer);
        // The time-out left a read posted; the peer's close ends it and then the next read.
        for (int i = 0; i < 3 && !log.Contains(L"Read data from socket error"); ++i) {
            transport->ReadSync(16, &out, 2000);
        }
        transport->Close();
        transport->Release();
        closesocket(listener);
        for (int i = 0; i < 200 && engine.GetActiveConnectionCount() != 0; ++i) {
            Sleep(10);
        }
    }
    pool.Stop();

    auto* lone = new CIOCPDataTransport(nullptr);
    lone->WriteSync("x", 1, 10);
    lone->Release();

    const wchar_t file[] = L"CIOCPDataTransport.cpp";
    EXPECT_TRUE(log.Has(L"INFO", file, L"CIOCPDataTransport: GetRemoteAddress is 127.0.0.1\r\n"));
    // The read left posted by the time-out ends in a transfer error (3) or the peer's close (8).
    EXPECT_TRUE(log.Has(L"ERROR", file, L"CIOCPDataTransport: Read data from socket error 3\r\n") ||
                log.Has(L"ERROR", file, L"CIOCPDataTransport: Read data from socket error 8\r\n"));
    EXPECT_TRUE(log.Has(L"ERROR", file, L"CIOCPDataTransport: m_pSocketConnection is NULL\r\n"));
}

}  // namespace
