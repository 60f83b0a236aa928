// Runs a TLS client over the lower tunnel transport with SSPI. Init may send a probe ClientHello,
// runs up to two handshake attempts under one deadline, checks the gateway's certificate and sizes
// the cipher allocators from the stream sizes; reads and writes depend on it. ReadSync goes
// through ReadRecord, RecvDataBySpecifiedLength and Decrypt, with m_pendingInput holding
// ciphertext read ahead and m_carryBuffer holding plaintext beyond the caller's limit. AddData
// assembles records from asynchronous input into m_received for TakeData. WriteAsync keeps a queue
// whose head is in flight until WriteCompleted, under m_sendLock.
#define ORVEL_LOG_FILE L"SSLTunnelTransport.cpp"
#include "tunnel/CSSLDataTransport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/Loglib.h"
#include "common/OSVersion.h"
#include "common/Utility.h"
#include "tunnel/GatewayTrust.h"

using OrvelSocket::BufferPtr;
using OrvelSocket::CAllocator;
using OrvelSocket::CSocketIOBuffer;
using OrvelSocket::SockAddrHost;

namespace {

// Context requirements of every handshake call: sequence and replay detection,
// confidentiality, allocated output, extended errors, stream mode.
constexpr ULONG kContextRequirements = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                       ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                       ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
// Room for the handshake input of one step.
constexpr size_t kHandshakeInputSize = 65536;
// Free buffers each allocator keeps.
constexpr size_t kMaxFreeCipherBuffers = 10;
// The debug switch: log every record the asynchronous road takes in.
std::atomic<bool> g_debugLogging{false};

// Bound on one record read when the caller gives no time limit.
constexpr DWORD kRecordTimeoutMs = 30000;

// Each set enables both the client flag and the server flag of one protocol version;
// SelectProtocols returns one set or a union of them.
constexpr DWORD kProtSsl3 = SP_PROT_SSL3_CLIENT | SP_PROT_SSL3_SERVER;       // 0x30
constexpr DWORD kProtTls1 = SP_PROT_TLS1_CLIENT | SP_PROT_TLS1_SERVER;       // 0xC0
constexpr DWORD kProtTls12 = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER;  // 0xC00

// Milliseconds left before deadline (a GetTickCount value), 0 once it has passed.
DWORD MillisecondsLeft(DWORD deadline) {
    // The difference is taken unsigned and read as signed, so a tick count that has wrapped past
    // zero still counts right. A deadline of 100 with the tick at 4294967290 gives 106, and a
    // deadline already passed gives a negative value and so 0.
    const LONG left = static_cast<LONG>(deadline - ::GetTickCount());
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

void AppendU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

// Builds a fixed ClientHello record for the probe: record header, handshake header, client
// version, 32 random bytes (the time, then the bytes 1 to 28), a 32-byte session id of 0xFF, 12
// suites from one table and the null compression method. That is 5+4+2+32+33+26+2 = 104 bytes,
// which matches the lengths 99 and 95 in the headers.
std::vector<uint8_t> BuildProbeRecord(uint32_t unixTime, int osVersionCode) {
    static const uint16_t kModernSuites[12] = {0x0004, 0x0005, 0x002F, 0x0035, 0x000A, 0xC013,
                                               0xC014, 0xC009, 0xC00A, 0x0032, 0x0038, 0x0013};
    static const uint16_t kLegacySuites[12] = {0x0004, 0x0005, 0x000A, 0x0009, 0x0064, 0x0062,
                                               0x0003, 0x0006, 0x0013, 0x0012, 0x0063, 0x0032};
    std::vector<uint8_t> record = {0x16, 0x03, 0x01, 0x00, 0x63,  // handshake, 3.1, 99 bytes
                                   0x01, 0x00, 0x00, 0x5F,        // ClientHello, 95 bytes
                                   0x03, 0x01};                   // client version 3.1
    // The time goes most significant byte first, like every multi-byte field of the record.
    for (int shift = 24; shift >= 0; shift -= 8) {
        record.push_back(static_cast<uint8_t>((unixTime >> shift) & 0xFF));
    }
    for (uint8_t i = 1; i <= 28; ++i) {
        record.push_back(i);
    }
    record.push_back(0x20);  // session id of 32 bytes
    record.insert(record.end(), 32, 0xFF);
    AppendU16(record, 24);  // 12 cipher suites
    // An OS version code above 3 takes the first table and any other code takes the second. Both
    // tables hold exactly 12 entries, the count that the length of 24 above covers.
    for (uint16_t suite : osVersionCode > 3 ? kModernSuites : kLegacySuites) {
        AppendU16(record, suite);
    }
    record.push_back(0x01);  // one compression method: null
    record.push_back(0x00);
    return record;
}

// The server name is copied only when it fits with its terminator; otherwise m_serverName and
// m_targetName keep their initial values. CheckServer refuses every peer while m_serverName is
// empty. The record and carry buffers may come out null, which ReadRecord and ReadSync check.
CSSLDataTransport::CSSLDataTransport(ITunnelDataTransport* lower, const char* serverName,
                                     int verifyServer, bool autoSelect, CertificateChooser chooser,
                                     bool sendProbeHello)
    : m_lower(lower),
      m_credentials(Sspi().freeCredentialsHandle),
      m_context(Sspi().deleteSecurityContext),
      m_autoSelect(autoSelect),
      m_sendProbeHello(sendProbeHello),
      m_verifyServer(verifyServer),
      m_chooser(std::move(chooser)),
      m_recordBuffer(BufferPtr::Adopt(CSocketIOBuffer::CreateOwned(kRecordBufferSize))),
      m_carryBuffer(BufferPtr::Adopt(CSocketIOBuffer::CreateOwned(kRecordBufferSize))) {
    if (serverName != nullptr && std::strlen(serverName) < sizeof(m_serverName)) {
        std::memcpy(m_serverName, serverName, std::strlen(serverName) + 1);
        m_targetName = MultiByteToWideString(m_serverName, CP_ACP);
    }
    // Zeroed once here; ReadRecord resets it before each record.
    if (m_recordBuffer) {
        std::memset(m_recordBuffer->GetData(), 0, kRecordBufferSize);
    }
}

CSSLDataTransport::~CSSLDataTransport() = default;

// The flag is shared by every instance and only makes AddData log each record it decrypts.
void CSSLDataTransport::SetDebugLogging(bool on) {
    g_debugLogging.store(on);
}

// SelectProtocols reads this flag when no protocol setting is given, to choose which of its two
// default sets the first attempt uses.
void CSSLDataTransport::SetVPNServerFlag(int value) {
    m_vpnServerFlag = value;
    ORVEL_LOGA(LOG_INFO, "CSSLDataTransport::SetVPNServerFlag(%d)\n", value);
}

// ---- Init and the handshake ------------------------------------------------------------------

bool CSSLDataTransport::Init() {
    SetError(0);
    if (!m_lower) {
        SetError(TLS_ERROR_NO_TRANSPORT);
        return false;
    }
    // The probe goes out raw on the lower transport before the handshake. A failed send is only
    // logged, and Init carries on.
    if (m_sendProbeHello) {
        SendProbeRecord();
    }
    // The certificate stores are opened only when the gateway asks for a client certificate
    // (FillCertContext): most handshakes never read them.
    m_certConfiguration.Load();
    // A stored no-selecting setting forces automatic certificate choice, and the command-line flag
    // checked next overrides it either way.
    if (m_certConfiguration.noSelectingPresent && m_certConfiguration.noSelecting) {
        m_autoSelect = true;
    }
    m_commandLineFlag = static_cast<int>(GetNimbrelCommandLineFlag());
    // Flag 1 enables and flag 2 disables automatic selection. Any other value leaves whatever the
    // constructor argument and the stored setting made it.
    if (m_commandLineFlag == 1) {
        ORVEL_LOGA(LOG_INFO,
                   "SSLTunnel: vpn connect with nimbrel command line, enable auto select cert.\n");
        m_autoSelect = true;
    } else if (m_commandLineFlag == 2) {
        ORVEL_LOGA(LOG_INFO,
                   "SSLTunnel: vpn connect with nimbrel GUI, disable auto select cert.\n");
        m_autoSelect = false;
    }

    // One bound for both attempts: a gateway that says nothing must not hold the caller for
    // twice the time.
    const DWORD deadline = ::GetTickCount() + m_handshakeTimeoutMs;
    // The two attempts differ only in their protocol set. The failed attempt's context and
    // credentials are dropped so the second starts a new handshake, and it gets only the time the
    // first one left, possibly none.
    if (!SSLHandshake(0, deadline)) {
        m_context.Reset();
        m_credentials.Reset();
        // A peer already refused as the gateway gets no second chance.
        if (m_serverRefused || !SSLHandshake(1, deadline)) {
            return false;
        }
    }
    // Nothing is written to a peer that has not shown the gateway's certificate.
    if (!CheckServer()) {
        SetError(TLS_ERROR_HANDSHAKE);
        return false;
    }
    if (!QueryStreamSizes()) {
        return false;
    }
    // Each cipher buffer holds one whole record. For example, a header of 5, a maximum message of
    // 16384 and a trailer of 36 bytes make every buffer 16425 bytes.
    const size_t cipherSize = static_cast<size_t>(m_streamSizes.cbHeader) +
                              m_streamSizes.cbMaximumMessage + m_streamSizes.cbTrailer;
    m_encryptAllocator.reset(new CAllocator(cipherSize, kMaxFreeCipherBuffers));
    m_decryptAllocator.reset(new CAllocator(cipherSize, kMaxFreeCipherBuffers));
    // AddData works on m_assemblyBuffer under this same lock.
    std::lock_guard<CriticalSection> guard(m_sendLock);
    // AddData assembles its first record here; state 0 means a header is being collected.
    m_assemblyBuffer = BufferPtr::Adopt(m_decryptAllocator->Allocate());
    m_assemblyState = 0;
    return true;
}

// The probe carries the current time and the OS version code, which chooses its suite table; the
// write is bounded by the handshake time-out.
void CSSLDataTransport::SendProbeRecord() {
    const std::vector<uint8_t> probe =
        BuildProbeRecord(static_cast<uint32_t>(std::time(nullptr)), GetOSVersionCode());
    if (!m_lower->WriteSync(probe.data(), probe.size(), m_handshakeTimeoutMs)) {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: send data error\n");
    }
}

// Opens the current user's and the local machine's personal stores read-only. Each store is opened
// at most once, since its handle is kept. A store that fails to open stays empty without a
// message, and only a failure of both is logged.
void CSSLDataTransport::OpenCertStores() {
    const DWORD readOnly = CERT_STORE_READONLY_FLAG;
    if (!m_userStore) {
        m_userStore.reset(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                          CERT_SYSTEM_STORE_CURRENT_USER | readOnly, L"MY"));
    }
    if (!m_machineStore) {
        m_machineStore.reset(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                             CERT_SYSTEM_STORE_LOCAL_MACHINE | readOnly, L"MY"));
    }
    if (!m_userStore && !m_machineStore) {
        ORVEL_LOGA(LOG_WARNING, "SSLTunnel: Open cert store failed. Error = %d.\n",
                   static_cast<int>(::GetLastError()));
    }
}

