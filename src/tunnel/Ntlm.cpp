// Builds the NTLM negotiate and answer tokens for proxy authentication with the Windows SSPI NTLM
// package, each Base64-encoded for an HTTP header. ntlm_phase_win_1 acquires credentials (those
// given, or the caller's logon credentials when the password is empty) and starts a security
// context for "HTTP/" followed by the proxy address. On success it stores credentials, context and
// target in the record's ntlmState. ntlm_phase_win_3 must follow on the same record: it decodes
// the proxy's challenge and continues that context to produce the answer. Every failure is logged
// and returns an empty string.
#define ORVEL_LOG_FILE L"ntlm.cpp"

#include "tunnel/Ntlm.h"

#include <cstring>
#include <vector>

#include "common/Base64.h"
#include "common/Loglib.h"
#include "common/SecretMask.h"

namespace {

constexpr ULONG kContextRequirements = ISC_REQ_CONNECTION | ISC_REQ_ALLOCATE_MEMORY;  // 0x900
constexpr size_t kTargetLimit = 2048;

// A secret's text as the identity record wants it (never null).
unsigned char* IdentityText(SecretString& text) {
    // The pointer refers into the SecretString, so it is valid only while that object lives
    // unchanged.
    return reinterpret_cast<unsigned char*>(const_cast<char*>(text.c_str()));
}

bool NeedsCompletion(SECURITY_STATUS status) {
    return status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE;
}

// Completes the token where the package asks for it; false (logged) when that fails.
bool CompleteToken(NtlmContext& state, SECURITY_STATUS status, SspiBuffer& token) {
    if (!NeedsCompletion(status)) {
        return true;
    }
    const SECURITY_STATUS completed = ::CompleteAuthToken(state.context.get(), token.Desc());
    if (completed < 0) {
        ORVEL_LOGA(LOG_ERROR, "CompleteAuthToken failed, error 0x%08x\n",
                   static_cast<unsigned>(completed));
        return false;
    }
    return true;
}

// The token as Base64 text; empty when it is larger than the token area.
std::string EncodeToken(const SspiBuffer& token) {
    const SecBuffer& buffer = token.Token();
    if (buffer.cbBuffer > kNtlmTokenArea) {
        ORVEL_LOGA(LOG_ERROR, "CompleteAuthToken failed, out_sec_buf.cbBuffer(%d) > len(%d)\n",
                   static_cast<int>(buffer.cbBuffer), static_cast<int>(kNtlmTokenArea));
        return std::string();
    }
    return make_base64_string2(buffer.pvBuffer, buffer.cbBuffer);
}

}  // namespace

std::string ntlm_phase_win_1(ProxyAuthRecord& settings, const char* proxyAddress) {
    // Any earlier state is dropped first, so if anything below fails, the record has no state and
    // phase 3 refuses.
    settings.ntlmState.reset();
    auto state = std::make_unique<NtlmContext>();

    // "domain\user" or a bare user name with an empty domain.
    std::string user = settings.user;
    std::string domain;
    // The last backslash splits the text: "CORP\alice" gives domain "CORP" and user "alice", and
    // "A\B\c" gives domain "A\B".
    const size_t backslash = user.rfind('\\');
    if (backslash != std::string::npos) {
        domain = user.substr(0, backslash);
        user = user.substr(backslash + 1);
    }
    // With an empty password, no identity is passed and the package uses the logon credentials of
    // the calling thread.
    const bool explicitIdentity = !settings.password.empty();
    ORVEL_LOGA(LOG_INFO, "ntlm_build_negotiate_msg_win:server;%s, uname:%s, pwd:%s, domain:%s\n",
               proxyAddress ? proxyAddress : "", user.c_str(), explicitIdentity ? kSecretMaskA : "",
               domain.c_str());

    // The identity points into secrets of this frame only; the package copies what it keeps.
    SecretString userText(user.c_str(), user.size());
    SecretString domainText(domain.c_str(), domain.size());
    SecretString passwordText(settings.password);
    SEC_WINNT_AUTH_IDENTITY_A identity{};
    identity.User = IdentityText(userText);
    identity.UserLength = static_cast<unsigned long>(userText.size());
    identity.Domain = IdentityText(domainText);
    identity.DomainLength = static_cast<unsigned long>(domainText.size());
    identity.Password = IdentityText(passwordText);
    identity.PasswordLength = static_cast<unsigned long>(passwordText.size());
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;

    TimeStamp expiry{};
    CredHandle credentials;
    SECURITY_STATUS status = ::AcquireCredentialsHandleA(
        nullptr, const_cast<char*>("NTLM"), SECPKG_CRED_OUTBOUND, nullptr,
        explicitIdentity ? &identity : nullptr, nullptr, nullptr, &credentials, &expiry);
    if (status != SEC_E_OK) {
        ORVEL_LOGA(LOG_ERROR, "AcquireCredentialsHandle failed, error 0x%08x\n",
                   static_cast<unsigned>(status));
        return std::string();
    }
    // From here the credentials belong to state. Each early return below discards state without
    // storing it in the record.
    state->credentials.Adopt(credentials);
    ORVEL_LOGA(LOG_INFO, "ntlm_build_negotiate_msg_win: AcquireCredentialsHandleA finished\n");

    state->target = std::string("HTTP/") + (proxyAddress ? proxyAddress : "");
    // Longer targets are cut to kTargetLimit characters before being passed to the package.
    if (state->target.size() > kTargetLimit) {
        state->target.resize(kTargetLimit);
    }
    // ISC_REQ_ALLOCATE_MEMORY makes the package allocate the output token, so the buffer is given
    // FreeContextBuffer to release it.
    SspiBuffer token(::FreeContextBuffer);
    status = ::InitializeSecurityContextA(
        state->credentials.get(), nullptr, const_cast<char*>(state->target.c_str()),
        kContextRequirements, 0, SECURITY_NETWORK_DREP, nullptr, 0, state->context.get(),
        token.Desc(), &state->attributes, &expiry);
    // Only negative statuses are failures. The expected continue status for a negotiate message is
    // positive and passes.
    if (status < 0) {
        ORVEL_LOGA(LOG_ERROR, "InitializeSecurityContext failed, error 0x%08x\n",
                   static_cast<unsigned>(status));
        return std::string();
    }
    // Marked held only after the call succeeded; phase 3 checks this before it reuses the context.
    state->context.MarkHeld();
    ORVEL_LOGA(LOG_INFO, "ntlm_build_negotiate_msg_win: InitializeSecurityContextA finished\n");
    if (!CompleteToken(*state, status, token)) {
        return std::string();
    }
    if (NeedsCompletion(status)) {
        ORVEL_LOGA(LOG_INFO, "ntlm_build_negotiate_msg_win: CompleteAuthToken finished\n");
    }

    ORVEL_LOGA(LOG_INFO, "ntlm_phase_win_1 finished: start to base64_encode\n");
    const std::string encoded = EncodeToken(token);
    if (encoded.empty()) {
        return std::string();
    }
    ORVEL_LOGA(LOG_INFO, "ntlm_phase_win_1 finished: base64_encode finished\n");
    ORVEL_LOGA(LOG_INFO, "ntlm_phase_win_1 finished, value:%s, length:%d\n", kSecretMaskA,
               static_cast<int>(encoded.size()));
    // State is stored only once a token has been encoded, so phase 3 can rely on a complete
    // context.
    settings.ntlmState = std::move(state);
    return encoded;
}

