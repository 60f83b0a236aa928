// The proxy's domain schemes, NTLM and Negotiate, answered through the platform's security
// packages: the first token starts the exchange, each further token answers the one the proxy
// sent back. Tokens travel as Base64 text held in secrets.
#pragma once

#define SECURITY_WIN32
#include <windows.h>
#include <security.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/SecretString.h"
#include "tunnel/ProxyAuthRecord.h"
#include "tunnel/SecurityOwners.h"

// Largest NTLM token either way, in bytes.
constexpr size_t kNtlmTokenArea = 2048;
// Largest Negotiate token either way, in bytes: a Kerberos ticket carries the user's groups and
// outgrows the NTLM area in most company domains; this is the classic Kerberos token size limit.
constexpr size_t kNegotiateTokenArea = 12000;

// A security package as one proxy scheme uses it.
struct SspiScheme {
    const char* package;    // the package name for AcquireCredentialsHandle
    const char* word;       // the scheme's word in Proxy-Authenticate and Proxy-Authorization
    size_t tokenArea;       // largest token either way, in bytes
    int answerLimit;        // tokens sent after the first, at most, in one exchange
    const char* buildTag;   // log names of the first token's steps,
    const char* firstTag;   // of its end,
    const char* answerTag;  // and of an answer
};

extern const SspiScheme kNtlmScheme;
extern const SspiScheme kNegotiateScheme;

// The scheme of a record's authMethod, or null when it is not a domain scheme.
const SspiScheme* DomainScheme(uint32_t authMethod);

// The credentials and security context of one exchange; both are freed when it goes (the
// context first: members go in the reverse order of their declaration).
class SspiExchange {
public:
    explicit SspiExchange(const SspiScheme& scheme);
    SspiExchange(const SspiExchange&) = delete;
    SspiExchange& operator=(const SspiExchange&) = delete;

    const SspiScheme& scheme;
    SspiHandle credentials;
    SspiHandle context;
    ULONG attributes = 0;
    std::string target;     // "HTTP/" + the proxy's name
    bool complete = false;  // the package needs no further token from the proxy
    int answers = 0;        // tokens made after the first
};

// The first token: acquires credentials (the record's user and password, or the logged-on
// user's when the password is empty) and starts a context for "HTTP/" + proxyName. The state is
// kept in settings.sspiState. Empty on failure (logged).
SecretString sspi_first_token(ProxyAuthRecord& settings, const SspiScheme& scheme,
                              const char* proxyName);
// The answer to the proxy's Base64 token, made with the state of the first token. Empty on
// failure (logged), also once the scheme's answer limit is reached.
SecretString sspi_answer_token(ProxyAuthRecord& settings, const char* incoming);
