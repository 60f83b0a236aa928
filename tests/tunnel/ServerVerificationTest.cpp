// Server-certificate verification after real handshakes, with certificates made by openssl:
// the policy result is logged and never changes the handshake's outcome.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "support/LogCapture.h"
#include "support/ScopedGuards.h"
#include "tunnel/TlsTestSupport.h"

using testsupport::FromHex;
using testsupport::JsonField;
using tlstest::GatewayTest;

namespace {

struct VerifyCase {
    const char* name;
    bool issuedByTrustedCa;  // else the simulator's self-signed certificate
    const char* serverName;
    const wchar_t* expected;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const VerifyCase& c, std::ostream* out) {
    *out << c.name;
}

class ServerVerificationTest : public GatewayTest,
                               public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(ServerVerificationTest, PolicyResultIsLoggedAndHandshakeSucceeds) {
    const VerifyCase& c = GetParam();
    std::string options;
    // The test's CA is trusted in the user's ROOT store for this test only.
    std::unique_ptr<testsupport::TrustedRootCertificate> trusted;
    if (c.issuedByTrustedCa) {
        const std::string made =
            sim_->MakeCerts("[{\"cn\": \"localhost\", \"issuer\": \"Orvel Test Root CA\"}]");
        ASSERT_FALSE(JsonField(made, "ca_der").empty()) << made;
        trusted.reset(new testsupport::TrustedRootCertificate(FromHex(JsonField(made, "ca_der"))));
        ASSERT_TRUE(trusted->ok());
        options = "\"cert\": \"" + JsonField(made, "cert") + "\", \"key\": \"" +
                  JsonField(made, "key") + "\"";
    }
    const uint16_t port = sim_->Listen(options);
    ASSERT_NE(0, port);
    testsupport::LogCapture log;
    ASSERT_NE(nullptr, Connect(port, 1, c.serverName));
    EXPECT_TRUE(tls_->Init());
    EXPECT_TRUE(log.Contains(L"Server subject: CN=localhost\r\n"));
    EXPECT_TRUE(log.Contains(c.expected)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, ServerVerificationTest,
    ::testing::Values(VerifyCase{"SelfSigned", false, "localhost",
                                 L"VerifyServerCertificate: failed, Error 0x800b0109!\r\n"},
                      VerifyCase{"TrustedCa", true, "localhost",
                                 L"VerifyServerCertificate: success\r\n"},
                      VerifyCase{"WrongHostName", true, "gateway.example",
                                 L"VerifyServerCertificate: failed, Error 0x800b010f!\r\n"}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return info.param.name; });

TEST(VerifyServerCertificateArguments, MissingCertificateOrNameIsWrongPrincipal) {
    EXPECT_EQ(static_cast<DWORD>(SEC_E_WRONG_PRINCIPAL),
              VerifyServerCertificate(nullptr, "localhost", 0));
}

}  // namespace