DWORD CSSLDataTransport::SelectProtocols(int attempt, bool forCertificate) const {
    // Settings 1 to 7 each name a fixed set, used by both attempts and by any certificate
    // credential. Any other value falls through to the defaults below.
    switch (GetSSLProtocolSetting()) {
        case 1:
            ORVEL_LOGA(LOG_INFO, "SchannelCred.grbitEnabledProtocols = SP_PROT_SSL3\n");
            return kProtSsl3;
        case 2:
            ORVEL_LOGA(LOG_INFO, "SchannelCred.grbitEnabledProtocols = SP_PROT_TLS1\n");
            return kProtTls1;
        case 3:
            ORVEL_LOGA(LOG_INFO, "SchannelCred.grbitEnabledProtocols = SP_PROT_TLS1_2\n");
            return kProtTls12;
        case 4:
            ORVEL_LOGA(LOG_INFO,
                       "SchannelCred.grbitEnabledProtocols = SP_PROT_SSL3|SP_PROT_TLS1\n");
            return kProtSsl3 | kProtTls1;
        case 5:
            ORVEL_LOGA(LOG_INFO,
                       "SchannelCred.grbitEnabledProtocols = SP_PROT_TLS1|SP_PROT_TLS1_2\n");
            return kProtTls1 | kProtTls12;
        case 6:
            ORVEL_LOGA(LOG_INFO,
                       "SchannelCred.grbitEnabledProtocols = SP_PROT_SSL3|SP_PROT_TLS1_2\n");
            return kProtSsl3 | kProtTls12;
        case 7:
            ORVEL_LOGA(
                LOG_INFO,
                "SchannelCred.grbitEnabledProtocols = SP_PROT_SSL3|SP_PROT_TLS1|SP_PROT_TLS1_2\n");
            return kProtSsl3 | kProtTls1 | kProtTls12;
        default:
            break;
    }
    // Without a setting the two attempts try the two sets in an order chosen by the server
    // flag; a certificate credential always takes the first attempt's set.
    bool narrow = m_vpnServerFlag != 0;
    if (!forCertificate && attempt == 1) {
        narrow = !narrow;
    }
    if (narrow) {
        ORVEL_LOGA(LOG_INFO, "SchannelCred.grbitEnabledProtocols = SP_PROT_TLS1|SP_PROT_SSL3.\n");
        return kProtSsl3 | kProtTls1;
    }
    ORVEL_LOGA(LOG_INFO,
               "SchannelCred.grbitEnabledProtocols = SP_PROT_TLS1|SP_PROT_SSL3|SP_PROT_TLS1_2.\n");
    return kProtSsl3 | kProtTls1 | kProtTls12;
}

