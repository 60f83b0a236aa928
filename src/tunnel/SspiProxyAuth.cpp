// Drives an NTLM or Negotiate exchange with an HTTP proxy through the SSPI table. sspi_first_token
// acquires credentials and makes the first context token, and only on success stores the exchange
// in the settings record. sspi_answer_token then feeds each Base64 challenge from the proxy into
// that same context and returns the next token as Base64. Each token is written into a fixed area
// sized by the scheme, which also caps how many answers one exchange may give. A new first token
// discards any earlier exchange.
#define ORVEL_LOG_FILE L"ntlm.cpp"

#include "tunnel/SspiProxyAuth.h"

#include <cstring>
#include <memory>
#include <vector>

#include "common/Base64.h"
#include "common/Loglib.h"
#include "common/SecretMask.h"
#include "tunnel/SspiFunctions.h"

const SspiScheme kNtlmScheme = {
    "NTLM",
    "NTLM",
    kNtlmTokenArea,
    1,
    "ntlm_build_negotiate_msg_win",
    "ntlm_phase_win_1",
    "ntlm_phase_win_3",
};
// NTLM inside Negotiate takes two answers; Kerberos none (or one for a mutual answer).
const SspiScheme kNegotiateScheme = {
    "Negotiate",
    "Negotiate",
    kNegotiateTokenArea,
    3,
    "negotiate_build_msg_win",
    "negotiate_phase_1",
    "negotiate_phase_next",
};

// NTLM and NTLM2 share the NTLM scheme; an unknown method gives null.
const SspiScheme* DomainScheme(uint32_t authMethod) {
    switch (authMethod) {
        case PROXY_AUTH_NTLM:
        case PROXY_AUTH_NTLM2:
            return &kNtlmScheme;
        case PROXY_AUTH_NEGOTIATE:
            return &kNegotiateScheme;
        default:
            return nullptr;
    }
}

// The free functions come from the table in use now. Handles made through a test table are
// therefore freed through it, even if the table changes later.
SspiExchange::SspiExchange(const SspiScheme& scheme)
    : scheme(scheme),
      credentials(Sspi().freeCredentialsHandle),
      context(Sspi().deleteSecurityContext) {}

namespace {

// The package writes its token into an area of ours: a token can never outgrow the scheme's
// bound, and no package-allocated buffer has to be given back.
constexpr ULONG kContextRequirements = ISC_REQ_CONNECTION;
// The target name, "HTTP/" plus the proxy name, is cut to this many characters.
constexpr size_t kTargetLimit = 2048;

// A secret's text as the identity record wants it (never null).
unsigned char* IdentityText(SecretString& text) {
    // const_cast is needed because the identity fields are not const. The pointer stays valid only
    // while the SecretString lives unchanged.
    return reinterpret_cast<unsigned char*>(const_cast<char*>(text.c_str()));
}

bool NeedsCompletion(SECURITY_STATUS status) {
    return status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE;
}

// SEC_I_COMPLETE_AND_CONTINUE is in both sets: it needs CompleteAuthToken and another round.
bool Continues(SECURITY_STATUS status) {
    return status == SEC_I_CONTINUE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE;
}

// The area a package writes one token into; wiped when it goes.
class TokenArea {
public:
    // cbBuffer starts at the full size and the package overwrites it with the token's length, so
    // each call needs a fresh area.
    explicit TokenArea(size_t size) : bytes_(size) {
        buffer_ = {static_cast<unsigned long>(size), SECBUFFER_TOKEN, bytes_.data()};
        desc_ = {SECBUFFER_VERSION, 1, &buffer_};
    }
    // Wiped because the area holds the exchange's tokens.
    ~TokenArea() { ::SecureZeroMemory(bytes_.data(), bytes_.size()); }
    TokenArea(const TokenArea&) = delete;
    TokenArea& operator=(const TokenArea&) = delete;

