// A hostile gateway: a few hundred portal requests through the product's whole chain (transport
// manager, TLS transport, socket engine, downloader), each answered by the gateway simulator with
// a reply made by the fuzz run's mutation engine: an HTTP reply inside TLS (head, cookie,
// Location, chunked framing, body), or now and then TLS records on the socket below it. The
// process survives, every request ends within its bound, and no handle is left open.
//
// The run is seeded: ORVEL_HOSTILE_SEED (1 unless set) and ORVEL_HOSTILE_REQUESTS (500 unless
// set); a failure names the seed and the request's number, and the same pair makes the same
// reply again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/HostileReplies.h"
#include "portal/DownLoaderManager.h"
#include "support/GatewaySimulator.h"
#include "support/HandleCount.h"
#include "support/IsolatedGatewayTrust.h"
#include "tunnel/CSSLDataTransport.h"
#include "tunnel/CSSLTransportManager.h"

namespace {

const wchar_t kSessionBase[] = L"/prx/000/http/localhost/sessionext/";
const char kCookie[] = "TQsession=h0stile";

class HostileGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(simulator_.Start());
        port_ = simulator_.ListenPortalGateway(kCookie);
        ASSERT_NE(0, port_);
    }

    // One request; the result's code.
    uint32_t Get(std::string* body) {
        DownLoaderManager manager;
        BSTR reply = nullptr;
        const RoadResult result = manager.DownLoadFileToBSTR(kCookie, "localhost", "get-timeleft",
                                                             port_, &reply, nullptr, kSessionBase);
        body->assign(reply != nullptr ? reinterpret_cast<const char*>(reply) : "",
                     reply != nullptr ? SysStringByteLen(reply) : 0);
        SysFreeString(reply);
        return result.Code();
    }

    // Waits (up to 5 s) until the engine holds no connection and the process no more handles
    // than before; the handles it has then.
    static unsigned long SettledHandles(unsigned long before) {
        TransportEngine& engine = CSSLTransportManager::Instance().Engine();
        const DWORD start = ::GetTickCount();
        unsigned long now = testsupport::CountProcessHandles();
        while ((engine.GetActiveConnectionCount() != 0 || now > before) &&
               ::GetTickCount() - start < 5000) {
            ::Sleep(50);
            now = testsupport::CountProcessHandles();
        }
        return now;
    }

    testsupport::GatewaySimulator simulator_;
    uint16_t port_ = 0;
};

TEST_F(HostileGatewayTest, MutatedRepliesNeverHoldARequestOrLeakAHandle) {
    // The sound gateway first: engine threads, the remembered certificate and the handles that
    // stay for the process's life are in place before counting starts.
    std::string body;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0u, Get(&body));
    }
    ASSERT_EQ(0u, body.find("{ret:1"));
    const unsigned long handlesBefore = SettledHandles(~0ul);

    const uint64_t seed = fuzz::HostileRunSeed();
    const uint64_t requests = fuzz::HostileRunRequests(500);
    // A request ends within the handshake's bound and the reply's.
    const DWORD bound = CSSLDataTransport::kHandshakeTimeoutMs + kPortalReplyTimeLimitMs;
    DWORD slowest = 0;
    uint64_t slowestRequest = 0;
    size_t succeeded = 0;
    for (uint64_t n = 0; n < requests; ++n) {
        const fuzz::HostileGatewayReply reply = fuzz::MakeHostileGatewayReply(seed, n);
        ASSERT_TRUE(simulator_.Hostile(port_, {{reply.bytes, reply.belowTls, n}}))
            << "request " << n;
        const DWORD start = ::GetTickCount();
        const uint32_t code = Get(&body);
        const DWORD took = ::GetTickCount() - start;
        EXPECT_LT(took, bound) << "seed " << seed << " request " << n << " took " << took
                               << " ms; the reply: " << testsupport::ToHex(reply.bytes);
        if (took >= slowest) {
            slowest = took;
            slowestRequest = n;
        }
        succeeded += code == 0 ? 1 : 0;
    }
    std::printf(
        "hostile gateway: %llu requests (seed %llu), %zu answered, slowest %lu ms "
        "(request %llu)\n",
        static_cast<unsigned long long>(requests), static_cast<unsigned long long>(seed), succeeded,
        static_cast<unsigned long>(slowest), static_cast<unsigned long long>(slowestRequest));

    // The sound gateway again: the process goes on serving, with the handles it had.
    ASSERT_EQ(0u, Get(&body));
    EXPECT_EQ(0u, body.find("{ret:1")) << body;
    EXPECT_EQ(handlesBefore, SettledHandles(handlesBefore));
}

}  // namespace
