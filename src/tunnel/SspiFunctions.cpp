/*
 * Keeps the real SSPI table, one replacement copy, and an atomic pointer to the table Sspi()
 * returns. SetSspiFunctions copies a caller's table into the replacement before pointing at it, so
 * the caller's table need not outlive the call.
 */
#include "tunnel/SspiFunctions.h"

#include <atomic>

namespace {

const SspiFunctions kReal = {
    ::AcquireCredentialsHandleW,
    ::FreeCredentialsHandle,
    ::InitializeSecurityContextW,
    ::DeleteSecurityContext,
    ::QueryContextAttributesW,
    ::FreeContextBuffer,
    ::EncryptMessage,
    ::DecryptMessage,
    ::CertFindChainInStore,
    ::AcquireCredentialsHandleA,
    ::InitializeSecurityContextA,
    ::CompleteAuthToken,
};

SspiFunctions g_replacement = kReal;
std::atomic<const SspiFunctions*> g_current{&kReal};

}  // namespace

const SspiFunctions& Sspi() {
    return *g_current.load();
}

const SspiFunctions& RealSspiFunctions() {
    return kReal;
}

void SetSspiFunctions(const SspiFunctions* functions) {
    if (functions == nullptr) {
        g_current.store(&kReal);
        return;
    }
    g_replacement = *functions;
    g_current.store(&g_replacement);
}
