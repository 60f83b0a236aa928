// What the test platform's Schannel cannot do, through the SSPI function table: a server that
// asks for a client certificate (with an issuer list), chain search in the stores, completed
// and failed renegotiations. A scripted SSPI stands in for Schannel and an in-memory transport
// for the network; the certificates are real ones made by openssl.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/Utility.h"
#include "support/RegistryValues.h"
#include "support/LogCapture.h"
#include "support/SspiStandIn.h"
#include "support/RegistryValues.h"
#include "tunnel/GatewayTrust.h"
#include "tunnel/TlsTestSupport.h"

using OrvelSocket::CSocketIOBuffer;
using testsupport::FromHex;
using testsupport::JsonField;
using tlstest::GatewayTest;
using tlstest::Text;

namespace {

// The scripted SSPI's stream sizes. FakeEncrypt, FakeDecrypt and FakeRecord all build records from
// these values.
constexpr unsigned long kFakeHeader = 5;
constexpr unsigned long kFakeTrailer = 16;
constexpr unsigned long kFakeMaxMessage = 1024;

// Simple display name of the subject, or of the issuer when issuer is true. The name is cut to 128
// characters.
std::wstring CertName(PCCERT_CONTEXT certificate, bool issuer) {
    wchar_t name[128] = {};
    ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE,
                         issuer ? CERT_NAME_ISSUER_FLAG : 0, nullptr, name, 128);
    return name;
}

// The scripted Schannel.
struct FakeSspiState {
    // Popped one per FakeInitialize call that has input. Once the queue is empty, every such call
    // returns SEC_E_OK.
    std::deque<SECURITY_STATUS> steps;  // results of handshake calls that carry input
    // Filled by FakeAcquire only when a credential carries exactly one certificate.
    std::vector<std::wstring> offered;  // certificates given to new credentials
    std::vector<DWORD> protocols;       // protocol sets of every credential, in order
    // The user store's certificates, in the order FakeFindChain returns them. Tests assert that
    // order as the candidate order.
    std::vector<PCCERT_CONTEXT> userCerts;
    std::vector<PCCERT_CONTEXT> machineCerts;
    // Set by MakeTransport so FakeFindChain can tell the transport's user store from its machine
    // store.
    CSSLDataTransport* transport = nullptr;
    PCCERT_CONTEXT serverCert = nullptr;  // what the scripted server presents
    // Maps each chain handed out to its certificate's index, so the next search call can continue
    // after it.
    std::map<PCCERT_CHAIN_CONTEXT, size_t> chainIndex;
    // The issuer count in the last chain search. FakeQuery's single-entry issuer list makes this
    // 1.
    DWORD issuersSeen = 0;
    // Each credential gets the next number, so every credential handle is different.
    ULONG_PTR nextHandle = 1;
};
// One global state, because the SSPI function-pointer signatures have no user argument.
// SeamTest::SetUp resets it before each test.
FakeSspiState g_fake;