// Fills an SCHANNEL_CRED with the given protocol set and, when certificate is not null, that one
// client certificate. Manual validation leaves the server's certificate to CheckServer. The new
// handle replaces the one in m_credentials only on success; on failure m_credentials is not
// touched.
bool CSSLDataTransport::AcquireCredentials(DWORD protocols, PCCERT_CONTEXT certificate) {
    SCHANNEL_CRED credential = {};
    credential.dwVersion = SCHANNEL_CRED_VERSION;
    credential.grbitEnabledProtocols = protocols;
    credential.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    ALG_ID algorithm = CALG_RSA_KEYX;
    // On OS version code 2 only RSA key exchange is offered; on other codes the list stays empty,
    // so the package's own defaults apply.
    if (GetOSVersionCode() == 2) {
        credential.cSupportedAlgs = 1;
        credential.palgSupportedAlgs = &algorithm;
    }
    PCCERT_CONTEXT certificates[1] = {certificate};
    if (certificate != nullptr) {
        credential.cCreds = 1;
        credential.paCred = certificates;
    }
    TimeStamp expiry;
    wchar_t package[] = UNISP_NAME_W;
    CredHandle fresh;
    const SECURITY_STATUS status =
        Sspi().acquireCredentialsHandle(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr,
                                        &credential, nullptr, nullptr, &fresh, &expiry);
    if (status != SEC_E_OK) {
        if (certificate == nullptr) {
            ORVEL_LOGA(LOG_ERROR, "SSLTunnel: AcquireCredentialsHandle error 0x%08X\n",
                       static_cast<unsigned>(status));
        } else {
            ORVEL_LOGA(LOG_ERROR, "SSLTunnel: Acquire credentials handle failed. Error = %d.\n",
                       static_cast<int>(status));
        }
        return false;
    }
    m_credentials.Adopt(fresh);
    return true;
}

// Stores the attempt in m_attempt, gets credentials with that attempt's protocol set and runs the
// handshake to the shared deadline. A failed handshake sets the error only on attempt 1, so a
// first failure that leads to a retry leaves no error behind. A credential failure sets the error
// on either attempt.
bool CSSLDataTransport::SSLHandshake(int attempt, DWORD deadline) {
    m_attempt = attempt;
    if (!AcquireCredentials(SelectProtocols(attempt, false), nullptr)) {
        SetError(TLS_ERROR_HANDSHAKE);
        return false;
    }
    if (HandshakeLoop(deadline)) {
        ORVEL_LOGA(LOG_INFO, "SSLTunnel: SSLHandshake success, m_bVerifyRemoteCert:%d\n",
                   m_verifyServer);
        return true;
    }
    if (attempt == 1) {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: SSLHandshake error\n");
        SetError(TLS_ERROR_HANDSHAKE);
    }
    return false;
}

// An empty token means the engine has nothing to send at this step, which counts as success.
// successText is a format string that takes the token's length.
bool CSSLDataTransport::SendToken(const SspiBuffer& token, const char* failureText,
                                  const char* successText) {
    if (!token.HasData()) {
        return true;
    }
    const SecBuffer& bytes = token.Token();
    if (!m_lower->WriteSync(bytes.pvBuffer, bytes.cbBuffer, m_handshakeTimeoutMs)) {
        ORVEL_LOGA(LOG_ERROR, "%s", failureText);
        return false;
    }
    ORVEL_LOGA(LOG_INFO, successText, static_cast<int>(bytes.cbBuffer));
    return true;
}

// Appends one read from the lower transport after the held bytes, asking for no more than the free
// room and waiting no longer than the time left. It fails without reading once the deadline has
// passed or the input is full. So a flight of handshake records larger than the input buffer ends
// the handshake.
bool CSSLDataTransport::ReadHandshakeData(std::vector<uint8_t>& input, size_t* held,
                                          DWORD deadline) {
    const DWORD left = MillisecondsLeft(deadline);
    BufferPtr piece;
    if (left > 0 && *held < input.size()) {
        piece = ReadOwned(*m_lower, input.size() - *held, left);
    }
    if (!piece) {
        if (MillisecondsLeft(deadline) == 0) {
            ORVEL_LOGA(LOG_ERROR, "SSLTunnel: handshake data not received within %u ms\n",
                       static_cast<unsigned>(m_handshakeTimeoutMs));
        }
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: read data from socket error\n");
        return false;
    }
    // No more than the free room is copied, even if the read returned more.
    const size_t got = std::min(piece->GetUsed(), input.size() - *held);
    ORVEL_LOGA(LOG_INFO, "SSLTunnel: %d bytes of handshake data received!\n",
               static_cast<int>(got));
    std::memcpy(input.data() + *held, piece->GetData(), got);
    *held += got;
    return true;
}

