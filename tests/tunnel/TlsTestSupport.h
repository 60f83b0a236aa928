// Shared pieces of the TLS transport tests: a quiet engine, a lower-transport wrapper that
// counts and can fail calls, and a fixture that connects TLS transports to the gateway
// simulator through the real engine and TCP transport.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "socket/CIOCPClientSocket.h"
#include "socket/CIOPool.h"
#include "socket/CSocketConnection.h"
#include "socket/CSocketIOBuffer.h"
#include "socket/SockAddr.h"
#include "support/GatewaySimulator.h"
#include "support/IsolatedGatewayTrust.h"
#include "tunnel/CIOCPDataTransport.h"
#include "tunnel/CSSLDataTransport.h"

namespace tlstest {

// The transport manager's events only log; the transports use synchronous calls.
class QuietEngine : public OrvelSocket::CIOCPClientSocket {
public:
    explicit QuietEngine(OrvelSocket::IIOPool* pool) : CIOCPClientSocket(16384, 10, 10, 16, pool) {}
    void OnReadCompleted(OrvelSocket::CSocketConnection*, OrvelSocket::CSocketIOBuffer*,
                         DWORD) override {}
    void OnWriteCompleted(OrvelSocket::CSocketConnection*, OrvelSocket::CSocketIOBuffer*) override {
    }
};

// Passes every call to the wrapped transport, counting reads and writes; can fail the first
// write (the probe record).
class CountingTransport : public ITunnelDataTransport {
public:
    explicit CountingTransport(ITunnelDataTransport* lower) : lower_(lower) { lower_->AddRef(); }
    ~CountingTransport() override { lower_->Release(); }

    bool Init() override { return lower_->Init(); }
    void Close() override { lower_->Close(); }
    uint16_t GetTransportType() override { return lower_->GetTransportType(); }
    OrvelSocket::SockAddrHost GetLocalAddress() override { return lower_->GetLocalAddress(); }
    OrvelSocket::SockAddrHost GetRemoteAddress() override { return lower_->GetRemoteAddress(); }
    uint16_t GetRemotePort() override { return lower_->GetRemotePort(); }
    bool ReadSync(size_t maxBytes, OrvelSocket::CSocketIOBuffer** out, DWORD timeoutMs) override {
        ++reads;
        return lower_->ReadSync(maxBytes, out, timeoutMs);
    }
    bool WriteSync(const void* data, size_t length, DWORD timeoutMs) override {
        if (writes++ == 0 && failFirstWrite) {
            return false;
        }
        writeSizes.push_back(length);
        return lower_->WriteSync(data, length, timeoutMs);
    }
    void StartRead() override { lower_->StartRead(); }
    bool WriteAsync(OrvelSocket::CSocketIOBuffer* buffer) override {
        return lower_->WriteAsync(buffer);
    }
    void WriteCompleted() override { lower_->WriteCompleted(); }
    void AddData(OrvelSocket::CSocketIOBuffer* buffer) override { lower_->AddData(buffer); }
    OrvelSocket::CSocketIOBuffer* TakeData() override { return lower_->TakeData(); }

    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    std::vector<size_t> writeSizes;
    bool failFirstWrite = false;

private:
    ITunnelDataTransport* lower_;
};

inline std::string Text(OrvelSocket::CSocketIOBuffer* buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
}

// Reads through the transport until `want` bytes came or a read fails.
inline std::string ReadAtLeast(ITunnelDataTransport* transport, size_t want,
                               DWORD timeoutMs = 10000) {
    std::string data;
    while (data.size() < want) {
        OrvelSocket::CSocketIOBuffer* out = nullptr;
        if (!transport->ReadSync(65536, &out, timeoutMs)) {
            break;
        }
        data += Text(out);
        out->Release();
    }
    return data;
}

// One simulator for the whole test program; TLS transports over the real engine.
class GatewayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pool_ = new OrvelSocket::CIOPool(2);
        pool_->Start();
        sim_ = new testsupport::GatewaySimulator();
        simStarted_ = sim_->Start();
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
        pool_->Stop();
        delete pool_;
    }

    void SetUp() override {
        ASSERT_TRUE(simStarted_) << "the gateway simulator did not start";
        baselineBuffers_ = OrvelSocket::CSocketIOBuffer::LiveCount();
        baselineConnections_ = OrvelSocket::CSocketConnection::LiveCount();
        engine_ = new QuietEngine(pool_);
    }
    void TearDown() override {
        if (tls_ != nullptr) {
            tls_->Close();
            tls_->Release();
            tls_ = nullptr;
        }
        counting_ = nullptr;
        for (int i = 0; i < 500 && engine_->GetActiveConnectionCount() != 0; ++i) {
            Sleep(10);
        }
        EXPECT_EQ(0u, engine_->GetActiveConnectionCount());
        delete engine_;
        EXPECT_EQ(baselineBuffers_, OrvelSocket::CSocketIOBuffer::LiveCount());
        EXPECT_EQ(baselineConnections_, OrvelSocket::CSocketConnection::LiveCount());
    }

    // A TLS transport over a counting wrapper over a TCP transport to the port, not yet
    // initialised. The transports hold the only references, as the transport manager leaves
    // them.
    CSSLDataTransport* Connect(uint16_t port, int verifyServer = 0,
                               const char* serverName = "localhost") {
        OrvelSocket::CSocketConnection* connection =
            engine_->Connect(OrvelSocket::SockAddr(port, OrvelSocket::SockAddrHost("127.0.0.1")));
        if (connection == nullptr) {
            return nullptr;
        }
        auto* tcp = new CIOCPDataTransport(connection);
        connection->Release();
        counting_ = new CountingTransport(tcp);
        tcp->Release();
        tls_ = new CSSLDataTransport(counting_, serverName, verifyServer, true, nullptr, true);
        tls_->SetServerPort(port);
        counting_->Release();
        return tls_;
    }

    static OrvelSocket::CIOPool* pool_;
    static testsupport::GatewaySimulator* sim_;
    static bool simStarted_;
    QuietEngine* engine_ = nullptr;
    CSSLDataTransport* tls_ = nullptr;
    CountingTransport* counting_ = nullptr;
    long baselineBuffers_ = 0;
    long baselineConnections_ = 0;
};

}  // namespace tlstest