// Records the enabled protocol set of every credential that has a SCHANNEL_CRED. The order of
// these calls gives attempt 0 and attempt 1 in the protocol table test.
SECURITY_STATUS SEC_ENTRY FakeAcquire(SEC_WCHAR*, SEC_WCHAR*, ULONG, void*, void* authData,
                                      SEC_GET_KEY_FN, void*, PCredHandle credential, PTimeStamp) {
    const auto* schannel = static_cast<const SCHANNEL_CRED*>(authData);
    if (schannel != nullptr) {
        g_fake.protocols.push_back(schannel->grbitEnabledProtocols);
    }
    if (schannel != nullptr && schannel->cCreds == 1) {
        g_fake.offered.push_back(CertName(schannel->paCred[0], false));
    }
    credential->dwLower = g_fake.nextHandle++;
    // A constant upper half that marks the handle as one made by this scripted SSPI.
    credential->dwUpper = 0xC0FFEE;
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY FakeFreeCredentials(PCredHandle) {
    return SEC_E_OK;
}

// The first call has no input and produces the ClientHello token. Each later call takes the next
// scripted status.
SECURITY_STATUS SEC_ENTRY FakeInitialize(PCredHandle, PCtxtHandle, SEC_WCHAR*, ULONG, ULONG, ULONG,
                                         PSecBufferDesc input, ULONG, PCtxtHandle newContext,
                                         PSecBufferDesc output, PULONG, PTimeStamp) {
    if (input == nullptr) {
        return testsupport::ClientHello(newContext, output);
    }
    SECURITY_STATUS status = SEC_E_OK;
    if (!g_fake.steps.empty()) {
        status = g_fake.steps.front();
        g_fake.steps.pop_front();
    }
    // Only a continue step produces an output token, "CLIENT-STEP". Every other status sends
    // nothing more.
    if (status == SEC_I_CONTINUE_NEEDED) {
        output->pBuffers[0].pvBuffer =
            testsupport::AllocSspiText("CLIENT-STEP", &output->pBuffers[0].cbBuffer);
    }
    return status;
}

SECURITY_STATUS SEC_ENTRY FakeDeleteContext(PCtxtHandle) {
    return SEC_E_OK;
}

// Answers only stream sizes, the server certificate and the issuer list. Any other attribute is
// unsupported.
SECURITY_STATUS SEC_ENTRY FakeQuery(PCtxtHandle, ULONG attribute, void* buffer) {
    if (attribute == SECPKG_ATTR_STREAM_SIZES) {
        auto* sizes = static_cast<SecPkgContext_StreamSizes*>(buffer);
        *sizes = {kFakeHeader, kFakeTrailer, kFakeMaxMessage, 4, 16};
        return SEC_E_OK;
    }
    if (attribute == SECPKG_ATTR_REMOTE_CERT_CONTEXT && g_fake.serverCert != nullptr) {
        *static_cast<PCCERT_CONTEXT*>(buffer) =
            ::CertDuplicateCertificateContext(g_fake.serverCert);
        return SEC_E_OK;
    }
    if (attribute == SECPKG_ATTR_ISSUER_LIST_EX) {
        auto* list = static_cast<SecPkgContext_IssuerListInfoEx*>(buffer);
        // One zero-initialized issuer entry allocated with LocalAlloc, which is enough for the
        // chain search to see exactly one issuer.
        auto* issuers = static_cast<CERT_NAME_BLOB*>(::LocalAlloc(LPTR, sizeof(CERT_NAME_BLOB)));
        list->aIssuers = issuers;
        list->cIssuers = 1;
        return SEC_E_OK;
    }
    return SEC_E_UNSUPPORTED_FUNCTION;
}

// "Encryption": a record header in front, a zeroed trailer behind.
SECURITY_STATUS SEC_ENTRY FakeEncrypt(PCtxtHandle, ULONG, PSecBufferDesc message, ULONG) {
    auto* header = static_cast<uint8_t*>(message->pBuffers[0].pvBuffer);
    // The length field covers the data and the trailer. For example, three bytes of data give 19,
    // the same header FakeRecord("two") builds.
    const unsigned long length = message->pBuffers[1].cbBuffer + kFakeTrailer;
    header[0] = 0x17;
    header[1] = 3;
    header[2] = 3;
    header[3] = static_cast<uint8_t>(length >> 8);
    header[4] = static_cast<uint8_t>(length & 0xFF);
    return SEC_E_OK;
}

// Expects a whole record in the first buffer and rewrites the buffers in place as header, data and
// trailer views of that record.
SECURITY_STATUS SEC_ENTRY FakeDecrypt(PCtxtHandle, PSecBufferDesc message, ULONG, PULONG) {
    SecBuffer* buffers = message->pBuffers;
    auto* record = static_cast<uint8_t*>(buffers[0].pvBuffer);
    const unsigned long length = buffers[0].cbBuffer;
    // 21 bytes is the smallest record: a header and a trailer around an empty payload. Such a
    // record decrypts to zero bytes of data.
    if (length < kFakeHeader + kFakeTrailer) {
        return SEC_E_DECRYPT_FAILURE;
    }
    const std::string payload(reinterpret_cast<char*>(record) + kFakeHeader,
                              length - kFakeHeader - kFakeTrailer);
    // The exact payload "RENEGOTIATE" is the scripted server's request to renegotiate.
    if (payload == "RENEGOTIATE") {
        return SEC_I_RENEGOTIATE;
    }
    buffers[0] = {kFakeHeader, SECBUFFER_STREAM_HEADER, record};
    buffers[1] = {static_cast<unsigned long>(payload.size()), SECBUFFER_DATA, record + kFakeHeader};
    buffers[2] = {kFakeTrailer, SECBUFFER_STREAM_TRAILER, record + length - kFakeTrailer};
    return SEC_E_OK;
}

// Walks the test's certificates of the store the transport names.
PCCERT_CHAIN_CONTEXT WINAPI FakeFindChain(HCERTSTORE store, DWORD, DWORD, DWORD, const void* para,
                                          PCCERT_CHAIN_CONTEXT previous) {
    // Records the issuer count the transport passed, for the tests to check.
    const auto* search = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA*>(para);
    g_fake.issuersSeen = search->cIssuer;
    // Any store other than the transport's user store is treated as the machine store.
    const std::vector<PCCERT_CONTEXT>& certs =
        store == g_fake.transport->GetUserStore() ? g_fake.userCerts : g_fake.machineCerts;
    size_t index = 0;
    // A follow-up call continues from the previous chain's index, and frees that chain as the
    // store search does.
    if (previous != nullptr) {
        index = g_fake.chainIndex[previous] + 1;
        g_fake.chainIndex.erase(previous);
        ::CertFreeCertificateChain(previous);
    }
    // Past the last certificate it reports CRYPT_E_NOT_FOUND, which ends the caller's enumeration.
    if (index >= certs.size()) {
        ::SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    }
    CERT_CHAIN_PARA chainPara = {};
    chainPara.cbSize = sizeof(chainPara);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Builds a real chain for the certificate at this index.
    if (!::CertGetCertificateChain(nullptr, certs[index], nullptr, nullptr, &chainPara, 0, nullptr,
                                   &chain)) {
        return nullptr;
    }
    // Keeps the index so the next call, given this chain, moves to index + 1.
    g_fake.chainIndex[chain] = index;
    return chain;
}

// The network: scripted incoming chunks, recorded writes.
class FakeLower : public ITunnelDataTransport {
public:
    bool Init() override { return true; }
    void Close() override {}
    uint16_t GetTransportType() override { return TRANSPORT_TCP; }
    OrvelSocket::SockAddrHost GetLocalAddress() override { return OrvelSocket::SockAddrHost(); }
    OrvelSocket::SockAddrHost GetRemoteAddress() override { return OrvelSocket::SockAddrHost(); }
    uint16_t GetRemotePort() override { return 0; }
    // Serves the incoming chunks first. When they run out, it serves the next timed piece, then
    // the endless record. A read returns at most one chunk, so two chunks never arrive in one
    // read.
    bool ReadSync(size_t maxBytes, CSocketIOBuffer** out, DWORD timeoutMs) override {
        if (incoming.empty() && !timed.empty()) {
            // A peer that sends each piece after its delay; a read that cannot wait that long
            // ends at its time-out, and the wait already spent counts for the next read.
            TimedPiece& next = timed.front();
            // Sleeps for the full time-out and keeps the remaining delay. For example, a 2500 ms
            // piece read with a 1500 ms time-out fails, leaving 1000 ms for the next read.
            if (timeoutMs < next.delayMs) {
                ::Sleep(timeoutMs);
                next.delayMs -= timeoutMs;
                return false;
            }
            ::Sleep(next.delayMs);
            incoming.push_back(next.bytes);
            timed.pop_front();
        }
        // The signed difference stays correct across a GetTickCount wrap.
        if (incoming.empty() && !endless.empty() &&
            static_cast<LONG>(endlessUntil - ::GetTickCount()) > 0) {
            // A peer that keeps sending the same record, one every 50 ms.
            ::Sleep(50);
            incoming.push_back(endless);
        }
        if (incoming.empty()) {
            return false;
        }
        std::string& front = incoming.front();
        // Gives up to maxBytes of the front chunk. What is left stays at the front for the next
        // read.
        const size_t take = std::min(maxBytes, front.size());
        *out = CSocketIOBuffer::CreateOwned(take);
        (*out)->Append(front.data(), take);
        front.erase(0, take);
        if (front.empty()) {
            incoming.pop_front();
        }
        return true;
    }
    // Records each write as one string and always succeeds, so tests can compare written records
    // one by one.
    bool WriteSync(const void* data, size_t length, DWORD) override {
        written.emplace_back(static_cast<const char*>(data), length);
        return true;
    }
    void StartRead() override {}
    // Records the buffer's text. Completion only comes when the test calls WriteCompleted on the
    // transport.
    bool WriteAsync(CSocketIOBuffer* buffer) override {
        asyncWritten.push_back(Text(buffer));
        return true;
    }
    void WriteCompleted() override { ++completed; }
    void AddData(CSocketIOBuffer*) override {}
    CSocketIOBuffer* TakeData() override { return nullptr; }

    struct TimedPiece {
        DWORD delayMs;
        std::string bytes;
    };

    std::deque<std::string> incoming;
    // Used only once incoming is empty. Each piece's delay counts from the end of the previous
    // one.
    std::deque<TimedPiece> timed;  // sent when incoming runs dry, each after its delay
    std::string endless;           // sent again whenever incoming runs dry, until endlessUntil
    DWORD endlessUntil = 0;
    std::vector<std::string> written;
    std::vector<std::string> asyncWritten;
    int completed = 0;
};

// A record of the scripted Schannel carrying the payload.
std::string FakeRecord(const std::string& payload) {
    // The length field counts the payload plus the trailer. For example, FakeRecord("first") is 26
    // bytes with a length of 21.
    const size_t length = payload.size() + kFakeTrailer;
    std::string record = {'\x17', '\x03', '\x03', static_cast<char>(length >> 8),
                          static_cast<char>(length & 0xFF)};
    return record + payload + std::string(kFakeTrailer, '\0');
}

class SeamTest : public GatewayTest {
protected:
    // Has the simulator make six certificates and loads them in order. Index 0 is Alice, 1 Bob, 2
    // carol, 3 Machine One, 4 Alice's twin and 5 the gateway. If the simulator did not start, the
    // list stays empty.
    static void SetUpTestSuite() {
        GatewayTest::SetUpTestSuite();
        if (!simStarted_) {
            return;
        }
        // Alice and Bob from two CAs, carol, a machine certificate, Alice's twin, and the
        // scripted gateway's self-signed certificate.
        const std::string made = sim_->MakeCerts(
            "[{\"cn\": \"Alice Smith\", \"issuer\": \"Corp CA\"},"
            " {\"cn\": \"Bob Jones\", \"issuer\": \"Other CA\"},"
            " {\"cn\": \"carol\", \"issuer\": \"Corp CA\"},"
            " {\"cn\": \"Machine One\", \"issuer\": \"Corp CA\"},"
            " {\"cn\": \"Alice Smith\", \"issuer\": \"Corp CA\", \"tag\": \"-twin\"},"
            " {\"cn\": \"gateway\"}]");
        // JsonField moves at past each match, so the loop reads the six "der" fields in the order
        // they were made.
        size_t at = 0;
        for (int i = 0; i < 6; ++i) {
            const std::string der = FromHex(JsonField(made, "der", at, &at));
            // A DER block that fails to parse leaves a null entry, which SetUp asserts against.
            certs_.push_back(::CertCreateCertificateContext(
                X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                static_cast<DWORD>(der.size())));
        }
    }
    static void TearDownTestSuite() {
        for (PCCERT_CONTEXT certificate : certs_) {
            if (certificate != nullptr) {
                ::CertFreeCertificateContext(certificate);
            }
        }
        certs_.clear();
        GatewayTest::TearDownTestSuite();
    }

    // Resets the scripted state for each test: the user store holds Alice, Bob and carol, and the
    // machine store holds Machine One. The real SSPI table is patched with the fakes. The ini file
    // and the registry keys are cleaned before the transport is made.
    void SetUp() override {
        GatewayTest::SetUp();
        for (PCCERT_CONTEXT certificate : certs_) {
            ASSERT_NE(nullptr, certificate);
        }
        g_fake = FakeSspiState();
        g_fake.userCerts = {certs_[0], certs_[1], certs_[2]};
        g_fake.machineCerts = {certs_[3]};
        g_fake.serverCert = certs_[5];
        // Starts from the real table so only the listed entries are replaced.
        SspiFunctions functions = RealSspiFunctions();
        functions.acquireCredentialsHandle = FakeAcquire;
        functions.freeCredentialsHandle = FakeFreeCredentials;
        functions.initializeSecurityContext = FakeInitialize;
        functions.deleteSecurityContext = FakeDeleteContext;
        functions.queryContextAttributes = FakeQuery;
        functions.freeContextBuffer = testsupport::FreeSspiText;
        functions.encryptMessage = FakeEncrypt;
        functions.decryptMessage = FakeDecrypt;
        functions.certFindChainInStore = FakeFindChain;
        SetSspiFunctions(&functions);
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        // A per-user temp Configure.ini, deleted first so no earlier run's keys leak into a test.
        configPath_ = std::wstring(temp) + L"orvel-seam-Configure.ini";
        ::DeleteFileW(configPath_.c_str());
        // The transport records the chosen certificate under HKCU "Software\VPN\CertInformation":
        // the keys of that path missing now go again when the test ends.
        certKeysMade_ =
            testsupport::SavedRegistryValues::MissingKeys(HKEY_CURRENT_USER, kCertInformationKey);
        lower_ = new FakeLower();
    }
    // The TLS transport is released before its lower transport, and both before SetSspiFunctions
    // is called with null.
    void TearDown() override {
        if (seamTls_ != nullptr) {
            seamTls_->Release();
        }
        lower_->Release();
        SetSspiFunctions(nullptr);
        ::DeleteFileW(configPath_.c_str());
        // Deletes the tree of the first key that was missing, then the key itself.
        if (!certKeysMade_.empty()) {
            ::RegDeleteTreeW(HKEY_CURRENT_USER, certKeysMade_.front().c_str());
            ::RegDeleteKeyW(HKEY_CURRENT_USER, certKeysMade_.front().c_str());
        }
        GatewayTest::TearDown();
    }

    // Points the transport at the test's ini file and registers it with the fake chain search. A
    // test that makes a second transport must release and clear seamTls_ first.
    CSSLDataTransport* MakeTransport(bool autoSelect, CertificateChooser chooser = nullptr) {
        seamTls_ = new CSSLDataTransport(lower_, "gateway", 0, autoSelect, chooser, true);
        seamTls_->GetCertConfiguration().SetPath(configPath_);
        g_fake.transport = seamTls_;
        return seamTls_;
    }
    // Writes one key in the Global_Configuration section of the test's ini file.
    void WriteConfig(const wchar_t* key, const wchar_t* value) {
        ::WritePrivateProfileStringW(L"Global_Configuration", key, value, configPath_.c_str());
    }

    static std::vector<PCCERT_CONTEXT> certs_;
    FakeLower* lower_ = nullptr;
    CSSLDataTransport* seamTls_ = nullptr;
    std::wstring configPath_;
    std::vector<std::wstring> certKeysMade_;
    static constexpr const wchar_t* kCertInformationKey = L"Software\\VPN\\CertInformation";
};

std::vector<PCCERT_CONTEXT> SeamTest::certs_;

// Returns the text of one value under the key the transport writes. The buffer starts zeroed, so
// an absent value reads as an empty string.
std::wstring ReadCertInformation(const wchar_t* value) {
    wchar_t text[256] = {};
    DWORD size = sizeof(text);
    ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\VPN\\CertInformation", value, RRF_RT_REG_SZ,
                   nullptr, text, &size);
    return text;
}