// Feeds the held input to InitializeSecurityContext until a step produces a status worth
// returning. held is kept up to date with the bytes the engine has not consumed yet.
SECURITY_STATUS CSSLDataTransport::HandshakeStep(std::vector<uint8_t>& input, size_t* held,
                                                 SspiBuffer& token) {
    for (;;) {
        token.Reset();
        SecBuffer inBuffers[2] = {
            {static_cast<unsigned long>(*held), SECBUFFER_TOKEN, input.data()},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuffers};
        ULONG attributes = 0;
        TimeStamp expiry;
        const SECURITY_STATUS status = Sspi().initializeSecurityContext(
            m_credentials.get(), m_context.get(), TargetName(), kContextRequirements, 0,
            SECURITY_NATIVE_DREP, &inDesc, 0, m_context.get(), token.Desc(), &attributes, &expiry);
        ORVEL_LOGA(LOG_INFO, "InitializeSecurityContext finished: status is %x\n",
                   static_cast<unsigned>(status));

        // The same held input is tried again with the new credential, so no bytes are lost.
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            ORVEL_LOGA(LOG_INFO, "SSLTunnel: we need a new credential.\n");
            // The server's certificate came before its certificate request: a client
            // certificate goes only to a peer that showed the gateway's certificate.
            if (!CheckServer()) {
                ORVEL_LOGA(LOG_ERROR,
                           "SSLTunnel: no client certificate offered to an untrusted server\n");
                return SEC_E_NO_CREDENTIALS;
            }
            if (!CreateClientCredential()) {
                ORVEL_LOGA(LOG_ERROR, "SSLTunnel: Create a new credential failed!\n");
                return SEC_E_NO_CREDENTIALS;
            }
            continue;
        }
        // Input beyond what this step took stays held for the next step: a record of the
        // following flight, or application data right after the server's Finished.
        const bool extra = inBuffers[1].BufferType == SECBUFFER_EXTRA &&
                           inBuffers[1].cbBuffer > 0 && inBuffers[1].cbBuffer <= *held;
        // With no token to send and the input only partly taken, the leftover moves to the front
        // and the engine runs again at once. With 300 bytes held and 100 left over, the last 100
        // move to offset 0, held becomes 100, and the loop repeats without a read.
        if (status == SEC_I_CONTINUE_NEEDED && token.Token().cbBuffer == 0 && extra) {
            if (inBuffers[1].cbBuffer == *held) {
                // Nothing was taken: the step needs more input before it can go on.
                return SEC_E_INCOMPLETE_MESSAGE;
            }
            ORVEL_LOGA(LOG_INFO, "SSLTunnel: extra data found, length: %d\n",
                       static_cast<int>(inBuffers[1].cbBuffer));
            std::memmove(input.data(), input.data() + (*held - inBuffers[1].cbBuffer),
                         inBuffers[1].cbBuffer);
            *held = inBuffers[1].cbBuffer;
            continue;
        }
        // On SEC_E_INCOMPLETE_MESSAGE every held byte stays, so the next read appends the rest of
        // the message to it. Any other status keeps only the unconsumed tail, or nothing.
        if (status != SEC_E_INCOMPLETE_MESSAGE) {
            if (extra) {
                std::memmove(input.data(), input.data() + (*held - inBuffers[1].cbBuffer),
                             inBuffers[1].cbBuffer);
                *held = inBuffers[1].cbBuffer;
            } else {
                *held = 0;
            }
        }
        return status;
    }
}

// Runs one full handshake on the current credentials. A first call without input makes the
// ClientHello. Then steps trade tokens with the gateway until SEC_E_OK, another status, a failed
// read or send, or the deadline ends it. Decrypt uses the same loop for renegotiation, so bytes
// read ahead earlier are taken first.
bool CSSLDataTransport::HandshakeLoop(DWORD deadline) {
    std::vector<uint8_t> input;
    try {
        // The input buffer has a fixed size for the whole handshake, and ReadHandshakeData fails
        // once it is full.
        input.resize(kHandshakeInputSize);
    } catch (const std::bad_alloc&) {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: new operator failed. Error = %d\n",
                   static_cast<int>(::GetLastError()));
        return false;
    }
    // Records already read ahead (a renegotiation's) are the handshake's first input.
    size_t held = std::min(m_pendingInput.size(), input.size());
    std::copy(m_pendingInput.begin(), m_pendingInput.begin() + held, input.begin());
    m_pendingInput.erase(m_pendingInput.begin(), m_pendingInput.begin() + held);

    // The first call makes the ClientHello.
    {
        SspiBuffer token(Sspi().freeContextBuffer);
        ULONG attributes = 0;
        TimeStamp expiry;
        const SECURITY_STATUS status = Sspi().initializeSecurityContext(
            m_credentials.get(), m_context.GetIfHeld(), TargetName(), kContextRequirements, 0,
            SECURITY_NATIVE_DREP, nullptr, 0, m_context.get(), token.Desc(), &attributes, &expiry);
        // Any status other than SEC_I_CONTINUE_NEEDED ends the attempt; MarkHeld is reached only
        // after this first call has succeeded.
        if (status != SEC_I_CONTINUE_NEEDED) {
            ORVEL_LOGA(LOG_ERROR, "SSLTunnel: InitializeSecurityContext first time error: 0x%08X\n",
                       static_cast<unsigned>(status));
            return false;
        }
        m_context.MarkHeld();
        if (!token.HasData()) {
            ORVEL_LOGA(LOG_ERROR,
                       "SSLTunnel: InitializeSecurityContext first time return no data\n");
            return false;
        }
        if (!SendToken(token, "SSLTunnel: send first data failed!\n",
                       "SSLTunnel: %d bytes of handshake data sent!\n")) {
            return false;
        }
    }

    // Then tokens go back and forth until the context is complete. Input already held goes to
    // the first step before anything more is read: the peer may have sent all it will send
    // until it hears from us.
    SECURITY_STATUS status = held > 0 ? SEC_I_CONTINUE_NEEDED : SEC_E_INCOMPLETE_MESSAGE;
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE) {
        if (MillisecondsLeft(deadline) == 0) {
            ORVEL_LOGA(LOG_ERROR, "SSLTunnel: handshake not finished within %u ms\n",
                       static_cast<unsigned>(m_handshakeTimeoutMs));
            return false;
        }
        // A read happens only when the engine asked for more or nothing is held. Otherwise held
        // bytes, such as a leftover from the previous step, go to the engine first.
        if (status == SEC_E_INCOMPLETE_MESSAGE || held == 0) {
            if (!ReadHandshakeData(input, &held, deadline)) {
                return false;
            }
        }
        // Each step's token is sent before its status is judged, so the output of a final step
        // goes out as well.
        SspiBuffer token(Sspi().freeContextBuffer);
        status = HandshakeStep(input, &held, token);
        if (!SendToken(token, "SSLTunnel: Send data failed!\n",
                       "SSLTunnel: %d bytes of handshake data sent\n")) {
            return false;
        }
    }
    if (status != SEC_E_OK) {
        return false;
    }
    // Records that came with the last handshake message are read before the socket.
    m_pendingInput.assign(input.begin(), input.begin() + held);
    return true;
}

