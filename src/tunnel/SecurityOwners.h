// Owners for what the security packages and the certificate store hand out: SSPI credentials
// and security contexts, output tokens the package allocated, certificate stores, contexts and
// chains. Each frees its object when it goes, so no caller keeps a release order by hand.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>

#include <memory>
#include <utility>

// The free function of an SSPI handle: FreeCredentialsHandle or DeleteSecurityContext.
using SspiHandleFree = SECURITY_STATUS(SEC_ENTRY*)(PSecHandle);
// The free function of memory a security package allocated.
using SspiMemoryFree = SECURITY_STATUS(SEC_ENTRY*)(PVOID);

// Owns one SSPI handle (credentials or a security context) and frees it with the function it
// was given, so that a handle made through a test's stand-in goes back to that stand-in.
class SspiHandle {
public:
    explicit SspiHandle(SspiHandleFree free) : free_(free) { SecInvalidateHandle(&handle_); }
    ~SspiHandle() { Reset(); }
    SspiHandle(const SspiHandle&) = delete;
    SspiHandle& operator=(const SspiHandle&) = delete;

    // The handle's storage. A call that makes a context writes it here; MarkHeld then takes it.
    SecHandle* get() { return &handle_; }
    // Null while nothing is held (the "no context yet" argument of a first call).
    SecHandle* GetIfHeld() { return held_ ? &handle_ : nullptr; }
    bool held() const { return held_; }
    // The handle a successful call wrote into get() is now owned.
    void MarkHeld() { held_ = true; }
    // Takes over a handle a successful call made elsewhere; the one held before is freed first.
    void Adopt(const SecHandle& handle) {
        Reset();
        handle_ = handle;
        held_ = true;
    }
    void Reset() {
        if (held_) {
            free_(&handle_);
            held_ = false;
        }
        SecInvalidateHandle(&handle_);
    }

private:
    SspiHandleFree free_;
    SecHandle handle_;
    bool held_ = false;
};

// Owns the memory a security package allocated for a call: the output token of a context call
// made with ISC_REQ_ALLOCATE_MEMORY, or what an attribute query returned.
class SspiBuffer {
public:
    explicit SspiBuffer(SspiMemoryFree free) : free_(free) {}
    ~SspiBuffer() { Reset(); }
    SspiBuffer(const SspiBuffer&) = delete;
    SspiBuffer& operator=(const SspiBuffer&) = delete;

    // The token buffer, for an output description of one buffer.
    SecBuffer* get() { return &buffer_; }
    const SecBuffer& Token() const { return buffer_; }
    // A description of the one token buffer, for the output argument of a context call.
    SecBufferDesc* Desc() {
        desc_ = {SECBUFFER_VERSION, 1, &buffer_};
        return &desc_;
    }
    // True when the package gave a token with bytes in it.
    bool HasData() const { return buffer_.pvBuffer != nullptr && buffer_.cbBuffer > 0; }
    // Takes over other memory the package allocated (an attribute query's list).
    void Adopt(void* memory) {
        Reset();
        buffer_.pvBuffer = memory;
    }
    // Frees what is held and leaves an empty token buffer for the next call.
    void Reset() {
        if (buffer_.pvBuffer != nullptr) {
            free_(buffer_.pvBuffer);
        }
        buffer_ = {0, SECBUFFER_TOKEN, nullptr};
    }

private:
    SspiMemoryFree free_;
    SecBuffer buffer_ = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc desc_ = {};
};

struct CertStoreCloser {
    void operator()(HCERTSTORE store) const { ::CertCloseStore(store, 0); }
};
struct CertContextFree {
    void operator()(PCCERT_CONTEXT context) const { ::CertFreeCertificateContext(context); }
};
struct CertChainFree {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { ::CertFreeCertificateChain(chain); }
};

// An open certificate store, closed when it goes.
using UniqueCertStore = std::unique_ptr<void, CertStoreCloser>;
// A certificate context, freed when it goes.
using UniqueCertContext = std::unique_ptr<const CERT_CONTEXT, CertContextFree>;
// A certificate chain context, freed when it goes.
using UniqueCertChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, CertChainFree>;

// A reference of its own to a certificate the caller keeps.
inline UniqueCertContext DuplicateCertificate(PCCERT_CONTEXT certificate) {
    return UniqueCertContext(certificate ? ::CertDuplicateCertificateContext(certificate)
                                         : nullptr);
}