// Alice is offered first and the server refuses her. The second attempt moves on to Bob and
// succeeds, and his name and issuer are stored in the registry.
TEST_F(SeamTest, SecondAttemptOffersTheNextCertificate) {
    testsupport::LogCapture log;
    CSSLDataTransport* tls = MakeTransport(true);
    lower_->incoming = {"SERVER-FLIGHT-1", "SERVER-FLIGHT-2"};
    // Attempt 0: certificate request, then the server refuses; attempt 1: request, success.
    g_fake.steps = {SEC_I_INCOMPLETE_CREDENTIALS, SEC_E_ILLEGAL_MESSAGE,
                    SEC_I_INCOMPLETE_CREDENTIALS, SEC_E_OK};
    ASSERT_TRUE(tls->Init());
    EXPECT_EQ((std::vector<std::wstring>{L"Alice Smith", L"Bob Jones"}), g_fake.offered);
    EXPECT_EQ(1u, g_fake.issuersSeen);
    // Index 1 of the three user-store certificates is Bob.
    EXPECT_TRUE(log.Contains(L"SSLTunnel: Trying certificate index 1 of 3.\r\n"));
    EXPECT_TRUE(log.Contains(L"SSLTunnel: using cert:name:Bob Jones,provider:Other CA\r\n"));
    EXPECT_EQ(L"Bob Jones", ReadCertInformation(L"Name"));
    EXPECT_EQ(L"Other CA", ReadCertInformation(L"Provider"));
    // The probe record went first, then the client's handshake tokens.
    ASSERT_GE(lower_->written.size(), 2u);
    EXPECT_EQ(104u, lower_->written[0].size());
    EXPECT_EQ("CLIENT-HELLO", lower_->written[1]);
}