// Null when no server name was kept, so the engine then gets no target name.
wchar_t* CSSLDataTransport::TargetName() {
    return m_targetName.empty() ? nullptr : &m_targetName[0];
}

// A refusal sticks for the life of the object, so Init skips its second attempt after one. A
// certificate already accepted, for example at a certificate request, is recognised by its
// fingerprint and passes again without a new check. Otherwise CheckGatewayCertificate judges it
// against the gateway's name and port, after the chain is shown when m_verifyServer is non-zero.
bool CSSLDataTransport::CheckServer() {
    if (m_serverRefused) {
        return false;
    }
    PCCERT_CONTEXT queried = nullptr;
    const SECURITY_STATUS status =
        Sspi().queryContextAttributes(m_context.get(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &queried);
    const UniqueCertContext remote(queried);
    // A missing certificate counts as a refusal just as a failed query does.
    if (status != SEC_E_OK || !remote) {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: Error 0x%x reading m_pRemoteCertContext\n",
                   static_cast<unsigned>(status));
        m_serverRefused = true;
        return false;
    }
    const std::string fingerprint = CertificateFingerprint(remote.get());
    if (!fingerprint.empty() && fingerprint == m_trustedFingerprint) {
        return true;  // judged already, at the certificate request
    }
    if (m_verifyServer != 0) {
        DisplayCertChain(remote.get());
    }
    if (m_serverName[0] == '\0') {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: no gateway name to check the certificate against\n");
        m_serverRefused = true;
        return false;
    }
    if (!IsTrusted(
            CheckGatewayCertificate(remote.get(), fingerprint, m_serverName, m_serverPort))) {
        m_serverRefused = true;
        return false;
    }
    m_trustedFingerprint = fingerprint;
    return true;
}

// On failure the sizes are zeroed. Then WriteSync refuses every call and Encrypt rejects any
// non-empty message until a later query succeeds.
bool CSSLDataTransport::QueryStreamSizes() {
    const SECURITY_STATUS status =
        Sspi().queryContextAttributes(m_context.get(), SECPKG_ATTR_STREAM_SIZES, &m_streamSizes);
    if (status != SEC_E_OK) {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: Error 0x%x reading SECPKG_ATTR_STREAM_SIZES\n",
                   static_cast<unsigned>(status));
        m_streamSizes = {};
        return false;
    }
    ORVEL_LOGA(LOG_INFO, "SSLTunnel: Stream size. Header = %d, Trailer= %d, MaxMessage = %d\n",
               static_cast<int>(m_streamSizes.cbHeader), static_cast<int>(m_streamSizes.cbTrailer),
               static_cast<int>(m_streamSizes.cbMaximumMessage));
    return true;
}

// ---- Reading ---------------------------------------------------------------------------------

bool CSSLDataTransport::RecvDataBySpecifiedLength(CSocketIOBuffer* buffer, size_t n,
                                                  DWORD deadline) {
    // This is checked before anything is read, so a request that cannot fit consumes no input.
    if (buffer->GetUsed() + n > buffer->GetCapacity()) {
        return false;
    }
    // Bytes that came with the handshake's last message go first.
    size_t fromPending = std::min(n, m_pendingInput.size());
    if (fromPending > 0) {
        buffer->Append(m_pendingInput.data(), fromPending);
        m_pendingInput.erase(m_pendingInput.begin(), m_pendingInput.begin() + fromPending);
        n -= fromPending;
    }
    while (n > 0) {
        const DWORD left = MillisecondsLeft(deadline);
        if (left == 0) {
            ORVEL_LOGA(LOG_ERROR, "SSLTunnel: RecvDataBySpecifiedLength timeout\n");
            return false;
        }
        // Reads ahead as far as a whole record: a record header and its body usually arrive
        // together, and one read instead of two saves a trip through the engine. What comes
        // beyond the n bytes waits in m_pendingInput (empty here) for the next read.
        const BufferPtr piece = ReadOwned(*m_lower, std::max(n, kRecordBufferSize), left);
        if (!piece) {
            ORVEL_LOGA(LOG_ERROR, "SSLTunnel: read data from socket error\n");
            return false;
        }
        // With a header of 5 bytes, a read that returns 300 bytes appends 5 and keeps 295 pending.
        // The body read then takes them without touching the socket.
        const size_t got = std::min(piece->GetUsed(), n);
        buffer->Append(piece->GetData(), got);
        m_pendingInput.insert(m_pendingInput.end(), piece->GetData() + got,
                              piece->GetData() + piece->GetUsed());
        n -= got;
    }
    return true;
}

// Reads one whole record into m_recordBuffer and decrypts it there. The plaintext it returns
// points into that shared buffer, so it must be used up before the next ReadRecord resets the
// buffer.
CSSLDataTransport::RecordOutcome CSSLDataTransport::ReadRecord(BufferPtr* plain, DWORD timeoutMs) {
    plain->Reset();
    CSocketIOBuffer* record = m_recordBuffer.Get();
    if (record == nullptr || record->GetCapacity() < kRecordHeaderSize) {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: SSL header size error: %d.\n",
                   record != nullptr ? static_cast<int>(record->GetCapacity()) : 0);
        return RecordOutcome::kFailed;
    }
    if (timeoutMs == INFINITE) {
        ORVEL_LOGA(LOG_INFO, "SSLTunnel: record read bounded to %u ms\n",
                   static_cast<unsigned>(kRecordTimeoutMs));
        timeoutMs = kRecordTimeoutMs;
    }
    // One deadline for the header and the body: a peer that sends the header late and then
    // trickles the body does not get the whole time-out twice.
    const DWORD deadline = ::GetTickCount() + timeoutMs;
    record->ResetForReuse();
    if (!RecvDataBySpecifiedLength(record, kRecordHeaderSize, deadline)) {
        return RecordOutcome::kFailed;
    }
    const uint8_t* header = record->GetData();
    // The body length is bytes 3 and 4 of the header, high byte first: 0x01 and 0x00 give 256.
    const size_t bodyLength = (static_cast<size_t>(header[3]) << 8) | header[4];
    // A zero length, or one larger than the buffer's room after the header, fails the read.
    if (bodyLength == 0 || bodyLength > record->GetCapacity() - kRecordHeaderSize) {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: SSL body size error: %d.\n",
                   static_cast<int>(bodyLength));
        return RecordOutcome::kFailed;
    }
    if (!RecvDataBySpecifiedLength(record, bodyLength, deadline)) {
        return RecordOutcome::kFailed;
    }
    return Decrypt(record, plain, deadline);
}

