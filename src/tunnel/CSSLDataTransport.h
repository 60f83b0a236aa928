// The TLS layer of the tunnel: wraps another transport (TCP or HTTP proxy) in TLS through
// Schannel, with optional client-certificate authentication and server-certificate
// verification. Synchronous reads and writes serve the portal requests; an asynchronous send
// queue and an incoming-record assembler serve the asynchronous road.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Handle.h"
#include "common/ReferenceCounter.h"
#include "common/RoadResult.h"
#include "socket/CAllocator.h"
#include "tunnel/CertConfiguration.h"
#include "tunnel/ITunnelDataTransport.h"
#include "tunnel/SecurityOwners.h"
#include "tunnel/SspiFunctions.h"

// Error codes a TLS transport stores with SetError.
enum : uint32_t {
    TLS_ERROR_NO_TRANSPORT = RoadCode(RoadStatus::kNoTransport),  // no lower transport or output
    TLS_ERROR_HANDSHAKE = RoadCode(RoadStatus::kTlsHandshake),    // credentials or handshake
    TLS_ERROR_RENEGOTIATE_FAILED = RoadCode(RoadStatus::kTlsRenegotiation),
};

// Asks the user for one of the listed certificate names; returns its index or -1.
using CertificateChooser = std::function<int(const std::vector<std::wstring>& names)>;

// How a TLS transport runs its handshake.
struct TlsOptions {
    int verifyServer = 0;        // non-zero: also log the gateway's certificate chain
    bool autoSelect = true;      // pick a fitting client certificate without asking
    CertificateChooser chooser;  // asks the user when autoSelect is off (may be empty)
    bool sendProbeHello = true;  // send the probe record before the handshake
};

// The 104-byte probe record sent before the handshake, for a given time and OS version code.
std::vector<uint8_t> BuildProbeRecord(uint32_t unixTime, int osVersionCode);
// Logs the kind of a TLS record (alert level and description names for an alert).
void PrintSSLPacketInfo(const uint8_t* record, size_t length);
// Hex dump for the log: lines of 30 bytes, each "XX " then the printable characters.
std::string HexDump(const uint8_t* data, size_t length);

// Verifies a server certificate's chain for the host name with the SSL policy; 0 when valid,
// else the policy or system error.
DWORD VerifyServerCertificate(PCCERT_CONTEXT certificate, const char* serverName, DWORD checks);
// Logs the subject and issuer of a server certificate and of each CA above it.
void DisplayCertChain(PCCERT_CONTEXT certificate);

class CSSLDataTransport : public ITunnelDataTransport {
public:
    // Size of the buffers of synchronous record reading and of the read carry.
    static constexpr size_t kRecordBufferSize = 20480;
    // Size of a TLS record header.
    static constexpr size_t kRecordHeaderSize = 5;
    // Overall bound on the reads of one handshake.
    static constexpr DWORD kHandshakeTimeoutMs = 30000;

    // Takes a reference to the lower transport. serverName may be null.
    CSSLDataTransport(ITunnelDataTransport* lower, const char* serverName, int verifyServer,
                      bool autoSelect, CertificateChooser chooser, bool sendProbeHello);
    CSSLDataTransport(ITunnelDataTransport* lower, const char* serverName,
                      const TlsOptions& options)
        : CSSLDataTransport(lower, serverName, options.verifyServer, options.autoSelect,
                            options.chooser, options.sendProbeHello) {}
    ~CSSLDataTransport() override;

    void SetVPNServerFlag(int value);
    // The gateway's port, the second half of the key under which its certificate is
    // remembered (the lower transport may be a proxy's).
    void SetServerPort(uint16_t port) { m_serverPort = port; }
    // Process-wide debug switch: every record taken in by AddData is logged.
    static void SetDebugLogging(bool on);

    bool Init() override;
    void Close() override;
    uint16_t GetTransportType() override;
    OrvelSocket::SockAddrHost GetLocalAddress() override;
    OrvelSocket::SockAddrHost GetRemoteAddress() override;
    uint16_t GetRemotePort() override;
    bool ReadSync(size_t maxBytes, OrvelSocket::CSocketIOBuffer** out, DWORD timeoutMs) override;
    bool WriteSync(const void* data, size_t length, DWORD timeoutMs) override;
    void StartRead() override;
    bool WriteAsync(OrvelSocket::CSocketIOBuffer* buffer) override;
    void WriteCompleted() override;
    void AddData(OrvelSocket::CSocketIOBuffer* buffer) override;
    OrvelSocket::CSocketIOBuffer* TakeData() override;