// A certificate request from a server whose certificate is not the one remembered for the
// gateway gets no client certificate, and the refused peer gets no second attempt.
TEST_F(SeamTest, UntrustedServerIsOfferedNoClientCertificate) {
    // Stores a fingerprint of 64 'A' characters for gateway:0, which cannot match the scripted
    // gateway certificate.
    testsupport::SavedRegistryValues store(HKEY_CURRENT_USER, kGatewayTrustUserKey, {L"gateway:0"});
    store.SetText(L"gateway:0", std::wstring(64, L'A'));
    testsupport::LogCapture log;
    CSSLDataTransport* tls = MakeTransport(true);
    lower_->incoming = {"SERVER-FLIGHT-1", "SERVER-FLIGHT-2"};
    // The second pair of steps is never reached, because the refused server gets no second
    // attempt.
    g_fake.steps = {SEC_I_INCOMPLETE_CREDENTIALS, SEC_E_OK, SEC_I_INCOMPLETE_CREDENTIALS, SEC_E_OK};
    EXPECT_FALSE(tls->Init());
    EXPECT_TRUE(g_fake.offered.empty());
    EXPECT_TRUE(log.Contains(L"SSLTunnel: no client certificate offered to an untrusted server"));
    // Counted once: exactly one new credential is made, with no retry.
    EXPECT_EQ(1u, log.Count(L"SSLTunnel: we need a new credential.\r\n"));
}