// Decrypts the record in place. SEC_I_RENEGOTIATE runs a new handshake through HandshakeLoop and
// returns kRenegotiated with no plaintext. On success it returns a buffer that views the plaintext
// inside the record. Any other status, an extra buffer, no data buffer, or data outside the record
// gives kFailed.
CSSLDataTransport::RecordOutcome CSSLDataTransport::Decrypt(CSocketIOBuffer* record,
                                                            BufferPtr* plain, DWORD deadline) {
    plain->Reset();
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(record->GetUsed()), SECBUFFER_DATA, record->GetData()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = Sspi().decryptMessage(m_context.get(), &desc, 0, nullptr);
    if (status == SEC_I_RENEGOTIATE) {
        m_nextCandidate = 0;
        // The handshake's own bound, cut to the read's deadline: a peer that asks for a
        // renegotiation and then trickles it does not hold the read past its bound.
        DWORD handshakeDeadline = ::GetTickCount() + m_handshakeTimeoutMs;
        // With 2000 ms left of the read and a handshake bound of 10000 ms, the renegotiation must
        // finish within 2000 ms.
        if (MillisecondsLeft(deadline) < MillisecondsLeft(handshakeDeadline)) {
            handshakeDeadline = deadline;
        }
        if (HandshakeLoop(handshakeDeadline)) {
            ORVEL_LOGA(LOG_INFO, "SSLTunnel: renegotiation done\n");
            return RecordOutcome::kRenegotiated;
        }
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: renegotiation failed\n");
        SetError(TLS_ERROR_RENEGOTIATE_FAILED);
        return RecordOutcome::kFailed;
    }
    if (status != SEC_E_OK) {
        ORVEL_LOGA(
            LOG_ERROR,
            "SSLTunnel: Decrypt SSL message failed. Error = 0x%x, buf %p, Length: %d, "
            "Data: %s\n",
            static_cast<unsigned>(status), static_cast<void*>(record->GetData()),
            static_cast<int>(record->GetUsed()),
            // The record's header only: a failed decryption may leave plaintext of the
            // session in the buffer.
            HexDump(record->GetData(), std::min(record->GetUsed(), kRecordHeaderSize)).c_str());
        PrintSSLPacketInfo(record->GetData(), record->GetUsed());
        return RecordOutcome::kFailed;
    }
    SecBuffer* data = nullptr;
    // Buffer 0 was the input; among the three output buffers the first data buffer is taken. Every
    // caller passes exactly one record, so leftover ciphertext fails the record.
    for (int i = 1; i < 4; ++i) {
        if (buffers[i].BufferType == SECBUFFER_DATA) {
            if (data == nullptr) {
                data = &buffers[i];
            } else {
                ORVEL_LOGA(LOG_WARNING, "SSLTunnel: More than one data buff!\n");
            }
        } else if (buffers[i].BufferType == SECBUFFER_EXTRA) {
            ORVEL_LOGA(LOG_ERROR, "SSLTunnel: A extra buff exists\n");
            return RecordOutcome::kFailed;
        }
    }
    if (data == nullptr) {
        ORVEL_LOGA(LOG_WARNING, "SSLTunnel: No message is decrpted!\n");
        return RecordOutcome::kFailed;
    }
    // The plaintext must lie inside the record it was decrypted in.
    uint8_t* begin = static_cast<uint8_t*>(data->pvBuffer);
    if (data->cbBuffer > 0 && (begin < record->GetData() ||
                               begin + data->cbBuffer > record->GetData() + record->GetUsed())) {
        ORVEL_LOGA(LOG_WARNING, "SSLTunnel: No message is decrpted!\n");
        return RecordOutcome::kFailed;
    }
    BufferPtr borrowed =
        BufferPtr::Adopt(new (std::nothrow) CSocketIOBuffer(begin, data->cbBuffer));
    if (!borrowed) {
        return RecordOutcome::kFailed;
    }
    // The plaintext buffer holds a reference to the record, which keeps the record alive as long
    // as the plaintext.
    borrowed->SetChained(BufferPtr(record).Detach());  // the plaintext lives in the record
    *plain = std::move(borrowed);
    return RecordOutcome::kPlain;
}

