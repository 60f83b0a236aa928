// The proxy authentication record the transport manager hands to every proxy transport: the
// scheme to use (rewritten by the CONNECT exchange with what the proxy asked for), the
// credentials and what one exchange leaves for the next.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/SecretString.h"

class NtlmContext;

// Values of ProxyAuthRecord::authMethod.
enum : uint32_t {
    PROXY_AUTH_NONE = 0,
    PROXY_AUTH_BASIC = 1,
    PROXY_AUTH_DIGEST = 2,
    PROXY_AUTH_NTLM = 3,
    PROXY_AUTH_NTLM2 = 4,
    PROXY_AUTH_NEGOTIATE = 5,
};

struct ProxyAuthRecord {
    ProxyAuthRecord();
    ~ProxyAuthRecord();
    ProxyAuthRecord(const ProxyAuthRecord&) = delete;
    ProxyAuthRecord& operator=(const ProxyAuthRecord&) = delete;

    uint8_t valid = 1;
    uint32_t authMethod = PROXY_AUTH_NONE;
    int32_t reserved = 0;
    uint32_t replyTimeout = 10;  // seconds for each exchange step (reply head, a 407's body)
    int32_t probeMethod = 1;     // after a 407, learn the scheme from the reply's headers
    char user[128] = {};         // "domain\user" or "user"
    SecretString password;       // in the ANSI code page, at most 127 bytes
    bool hasChallenge = false;
    // The text after "Basic " or "Digest " of the last Proxy-Authenticate header read, and
    // whether that Digest challenge said that only the nonce had expired.
    std::string challenge;
    bool staleChallenge = false;
    // The nonce of the last Digest answer and how many answers went with it.
    std::string digestNonce;
    uint32_t digestNonceCount = 0;
    uint8_t lastDrain = 0;  // 1 when the last reply was read to its end on a reusable connection
    std::unique_ptr<NtlmContext> ntlmState;  // kept from NTLM phase 1 to phase 3

    void ClearChallenge() {
        hasChallenge = false;
        staleChallenge = false;
        challenge.clear();
    }
};