std::string ntlm_phase_win_3(ProxyAuthRecord& settings, const char* phase2) {
    if (phase2 == nullptr || *phase2 == '\0') {
        ORVEL_LOGA(LOG_ERROR, "ntlm_phase_win_3: phase_2 is NULL\n");
        return std::string();
    }
    NtlmContext* state = settings.ntlmState.get();
    // Requires a successful phase 1 on this same record.
    if (state == nullptr || !state->context.held()) {
        ORVEL_LOGA(LOG_ERROR, "ntlm_phase_win_3: no state from phase 1\n");
        return std::string();
    }
    ORVEL_LOGA(LOG_INFO, "ntlm_phase_win_3, phase_2:%s\n", kSecretMaskA);

    // A challenge that decodes past its area, or is not Base64 at all, is refused.
    std::vector<uint8_t> challenge(kNtlmTokenArea);
    const int length = Base64Decode(phase2, challenge.data(), challenge.size());
    if (length <= 0) {
        ORVEL_LOGA(LOG_ERROR,
                   "ntlm_phase_win_3: the challenge is not a token of at most %d bytes\n",
                   static_cast<int>(kNtlmTokenArea));
        return std::string();
    }
    ORVEL_LOGA(LOG_INFO, "ntlm_phase_win_3, strChallenge:%s\n", kSecretMaskA);

    // The decoded length, not the buffer size, tells the package how many bytes the challenge has.
    SecBuffer input{static_cast<unsigned long>(length), SECBUFFER_TOKEN, challenge.data()};
    SecBufferDesc inputDesc{SECBUFFER_VERSION, 1, &input};
    SspiBuffer token(::FreeContextBuffer);
    TimeStamp expiry{};
    // The same context handle is passed as both the existing and the new context, so the
    // negotiation continues in place.
    const SECURITY_STATUS status = ::InitializeSecurityContextA(
        state->credentials.get(), state->context.get(), const_cast<char*>(state->target.c_str()),
        kContextRequirements, 0, SECURITY_NETWORK_DREP, &inputDesc, 0, state->context.get(),
        token.Desc(), &state->attributes, &expiry);
    if (status < 0) {
        ORVEL_LOGA(LOG_ERROR, "InitializeSecurityContext failed, error 0x%08x\n",
                   static_cast<unsigned>(status));
        return std::string();
    }
    if (!CompleteToken(*state, status, token)) {
        return std::string();
    }
    const std::string encoded = EncodeToken(token);
    if (!encoded.empty()) {
        ORVEL_LOGA(LOG_INFO, "ntlm_phase_win_3 finished, value:%s, length:%d, strValue.length:%d\n",
                   kSecretMaskA, static_cast<int>(token.Token().cbBuffer),
                   static_cast<int>(encoded.size()));
    }
    // State stays in the record whatever the outcome; the next phase 1 resets it.
    return encoded;
}

// The record owns the NTLM state, whose type is complete only here.
ProxyAuthRecord::ProxyAuthRecord() = default;
ProxyAuthRecord::~ProxyAuthRecord() = default;
