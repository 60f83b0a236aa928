// The SSPI and CryptoAPI calls of the TLS transport and of the proxy's domain schemes (NTLM,
// Negotiate), reached through one table so that tests can stand in for what the test platform
// cannot do (a server asking for a client certificate, the issuer list, chain search in a store,
// a completed renegotiation, a package's odd tokens and statuses). The default table holds the
// real functions; product code never changes it.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

struct SspiFunctions {
    decltype(&::AcquireCredentialsHandleW) acquireCredentialsHandle;
    decltype(&::FreeCredentialsHandle) freeCredentialsHandle;
    decltype(&::InitializeSecurityContextW) initializeSecurityContext;
    decltype(&::DeleteSecurityContext) deleteSecurityContext;
    decltype(&::QueryContextAttributesW) queryContextAttributes;
    decltype(&::FreeContextBuffer) freeContextBuffer;
    decltype(&::EncryptMessage) encryptMessage;
    decltype(&::DecryptMessage) decryptMessage;
    decltype(&::CertFindChainInStore) certFindChainInStore;
    // The proxy's domain schemes: the identity and names are narrow text.
    decltype(&::AcquireCredentialsHandleA) acquireCredentialsHandleA;
    decltype(&::InitializeSecurityContextA) initializeSecurityContextA;
    decltype(&::CompleteAuthToken) completeAuthToken;
};

// The table in use.
const SspiFunctions& Sspi();
// The real functions.
const SspiFunctions& RealSspiFunctions();
// Test seam: replaces the table (copied); nullptr restores the real functions.
void SetSspiFunctions(const SspiFunctions* functions);
