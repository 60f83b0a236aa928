// The TLS transport against the gateway simulator, through the real engine, TCP transport and
// Schannel: handshakes, the probe record, data both ways, hostile records and bounded waits.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <ostream>
#include <string>

#include "common/OSVersion.h"
#include "support/LogCapture.h"
#include "tunnel/TlsTestSupport.h"

using OrvelSocket::CSocketIOBuffer;
using testsupport::FromHex;
using testsupport::JsonQuote;
using testsupport::ToHex;
using tlstest::GatewayTest;
using tlstest::ReadAtLeast;
using tlstest::Text;

namespace {

// Request sent once the handshake is done. The TQsession=s1 cookie matches the "session" option
// the handshake test gives the simulator, and the simulator's log must hold this exact text as the
// connection's only request.
const char kSessionRequest[] =
    "GET /prx/000/http/localhost/sessionext/get-timeleft HTTP/1.1\r\n"
    "Host: localhost\r\nConnection: Keep-Alive\r\nCookie: TQsession=s1;RIZuzezadudo=true\r\n\r\n";

// Keeps ASCII and turns every other character into '?', so captured wide log text can be streamed
// into a gtest failure message.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out.push_back(c < 128 ? static_cast<char>(c) : '?');
    }
    return out;
}

// Every test write gets the same 5000 ms bound. The result is only whether the whole text was
// written.
bool SendText(ITunnelDataTransport* transport, const std::string& text) {
    return transport->WriteSync(text.data(), text.size(), 5000);
}

// Reads four bytes from offset at, most significant first. The caller must make sure at + 3 is
// inside the string; the handshake test asserts the 104-byte size first.
uint32_t BigEndian32(const std::string& bytes, size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

// The probe record as hex: the record and ClientHello heads up to the time field, the 28 bytes
// of "random" and the 32-byte session id after it, and the cipher suites with the compression
// method of a modern and a legacy Windows.
const std::string kProbeStart = "16030100630100005f0301";
// 28 bytes of counting "random", then one length byte and 32 bytes of 0xff. With the 11-byte
// kProbeStart and the 4-byte time, 43 bytes come before the suite list.
const std::string kProbeRandomAndSession =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c"
    "20" +
    std::string(64, 'f');
// Two length bytes, 24 bytes of suites and two compression bytes: 28 bytes. With the 4-byte time,
// 11 + 4 + 61 + 28 = 104, the size the tests assert.
const std::string kModernProbeSuites =
    "0018"
    "00040005002f0035000ac013c014c009c00a003200380013"
    "0100";
// Also 28 bytes: two length bytes and 26 bytes of suites and compression. The probe is therefore
// 104 bytes on either Windows branch.
const std::string kLegacyProbeSuites =
    "0018"
    "00040005000a0009006400620003000600130012006300320100";

// One TLS version for the simulator to listen with, and the name it must log for the negotiated
// version.
struct VersionCase {
    const char* listen;    // the simulator's "tls" option
    const char* expected;  // the version the simulator reports
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const VersionCase& c, std::ostream* out) {
    *out << c.listen;
}

// Instantiated below once for each listen version.
class TlsHandshakeTest : public GatewayTest, public ::testing::WithParamInterface<VersionCase> {};

// Runs a real handshake. It then checks the stream sizes Schannel reports, a request answered
// through the tunnel, and that the first record the simulator saw was the probe.
TEST_P(TlsHandshakeTest, ProbeThenHandshakeThenSessionService) {
    // Builds the JSON options text by hand: the chosen "tls" version plus the session cookie that
    // kSessionRequest carries.
    const uint16_t port = sim_->Listen(std::string("\"tls\": \"") + GetParam().listen +
                                       "\", \"session\": {\"cookie\": \"TQsession=s1\"}");
    ASSERT_NE(0, port);
    ASSERT_NE(nullptr, Connect(port));
    // Taken before Init, so the probe's time field must be between this second and five seconds
    // later.
    const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_TRUE(tls_->Init());
    EXPECT_EQ(0u, tls_->GetError());
    EXPECT_EQ(TRANSPORT_TLS_STREAM, tls_->GetTransportType());
    // A 5-byte record header and 16384-byte records are what this test expects from Schannel on
    // the negotiated connection.
    EXPECT_EQ(5u, tls_->GetStreamSizes().cbHeader);
    EXPECT_EQ(16384u, tls_->GetStreamSizes().cbMaximumMessage);

    ASSERT_TRUE(SendText(tls_, kSessionRequest));
    const std::string reply = ReadAtLeast(tls_, 1);
    EXPECT_NE(std::string::npos, reply.find("HTTP/1.1 200 OK")) << reply;
    EXPECT_NE(std::string::npos, reply.find("idle_left:")) << reply;

    const auto log = sim_->Log(port);
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(GetParam().expected, log[0].tlsVersion);
    // The probe came first, byte for byte, with the current time in its time field.
    ASSERT_EQ(104u, log[0].probe.size());
    // The probe must also be the first record on the connection, ahead of the ClientHello.
    EXPECT_EQ(log[0].probe, log[0].firstRecord);
    // Offset 11 is right after the 22 hex digits of kProbeStart, where the time field starts.
    const uint32_t sent = BigEndian32(log[0].probe, 11);
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, before + 5);
    char time[9];
    // Formats the time as eight lowercase hex digits so it can be spliced into the expected hex
    // text.
    std::snprintf(time, sizeof(time), "%08x", static_cast<unsigned>(sent));
    // The suite tail follows the same OS rule as BuildProbeRecord: a version code above 3 selects
    // the modern list.
    EXPECT_EQ(kProbeStart + time + kProbeRandomAndSession +
                  (GetOSVersionCode() > 3 ? kModernProbeSuites : kLegacyProbeSuites),
              ToHex(log[0].probe));
    // Exactly one request arrived, byte for byte as sent.
    ASSERT_EQ(1u, log[0].requests.size());
    EXPECT_EQ(kSessionRequest, log[0].requests[0]);
}