// A server that passed the check (first contact) is offered a certificate, and is judged once.
TEST_F(SeamTest, TrustedServerIsOfferedAClientCertificate) {
    // With no stored fingerprint, the gateway counts as first contact and passes the check.
    testsupport::LogCapture log;
    CSSLDataTransport* tls = MakeTransport(true);
    lower_->incoming = {"SERVER-FLIGHT-1"};
    g_fake.steps = {SEC_I_INCOMPLETE_CREDENTIALS, SEC_E_OK};
    ASSERT_TRUE(tls->Init());
    // Only Alice is offered, since the first attempt succeeds.
    EXPECT_EQ(std::vector<std::wstring>{L"Alice Smith"}, g_fake.offered);
    EXPECT_EQ(1u, log.Count(L"GatewayTrust: gateway:0 first contact"));
}

TEST_F(SeamTest, ExhaustedCandidateListFailsTheHandshake) {
    testsupport::LogCapture log;
    // Only one candidate, so after the refusal the second attempt has no certificate left to
    // offer.
    g_fake.userCerts = {certs_[0]};
    CSSLDataTransport* tls = MakeTransport(true);
    lower_->incoming = {"SERVER-FLIGHT-1", "SERVER-FLIGHT-2"};
    g_fake.steps = {SEC_I_INCOMPLETE_CREDENTIALS, SEC_E_ILLEGAL_MESSAGE,
                    SEC_I_INCOMPLETE_CREDENTIALS};
    EXPECT_FALSE(tls->Init());
    EXPECT_EQ(static_cast<uint32_t>(TLS_ERROR_HANDSHAKE), tls->GetError());
    EXPECT_TRUE(log.Has(L"ERROR", L"SSLTunnelTransport.cpp",
                        L"SSLTunnel: No certification is selected\r\n"));
    EXPECT_TRUE(log.Has(L"ERROR", L"SSLTunnelTransport.cpp",
                        L"SSLTunnel: Create a new credential failed!\r\n"));
}

// The ini keys written before the handshake, and the names the chooser must be shown, in order.
struct FilterCase {
    const char* name;
    std::vector<std::pair<const wchar_t*, const wchar_t*>> ini;  // Configure.ini keys
    std::vector<std::wstring> expected;                          // candidates offered
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const FilterCase& c, std::ostream* out) {
    *out << c.name;
}

class CertFilterTest : public SeamTest, public ::testing::WithParamInterface<FilterCase> {};

// With auto-select off, the transport hands the candidate names to the chooser. The chooser picks
// the first name, or returns -1 when there are none, so Init fails exactly when no candidate is
// expected.
TEST_P(CertFilterTest, ConfigureIniDecidesTheCandidates) {
    for (const auto& entry : GetParam().ini) {
        WriteConfig(entry.first, entry.second);
    }
    std::vector<std::wstring> listed;
    CSSLDataTransport* tls = MakeTransport(false, [&](const std::vector<std::wstring>& names) {
        listed = names;
        return names.empty() ? -1 : 0;
    });
    lower_->incoming = {"SERVER-FLIGHT-1"};
    g_fake.steps = {SEC_I_INCOMPLETE_CREDENTIALS, SEC_E_OK};
    EXPECT_EQ(!GetParam().expected.empty(), tls->Init());
    EXPECT_EQ(GetParam().expected, listed);
}

