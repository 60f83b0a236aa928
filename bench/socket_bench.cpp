// Loopback throughput of the TCP transport against plain blocking Winsock, the latency of one
// small synchronous echo round trip through the engine against the same over blocking Winsock,
// and the growth of handles and private bytes over many connect-transfer-release cycles.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "support/Loopback.h"
#include "socket/CIOCPClientSocket.h"
#include "socket/CIOPool.h"
#include "socket/CSocketConnection.h"
#include "socket/CSocketIOBuffer.h"
#include "socket/SockAddr.h"
#include "tunnel/CIOCPDataTransport.h"

using bench::GrowthPercent;
using bench::Measure;
using bench::Now;
using bench::ProcessFigures;
using OrvelSocket::CSocketConnection;
using OrvelSocket::CSocketIOBuffer;
using OrvelSocket::SockAddr;
using OrvelSocket::SockAddrHost;

namespace {

// Bytes per send / recv call on the blocking side and per WriteSync / ReadSync call.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kBulkBytes = 64 * 1024 * 1024;
constexpr int kWarmupCycles = 1000;
constexpr int kCycles = 10000;
constexpr size_t kCycleBytes = 1024;
constexpr DWORD kTimeoutMs = 10000;
// Released connections the engine keeps for reuse, as the transport manager configures it.
constexpr int kMaxFreeConnections = 10;
// Echo round trips measured on each side, after the warm-up ones, and their size.
constexpr int kRoundTrips = 2000;
constexpr int kWarmupRoundTrips = 200;
constexpr size_t kRoundTripBytes = 64;

class BenchEngine : public OrvelSocket::CIOCPClientSocket {
public:
    BenchEngine()
        : CIOCPClientSocket(16384, 10, kMaxFreeConnections, 16, OrvelSocket::GetProcessIOPool()) {}
    void OnReadCompleted(CSocketConnection*, CSocketIOBuffer*, DWORD) override {}
    void OnWriteCompleted(CSocketConnection*, CSocketIOBuffer*) override {}
};

// The asynchronous road: every operation is posted to the workers and each completion posts
// the next one from its worker, as the tunnel's asynchronous transfers do.
class AsyncBenchEngine : public OrvelSocket::CIOCPClientSocket {
public:
    AsyncBenchEngine()
        : CIOCPClientSocket(16384, 10, kMaxFreeConnections, 16, OrvelSocket::GetProcessIOPool()),
          m_done(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~AsyncBenchEngine() override { ::CloseHandle(m_done); }

    // Sends `data` in kChunk writes, then reads as many bytes back into it; true when all moved.
    bool Transfer(CSocketConnection* connection, std::vector<char>& data) {
        m_data = data.data();
        m_sent = 0;
        m_got = 0;
        m_failed = false;
        bool ok = PostWrite(connection) &&
                  ::WaitForSingleObject(m_done, kTimeoutMs) == WAIT_OBJECT_0 && !m_failed;
        if (ok) {
            CSocketIOBuffer* buffer = CSocketIOBuffer::CreateOwned(kChunk);
            ok = buffer != nullptr && connection->Read(buffer) &&
                 ::WaitForSingleObject(m_done, kTimeoutMs) == WAIT_OBJECT_0 && !m_failed;
            if (buffer != nullptr) {
                buffer->Release();
            }
        }
        return ok;
    }

    void OnReadCompleted(CSocketConnection* connection, CSocketIOBuffer* buffer,
                         DWORD bytes) override {
        size_t count = std::min<size_t>(bytes, kBulkBytes - m_got);
        std::memcpy(m_data + m_got, buffer->GetData(), count);
        m_got += count;
        buffer->SetUsed(0);
        if (m_got >= kBulkBytes || !connection->Read(buffer)) {
            m_failed = m_got < kBulkBytes;
            ::SetEvent(m_done);
        }
    }
    void OnWriteCompleted(CSocketConnection* connection, CSocketIOBuffer* buffer) override {
        m_sent += buffer->GetUsed();
        if (m_sent >= kBulkBytes || !PostWrite(connection)) {
            m_failed = m_sent < kBulkBytes;
            ::SetEvent(m_done);
        }
    }
    void OnConnectionError(int, CSocketConnection*, CSocketIOBuffer*, DWORD) override {
        m_failed = true;
        ::SetEvent(m_done);
    }

private:
    bool PostWrite(CSocketConnection* connection) {
        auto* buffer = new CSocketIOBuffer(reinterpret_cast<uint8_t*>(m_data + m_sent),
                                           std::min(kChunk, kBulkBytes - m_sent));
        bool posted = connection->Write(buffer);
        buffer->Release();
        return posted;
    }

    HANDLE m_done;
    char* m_data = nullptr;
    size_t m_sent = 0;
    size_t m_got = 0;
    std::atomic<bool> m_failed{false};
};

bool SendAll(SOCKET s, const char* data, size_t n) {
    while (n > 0) {
        int sent = send(s, data, static_cast<int>(std::min(n, kChunk)), 0);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

bool ReceiveAll(SOCKET s, char* data, size_t n) {
    while (n > 0) {
        int got = recv(s, data, static_cast<int>(std::min(n, kChunk)), 0);
        if (got <= 0) {
            return false;
        }
        data += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The far side of a bulk round: takes kBulkBytes into `sink` and sends them back.
std::thread BulkPeer(SOCKET server, std::vector<char>& sink) {
    return std::thread([server, &sink] {
        ReceiveAll(server, sink.data(), kBulkBytes);
        SendAll(server, sink.data(), kBulkBytes);
    });
}

// Seconds to send kBulkBytes one way and then back over two blocking sockets.
double BlockingRound(SOCKET listener, uint16_t port, std::vector<char>& data) {
    SOCKET client = testsupport::ConnectLoopback(port);
    SOCKET server = accept(listener, nullptr, nullptr);
    std::vector<char> sink(kBulkBytes);
    double start = Now();
    std::thread peer = BulkPeer(server, sink);
    SendAll(client, data.data(), kBulkBytes);
    ReceiveAll(client, data.data(), kBulkBytes);
    double elapsed = Now() - start;
    peer.join();
    closesocket(client);
    closesocket(server);
    return elapsed;
}

// The exchange with the client side an engine's connection that `transfer` drives: true when
// every byte went and came back, with the time the exchange ended in *end before the
// connection is closed. Seconds, or -1 on failure.
template <typename Engine, typename Transfer>
double EngineRound(Engine& engine, SOCKET listener, uint16_t port, std::vector<char>& data,
                   Transfer transfer) {
    CSocketConnection* connection = engine.Connect(SockAddr(port, SockAddrHost("127.0.0.1")));
    if (connection == nullptr) {
        return -1;
    }
    SOCKET server = accept(listener, nullptr, nullptr);
    std::vector<char> sink(kBulkBytes);
    double start = Now();
    std::thread peer = BulkPeer(server, sink);
    double end = 0;
    const bool ok = transfer(connection, data, &end);
    double elapsed = end - start;
    peer.join();
    closesocket(server);
    return ok ? elapsed : -1;
}

// The same exchange with the client side driven through the TCP transport.
double TransportRound(BenchEngine& engine, SOCKET listener, uint16_t port,
                      std::vector<char>& data) {
    return EngineRound(
        engine, listener, port, data,
        [](CSocketConnection* connection, std::vector<char>& bytes, double* end) {
            auto* transport = new CIOCPDataTransport(connection);
            connection->Release();
            bool ok = true;
            for (size_t sent = 0; ok && sent < kBulkBytes; sent += kChunk) {
                ok = transport->WriteSync(bytes.data() + sent, std::min(kChunk, kBulkBytes - sent),
                                          kTimeoutMs);
            }
            for (size_t got = 0; ok && got < kBulkBytes;) {
                CSocketIOBuffer* buffer = nullptr;
                ok = transport->ReadSync(std::min(kChunk, kBulkBytes - got), &buffer, kTimeoutMs);
                if (ok) {
                    std::memcpy(bytes.data() + got, buffer->GetData(), buffer->GetUsed());
                    got += buffer->GetUsed();
                    buffer->Release();
                }
            }
            *end = Now();
            // Closed before the peer is joined: after a failed transfer the peer still waits
            // for bytes.
            transport->Close();
            transport->Release();
            return ok;
        });
}

// The same exchange with the client side on the engine's asynchronous road.
double AsyncRound(AsyncBenchEngine& engine, SOCKET listener, uint16_t port,
                  std::vector<char>& data) {
    return EngineRound(
        engine, listener, port, data,
        [&engine](CSocketConnection* connection, std::vector<char>& bytes, double* end) {
            const bool ok = engine.Transfer(connection, bytes);
            *end = Now();
            connection->Close();
            connection->Release();
            return ok;
        });
}

// The same exchange over a bare completion port: the caller issues each WSASend / WSARecv
// itself and one worker only turns completions into events. No engine does less per
// operation, so this is the platform's own ceiling for a completion-port design.
double RawCompletionPortRound(SOCKET listener, uint16_t port, std::vector<char>& data) {
    SOCKET client = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    SOCKET server = accept(listener, nullptr, nullptr);
    HANDLE completionPort = CreateIoCompletionPort(reinterpret_cast<HANDLE>(client), nullptr, 0, 0);
    struct Operation {
        OVERLAPPED overlapped;
        HANDLE done;
        DWORD bytes;
    } operation = {};
    operation.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread worker([&] {
        for (;;) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            GetQueuedCompletionStatus(completionPort, &bytes, &key, &overlapped, INFINITE);
            if (overlapped == nullptr) {
                return;
            }
            auto* op = reinterpret_cast<Operation*>(overlapped);
            op->bytes = bytes;
            SetEvent(op->done);
        }
    });
    std::vector<char> sink(kBulkBytes);
    std::thread peer = BulkPeer(server, sink);
    // Issues one overlapped operation and waits for its completion; the bytes moved.
    auto transfer = [&](bool send, char* at, size_t length) -> DWORD {
        WSABUF buffer = {static_cast<ULONG>(length), at};
        operation.overlapped = OVERLAPPED();
        DWORD bytes = 0;
        DWORD flags = 0;
        int result =
            send ? WSASend(client, &buffer, 1, &bytes, 0, &operation.overlapped, nullptr)
                 : WSARecv(client, &buffer, 1, &bytes, &flags, &operation.overlapped, nullptr);
        if (result != 0 && WSAGetLastError() != WSA_IO_PENDING) {
            return 0;
        }
        WaitForSingleObject(operation.done, kTimeoutMs);
        return operation.bytes;
    };
    bool ok = true;
    double start = Now();
    for (size_t sent = 0; ok && sent < kBulkBytes;) {
        DWORD moved = transfer(true, data.data() + sent, std::min(kChunk, kBulkBytes - sent));
        ok = moved > 0;
        sent += moved;
    }
    for (size_t got = 0; ok && got < kBulkBytes;) {
        DWORD moved = transfer(false, data.data() + got, std::min(kChunk, kBulkBytes - got));
        ok = moved > 0;
        got += moved;
    }
    double elapsed = Now() - start;
    closesocket(client);
    peer.join();
    PostQueuedCompletionStatus(completionPort, 0, 0, nullptr);
    worker.join();
    CloseHandle(operation.done);
    CloseHandle(completionPort);
    closesocket(server);
    return ok ? elapsed : -1;
}

// One connect-transfer-release cycle against an echoing peer.
bool Cycle(BenchEngine& engine, uint16_t port, const char* payload) {
    CSocketConnection* connection = engine.Connect(SockAddr(port, SockAddrHost("127.0.0.1")));
    if (connection == nullptr) {
        return false;
    }
    auto* transport = new CIOCPDataTransport(connection);
    connection->Release();
    bool ok = transport->WriteSync(payload, kCycleBytes, kTimeoutMs);
    for (size_t got = 0; ok && got < kCycleBytes;) {
        CSocketIOBuffer* buffer = nullptr;
        ok = transport->ReadSync(kCycleBytes - got, &buffer, kTimeoutMs);
        if (ok) {
            got += buffer->GetUsed();
            buffer->Release();
        }
    }
    transport->Close();
    transport->Release();
    return ok;
}

void SetNoDelay(SOCKET s) {
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

// Sends back every byte it receives until the peer closes.
void EchoUntilClosed(SOCKET s) {
    char buffer[4096];
    for (;;) {
        int got = recv(s, buffer, sizeof(buffer), 0);
        if (got <= 0 || !SendAll(s, buffer, static_cast<size_t>(got))) {
            return;
        }
    }
}

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

// Prints the median of one small WriteSync + ReadSync echo round trip on an engine connection
// over the same exchange on a blocking socket, both against a blocking echo peer and measured
// alternately so that both see the same machine load; false when the engine's exchange failed.
bool MeasureSyncRoundTrip(BenchEngine& engine, SOCKET listener, uint16_t port) {
    SOCKET client = testsupport::ConnectLoopback(port);
    SetNoDelay(client);
    SOCKET blockingPeer = accept(listener, nullptr, nullptr);
    SetNoDelay(blockingPeer);
    std::thread blockingEcho(EchoUntilClosed, blockingPeer);
    CSocketConnection* connection = engine.Connect(SockAddr(port, SockAddrHost("127.0.0.1")));
    SOCKET enginePeer = accept(listener, nullptr, nullptr);
    SetNoDelay(enginePeer);
    std::thread engineEcho(EchoUntilClosed, enginePeer);

    char payload[kRoundTripBytes];
    std::memset(payload, 'r', sizeof(payload));
    char back[kRoundTripBytes];
    std::vector<double> blocking;
    std::vector<double> direct;
    bool ok = connection != nullptr;
    // One blocking and one engine round trip per turn, the first of the two alternating, so that
    // neither always pays for waking the machine up after the other.
    auto blockingTrip = [&] {
        return SendAll(client, payload, sizeof(payload)) && ReceiveAll(client, back, sizeof(back));
    };
    auto engineTrip = [&] {
        size_t written = 0;
        bool done = connection->WriteSync(payload, sizeof(payload), &written, kTimeoutMs) ==
                    OrvelSocket::SYNC_SUCCESS;
        for (size_t got = 0; done && got < sizeof(back);) {
            CSocketIOBuffer* buffer = nullptr;
            done = connection->ReadSync(sizeof(back) - got, &buffer, kTimeoutMs) ==
                   OrvelSocket::SYNC_SUCCESS;
            if (done) {
                got += buffer->GetUsed();
                buffer->Release();
            }
        }
        return done;
    };
    for (int i = 0; ok && i < kWarmupRoundTrips + kRoundTrips; ++i) {
        for (int turn = 0; ok && turn < 2; ++turn) {
            const bool engineTurn = (turn + i) % 2 == 1;
            const double start = Now();
            ok = engineTurn ? engineTrip() : blockingTrip();
            if (i >= kWarmupRoundTrips) {
                (engineTurn ? direct : blocking).push_back(Now() - start);
            }
        }
    }
    // Each echo ends when its client closes.
    closesocket(client);
    if (connection != nullptr) {
        connection->Close();
        connection->Release();
    }
    blockingEcho.join();
    engineEcho.join();
    closesocket(blockingPeer);
    closesocket(enginePeer);
    if (!ok) {
        return false;
    }
    printf("blocking_round_trip_median: %.1f us\n", Median(blocking) * 1e6);
    printf("sync_round_trip_median: %.1f us\n", Median(direct) * 1e6);
    printf("sync_round_trip_vs_blocking_ratio: %.3f ratio\n", Median(direct) / Median(blocking));
    fflush(stdout);
    return true;
}

// Holds `count` connections open at once, then releases them, so that the engine's pool of
// recycled connections is at its limit before anything is measured.
void FillConnectionPool(BenchEngine& engine, uint16_t port, int count) {
    std::vector<CIOCPDataTransport*> transports;
    for (int i = 0; i < count; ++i) {
        CSocketConnection* connection = engine.Connect(SockAddr(port, SockAddrHost("127.0.0.1")));
        if (connection != nullptr) {
            transports.push_back(new CIOCPDataTransport(connection));
            connection->Release();
        }
    }
    for (CIOCPDataTransport* transport : transports) {
        transport->Close();
        transport->Release();
    }
}

// Prints the throughput figures; false when the transport transfer failed.
bool MeasureThroughput(BenchEngine& engine, AsyncBenchEngine& asyncEngine, SOCKET listener,
                       uint16_t port) {
    std::vector<char> data(kBulkBytes);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 31);
    }
    // Best of three rounds each, interleaved so that both see the same machine load.
    double blocking = 1e9;
    double transport = 1e9;
    double raw = 1e9;
    double async = 1e9;
    for (int round = 0; round < 3; ++round) {
        blocking = std::min(blocking, BlockingRound(listener, port, data));
        double t = TransportRound(engine, listener, port, data);
        double r = RawCompletionPortRound(listener, port, data);
        double a = AsyncRound(asyncEngine, listener, port, data);
        if (t < 0 || r < 0 || a < 0) {
            return false;
        }
        transport = std::min(transport, t);
        raw = std::min(raw, r);
        async = std::min(async, a);
    }
    const double megabytes = 2.0 * kBulkBytes / (1024.0 * 1024.0);
    printf("blocking_loopback_throughput: %.1f MB/s\n", megabytes / blocking);
    printf("iocp_loopback_throughput: %.1f MB/s\n", megabytes / transport);
    printf("iocp_vs_blocking_throughput_ratio: %.3f ratio\n", blocking / transport);
    // Context for the figure above: what a bare completion port reaches on this platform.
    printf("raw_iocp_vs_blocking_throughput_ratio: %.3f ratio\n", blocking / raw);
    // The engine's asynchronous road (posted reads and writes, completions on the workers).
    printf("async_iocp_loopback_throughput: %.1f MB/s\n", megabytes / async);
    printf("async_iocp_vs_blocking_throughput_ratio: %.3f ratio\n", blocking / async);
    fflush(stdout);
    return true;
}

}  // namespace

int main() {
    BenchEngine engine;
    AsyncBenchEngine asyncEngine;
    uint16_t port = 0;
    SOCKET listener = testsupport::ListenLoopback(&port, SOMAXCONN);
    if (!MeasureThroughput(engine, asyncEngine, listener, port)) {
        fprintf(stderr, "socket_bench: transport transfer failed\n");
        return 1;
    }
    if (!MeasureSyncRoundTrip(engine, listener, port)) {
        fprintf(stderr, "socket_bench: synchronous round trip failed\n");
        return 1;
    }

    // Echo peer for the cycles: each connection sends kCycleBytes and gets them back.
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::thread echo([&] {
        std::vector<char> buffer(kCycleBytes);
        while (!stop.load()) {
            SOCKET s = accept(listener, nullptr, nullptr);
            if (s == INVALID_SOCKET) {
                break;
            }
            if (ReceiveAll(s, buffer.data(), kCycleBytes)) {
                SendAll(s, buffer.data(), kCycleBytes);
            }
            char drain;
            recv(s, &drain, 1, 0);  // wait for the client's close
            closesocket(s);
            ++served;
        }
    });
    std::vector<char> payload(kCycleBytes, 'c');
    int failures = 0;
    for (int i = 0; i < kWarmupCycles; ++i) {
        failures += Cycle(engine, port, payload.data()) ? 0 : 1;
    }
    // Measure only once the peer has closed its side of every cycle so far.
    auto settle = [&](int cycles) {
        for (int i = 0; i < 500 && served.load() < cycles; ++i) {
            Sleep(10);
        }
    };
    FillConnectionPool(engine, port, kMaxFreeConnections);
    settle(kWarmupCycles + kMaxFreeConnections);
    ProcessFigures before = Measure();
    double start = Now();
    for (int i = 0; i < kCycles; ++i) {
        failures += Cycle(engine, port, payload.data()) ? 0 : 1;
    }
    double elapsed = Now() - start;
    settle(kWarmupCycles + kMaxFreeConnections + kCycles);
    ProcessFigures after = Measure();
    stop = true;
    closesocket(listener);
    echo.join();

    printf("connect_cycles_per_second: %.0f cycles/s\n", kCycles / elapsed);
    printf("connect_cycle_failures: %d count\n", failures);
    printf("connect_cycle_handles_after_warmup: %lu count\n", before.handles);
    printf("connect_cycle_private_bytes_after_warmup: %.0f bytes\n",
           static_cast<double>(before.privateBytes));
    printf("connect_cycle_handle_growth: %.2f %%\n", GrowthPercent(before.handles, after.handles));
    printf("connect_cycle_private_bytes_growth: %.2f %%\n",
           GrowthPercent(static_cast<double>(before.privateBytes),
                         static_cast<double>(after.privateBytes)));
    return failures == 0 ? 0 : 1;
}