    // Stream sizes learned after the handshake.
    const SecPkgContext_StreamSizes& GetStreamSizes() const { return m_streamSizes; }
    // Where the client-certificate settings are read from (tests point it elsewhere).
    CertConfiguration& GetCertConfiguration() { return m_certConfiguration; }
    // Client certificates found for the gateway's certificate request.
    size_t GetCandidateCount() const { return m_candidates.size(); }
    // The current user's and the local machine's "MY" stores, once Init opened them.
    HCERTSTORE GetUserStore() const { return m_userStore.get(); }
    HCERTSTORE GetMachineStore() const { return m_machineStore.get(); }
    // How long Init's handshake (both attempts) may wait on the peer in all; tests shorten it.
    void SetHandshakeTimeout(DWORD timeoutMs) { m_handshakeTimeoutMs = timeoutMs; }
    // Buffers queued by WriteAsync, the one being sent included.
    size_t GetQueuedWriteCount();

private:
    // One handshake attempt (0 or 1) with fresh credentials; its reads end by the deadline (a
    // GetTickCount value).
    bool SSLHandshake(int attempt, DWORD deadline);
    // Builds the Schannel credential's protocol set for this attempt and logs it.
    DWORD SelectProtocols(int attempt, bool forCertificate) const;
    // Acquires Schannel credentials (with the client certificate, if any) into m_credentials,
    // freeing the ones held before; nothing changes on failure.
    bool AcquireCredentials(DWORD protocols, PCCERT_CONTEXT certificate);
    // The token exchange with the server until the context is complete or the deadline passes.
    bool HandshakeLoop(DWORD deadline);
    // Calls InitializeSecurityContext over the held input; handles a certificate request and
    // input that holds more than the current step took. token receives any token to send.
    SECURITY_STATUS HandshakeStep(std::vector<uint8_t>& input, size_t* held, SspiBuffer& token);
    // Sends the handshake token, if there is one.
    bool SendToken(const SspiBuffer& token, const char* failureText, const char* successText);
    // Reads at most maxBytes of handshake input, within the handshake's remaining time.
    bool ReadHandshakeData(std::vector<uint8_t>& input, size_t* held, DWORD deadline);

    void SendProbeRecord();
    bool QueryStreamSizes();
    // Judges the server's certificate for the gateway (GatewayTrust); false refuses the peer,
    // for good: once refused, this transport checks nothing again.
    bool CheckServer();
    // The gateway's name for server name indication and the name check; null when none.
    wchar_t* TargetName();

    // Reads exactly n bytes into the buffer after its used bytes, by the deadline (a GetTickCount
    // value).
    bool RecvDataBySpecifiedLength(OrvelSocket::CSocketIOBuffer* buffer, size_t n, DWORD deadline);
    // What reading or decrypting one record gave: plaintext (possibly none), a finished
    // renegotiation (the caller reads the next record), or a failure.
    enum class RecordOutcome { kPlain, kRenegotiated, kFailed };
    // Reads and decrypts one record; the plaintext (possibly null) comes back in *plain.
    RecordOutcome ReadRecord(RefPtr<OrvelSocket::CSocketIOBuffer>* plain, DWORD timeoutMs);
    // Decrypts a whole record in place; *plain receives a buffer over the plaintext, holding a
    // reference on the record, or null. A renegotiation the record asks for ends by the deadline
    // (a GetTickCount value) or the handshake's own bound, whichever comes first.
    RecordOutcome Decrypt(OrvelSocket::CSocketIOBuffer* record,
                          RefPtr<OrvelSocket::CSocketIOBuffer>* plain, DWORD deadline);
    // Encrypts n bytes into a buffer from encryptAllocator; null on failure.
    RefPtr<OrvelSocket::CSocketIOBuffer> Encrypt(const uint8_t* data, size_t n);
    // Encrypts and hands the queue's head to the lower transport; sendLock held.
    bool SendQueuedHead();

    // Client certificates.
    bool FillCertContext();
    bool IsExistTheCert(PCCERT_CONTEXT certificate, bool fromLocalMachine);
    bool CreateClientCredential();
    void OpenCertStores();

    // Members are destroyed in the reverse order of their declaration, and the order below is
    // the teardown: the lower transport is released last; certificates are freed before their
    // stores close; the context is deleted before its credentials are freed; every buffer goes
    // back before the allocators it came from.
    RefPtr<ITunnelDataTransport> m_lower;
    UniqueCertStore m_userStore;
    UniqueCertStore m_machineStore;
    SspiHandle m_credentials;
    SspiHandle m_context;
    CertConfiguration m_certConfiguration;
    std::vector<UniqueCertContext> m_candidates;
    bool m_candidatesFilled = false;
    uint32_t m_nextCandidate = 0;
    bool m_autoSelect;
    bool m_sendProbeHello;
    int m_verifyServer;
    char m_serverName[MAX_PATH] = {};
    std::wstring m_targetName;
    uint16_t m_serverPort = 0;
    bool m_serverRefused = false;
    // The fingerprint of the server certificate already accepted on this connection.
    std::string m_trustedFingerprint;
    CertificateChooser m_chooser;
    SecPkgContext_StreamSizes m_streamSizes = {};
    int m_vpnServerFlag = 0;
    int m_commandLineFlag = 0;
    int m_attempt = 0;
    DWORD m_handshakeTimeoutMs = kHandshakeTimeoutMs;
    // Ciphertext that arrived with the server's last handshake message, read before the
    // lower transport.
    std::vector<uint8_t> m_pendingInput;
    std::unique_ptr<OrvelSocket::CAllocator> m_encryptAllocator;
    std::unique_ptr<OrvelSocket::CAllocator> m_decryptAllocator;
    RefPtr<OrvelSocket::CSocketIOBuffer> m_recordBuffer;
    RefPtr<OrvelSocket::CSocketIOBuffer> m_carryBuffer;
    CriticalSection m_sendLock;
    // Guarded by m_sendLock: the record being assembled, the plaintext taken in, the queue.
    uint32_t m_assemblyState = 0;
    uint64_t m_assemblyLength = 0;
    RefPtr<OrvelSocket::CSocketIOBuffer> m_assemblyBuffer;
    std::deque<RefPtr<OrvelSocket::CSocketIOBuffer>> m_received;
    std::deque<RefPtr<OrvelSocket::CSocketIOBuffer>> m_sendQueue;
};