// Names each case from its expected version: substr(4) of "TLSv1" is "1", so that case becomes
// Tls10, while "TLSv1.2" yields "1.2" and becomes Tls12.
INSTANTIATE_TEST_SUITE_P(Versions, TlsHandshakeTest,
                         ::testing::Values(VersionCase{"1.2", "TLSv1.2"},
                                           VersionCase{"1.0", "TLSv1"}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                             return std::string(info.param.expected).substr(4) == "1"
                                        ? std::string("Tls10")
                                        : std::string("Tls12");
                         });

// Builds the probe directly with a fixed time of 0x01020304, which shows up as the hex "01020304".
// An OS code of 6 selects the modern suites and 2 the legacy ones.
TEST(ProbeRecord, LayoutAndSuitesFollowTheOSVersion) {
    const std::vector<uint8_t> modern = BuildProbeRecord(0x01020304, 6);
    const std::vector<uint8_t> legacy = BuildProbeRecord(0x01020304, 2);
    ASSERT_EQ(104u, modern.size());
    ASSERT_EQ(104u, legacy.size());
    const std::string m(modern.begin(), modern.end());
    EXPECT_EQ(kProbeStart + "01020304" + kProbeRandomAndSession + kModernProbeSuites, ToHex(m));
    const std::string l(legacy.begin(), legacy.end());
    EXPECT_EQ(kProbeStart + "01020304" + kProbeRandomAndSession + kLegacyProbeSuites, ToHex(l));
}

