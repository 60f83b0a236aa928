// Digest authentication towards a proxy (RFC 7616, answering RFC 2617 proxies too): the
// challenge of a "Proxy-Authenticate: Digest" line and the answer to it for a CONNECT. Hashes
// and the client nonce come from the platform's cryptography (CNG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/SecretString.h"

// Bounds of a challenge: its parameters, and the length of one value (a nonce, an opaque).
constexpr int kDigestParameterLimit = 32;
constexpr size_t kDigestValueLimit = 1024;

enum class DigestAlgorithm { kMd5, kMd5Sess, kSha256, kSha256Sess };

// What a Digest challenge asks for. Only a challenge this side can answer parses: a nonce, an
// algorithm of the four above, and "auth" among the offered qop values when any are offered.
struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::string opaque;
    bool hasOpaque = false;
    DigestAlgorithm algorithm = DigestAlgorithm::kMd5;
    std::string algorithmName;  // as the proxy spelled it, sent back unchanged; empty: absent
    bool qopAuth = false;       // qop offered (and "auth" among it); false: the RFC 2069 answer
    bool stale = false;         // the previous answer was right, only its nonce had expired
    bool utf8 = false;          // charset=UTF-8: user name and password go as UTF-8
    bool userhash = false;      // the user name goes hashed
};

// Parses the text after "Digest " of a Proxy-Authenticate line. False for a challenge that is
// malformed, over its bounds, carries control characters or cannot be answered.
bool ParseDigestChallenge(const std::string& text, DigestChallenge* challenge);

// A fresh client nonce: 16 random bytes as hex. Empty when the platform gives no randomness.
std::string NewDigestClientNonce();

// The value of a Proxy-Authorization header (without the header name) answering challenge for
// method and uri as user (text in the ANSI code page; "" is refused) with password. nonceCount
// counts the answers sent with this nonce, from 1. False (and *answer empty) when the platform
// hashing or a conversion fails. Every intermediate value derived from the password is wiped.
bool BuildDigestAnswer(const DigestChallenge& challenge, const char* user,
                       const SecretString& password, const char* method, const std::string& uri,
                       const std::string& clientNonce, uint32_t nonceCount, SecretString* answer);