// The expected lists show the rules: name parts split at ';' and match in any case. Either filter
// is enough unless Condition_And is 1. Cert_Path 5 acts as absent, 2 selects the machine store and
// 0 selects both stores, user store first.
INSTANTIATE_TEST_SUITE_P(
    ConfigureIni, CertFilterTest,
    ::testing::Values(
        FilterCase{"NoFileSearchesTheUserStore", {}, {L"Alice Smith", L"Bob Jones", L"carol"}},
        FilterCase{"NameFilterPartsIgnoreCase", {{L"Filter_Name", L"zzz;BOB"}}, {L"Bob Jones"}},
        FilterCase{"ConditionAndWithProviderOnly",
                   {{L"Condition_And", L"1"}, {L"Filter_Provider", L"corp"}},
                   {L"Alice Smith", L"carol"}},
        FilterCase{"EitherFilterWithoutConditionAnd",
                   {{L"Filter_Name", L"alice"}, {L"Filter_Provider", L"Other"}},
                   {L"Alice Smith", L"Bob Jones"}},
        FilterCase{
            "BothFiltersWithConditionAnd",
            {{L"Condition_And", L"1"}, {L"Filter_Name", L"alice"}, {L"Filter_Provider", L"Other"}},
            {}},
        FilterCase{"CertPathFiveCountsAsAbsent",
                   {{L"Cert_Path", L"5"}},
                   {L"Alice Smith", L"Bob Jones", L"carol"}},
        FilterCase{"CertPathTwoIsTheMachineStore", {{L"Cert_Path", L"2"}}, {L"Machine One"}},
        FilterCase{"CertPathZeroIsBothStores",
                   {{L"Cert_Path", L"0"}},
                   {L"Alice Smith", L"Bob Jones", L"carol", L"Machine One"}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

// Sets a DWORD value under HKLM "SOFTWARE\VPN\Install Manager" for the scope (0: absent); the
// value and the keys the scope made are put back as they were.
class InstallManagerValue {
public:
    // The value is removed first and then set only when it is non-zero. A value of zero means the
    // setting is absent for the scope.
    InstallManagerValue(const wchar_t* name, DWORD value)
        : saved_(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VPN\\Install Manager", {name}) {
        saved_.DeleteAll();
        if (value != 0) {
            saved_.SetDword(name, value);
        }
    }

private:
    testsupport::SavedRegistryValues saved_;
};

// Runs with the flag set to 1 and then with it absent. Alice and her twin share name and issuer,
// so the chooser sees one candidate with the flag and two without it.
TEST_F(SeamTest, IgnoreSameNameCertFlagDropsTwins) {
    for (DWORD flag : {1u, 0u}) {
        // Scoped to one pass of the loop, so the value is put back before the next flag is set.
        InstallManagerValue setting(L"IgnoreSameNameCertFlag", flag);
        ASSERT_EQ(flag, GetIgnoreSameNameCertFlag());
        g_fake.userCerts = {certs_[0], certs_[4]};  // same name and issuer
        std::vector<std::wstring> listed;
        CSSLDataTransport* tls = MakeTransport(false, [&](const std::vector<std::wstring>& names) {
            listed = names;
            return 0;
        });
        lower_->incoming = {"SERVER-FLIGHT-1"};
        g_fake.steps = {SEC_I_INCOMPLETE_CREDENTIALS, SEC_E_OK};
        EXPECT_TRUE(tls->Init());
        EXPECT_EQ(flag == 1 ? 1u : 2u, listed.size()) << "flag " << flag;
        // Released at the end of each pass so the next MakeTransport does not replace a live
        // transport, and TearDown does not release it again.
        seamTls_->Release();
        seamTls_ = nullptr;
    }
}

// The gateway's flight in a read of its own, or in the same read as its renegotiation request:
// either way the handshake works with what it holds before it reads again (the peer waits for
// our reply), and the data comes with the next record.
TEST_F(SeamTest, RenegotiationThatSucceedsReturnsTheNextData) {
    const std::string request = FakeRecord("RENEGOTIATE");
    const std::string flight = "SERVER-RENEGOTIATION-FLIGHT";
    const std::string data = FakeRecord("after the renegotiation");
    // Three chunks deliver the request, the flight and the data in separate reads. Two chunks
    // deliver the request and the flight in one read.
    const std::vector<std::deque<std::string>> arrivals = {{request, flight, data},
                                                           {request + flight, data}};
    for (const auto& arrival : arrivals) {
        // Labels failures with 3 or 2 so the arrival pattern can be told apart.
        SCOPED_TRACE(arrival.size());
        CSSLDataTransport* tls = MakeTransport(true);
        lower_->incoming = {"SERVER-FLIGHT-1"};
        ASSERT_TRUE(tls->Init());
        lower_->incoming = arrival;
        // The renegotiation's one step with input succeeds at once, so no CLIENT-STEP token is
        // written.
        g_fake.steps = {SEC_E_OK};
        CSocketIOBuffer* out = nullptr;
        ASSERT_TRUE(tls->ReadSync(4096, &out, 1000));
        EXPECT_EQ("after the renegotiation", Text(out));
        out->Release();
        EXPECT_EQ(0u, tls->GetError());
        // The last write is the ClientHello token the renegotiation starts with.
        EXPECT_EQ("CLIENT-HELLO", lower_->written.back());
        seamTls_->Release();
        seamTls_ = nullptr;
    }
}

// A renegotiation the gateway asks for and then never answers ends by the read's bound, not by
// the handshake's own (longer) one.
TEST_F(SeamTest, RenegotiationEndsByTheReadsBound) {
    // The handshake bound of 20000 ms is longer than the 15000 ms delay of the flight. Only the
    // 1500 ms read bound can end this read in time.
    CSSLDataTransport* tls = MakeTransport(true);
    lower_->incoming = {"SERVER-FLIGHT-1"};
    ASSERT_TRUE(tls->Init());
    tls->SetHandshakeTimeout(20000);
    constexpr DWORD kBound = 1500;
    lower_->incoming = {FakeRecord("RENEGOTIATE")};
    // The flight comes 15000 ms later. Each fake read sleeps at most the time-out it is given, so
    // the transport must pass down the remaining read time.
    lower_->timed.push_back({15000, "SERVER-RENEGOTIATION-FLIGHT"});
    g_fake.steps = {SEC_E_OK};
    CSocketIOBuffer* out = nullptr;
    const DWORD start = ::GetTickCount();
    EXPECT_FALSE(tls->ReadSync(4096, &out, kBound));
    const DWORD took = ::GetTickCount() - start;
    EXPECT_EQ(nullptr, out);
    EXPECT_LT(took, kBound + 1500);
    EXPECT_EQ(static_cast<uint32_t>(TLS_ERROR_RENEGOTIATE_FAILED), tls->GetError());
}

TEST_F(SeamTest, RenegotiationThatFailsReportsIt) {
    testsupport::LogCapture log;
    CSSLDataTransport* tls = MakeTransport(true);
    lower_->incoming = {"SERVER-FLIGHT-1"};
    ASSERT_TRUE(tls->Init());
    // The data record after the failed renegotiation must not be returned.
    lower_->incoming = {FakeRecord("RENEGOTIATE"), "SERVER-RENEGOTIATION-FLIGHT",
                        FakeRecord("never read")};
    g_fake.steps = {SEC_E_ILLEGAL_MESSAGE};
    CSocketIOBuffer* out = nullptr;
    EXPECT_FALSE(tls->ReadSync(4096, &out, 1000));
    EXPECT_EQ(static_cast<uint32_t>(TLS_ERROR_RENEGOTIATE_FAILED), tls->GetError());
    EXPECT_TRUE(
        log.Has(L"ERROR", L"SSLTunnelTransport.cpp", L"SSLTunnel: recv SSL message failed!\r\n"));
}

// A peer that sends nothing but empty application-data records (for a minute): the read ends at
// its own deadline, however many records arrive.
TEST_F(SeamTest, EmptyRecordsDoNotHoldARead) {
    // An empty record arrives every 50 ms for 60 s. Each one decrypts to zero bytes, and the 2000
    // ms read must still end after about 2000 ms, well under 8000.
    testsupport::LogCapture log;
    CSSLDataTransport* tls = MakeTransport(true);
    lower_->incoming = {"SERVER-FLIGHT-1"};
    ASSERT_TRUE(tls->Init());
    lower_->endless = FakeRecord("");
    lower_->endlessUntil = ::GetTickCount() + 60000;
    CSocketIOBuffer* out = nullptr;
    const DWORD start = ::GetTickCount();
    EXPECT_FALSE(tls->ReadSync(4096, &out, 2000));
    const DWORD took = ::GetTickCount() - start;
    EXPECT_GE(took, 1900u);
    EXPECT_LT(took, 8000u);
    EXPECT_TRUE(log.Contains(L"SSLTunnel: no data within 2000 ms"));

    // Data after empty records still comes through.
    lower_->endless.clear();
    // Two empty records ahead of the data: the read skips them and returns the data.
    lower_->incoming = {FakeRecord(""), FakeRecord(""), FakeRecord("data at last")};
    ASSERT_TRUE(tls->ReadSync(4096, &out, 2000));
    EXPECT_EQ("data at last", Text(out));
    out->Release();
}

// A peer that sends a record's header late and then trickles its body, a byte at a time: the
// header and the body share the read's one deadline, so the read ends at its bound, not at the
// bound again after the header.
TEST_F(SeamTest, TrickledRecordEndsAtTheReadsOneDeadline) {
    // The 5-byte header arrives after 2500 ms. Each of the 216 body bytes (200 payload plus the
    // trailer) then takes 100 ms, so only a few arrive before the 3000 ms bound.
    testsupport::LogCapture log;
    CSSLDataTransport* tls = MakeTransport(true);
    lower_->incoming = {"SERVER-FLIGHT-1"};
    ASSERT_TRUE(tls->Init());
    constexpr DWORD kBound = 3000;
    const std::string record = FakeRecord(std::string(200, 'x'));
    lower_->timed.push_back({2500, record.substr(0, 5)});
    for (size_t i = 5; i < record.size(); ++i) {
        lower_->timed.push_back({100, record.substr(i, 1)});  // 20 s for the whole body
    }
    CSocketIOBuffer* out = nullptr;
    const DWORD start = ::GetTickCount();
    EXPECT_FALSE(tls->ReadSync(4096, &out, kBound));
    const DWORD took = ::GetTickCount() - start;
    EXPECT_EQ(nullptr, out);
    // Near the full bound: the read neither gave up early nor started a new bound once the header
    // arrived.
    EXPECT_GE(took, kBound - 100);
    EXPECT_LT(took, kBound + 1500);
    EXPECT_TRUE(log.Contains(L"SSLTunnel: recv SSL message failed!"));
}

TEST_F(SeamTest, AsynchronousRoadAssemblesRecordsAndQueuesWrites) {
    testsupport::LogCapture log;
    CSSLDataTransport* tls = MakeTransport(true);
    lower_->incoming = {"SERVER-FLIGHT-1"};
    ASSERT_TRUE(tls->Init());

    // Two records cut at awkward places: inside the first header, inside the second body.
    const std::string stream = FakeRecord("first") + FakeRecord("second record");
    for (const std::string& piece :
         {stream.substr(0, 3), stream.substr(3, 30), stream.substr(33)}) {
        CSocketIOBuffer* incoming = CSocketIOBuffer::CreateOwned(piece.size());
        incoming->Append(piece.data(), piece.size());
        tls->AddData(incoming);
        incoming->Release();
    }
    std::vector<std::string> taken;
    // Takes plaintext buffers until the transport has none left, one buffer per record.
    while (CSocketIOBuffer* plain = tls->TakeData()) {
        taken.push_back(Text(plain));
        plain->Release();
    }
    EXPECT_EQ((std::vector<std::string>{"first", "second record"}), taken);

    // A header announcing more than a buffer holds is refused, not copied.
    CSocketIOBuffer* hostile = CSocketIOBuffer::CreateOwned(5);
    // The logged size is this header's length field. The transport refuses the header, and nothing
    // can be taken.
    hostile->Append("\x17\x03\x03\xFF\xFF", 5);
    tls->AddData(hostile);
    hostile->Release();
    EXPECT_EQ(nullptr, tls->TakeData());
    EXPECT_TRUE(log.Contains(L"SSLTunnel: SSL body size error: 65535.\r\n"));

    // Only the head of the send queue is with the lower transport.
    CSocketIOBuffer* one = CSocketIOBuffer::CreateOwned(16);
    one->Append("one", 3);
    CSocketIOBuffer* two = CSocketIOBuffer::CreateOwned(16);
    two->Append("two", 3);
    // The first record goes straight to the lower transport. The second waits until
    // WriteCompleted.
    EXPECT_TRUE(tls->WriteAsync(one));
    EXPECT_TRUE(tls->WriteAsync(two));
    EXPECT_EQ(1u, lower_->asyncWritten.size());
    tls->WriteCompleted();
    ASSERT_EQ(2u, lower_->asyncWritten.size());
    // The queued write was encrypted into a record just as FakeRecord builds it.
    EXPECT_EQ(FakeRecord("two"), lower_->asyncWritten[1]);
    tls->WriteCompleted();
    EXPECT_EQ(0u, tls->GetQueuedWriteCount());
    // The test releases its own references to the two buffers after the queue is empty.
    one->Release();
    two->Release();
}

TEST_F(SeamTest, WriteSyncCutsAtTheMaximumMessage) {
    CSSLDataTransport* tls = MakeTransport(true);
    lower_->incoming = {"SERVER-FLIGHT-1"};
    ASSERT_TRUE(tls->Init());
    lower_->written.clear();
    // 2 × 1024 + 10 bytes: two full records and a 10-byte one.
    const std::string data(kFakeMaxMessage * 2 + 10, 'd');
    ASSERT_TRUE(tls->WriteSync(data.data(), data.size(), 1000));
    ASSERT_EQ(3u, lower_->written.size());
    EXPECT_EQ(FakeRecord(data.substr(0, kFakeMaxMessage)), lower_->written[0]);
    EXPECT_EQ(FakeRecord(std::string(10, 'd')), lower_->written[2]);
}

// The registry sslproto value, the server flag, and the protocol sets expected on the credentials
// of attempt 0 and attempt 1.
struct ProtocolCase {
    const char* name;
    DWORD sslproto;
    int vpnServerFlag;
    DWORD attempt0;
    DWORD attempt1;
};

void PrintTo(const ProtocolCase& c, std::ostream* out) {
    *out << c.name;
}

class ProtocolTableTest : public SeamTest, public ::testing::WithParamInterface<ProtocolCase> {};

// Attempt 0 fails, so both attempts show their protocol sets.
TEST_P(ProtocolTableTest, SettingAndServerFlagChooseTheProtocolsOfBothAttempts) {
    const ProtocolCase& c = GetParam();
    InstallManagerValue setting(L"sslproto", c.sslproto);
    CSSLDataTransport* tls = MakeTransport(true);
    tls->SetVPNServerFlag(c.vpnServerFlag);
    lower_->incoming = {"SERVER-FLIGHT-1", "SERVER-FLIGHT-2"};
    g_fake.steps = {SEC_E_ILLEGAL_MESSAGE, SEC_E_OK};
    ASSERT_TRUE(tls->Init());
    EXPECT_EQ((std::vector<DWORD>{c.attempt0, c.attempt1}), g_fake.protocols);
}

// Values 1 to 7 give the same set for both attempts. Value 9 and the absent value fall back to one
// set and then another, and the server flag swaps which set comes first.
INSTANTIATE_TEST_SUITE_P(
    Sslproto, ProtocolTableTest,
    ::testing::Values(
        ProtocolCase{"Ssl3", 1, 0, 0x30, 0x30}, ProtocolCase{"Tls1", 2, 0, 0xC0, 0xC0},
        ProtocolCase{"Tls12", 3, 1, 0xC00, 0xC00}, ProtocolCase{"Ssl3Tls1", 4, 0, 0xF0, 0xF0},
        ProtocolCase{"Tls1Tls12", 5, 0, 0xCC0, 0xCC0},
        ProtocolCase{"Ssl3Tls12", 6, 0, 0xC30, 0xC30}, ProtocolCase{"All", 7, 0, 0xCF0, 0xCF0},
        ProtocolCase{"OutOfTableWithoutServerFlag", 9, 0, 0xCF0, 0xF0},
        ProtocolCase{"AbsentWithoutServerFlag", 0, 0, 0xCF0, 0xF0},
        ProtocolCase{"AbsentWithServerFlag", 0, 1, 0xF0, 0xCF0}),
    [](const ::testing::TestParamInfo<ProtocolCase>& info) { return info.param.name; });

}  // namespace