// The first write on the counting transport fails, so the probe is lost. Init must still log the
// send error and complete a TLS 1.2 handshake, and the simulator logs no probe.
TEST_F(GatewayTest, FailedProbeSendDoesNotStopInit) {
    testsupport::LogCapture log;
    const uint16_t port = sim_->Listen();
    ASSERT_NE(nullptr, Connect(port));
    counting_->failFirstWrite = true;
    ASSERT_TRUE(tls_->Init());
    EXPECT_TRUE(log.Has(L"ERROR", L"SSLTunnelTransport.cpp", L"SSLTunnel: send data error\r\n"))
        << Narrow(log.Text());
    const auto connections = sim_->Log(port);
    ASSERT_EQ(1u, connections.size());
    EXPECT_TRUE(connections[0].probe.empty());
    EXPECT_EQ("TLSv1.2", connections[0].tlsVersion);
}

// The request is 40000 body bytes plus a header of about 50 bytes: more than 2 × 16384 and less
// than 3 × 16384. WriteSync must therefore split it into exactly three records.
TEST_F(GatewayTest, LargeWriteGoesAsSeveralRecordsAndArrivesIntact) {
    const uint16_t port = sim_->Listen();
    ASSERT_NE(nullptr, Connect(port));
    ASSERT_TRUE(tls_->Init());
    std::string body(40000, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        // A pattern that shifts every 97 bytes, so dropped, duplicated or reordered chunks change
        // the bytes the simulator logs.
        body[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
    }
    const std::string request =
        "POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    // Cleared after the handshake so only the request's writes are counted.
    counting_->writeSizes.clear();
    ASSERT_TRUE(SendText(tls_, request));
    // The largest size a single record may have on the wire: the header, a full message and the
    // trailer.
    const size_t maxRecord = 5 + 16384 + tls_->GetStreamSizes().cbTrailer;
    ASSERT_EQ(3u, counting_->writeSizes.size());
    for (size_t size : counting_->writeSizes) {
        EXPECT_LE(size, maxRecord);
    }
    // The simulator's 404 answer proves the whole request was parsed.
    EXPECT_NE(std::string::npos, ReadAtLeast(tls_, 1).find("404"));
    const auto log = sim_->Log(port);
    ASSERT_EQ(1u, log.size());
    ASSERT_EQ(1u, log[0].requests.size());
    EXPECT_TRUE(log[0].requests[0] == request) << "the request arrived changed";
}

// Asks for 100 bytes of a reply of more than 3000 bytes. The next read must come entirely from
// what the transport already decrypted, with no further socket read.
TEST_F(GatewayTest, ShortReadKeepsTheRestWithoutTouchingTheSocket) {
    const uint16_t port = sim_->Listen();
    ASSERT_NE(nullptr, Connect(port));
    ASSERT_TRUE(tls_->Init());
    const std::string body(3000, 'x');
    // Scripts a single 200 response whose body is the 3000 'x' characters.
    ASSERT_TRUE(sim_->Script(port, "[{\"status\": 200, \"body\": " + JsonQuote(body) + "}]"));
    ASSERT_TRUE(SendText(tls_, "GET /big HTTP/1.1\r\n\r\n"));

    CSocketIOBuffer* out = nullptr;
    ASSERT_TRUE(tls_->ReadSync(100, &out, 10000));
    std::string reply = Text(out);
    out->Release();
    EXPECT_EQ(100u, reply.size());
    const int socketReads = counting_->reads.load();
    // A large limit takes the rest in one call, and the socket read count must not change.
    ASSERT_TRUE(tls_->ReadSync(65536, &out, 10000));
    reply += Text(out);
    out->Release();
    EXPECT_EQ(socketReads, counting_->reads.load());
    // The two pieces together must start with the status line and end with the full body.
    EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK"));
    EXPECT_EQ(body, reply.substr(reply.size() - body.size()));
}

TEST_F(GatewayTest, DataBehindTheServersFinishedIsKept) {
    // The greeting's 23 characters are the byte count ReadAtLeast waits for below.
    const uint16_t port = sim_->Listen("\"greeting\": \"WELCOME-BEHIND-FINISHED\"");
    ASSERT_NE(nullptr, Connect(port));
    ASSERT_TRUE(tls_->Init());
    // The simulator sends its Finished and the greeting in one write, so they arrive in one
    // read: the greeting is handed out without another read of the socket.
    const int socketReads = counting_->reads.load();
    EXPECT_EQ("WELCOME-BEHIND-FINISHED", ReadAtLeast(tls_, 23, 5000));
    EXPECT_EQ(socketReads, counting_->reads.load());
}

// The peers below stay silent far longer than the bounds they test (a build that ignores its
// time-out waits for them); a bound is met when the call ends within it and this margin, which
// leaves room for a busy machine.
constexpr DWORD kPeerHangSeconds = 60;
// Added to each bound under test when checking how long a call took.
constexpr ULONGLONG kBoundMarginMs = 5000;

// A gateway that takes the connection and then says nothing.
TEST_F(GatewayTest, SilentGatewayEndsTheHandshakeWithinItsBound) {
    // Captures the log for the time-out message and the handshake error.
    testsupport::LogCapture log;
    const uint16_t port = sim_->Listen("\"mode\": \"silent\", \"silent_seconds\": " +
                                       std::to_string(kPeerHangSeconds));
    ASSERT_NE(nullptr, Connect(port));
    // The handshake gets 1500 ms, far below the 60 s the simulator stays silent.
    tls_->SetHandshakeTimeout(1500);
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(tls_->Init());
    // Init must return within the 1500 ms bound plus the 5000 ms margin.
    EXPECT_LT(GetTickCount64() - start, 1500 + kBoundMarginMs);
    EXPECT_EQ(static_cast<uint32_t>(TLS_ERROR_HANDSHAKE), tls_->GetError());
    EXPECT_TRUE(log.Contains(L"SSLTunnel: handshake data not received within 1500 ms"));
    EXPECT_TRUE(log.Has(L"ERROR", L"SSLTunnelTransport.cpp", L"SSLTunnel: SSLHandshake error\r\n"));
}

// One malformed answer to the ClientHello, with a name used for the test.
struct HostileHandshakeCase {
    const char* name;
    std::string reply;  // what the gateway answers the ClientHello with, below TLS
    const char* then;   // and what it does next
};

void PrintTo(const HostileHandshakeCase& c, std::ostream* out) {
    *out << c.name;
}

class HostileHandshakeTest : public GatewayTest,
                             public ::testing::WithParamInterface<HostileHandshakeCase> {};

// The simulator answers the handshake with the raw bytes and then closes or hangs for 60 s. Init
// must fail with TLS_ERROR_HANDSHAKE within the 1500 ms bound plus the margin.
TEST_P(HostileHandshakeTest, InitFailsWithinItsBound) {
    testsupport::LogCapture log;
    const HostileHandshakeCase& c = GetParam();
    // The reply goes into the options as hex, with raw_then saying what the simulator does after
    // sending it.
    const uint16_t port = sim_->Listen("\"mode\": \"raw\", \"raw_reply\": \"" + ToHex(c.reply) +
                                       "\", \"raw_then\": \"" + c.then +
                                       "\", \"hang_seconds\": " + std::to_string(kPeerHangSeconds));
    ASSERT_NE(nullptr, Connect(port));
    tls_->SetHandshakeTimeout(1500);
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(tls_->Init());
    EXPECT_LT(GetTickCount64() - start, 1500 + kBoundMarginMs);
    EXPECT_EQ(static_cast<uint32_t>(TLS_ERROR_HANDSHAKE), tls_->GetError());
    EXPECT_TRUE(log.Has(L"ERROR", L"SSLTunnelTransport.cpp", L"SSLTunnel: SSLHandshake error\r\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HostileHandshakeTest,
    ::testing::Values(
        HostileHandshakeCase{"FatalAlertThenClose", FromHex("15030100020228"), "close"},
        HostileHandshakeCase{"PlainTextThenSilence", "HTTP/1.1 400 Bad Request\r\n\r\n", "hang"},
        HostileHandshakeCase{"RecordCutShortThenSilence", FromHex("1603010200") + "partial",
                             "hang"}),
    [](const ::testing::TestParamInfo<HostileHandshakeCase>& info) { return info.param.name; });

// One hostile record sent after a good handshake, with the log text that identifies how the read
// failed.
struct HostileCase {
    const char* name;
    std::string raw;          // bytes the gateway sends below TLS
    const char* then;         // what the gateway does next
    const wchar_t* expected;  // a log text the failure must leave
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

class HostileRecordTest : public GatewayTest, public ::testing::WithParamInterface<HostileCase> {};

// After a normal handshake the simulator answers the request with the raw bytes. The 2000 ms read
// must fail within its bound plus the margin, return no buffer, and log both the case's text and
// the receive error.
TEST_P(HostileRecordTest, FailsCleanlyWithinItsBound) {
    testsupport::LogCapture log;
    const HostileCase& c = GetParam();
    const uint16_t port = sim_->Listen("\"hang_seconds\": " + std::to_string(kPeerHangSeconds));
    ASSERT_NE(nullptr, Connect(port));
    ASSERT_TRUE(tls_->Init());
    ASSERT_TRUE(
        sim_->Script(port, "[{\"raw\": \"" + ToHex(c.raw) + "\", \"then\": \"" + c.then + "\"}]"));
    ASSERT_TRUE(SendText(tls_, "GET / HTTP/1.1\r\n\r\n"));
    CSocketIOBuffer* out = nullptr;
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(tls_->ReadSync(4096, &out, 2000));
    EXPECT_LT(GetTickCount64() - start, 2000 + kBoundMarginMs);
    EXPECT_EQ(nullptr, out);
    EXPECT_TRUE(log.Contains(c.expected)) << c.name << "\n" << Narrow(log.Text());
    EXPECT_TRUE(
        log.Has(L"ERROR", L"SSLTunnelTransport.cpp", L"SSLTunnel: recv SSL message failed!\r\n"));
}

// In each case the logged size is the length field of the five header bytes. In the plain-text
// case the fourth and fifth bytes are 'P' and '/', which read as 0x502F = 20527.
INSTANTIATE_TEST_SUITE_P(
    Records, HostileRecordTest,
    ::testing::Values(
        HostileCase{"EmptyBody", FromHex("1703030000"), "hang",
                    L"SSLTunnel: SSL body size error: 0.\r\n"},
        HostileCase{"BodyLargerThanTheBuffer", FromHex("1703035000") + std::string(64, 'x'), "hang",
                    L"SSLTunnel: SSL body size error: 20480.\r\n"},
        HostileCase{"CutThenClosed", FromHex("1703030100") + std::string(16, 'x'), "close",
                    L"SSLTunnel: read data from socket error\r\n"},
        HostileCase{"CutThenSilent", FromHex("1703030100") + std::string(16, 'x'), "hang",
                    L"SSLTunnel: read data from socket error\r\n"},
        HostileCase{"PlainTextInsteadOfARecord", "HTTP/1.1 200 OK\r\n\r\n", "hang",
                    L"SSLTunnel: SSL body size error: 20527.\r\n"},
        HostileCase{"GarbageRecordBody", FromHex("1703030020") + std::string(32, '\x5a'), "hang",
                    L"PrintSSLPacketInfo: SSL Application_data\r\n"},
        HostileCase{"FatalAlertUnknownCode", FromHex("15030300020246"), "hang",
                    L"PrintSSLPacketInfo: SSL alert: level: Fatal, description: unknown\r\n"},
        HostileCase{"WarningAlertHandshakeFailure", FromHex("15030300020128"), "close",
                    L"PrintSSLPacketInfo: SSL alert: level: Warning, description: "
                    L"Handshake_failure\r\n"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
