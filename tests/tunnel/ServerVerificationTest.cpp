// Server-certificate verification after real handshakes, with certificates made by openssl:
// the policy result is logged and never changes the handshake's outcome.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <cwchar>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/ScopedGuards.h"
#include "tunnel/GatewayTrust.h"
#include "tunnel/SecurityOwners.h"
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

class TrustPolicyTest : public GatewayTest {
protected:
    // One handshake to the port on a transport of its own; true when the gateway was trusted.
    bool Handshake(uint16_t port) {
        if (Connect(port) == nullptr) {
            return false;
        }
        const bool ok = tls_->Init();
        tls_->Close();
        tls_->Release();
        tls_ = nullptr;
        return ok;
    }
    static void SetPolicy(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kGatewayTrustPolicyKey, name,
                                                   type, data, size));
    }
};

// The machine policy counts from the next handshake after it changed (the test's isolation puts
// the policy back): required verification refuses the self-signed gateway a first contact
// accepted, and a pin of its certificate accepts it again.
TEST_F(TrustPolicyTest, ChangedPolicyDecidesTheNextHandshake) {
    const uint16_t port = sim_->Listen("");
    ASSERT_NE(0, port);
    ASSERT_TRUE(Handshake(port));
    wchar_t remembered[128] = {};
    DWORD size = sizeof(remembered);
    const std::wstring valueName = L"localhost:" + std::to_wstring(port);
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegGetValueW(HKEY_CURRENT_USER, kGatewayTrustUserKey, valueName.c_str(),
                             RRF_RT_REG_SZ, nullptr, remembered, &size));

    const DWORD required = 1;
    SetPolicy(kRequireVerifiedGatewayValue, REG_DWORD, &required, sizeof(required));
    {
        testsupport::LogCapture log;
        EXPECT_FALSE(Handshake(port));
        EXPECT_TRUE(log.Contains(L"the policy requires verification: refused"));
    }

    SetPolicy(kPinnedGatewayFingerprintValue, REG_SZ, remembered,
              static_cast<DWORD>((std::wcslen(remembered) + 1) * sizeof(wchar_t)));
    testsupport::LogCapture log;
    EXPECT_TRUE(Handshake(port));
    EXPECT_TRUE(log.Contains(L"is the pinned one"));
}

// A remembered certificate follows the user's key as it stands at each check, also after this
// process read it: a value removed or written by someone else, or the whole key removed, decides
// the next check.
TEST_F(TrustPolicyTest, RememberedCertificateFollowsTheUsersKey) {
    const std::string made = sim_->MakeCerts("[{\"cn\": \"gw-one\"}, {\"cn\": \"gw-two\"}]");
    size_t at = 0;
    std::vector<UniqueCertContext> certs;
    for (int i = 0; i < 2; ++i) {
        const std::string der = FromHex(JsonField(made, "der", at, &at));
        certs.emplace_back(::CertCreateCertificateContext(X509_ASN_ENCODING,
                                                          reinterpret_cast<const BYTE*>(der.data()),
                                                          static_cast<DWORD>(der.size())));
        ASSERT_NE(nullptr, certs.back().get()) << made;
    }
    PCCERT_CONTEXT one = certs[0].get();
    PCCERT_CONTEXT two = certs[1].get();
    const char host[] = "gw.example";
    const wchar_t valueName[] = L"gw.example:8443";

    EXPECT_EQ(GatewayTrust::kFirstUse, CheckGatewayCertificate(one, host, 8443));
    EXPECT_EQ(GatewayTrust::kRemembered, CheckGatewayCertificate(one, host, 8443));
    EXPECT_EQ(GatewayTrust::kRefused, CheckGatewayCertificate(two, host, 8443));

    // The user forgets the gateway: the next certificate is a first contact again.
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kGatewayTrustUserKey, valueName));
    EXPECT_EQ(GatewayTrust::kFirstUse, CheckGatewayCertificate(two, host, 8443));
    EXPECT_EQ(GatewayTrust::kRefused, CheckGatewayCertificate(one, host, 8443));

    // Another writer puts the first certificate back, written as an administrator may write it.
    std::wstring text;
    for (char c : CertificateFingerprint(one)) {
        text += static_cast<wchar_t>(std::tolower(static_cast<unsigned char>(c)));
    }
    text.insert(2, L":");
    ASSERT_EQ(
        ERROR_SUCCESS,
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kGatewayTrustUserKey, valueName, REG_SZ, text.c_str(),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
    EXPECT_EQ(GatewayTrust::kRemembered, CheckGatewayCertificate(one, host, 8443));
    EXPECT_EQ(GatewayTrust::kRefused, CheckGatewayCertificate(two, host, 8443));

    // The whole store goes.
    ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteTreeW(HKEY_CURRENT_USER, kGatewayTrustUserKey));
    EXPECT_EQ(GatewayTrust::kFirstUse, CheckGatewayCertificate(two, host, 8443));
}

TEST(VerifyServerCertificateArguments, MissingCertificateOrNameIsWrongPrincipal) {
    EXPECT_EQ(static_cast<DWORD>(SEC_E_WRONG_PRINCIPAL),
              VerifyServerCertificate(nullptr, "localhost", 0));
}

}  // namespace
