// The TLS records target: the bytes a gateway sends after the handshake go through the real TLS
// transport, on its synchronous road (ReadSync) and on its asynchronous one (AddData, TakeData),
// over a scripted lower transport. A stand-in for Schannel behind the SSPI function table
// decrypts by the record framing it is given, as Schannel does: an incomplete record, data,
// empty plaintext, a renegotiation request, a close notify, errors.
#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

#include "fuzz/Fuzz.h"
#include "fuzz/ScratchRoots.h"
#include "fuzz/ScriptedTransport.h"
#include "support/SspiStandIn.h"
#include "tunnel/CSSLDataTransport.h"

namespace fuzz {

namespace {

using OrvelSocket::CSocketIOBuffer;

constexpr unsigned long kHeader = 5;
constexpr unsigned long kTrailer = 16;
constexpr unsigned long kMaxMessage = 16384;
// The longest record body a TLS peer may send (plaintext, compression and MAC overhead).
constexpr size_t kMaxRecordBody = kMaxMessage + 2048;
// How late a read may end after its bound on a busy machine.
constexpr DWORD kReadSlackMs = 1000;

constexpr uint8_t kHandshake = 0x16;
constexpr uint8_t kAlert = 0x15;
constexpr uint8_t kApplicationData = 0x17;

// The scripted gateway's self-signed certificate (CN=gateway).
const unsigned char kGatewayCertificate[] = {
    0x30, 0x82, 0x01, 0x7b, 0x30, 0x82, 0x01, 0x21, 0xa0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x14, 0x4e,
    0x83, 0x32, 0xb5, 0xc1, 0x67, 0x11, 0xae, 0xd9, 0x7e, 0xd3, 0xa6, 0x60, 0xe3, 0x8d, 0x99, 0x0c,
    0x19, 0xe6, 0x42, 0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02, 0x30,
    0x12, 0x31, 0x10, 0x30, 0x0e, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x07, 0x67, 0x61, 0x74, 0x65,
    0x77, 0x61, 0x79, 0x30, 0x20, 0x17, 0x0d, 0x32, 0x36, 0x31, 0x32, 0x31, 0x33, 0x31, 0x34, 0x32,
    0x34, 0x30, 0x32, 0x5a, 0x18, 0x0f, 0x32, 0x31, 0x32, 0x36, 0x31, 0x31, 0x31, 0x39, 0x31, 0x34,
    0x32, 0x34, 0x30, 0x32, 0x5a, 0x30, 0x12, 0x31, 0x10, 0x30, 0x0e, 0x06, 0x03, 0x55, 0x04, 0x03,
    0x0c, 0x07, 0x67, 0x61, 0x74, 0x65, 0x77, 0x61, 0x79, 0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a,
    0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07,
    0x03, 0x42, 0x00, 0x04, 0xa4, 0x29, 0x0f, 0x56, 0xf8, 0x44, 0xfc, 0x98, 0x1c, 0x70, 0x0e, 0x14,
    0xd1, 0xe5, 0x5d, 0x55, 0x46, 0x6a, 0x58, 0x50, 0x3d, 0x6e, 0x3a, 0xff, 0x02, 0xda, 0xfe, 0xe6,
    0x61, 0x0e, 0xe2, 0xb8, 0xd9, 0xa8, 0x8d, 0x64, 0x5d, 0x1e, 0x17, 0xe9, 0x13, 0x7f, 0xff, 0x10,
    0xbe, 0x0a, 0xc8, 0x11, 0x8f, 0x63, 0x5d, 0x66, 0x98, 0xc6, 0xda, 0x3d, 0xda, 0x42, 0x55, 0x1a,
    0x22, 0xf9, 0x5a, 0x5a, 0xa3, 0x53, 0x30, 0x51, 0x30, 0x1d, 0x06, 0x03, 0x55, 0x1d, 0x0e, 0x04,
    0x16, 0x04, 0x14, 0x1d, 0x16, 0x2d, 0x0e, 0xe8, 0x8b, 0x10, 0x7c, 0x4a, 0xa3, 0xd5, 0xa6, 0x14,
    0x6b, 0x65, 0x8b, 0xdf, 0x40, 0x77, 0xe8, 0x30, 0x1f, 0x06, 0x03, 0x55, 0x1d, 0x23, 0x04, 0x18,
    0x30, 0x16, 0x80, 0x14, 0x1d, 0x16, 0x2d, 0x0e, 0xe8, 0x8b, 0x10, 0x7c, 0x4a, 0xa3, 0xd5, 0xa6,
    0x14, 0x6b, 0x65, 0x8b, 0xdf, 0x40, 0x77, 0xe8, 0x30, 0x0f, 0x06, 0x03, 0x55, 0x1d, 0x13, 0x01,
    0x01, 0xff, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xff, 0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48,
    0xce, 0x3d, 0x04, 0x03, 0x02, 0x03, 0x48, 0x00, 0x30, 0x45, 0x02, 0x20, 0x49, 0xb4, 0xfd, 0xde,
    0x2f, 0xee, 0xd5, 0x64, 0xac, 0xde, 0x35, 0xb0, 0xa2, 0x42, 0x28, 0x88, 0x56, 0x1f, 0x6e, 0xe8,
    0x30, 0xec, 0xbf, 0xce, 0xc5, 0x07, 0x29, 0xa9, 0xb0, 0x84, 0xab, 0x08, 0x02, 0x21, 0x00, 0xa5,
    0x64, 0x87, 0xc3, 0x06, 0x7a, 0x99, 0x08, 0x36, 0x77, 0x99, 0xf2, 0xf5, 0x47, 0xcf, 0xdb, 0x1c,
    0x7e, 0xca, 0xa5, 0x22, 0xd8, 0x3c, 0x94, 0x9a, 0x64, 0xef, 0xc1, 0xab, 0x88, 0x54, 0xe8};

struct StandIn {
    PCCERT_CONTEXT server = nullptr;
    std::string decrypted;  // the plaintext DecryptMessage handed out, in order
    ULONG_PTR nextHandle = 1;
} g_standIn;

// The size of the whole record at the start of bytes; 0 when it is not all there yet.
size_t WholeRecord(const uint8_t* bytes, size_t size) {
    if (size < kHeader) {
        return 0;
    }
    const size_t body = (static_cast<size_t>(bytes[3]) << 8) | bytes[4];
    return size >= kHeader + body ? kHeader + body : 0;
}

size_t MissingBytes(const uint8_t* bytes, size_t size) {
    if (size < kHeader) {
        return kHeader - size;
    }
    return kHeader + ((static_cast<size_t>(bytes[3]) << 8) | bytes[4]) - size;
}

bool BadHeader(const uint8_t* bytes, size_t size) {
    return size >= kHeader &&
           (bytes[1] != 3 || ((static_cast<size_t>(bytes[3]) << 8) | bytes[4]) > kMaxRecordBody);
}

SECURITY_STATUS SEC_ENTRY Acquire(SEC_WCHAR*, SEC_WCHAR*, ULONG, void*, void*, SEC_GET_KEY_FN,
                                  void*, PCredHandle credential, PTimeStamp) {
    credential->dwLower = g_standIn.nextHandle++;
    credential->dwUpper = 0;
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY FreeCredentials(PCredHandle) {
    return SEC_E_OK;
}

// The client's side of a handshake: the first call makes the hello; later calls take one whole
// handshake record of the server's (a body starting with 'C' asks for another flight) and hand
// back what follows it as extra input.
SECURITY_STATUS SEC_ENTRY Initialize(PCredHandle, PCtxtHandle, SEC_WCHAR*, ULONG, ULONG, ULONG,
                                     PSecBufferDesc input, ULONG, PCtxtHandle newContext,
                                     PSecBufferDesc output, PULONG, PTimeStamp) {
    if (input == nullptr) {
        return testsupport::ClientHello(newContext, output);
    }
    SecBuffer* in = input->pBuffers;
    const auto* bytes = static_cast<const uint8_t*>(in[0].pvBuffer);
    const size_t size = in[0].cbBuffer;
    if (BadHeader(bytes, size) || (size >= 1 && bytes[0] != kHandshake)) {
        return SEC_E_ILLEGAL_MESSAGE;
    }
    const size_t record = WholeRecord(bytes, size);
    if (record == 0) {
        in[1] = {static_cast<unsigned long>(MissingBytes(bytes, size)), SECBUFFER_MISSING, nullptr};
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    if (size > record) {
        in[1] = {static_cast<unsigned long>(size - record), SECBUFFER_EXTRA, nullptr};
    }
    if (record > kHeader && bytes[kHeader] == 'C') {
        output->pBuffers[0].pvBuffer =
            testsupport::AllocSspiText("CLIENT-STEP", &output->pBuffers[0].cbBuffer);
        return SEC_I_CONTINUE_NEEDED;
    }
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY DeleteContext(PCtxtHandle) {
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY Query(PCtxtHandle, ULONG attribute, void* buffer) {
    if (attribute == SECPKG_ATTR_STREAM_SIZES) {
        *static_cast<SecPkgContext_StreamSizes*>(buffer) = {kHeader, kTrailer, kMaxMessage, 4, 16};
        return SEC_E_OK;
    }
    if (attribute == SECPKG_ATTR_REMOTE_CERT_CONTEXT && g_standIn.server != nullptr) {
        *static_cast<PCCERT_CONTEXT*>(buffer) = ::CertDuplicateCertificateContext(g_standIn.server);
        return SEC_E_OK;
    }
    return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS SEC_ENTRY Encrypt(PCtxtHandle, ULONG, PSecBufferDesc, ULONG) {
    return SEC_E_UNSUPPORTED_FUNCTION;
}

// Decrypts the record at the start of the data buffer. "Encryption" is a trailer behind the
// plaintext; records of other types or versions, and records too short for the trailer, fail as
// they would with Schannel.
SECURITY_STATUS SEC_ENTRY Decrypt(PCtxtHandle, PSecBufferDesc message, ULONG, PULONG) {
    if (message == nullptr || message->cBuffers < 4) {
        return SEC_E_INVALID_TOKEN;
    }
    SecBuffer* buffers = message->pBuffers;
    auto* bytes = static_cast<uint8_t*>(buffers[0].pvBuffer);
    const size_t size = buffers[0].cbBuffer;
    if (BadHeader(bytes, size)) {
        return SEC_E_ILLEGAL_MESSAGE;
    }
    const size_t record = WholeRecord(bytes, size);
    if (record == 0) {
        buffers[0].BufferType = SECBUFFER_MISSING;
        buffers[0].cbBuffer = static_cast<unsigned long>(MissingBytes(bytes, size));
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    const auto setExtra = [&]() {
        if (size > record) {
            buffers[3] = {static_cast<unsigned long>(size - record), SECBUFFER_EXTRA,
                          bytes + record};
        }
    };
    const uint8_t type = bytes[0];
    if (type == kHandshake) {
        // A hello request: the caller runs a handshake before the next record.
        setExtra();
        return SEC_I_RENEGOTIATE;
    }
    if ((type != kApplicationData && type != kAlert) || record < kHeader + kTrailer) {
        return type == kApplicationData ? SEC_E_DECRYPT_FAILURE : SEC_E_ILLEGAL_MESSAGE;
    }
    const size_t plain = record - kHeader - kTrailer;
    if (type == kAlert) {
        // A close notify ends the stream; any other alert is fatal.
        if (plain == 2 && bytes[kHeader] == 1 && bytes[kHeader + 1] == 0) {
            return SEC_I_CONTEXT_EXPIRED;
        }
        return SEC_E_ILLEGAL_MESSAGE;
    }
    g_standIn.decrypted.append(reinterpret_cast<const char*>(bytes + kHeader), plain);
    buffers[0] = {kHeader, SECBUFFER_STREAM_HEADER, bytes};
    buffers[1] = {static_cast<unsigned long>(plain), SECBUFFER_DATA, bytes + kHeader};
    buffers[2] = {kTrailer, SECBUFFER_STREAM_TRAILER, bytes + kHeader + plain};
    setExtra();
    return SEC_E_OK;
}

// The stand-in in the SSPI table for as long as it lives.
class StandInScope {
public:
    StandInScope() {
        if (g_standIn.server == nullptr) {
            g_standIn.server = ::CertCreateCertificateContext(
                X509_ASN_ENCODING, kGatewayCertificate, sizeof(kGatewayCertificate));
        }
        g_standIn.decrypted.clear();
        SspiFunctions functions = RealSspiFunctions();
        functions.acquireCredentialsHandle = Acquire;
        functions.freeCredentialsHandle = FreeCredentials;
        functions.initializeSecurityContext = Initialize;
        functions.deleteSecurityContext = DeleteContext;
        functions.queryContextAttributes = Query;
        functions.freeContextBuffer = testsupport::FreeSspiText;
        functions.encryptMessage = Encrypt;
        functions.decryptMessage = Decrypt;
        SetSspiFunctions(&functions);
    }
    ~StandInScope() { SetSspiFunctions(nullptr); }
    StandInScope(const StandInScope&) = delete;
    StandInScope& operator=(const StandInScope&) = delete;
};

// The server's last handshake flight, after which the input follows.
const std::string kServerFlight(
    "\x16\x03\x03\x00\x08"
    "FINISHED",
    13);

std::string Record(uint8_t type, const std::string& plain) {
    const size_t length = plain.size() + kTrailer;
    std::string record = {static_cast<char>(type), '\x03', '\x03', static_cast<char>(length >> 8),
                          static_cast<char>(length & 0xFF)};
    return record + plain + std::string(kTrailer, '\0');
}

// A transport through its handshake over lower; null (the case failed) when it does not finish.
CSSLDataTransport* Connect(Case& c, ScriptedTransport* lower) {
    CSSLDataTransport* tls =
        new CSSLDataTransport(lower, "gateway", 0, true, nullptr, c.rng.OneIn(2));
    lower->Release();
    if (!tls->Init()) {
        c.Fail("the handshake before the records failed");
        tls->Release();
        return nullptr;
    }
    return tls;
}

void CheckPlaintext(Case& c, const std::string& got, const char* road) {
    if (got == g_standIn.decrypted) {
        return;
    }
    if (got.size() > g_standIn.decrypted.size()) {
        c.Fail(std::string(road) + ": more plaintext than the records carried");
    } else {
        c.Fail(std::string(road) + ": plaintext lost or changed");
    }
}

// ReadSync until it fails, with sizes and bounds chosen by the case. One case in sixteen has a
// peer that goes quiet when the input ends, so that the reads end by their bounds.
void SynchronousRoad(Case& c) {
    const size_t size = kServerFlight.size() + c.input.size();
    auto* stream = static_cast<uint8_t*>(c.Output(size));
    std::memcpy(stream, kServerFlight.data(), kServerFlight.size());
    std::memcpy(stream + kServerFlight.size(), c.input.data(), c.input.size());
    auto* lower = new ScriptedTransport(stream, size, c.rng);
    const bool silent = c.rng.OneIn(16);
    if (silent) {
        lower->SetSilentWhenDone(3000);
    }
    CSSLDataTransport* tls = Connect(c, lower);
    if (tls == nullptr) {
        return;
    }
    g_standIn.decrypted.clear();
    std::string got;
    for (;;) {
        const size_t most = 1 + c.rng.Below(c.rng.OneIn(2) ? 64 : 20000);
        const DWORD bound =
            silent ? 20 + static_cast<DWORD>(c.rng.Below(100)) : (c.rng.OneIn(4) ? INFINITE : 1000);
        CSocketIOBuffer* out = nullptr;
        const DWORD start = ::GetTickCount();
        const bool ok = tls->ReadSync(most, &out, bound);
        const DWORD took = ::GetTickCount() - start;
        if (bound != INFINITE && took > bound + kReadSlackMs) {
            c.Fail("a read took " + std::to_string(took) + " ms for a bound of " +
                   std::to_string(bound) + " ms");
        }
        if (ok && (out == nullptr || out->GetUsed() == 0 || out->GetUsed() > most)) {
            c.Fail("a read succeeded with no data or more than was asked for");
        }
        if (ok && out != nullptr) {
            got.append(reinterpret_cast<const char*>(out->GetData()), out->GetUsed());
        }
        if (out != nullptr) {
            out->Release();
        }
        if (!ok || !c.failure.empty()) {
            break;
        }
    }
    CheckPlaintext(c, got, "ReadSync");
    tls->Release();
}

// The same input handed to AddData in pieces lent from the guarded input, the plaintext taken
// with TakeData as it comes.
void AsynchronousRoad(Case& c) {
    auto* lower = new ScriptedTransport(kServerFlight, c.rng);
    CSSLDataTransport* tls = Connect(c, lower);
    if (tls == nullptr) {
        return;
    }
    g_standIn.decrypted.clear();
    auto* input = const_cast<uint8_t*>(c.Bytes());
    std::string got;
    size_t at = 0;
    while (at < c.input.size()) {
        const size_t piece = 1 + c.rng.Below(std::min<size_t>(c.input.size() - at, 3000));
        CSocketIOBuffer* buffer = new CSocketIOBuffer(input + at, piece);
        tls->AddData(buffer);
        buffer->Release();
        at += piece;
        while (CSocketIOBuffer* plain = tls->TakeData()) {
            got.append(reinterpret_cast<const char*>(plain->GetData()), plain->GetUsed());
            plain->Release();
        }
    }
    CheckPlaintext(c, got, "AddData");
    tls->Release();
}

// For the whole run: the stand-in in the SSPI table, and the registry roots redirected (the
// handshake judges the gateway's certificate and remembers it on first contact).
std::unique_ptr<ScratchRoots> g_roots;
std::unique_ptr<StandInScope> g_scope;

void SetUp() {
    g_roots.reset(new ScratchRoots());
    g_scope.reset(new StandInScope());
}

void TearDown() {
    g_scope.reset();
    g_roots.reset();
}

void TlsRecords(Case& c) {
    g_standIn.decrypted.clear();
    if (c.rng.OneIn(2)) {
        SynchronousRoad(c);
    } else {
        AsynchronousRoad(c);
    }
}

}  // namespace

Target TlsRecordsTarget() {
    const std::string data =
        Record(kApplicationData, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nret:1");
    const std::string empty = Record(kApplicationData, "");
    const std::string hello = Record(kHandshake, "HELLO-REQUEST");
    const std::string flight = std::string("\x16\x03\x03\x00\x0c", 5) + "SERVER-FLIGHT";
    return {"tls_records",
            {data, empty + empty + Record(kApplicationData, "data at last"),
             hello + flight + Record(kApplicationData, "after the renegotiation"),
             hello + std::string("\x16\x03\x03\x00\x05", 5) + "CMORE" + flight + data,
             Record(kApplicationData, std::string(200, 'x')) + data,
             Record(kApplicationData, std::string(16000, 'y')),
             data + Record(kAlert, std::string("\x01\x00", 2)) + data,
             data + std::string("\x15\x03\x01\x00\x02\x02\x28", 7),
             std::string("\x17\x03\x03\x00\x00", 5) + data,
             std::string("\x17\x03\x03\xff\xff", 5) + data, data.substr(0, 3)},
            &TlsRecords,
            64 * 1024,
            &SetUp,
            &TearDown};
}

}  // namespace fuzz
