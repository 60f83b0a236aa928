// The floor of one portal request on this machine: a plain blocking client (Winsock and the
// platform's TLS package, nothing else) that does the same work on the wire as the product's
// tunnel: resolve, connect, the probe record, a fresh handshake with manual validation, the
// same server-certificate chain check, the same GET, the reply read to its announced length,
// close. Each phase's time can be recorded, to set beside the product's.
#pragma once

#define SECURITY_WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "common/OSVersion.h"
#include "portal/HttpHeads.h"
#include "tunnel/CSSLDataTransport.h"

namespace bench {

// The phases of one lean request, in seconds.
struct LeanPhases {
    // The phases come in this order within one request. Each Mark adds the time since the previous
    // mark to the slot it names, so when Run gives up early, the time since its last mark lands in
    // kRead, which Get marks anyway. kCount only sizes the arrays and is not a phase.
    enum Phase {
        kResolve,
        kConnect,
        kProbe,
        kCredentials,
        kHandshake,
        kCertCheck,
        kWrite,
        kRead,
        kClose,
        kCount
    };
    // Times are added with +=, so one LeanPhases handed to many Get calls collects their totals;
    // it starts at zero.
    double seconds[kCount] = {};
    // phase must lie in [0, kCount); there is no check.
    static const char* Name(int phase) {
        static const char* const names[kCount] = {"resolve",     "connect",   "probe",
                                                  "credentials", "handshake", "cert_check",
                                                  "write",       "read",      "close"};
        return names[phase];
    }
};

class LeanTlsClient {
public:
    // One GET of target from host:port with the cookie; true when a 200 reply whose body holds
    // "ret:1" came back. phases (may be null) receives each phase's time.
    static bool Get(const char* host, uint16_t port, const std::string& target,
                    const std::string& cookie, LeanPhases* phases) {
        // The constructor starts the clock, and Run marks the phases through kWrite. The read is
        // marked here whether Run succeeded or not, and Shut's release of context, credentials and
        // socket is timed as kClose. The destructor's Shut then finds everything released and does
        // nothing.
        LeanTlsClient client(phases);
        const bool ok = client.Run(host, port, target, cookie);
        client.Mark(LeanPhases::kRead);
        client.Shut();
        client.Mark(LeanPhases::kClose);
        return ok;
    }

private:
    // mark_ starts at construction, so kResolve also holds the time from here to the lookup's end.
    explicit LeanTlsClient(LeanPhases* phases) : phases_(phases), mark_(Now()) {}
    ~LeanTlsClient() { Shut(); }

    void Mark(int phase) {
        const double now = Now();
        if (phases_ != nullptr) {
            phases_->seconds[phase] += now - mark_;
        }
        mark_ = now;
    }

    // Each handle is zeroed or invalidated once freed, so a second Shut is harmless. A zero
    // credential or context handle means it was never acquired.
    void Shut() {
        if (context_.dwLower != 0 || context_.dwUpper != 0) {
            DeleteSecurityContext(&context_);
            context_ = {};
        }
        if (credentials_.dwLower != 0 || credentials_.dwUpper != 0) {
            FreeCredentialsHandle(&credentials_);
            credentials_ = {};
        }
        if (socket_ != INVALID_SOCKET) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }

    // send may take fewer bytes than offered, so the loop resends the rest until all are out; any
    // error or zero return fails the whole write.
    bool SendAll(const void* data, size_t length) {
        const char* bytes = static_cast<const char*>(data);
        while (length > 0) {
            const int sent = send(socket_, bytes, static_cast<int>(length), 0);
            if (sent <= 0) {
                return false;
            }
            bytes += sent;
            length -= static_cast<size_t>(sent);
        }
        return true;
    }

    // Appends what the socket has (at least one byte) to in_; false on close or error.
    bool Receive() {
        // One recv of at most 16 KiB; it blocks until at least one byte, close or error.
        char chunk[16384];
        const int got = recv(socket_, chunk, sizeof(chunk), 0);
        if (got <= 0) {
            return false;
        }
        in_.append(chunk, static_cast<size_t>(got));
        return true;
    }