    SecBufferDesc* Desc() { return &desc_; }
    const SecBuffer& Token() const { return buffer_; }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
    SecBuffer buffer_;
    SecBufferDesc desc_;
};

// Completes the token where the package asks for it; false (logged) when that fails.
bool CompleteToken(SspiExchange& state, SECURITY_STATUS status, TokenArea& token) {
    if (!NeedsCompletion(status)) {
        return true;
    }
    const SECURITY_STATUS completed = Sspi().completeAuthToken(state.context.get(), token.Desc());
    // Negative SECURITY_STATUS values are failures.
    if (completed < 0) {
        ORVEL_LOGA(LOG_ERROR, "CompleteAuthToken failed, error 0x%08x\n",
                   static_cast<unsigned>(completed));
        return false;
    }
    return true;
}

// The token as Base64 text; empty when the package reports more than the area holds.
SecretString EncodeToken(const TokenArea& token) {
    const SecBuffer& buffer = token.Token();
    // For example, an area of 100 bytes reporting cbBuffer 120 is refused. A nonzero length with
    // no buffer is refused too.
    if (buffer.cbBuffer > token.size() || (buffer.cbBuffer > 0 && buffer.pvBuffer == nullptr)) {
        ORVEL_LOGA(LOG_ERROR, "CompleteAuthToken failed, out_sec_buf.cbBuffer(%d) > len(%d)\n",
                   static_cast<int>(buffer.cbBuffer), static_cast<int>(token.size()));
        return SecretString();
    }
    const SecretString raw(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
    return SecretBase64(raw);
}

// One context call: the first (no input) or an answer to the proxy's token. The context is
// held from the first successful call on.
SECURITY_STATUS Step(SspiExchange& state, SecBufferDesc* input, TokenArea& token) {
    TimeStamp expiry{};
    // Null on the first call tells the package to start a new context. Later calls pass the held
    // handle, and the package writes back into the same storage.
    SecHandle* existing = state.context.GetIfHeld();
    const SECURITY_STATUS status = Sspi().initializeSecurityContextA(
        state.credentials.get(), existing, const_cast<char*>(state.target.c_str()),
        kContextRequirements, 0, SECURITY_NETWORK_DREP, input, 0, state.context.get(), token.Desc(),
        &state.attributes, &expiry);
    if (status < 0) {
        ORVEL_LOGA(LOG_ERROR, "InitializeSecurityContext failed, error 0x%08x\n",
                   static_cast<unsigned>(status));
        return status;
    }
    // Only the first successful call takes ownership. A failed first call leaves nothing held, so
    // nothing is freed.
    if (existing == nullptr) {
        state.context.MarkHeld();
    }
    // complete becomes true once the status asks for no further round, as with SEC_E_OK or
    // SEC_I_COMPLETE_NEEDED.
    state.complete = !Continues(status);
    return status;
}

}  // namespace

SecretString sspi_first_token(ProxyAuthRecord& settings, const SspiScheme& scheme,
                              const char* proxyName) {
    // The previous exchange's context and credentials are freed first, so a failure below leaves
    // no exchange in the record.
    settings.sspiState.reset();
    auto state = std::make_unique<SspiExchange>(scheme);

    // "domain\user" or a bare user name with an empty domain.
    std::string user = settings.user;
    std::string domain;
    // The last backslash splits the name: "a\b\c" gives domain "a\b" and user "c".
    const size_t backslash = user.rfind('\\');
    if (backslash != std::string::npos) {
        domain = user.substr(0, backslash);
        user = user.substr(backslash + 1);
    }
    // Without a password no identity is passed, so the package uses the credentials of the
    // logged-on user.
    const bool explicitIdentity = !settings.password.empty();
    ORVEL_LOGA(LOG_INFO, "%s:server;%s, uname:%s, pwd:%s, domain:%s\n", scheme.buildTag,
               proxyName ? proxyName : "", user.c_str(), explicitIdentity ? kSecretMaskA : "",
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
    // The exchange adopts this handle only after SEC_E_OK, so a failed acquire has nothing to
    // free.
    CredHandle credentials;
    const SECURITY_STATUS acquired = Sspi().acquireCredentialsHandleA(
        nullptr, const_cast<char*>(scheme.package), SECPKG_CRED_OUTBOUND, nullptr,
        explicitIdentity ? &identity : nullptr, nullptr, nullptr, &credentials, &expiry);
    if (acquired != SEC_E_OK) {
        ORVEL_LOGA(LOG_ERROR, "AcquireCredentialsHandle failed, error 0x%08x\n",
                   static_cast<unsigned>(acquired));
        return SecretString();
    }
    state->credentials.Adopt(credentials);
    ORVEL_LOGA(LOG_INFO, "%s: AcquireCredentialsHandleA finished\n", scheme.buildTag);

    state->target = std::string("HTTP/") + (proxyName ? proxyName : "");
    if (state->target.size() > kTargetLimit) {
        state->target.resize(kTargetLimit);
    }
    TokenArea token(scheme.tokenArea);
    const SECURITY_STATUS status = Step(*state, nullptr, token);
    if (status < 0) {
        return SecretString();
    }
    ORVEL_LOGA(LOG_INFO, "%s: InitializeSecurityContextA finished\n", scheme.buildTag);
    if (!CompleteToken(*state, status, token)) {
        return SecretString();
    }
    if (NeedsCompletion(status)) {
        ORVEL_LOGA(LOG_INFO, "%s: CompleteAuthToken finished\n", scheme.buildTag);
    }

    ORVEL_LOGA(LOG_INFO, "%s finished: start to base64_encode\n", scheme.firstTag);
    SecretString encoded = EncodeToken(token);
    if (encoded.empty()) {
        return SecretString();
    }
    ORVEL_LOGA(LOG_INFO, "%s finished: base64_encode finished\n", scheme.firstTag);
    ORVEL_LOGA(LOG_INFO, "%s finished, value:%s, length:%d\n", scheme.firstTag, kSecretMaskA,
               static_cast<int>(encoded.size()));
    // The exchange is stored only once a token was made. On any earlier return it is destroyed
    // along with its handles.
    settings.sspiState = std::move(state);
    return encoded;
}

SecretString sspi_answer_token(ProxyAuthRecord& settings, const char* incoming) {
    SspiExchange* state = settings.sspiState.get();
    // Without state, the NTLM tag is used for the log.
    const char* tag = state != nullptr ? state->scheme.answerTag : kNtlmScheme.answerTag;
    if (incoming == nullptr || *incoming == '\0') {
        ORVEL_LOGA(LOG_ERROR, "%s: phase_2 is NULL\n", tag);
        return SecretString();
    }
    if (state == nullptr || !state->context.held()) {
        ORVEL_LOGA(LOG_ERROR, "%s: no state from phase 1\n", tag);
        return SecretString();
    }
    // Refused once the package said the exchange is done, or the answer limit is reached. With a
    // limit of 1, answers is 1 after the first answer, so a second challenge is refused.
    if (state->complete || state->answers >= state->scheme.answerLimit) {
        ORVEL_LOGA(LOG_ERROR, "%s: the exchange is over, no answer after %d\n", tag,
                   state->answers);
        return SecretString();
    }
    ORVEL_LOGA(LOG_INFO, "%s, phase_2:%s\n", tag, kSecretMaskA);

    // A token that decodes past its area, or is not Base64 at all, is refused.
    const size_t area = state->scheme.tokenArea;
    TokenArea input(area);
    // Decoding writes straight into the input area's bytes, with the area's size as the bound.
    const int length = Base64Decode(incoming, static_cast<uint8_t*>(input.Token().pvBuffer), area);
    if (length <= 0) {
        ORVEL_LOGA(LOG_ERROR, "%s: the challenge is not a token of at most %d bytes\n", tag,
                   static_cast<int>(area));
        return SecretString();
    }
    ORVEL_LOGA(LOG_INFO, "%s, strChallenge:%s\n", tag, kSecretMaskA);

    // The input description carries the decoded length, not the area's size.
    SecBuffer inputBuffer{static_cast<unsigned long>(length), SECBUFFER_TOKEN,
                          input.Token().pvBuffer};
    SecBufferDesc inputDesc{SECBUFFER_VERSION, 1, &inputBuffer};
    TokenArea token(area);
    // Counted before the step, so a failed answer still uses up one of the limit.
    ++state->answers;
    const SECURITY_STATUS status = Step(*state, &inputDesc, token);
    if (status < 0 || !CompleteToken(*state, status, token)) {
        return SecretString();
    }
    SecretString encoded = EncodeToken(token);
    if (!encoded.empty()) {
        ORVEL_LOGA(LOG_INFO, "%s finished, value:%s, length:%d, strValue.length:%d\n", tag,
                   kSecretMaskA, static_cast<int>(token.Token().cbBuffer),
                   static_cast<int>(encoded.size()));
    }
    // Empty when the step, completion or encoding failed. The exchange stays in the record either
    // way.
    return encoded;
}

// The record owns the exchange's state, whose type is complete only here.
ProxyAuthRecord::ProxyAuthRecord() = default;
ProxyAuthRecord::~ProxyAuthRecord() = default;