// Each call returns at most maxBytes of plaintext from one source: what the previous record left
// over, or one record's data, skipping records that decrypt to nothing. A 100-byte record read
// with maxBytes 40 returns 40 and carries 60. The next two calls return 40 and 20 without touching
// the socket.
bool CSSLDataTransport::ReadSync(size_t maxBytes, CSocketIOBuffer** out, DWORD timeoutMs) {
    SetError(0);
    if (!m_lower || out == nullptr) {
        SetError(TLS_ERROR_NO_TRANSPORT);
        return false;
    }
    *out = nullptr;
    // A read needs a finished handshake; m_carryBuffer is null when its allocation failed.
    if (maxBytes == 0 || !m_context.held() || !m_carryBuffer) {
        return false;
    }
    BufferPtr result = BufferPtr::Adopt(CSocketIOBuffer::CreateOwned(maxBytes));
    if (!result) {
        return false;
    }
    // One deadline for the whole read: records that carry no data (empty application data)
    // never start the wait afresh. Without a limit from the caller, the read as a whole gets
    // what one record read gets.
    const DWORD budget = timeoutMs == INFINITE ? kRecordTimeoutMs : timeoutMs;
    const DWORD start = ::GetTickCount();
    bool firstRecord = true;
    while (result->GetUsed() == 0) {
        // First what the last read left over.
        const size_t carried = m_carryBuffer->GetUsed() - m_carryBuffer->GetCursor();
        if (carried > 0) {
            const size_t take = std::min(carried, maxBytes);
            result->Append(m_carryBuffer->GetData() + m_carryBuffer->GetCursor(), take);
            m_carryBuffer->AdvanceCursor(take);
            if (m_carryBuffer->GetCursor() >= m_carryBuffer->GetUsed()) {
                m_carryBuffer->ResetForReuse();
            }
            break;
        }
        const DWORD elapsed = ::GetTickCount() - start;
        // The first record is always tried, later ones only while the budget lasts. With a limit
        // of 0 that first read still runs, but it can only complete from bytes already in
        // m_pendingInput.
        if (!firstRecord && elapsed >= budget) {
            ORVEL_LOGA(LOG_ERROR, "SSLTunnel: no data within %u ms\n",
                       static_cast<unsigned>(budget));
            break;
        }
        firstRecord = false;
        // Without a limit each record read gets ReadRecord's own bound; with a limit it gets what
        // is left of the budget.
        const DWORD left =
            timeoutMs == INFINITE ? INFINITE : (elapsed < budget ? budget - elapsed : 0);
        BufferPtr plain;
        RecordOutcome outcome = ReadRecord(&plain, left);
        if (outcome == RecordOutcome::kRenegotiated) {
            // The gateway renegotiated: the data comes in the next record.
            const DWORD used = ::GetTickCount() - start;
            const DWORD rest = used < budget ? budget - used : 0;
            outcome = ReadRecord(&plain, timeoutMs == INFINITE ? INFINITE : rest);
            if (outcome != RecordOutcome::kPlain) {
                ORVEL_LOGA(LOG_ERROR, "SSLTunnel: recv SSL message failed after renegotate!\n");
                break;
            }
        } else if (outcome != RecordOutcome::kPlain) {
            ORVEL_LOGA(LOG_ERROR, "SSLTunnel: recv SSL message failed!\n");
            break;
        }
        const size_t length = plain->GetUsed();
        const size_t take = std::min(length, maxBytes);
        result->Append(plain->GetData(), take);
        // A record is read only when nothing is carried, so the carry buffer is empty here and can
        // be reset before the rest goes in.
        if (take < length) {
            m_carryBuffer->ResetForReuse();
            m_carryBuffer->Append(plain->GetData() + take, length - take);
        }
    }
    // No plaintext at all, whether from a time-out or a failed record, fails the read, and the
    // error code may still be 0.
    if (result->GetUsed() == 0) {
        return false;
    }
    *out = result.Detach();
    return true;
}

// ---- Writing ---------------------------------------------------------------------------------

BufferPtr CSSLDataTransport::Encrypt(const uint8_t* data, size_t n) {
    // Encrypts one message of at most cbMaximumMessage bytes into a fresh buffer laid out as
    // header, data, trailer. It fails before Init has made the allocator, or when the engine
    // refuses.
    if (n > m_streamSizes.cbMaximumMessage) {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: too much message: %d > %d\n", static_cast<int>(n),
                   static_cast<int>(m_streamSizes.cbMaximumMessage));
        return nullptr;
    }
    if (m_encryptAllocator == nullptr) {
        return nullptr;
    }
    BufferPtr buffer = BufferPtr::Adopt(m_encryptAllocator->Allocate());
    if (!buffer) {
        return nullptr;
    }
    buffer->ResetForReuse();
    uint8_t* base = buffer->GetData();
    const size_t header = m_streamSizes.cbHeader;
    const size_t trailer = m_streamSizes.cbTrailer;
    std::memset(base, 0, header);
    std::memcpy(base + header, data, n);
    std::memset(base + header + n, 0, trailer);
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(header), SECBUFFER_STREAM_HEADER, base},
        {static_cast<unsigned long>(n), SECBUFFER_DATA, base + header},
        {static_cast<unsigned long>(trailer), SECBUFFER_STREAM_TRAILER, base + header + n},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = Sspi().encryptMessage(m_context.get(), 0, &desc, 0);
    if (status != SEC_E_OK) {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: Encrypt message failed. scStatus = %d.\n",
                   static_cast<int>(status));
        return nullptr;
    }
    // The used length is what the engine reports for the three parts, which can be less than the
    // room kept for the trailer.
    buffer->SetUsed(static_cast<size_t>(buffers[0].cbBuffer) + buffers[1].cbBuffer +
                    buffers[2].cbBuffer);
    return buffer;
}

// Splits the data into pieces of at most cbMaximumMessage bytes, one record each, written in order
// with the caller's time-out for each. 40000 bytes with a maximum of 16384 go out as 16384, 16384
// and 7232. A zero length writes nothing and succeeds. A failure partway leaves the earlier pieces
// sent.
bool CSSLDataTransport::WriteSync(const void* data, size_t length, DWORD timeoutMs) {
    SetError(0);
    if (!m_lower) {
        SetError(TLS_ERROR_NO_TRANSPORT);
        return false;
    }
    if ((data == nullptr && length != 0) || m_streamSizes.cbMaximumMessage == 0) {
        return false;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const size_t piece = m_streamSizes.cbMaximumMessage;
    for (size_t sent = 0; sent < length; sent += piece) {
        const BufferPtr encrypted = Encrypt(bytes + sent, std::min(piece, length - sent));
        if (!encrypted) {
            return false;
        }
        if (!m_lower->WriteSync(encrypted->GetData(), encrypted->GetUsed(), timeoutMs)) {
            ORVEL_LOGA(LOG_ERROR, "SSLTunnel: SendDataSync error\n");
            return false;
        }
    }
    return true;
}

// Encrypts the head of the queue, from its start offset to its end, as one record and passes it to
// the lower transport. The caller holds m_sendLock and the queue is not empty. A head longer than
// one record is refused, not split.
bool CSSLDataTransport::SendQueuedHead() {
    CSocketIOBuffer* head = m_sendQueue.front().Get();
    // The start is clamped, so a start beyond the used length gives an empty message.
    const size_t start = std::min(head->GetStart(), head->GetUsed());
    const size_t length = head->GetUsed() - start;
    if (length > m_streamSizes.cbMaximumMessage) {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: RequestSendDataAsync: too much data to send, %d > %d\n",
                   static_cast<int>(length), static_cast<int>(m_streamSizes.cbMaximumMessage));
        return false;
    }
    const BufferPtr encrypted = Encrypt(head->GetData() + start, length);
    if (!encrypted) {
        return false;
    }
    const bool ok = m_lower->WriteAsync(encrypted.Get());
    if (!ok) {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: RequestSendDataAsync error\n");
    }
    return ok;
}