    bool Run(const char* host, uint16_t port, const std::string& target,
             const std::string& cookie) {
        addrinfo hints = {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        if (getaddrinfo(host, service.c_str(), &hints, &found) != 0 || found == nullptr) {
            return false;
        }
        Mark(LeanPhases::kResolve);
        // Addresses are tried in the order getaddrinfo gives them. The loop ends at the first one
        // that connects, and a failed socket or connect leaves socket_ invalid so the next is
        // tried.
        for (addrinfo* a = found; a != nullptr && socket_ == INVALID_SOCKET; a = a->ai_next) {
            socket_ = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (socket_ != INVALID_SOCKET &&
                connect(socket_, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
                closesocket(socket_);
                socket_ = INVALID_SOCKET;
            }
        }
        freeaddrinfo(found);
        if (socket_ == INVALID_SOCKET) {
            return false;
        }
        Mark(LeanPhases::kConnect);
        // The probe record goes out in the clear before any TLS byte. It is built from the current
        // time in seconds and the OS version code.
        const std::vector<uint8_t> probe =
            BuildProbeRecord(static_cast<uint32_t>(std::time(nullptr)), GetOSVersionCode());
        if (!SendAll(probe.data(), probe.size())) {
            return false;
        }
        Mark(LeanPhases::kProbe);
        SCHANNEL_CRED credential = {};
        credential.dwVersion = SCHANNEL_CRED_VERSION;
        // No default client certificate is offered. Manual validation keeps Schannel from judging
        // the server certificate during the handshake, which lets the simulator's self-signed one
        // through; the explicit check below takes its place.
        credential.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
        wchar_t package[] = UNISP_NAME_W;
        TimeStamp expiry;
        if (AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &credential,
                                      nullptr, nullptr, &credentials_, &expiry) != SEC_E_OK) {
            // Cleared so that Shut never frees a handle the call did not fill.
            credentials_ = {};
            return false;
        }
        Mark(LeanPhases::kCredentials);
        if (!Handshake(host)) {
            return false;
        }
        Mark(LeanPhases::kHandshake);
        // The peer's certificate can only be had once the handshake is complete; this reference is
        // freed right after the check.
        PCCERT_CONTEXT remote = nullptr;
        if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) !=
                SEC_E_OK ||
            remote == nullptr) {
            return false;
        }
        // The same chain check the tunnel makes (the simulator's certificate is self-signed, so
        // the answer is a refusal the client then overrides, as a remembered gateway is).
        VerifyServerCertificate(remote, host, 0);
        CertFreeCertificateContext(remote);
        Mark(LeanPhases::kCertCheck);
        // Write needs the header and trailer sizes of this context to lay out a record.
        if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
            return false;
        }
        const std::string request = BuildPortalRequest(target, host, cookie);
        if (!Write(request)) {
            return false;
        }
        Mark(LeanPhases::kWrite);
        return ReadReply();
    }

    // The first call passes no context and no input token; later calls pass context_ as both input
    // and output. ISC_REQ_ALLOCATE_MEMORY makes the package allocate each output token, which is
    // sent and then freed with FreeContextBuffer.
    bool Handshake(const char* host) {
        std::wstring name(host, host + std::strlen(host));
        const ULONG wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                             ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                             ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
        bool first = true;
        for (;;) {
            SecBuffer inBuffers[2] = {
                {static_cast<unsigned long>(in_.size()), SECBUFFER_TOKEN, &in_[0]},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuffers};
            SecBuffer outBuffer = {0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuffer};
            ULONG attributes = 0;
            TimeStamp expiry;
            const SECURITY_STATUS status = InitializeSecurityContextW(
                &credentials_, first ? nullptr : &context_, &name[0], wanted, 0,
                SECURITY_NATIVE_DREP, first ? nullptr : &inDesc, 0, &context_, &outDesc,
                &attributes, &expiry);
            first = false;
            if (outBuffer.cbBuffer > 0 && outBuffer.pvBuffer != nullptr) {
                const bool sent = SendAll(outBuffer.pvBuffer, outBuffer.cbBuffer);
                FreeContextBuffer(outBuffer.pvBuffer);
                if (!sent) {
                    return false;
                }
            }
            // The record in in_ is not whole yet: in_ is kept, more bytes are appended, and the
            // same input is offered again.
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                if (!Receive()) {
                    return false;
                }
                continue;
            }
            if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
                return false;
            }
            // Bytes past the consumed handshake messages sit at the end of in_. For example, with
            // 300 bytes in and 37 extra, the first 263 are erased and the 37 are kept for the next
            // call or for ReadReply.
            if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0) {
                in_.erase(0, in_.size() - inBuffers[1].cbBuffer);
            } else {
                in_.clear();
            }
            if (status == SEC_E_OK) {
                return true;
            }
            // The package is only fed new bytes when nothing is left over; leftover bytes are
            // offered first.
            if (in_.empty() && !Receive()) {
                return false;
            }
        }
    }

    // Header, data and trailer lie side by side in one buffer, and EncryptMessage works on them in
    // place. The send length is summed from the sizes the call hands back, since the trailer it
    // writes may be shorter than cbTrailer.
    bool Write(const std::string& plain) {
        std::vector<char> record(sizes_.cbHeader + plain.size() + sizes_.cbTrailer);
        std::memcpy(record.data() + sizes_.cbHeader, plain.data(), plain.size());
        SecBuffer buffers[4] = {
            {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
            {static_cast<unsigned long>(plain.size()), SECBUFFER_DATA,
             record.data() + sizes_.cbHeader},
            {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER,
             record.data() + sizes_.cbHeader + plain.size()},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
        if (EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) {
            return false;
        }
        return SendAll(record.data(),
                       buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    }

    // Decrypts records until the head and the announced body are in; true on a 200 whose body
    // holds "ret:1".
    bool ReadReply() {
        std::string plain;
        for (;;) {
            // The head is checked before more is decrypted, so a reply already complete ends the
            // loop.
            const size_t end = plain.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The 15 skipped characters are "Content-Length:". With the blank line at 100 and
                // a length of 20, the reply is complete at 124 bytes. The search is
                // case-sensitive, and no header counts as an empty body.
                const size_t at = plain.find("Content-Length:");
                const size_t length = at == std::string::npos
                                          ? 0
                                          : std::strtoul(plain.c_str() + at + 15, nullptr, 10);
                if (plain.size() >= end + 4 + length) {
                    return plain.compare(0, 12, "HTTP/1.1 200") == 0 &&
                           plain.find("ret:1", end) != std::string::npos;
                }
            }
            // Bytes left from the handshake are decrypted before the socket is read again.
            if (in_.empty() && !Receive()) {
                return false;
            }
            SecBuffer buffers[4] = {
                {static_cast<unsigned long>(in_.size()), SECBUFFER_DATA, &in_[0]},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
            // Decryption is in place; the package sets the buffer types, and they are scanned for
            // the plaintext and any bytes of the next record.
            const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                if (!Receive()) {
                    return false;
                }
                continue;
            }
            if (status != SEC_E_OK) {
                return false;
            }
            size_t extra = 0;
            for (const SecBuffer& b : buffers) {
                if (b.BufferType == SECBUFFER_DATA) {
                    plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
                } else if (b.BufferType == SECBUFFER_EXTRA) {
                    extra = b.cbBuffer;
                }
            }
            // Only the trailing extra bytes, the start of the next record, stay in in_.
            in_.erase(0, in_.size() - extra);
        }
    }

    LeanPhases* phases_;
    double mark_;
    SOCKET socket_ = INVALID_SOCKET;
    CredHandle credentials_ = {};
    CtxtHandle context_ = {};
    SecPkgContext_StreamSizes sizes_ = {};
    // Received ciphertext not yet used. Handshake and ReadReply both work on it, so what the
    // handshake leaves here is where the reply begins.
    std::string in_;
};

}  // namespace bench
