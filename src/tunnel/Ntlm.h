// NTLM proxy authentication through the platform's security package: phase 1 builds the
// negotiate token, phase 3 answers the proxy's challenge. Tokens travel as Base64 text.
#pragma once

#define SECURITY_WIN32
#include <windows.h>
#include <security.h>

#include <string>

#include "tunnel/ProxyAuthRecord.h"
#include "tunnel/SecurityOwners.h"

// Largest token either phase accepts or produces, in bytes.
constexpr size_t kNtlmTokenArea = 2048;

// The credentials and security context of one NTLM exchange; both are freed when it goes (the
// context first: members go in the reverse order of their declaration).
class NtlmContext {
public:
    NtlmContext() = default;
    NtlmContext(const NtlmContext&) = delete;
    NtlmContext& operator=(const NtlmContext&) = delete;

    SspiHandle credentials{::FreeCredentialsHandle};
    SspiHandle context{::DeleteSecurityContext};
    ULONG attributes = 0;
    std::string target;  // "HTTP/" + the proxy's address text
};

// Phase 1: acquires credentials (the record's user and password, or the logged-on user's when
// the password is empty) and returns the Base64 negotiate token; the state is kept in
// settings.ntlmState. Empty text on failure.
std::string ntlm_phase_win_1(ProxyAuthRecord& settings, const char* proxyAddress);
// Phase 3: answers the Base64 phase-2 token from the proxy with the state of phase 1. Empty text
// on failure.
std::string ntlm_phase_win_3(ProxyAuthRecord& settings, const char* phase2);