// Only the buffer that makes the queue non-empty is sent at once; later ones wait for
// WriteCompleted to reach them.
bool CSSLDataTransport::WriteAsync(CSocketIOBuffer* buffer) {
    std::lock_guard<CriticalSection> guard(m_sendLock);
    if (!m_lower || buffer == nullptr) {
        return false;
    }
    m_sendQueue.emplace_back(buffer);
    if (m_sendQueue.size() > 1) {
        return true;
    }
    if (!SendQueuedHead()) {
        // Nothing will complete it: later buffers must not wait behind it.
        m_sendQueue.pop_back();
        return false;
    }
    return true;
}

// The lower transport's completion is passed on first. Then the finished head is dropped and the
// next buffer is sent. Each buffer that fails to send is dropped in turn, because no completion
// would come for it, until one goes out or the queue is empty.
void CSSLDataTransport::WriteCompleted() {
    std::lock_guard<CriticalSection> guard(m_sendLock);
    if (m_lower) {
        m_lower->WriteCompleted();
    }
    if (m_sendQueue.empty()) {
        return;
    }
    m_sendQueue.pop_front();
    while (!m_sendQueue.empty() && !SendQueuedHead()) {
        m_sendQueue.pop_front();
    }
}

// The buffer being written is counted too.
size_t CSSLDataTransport::GetQueuedWriteCount() {
    std::lock_guard<CriticalSection> guard(m_sendLock);
    return m_sendQueue.size();
}

// ---- Asynchronous receiving --------------------------------------------------------------------

void CSSLDataTransport::AddData(CSocketIOBuffer* buffer) {
    SetError(0);
    std::lock_guard<CriticalSection> guard(m_sendLock);
    // A null buffer, or a call before Init has made the allocator, is ignored.
    if (buffer == nullptr || buffer->GetData() == nullptr || m_decryptAllocator == nullptr) {
        return;
    }
    // Bytes that came with the handshake's last message are older than this buffer.
    std::vector<uint8_t> incoming;
    incoming.swap(m_pendingInput);
    incoming.insert(incoming.end(), buffer->GetData(), buffer->GetData() + buffer->GetUsed());

    size_t offset = 0;
    // State 0 collects a header, and state 1 collects the m_assemblyLength body bytes after it.
    // Partial data stays in m_assemblyBuffer between calls. So a header that arrives as 3 bytes
    // and then 2 is completed by the second call.
    while (offset < incoming.size() && m_assemblyBuffer) {
        const size_t have = m_assemblyBuffer->GetUsed();
        const size_t want =
            m_assemblyState == 0 ? kRecordHeaderSize : kRecordHeaderSize + m_assemblyLength;
        const size_t take = std::min(want - have, incoming.size() - offset);
        m_assemblyBuffer->Append(incoming.data() + offset, take);
        offset += take;
        // Not enough for the current part yet. Every incoming byte is already in the assembly
        // buffer, so nothing is lost by stopping.
        if (m_assemblyBuffer->GetUsed() < want) {
            break;
        }
        if (m_assemblyState == 0) {
            const uint8_t* header = m_assemblyBuffer->GetData();
            m_assemblyLength = (static_cast<uint64_t>(header[3]) << 8) | header[4];
            if (m_assemblyLength == 0 ||
                m_assemblyLength > m_assemblyBuffer->GetCapacity() - kRecordHeaderSize) {
                // The stream is out of step: nothing after this header can be trusted.
                ORVEL_LOGA(LOG_ERROR, "SSLTunnel: SSL body size error: %d.\n",
                           static_cast<int>(m_assemblyLength));
                // The rest of the incoming bytes are dropped, and the next call starts again at a
                // header.
                m_assemblyBuffer->ResetForReuse();
                return;
            }
            m_assemblyState = 1;
            continue;
        }
        BufferPtr plain;
        // This deadline bounds only a renegotiation that the record may start.
        const RecordOutcome outcome =
            Decrypt(m_assemblyBuffer.Get(), &plain, ::GetTickCount() + m_handshakeTimeoutMs);
        if (outcome == RecordOutcome::kPlain) {
            if (g_debugLogging.load()) {
                ORVEL_LOGA(LOG_INFO, "SSLTunnel: AddData: incoming ssl data\n");
            }
            m_received.push_back(std::move(plain));
        } else if (outcome == RecordOutcome::kFailed) {
            ORVEL_LOGA(LOG_ERROR, "SSLTunnel: AddData: decrypt failed\n");
        }
        // Each record gets a fresh buffer, because the plaintext queued above views the old one
        // and keeps it alive.
        m_assemblyBuffer = BufferPtr::Adopt(m_decryptAllocator->Allocate());
        m_assemblyState = 0;
    }
}

// Hands the oldest plaintext buffer, with its reference, to the caller; returns null when nothing
// is queued.
CSocketIOBuffer* CSSLDataTransport::TakeData() {
    std::lock_guard<CriticalSection> guard(m_sendLock);
    if (m_received.empty()) {
        return nullptr;
    }
    CSocketIOBuffer* oldest = m_received.front().Detach();
    m_received.pop_front();
    return oldest;
}

// ---- Forwarded operations --------------------------------------------------------------------

void CSSLDataTransport::Close() {
    // Only the lower transport is closed; the security context and the queues are left as they
    // are.
    SetError(0);
    if (m_lower) {
        m_lower->Close();
    }
}

// A stream over TCP becomes the TLS stream type and a datagram transport keeps its type. Any other
// type, or no transport, is reported as other.
uint16_t CSSLDataTransport::GetTransportType() {
    if (!m_lower) {
        return TRANSPORT_OTHER;
    }
    switch (m_lower->GetTransportType()) {
        case TRANSPORT_TCP:
            return TRANSPORT_TLS_STREAM;
        case TRANSPORT_DATAGRAM:
            return TRANSPORT_DATAGRAM;
        default:
            return TRANSPORT_OTHER;
    }
}

SockAddrHost CSSLDataTransport::GetLocalAddress() {
    return m_lower ? m_lower->GetLocalAddress() : SockAddrHost();
}

SockAddrHost CSSLDataTransport::GetRemoteAddress() {
    return m_lower ? m_lower->GetRemoteAddress() : SockAddrHost();
}

uint16_t CSSLDataTransport::GetRemotePort() {
    return m_lower ? m_lower->GetRemotePort() : 0;
}

void CSSLDataTransport::StartRead() {
    if (m_lower) {
        m_lower->StartRead();
    }
}
