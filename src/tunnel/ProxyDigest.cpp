/*
 * Parses the parameters of a Proxy-Authenticate Digest challenge and builds the
 * Proxy-Authorization value that answers it. ParseDigestChallenge runs the text through
 * SplitParameters, which yields lower-cased name/value pairs, and keeps only challenges with a
 * nonce, a known algorithm and "auth" whenever qop is offered. BuildDigestAnswer puts user and
 * password into the challenge's charset and computes HA1, HA2 and the response through HashHex.
 * For -sess algorithms, HA1 is hashed again with both nonces. HashHex opens a fresh CNG provider
 * and hash object on each call through the Provider and Hash wrappers, and the values derived from
 * the password stay in SecretString objects.
 */
#include "tunnel/ProxyDigest.h"

#include <windows.h>
#include <bcrypt.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace {

// C0 controls and DEL. Tab (0x09) counts as one here, so a tab inside a quoted value is refused.
bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The characters of an HTTP token (RFC 9110 tchar).
bool IsTokenChar(unsigned char c) {
    // A non-ASCII byte ends a name, so the '=' check that follows fails the whole list.
    if (c >= 0x80 || IsControl(c)) {
        return false;
    }
    // strchr would also match the terminator for c == 0, but 0 was already rejected as a control
    // above.
    return std::strchr("()<>@,;:\\\"/[]?={} \t", c) == nullptr;
}

bool EqualsNoCase(const std::string& a, const char* b) {
    return _stricmp(a.c_str(), b) == 0;
}

// Splits an auth-param list ("name=value, name="quoted value", ...") into its pairs; names
// lower-cased. False for anything that is not such a list or is over its bounds.
bool SplitParameters(const std::string& text,
                     std::vector<std::pair<std::string, std::string>>* parameters) {
    // Example: realm="a\"b", nonce=x1 gives ("realm", a"b) and ("nonce", x1). a=1,,b=2 passes
    // because runs of commas and blanks are skipped between pairs. a=1 b=2 fails because only
    // blanks and then a comma or the end may follow a value.
    size_t at = 0;
    const size_t end = text.size();
    for (;;) {
        while (at < end && (IsBlank(text[at]) || text[at] == ',')) {
            ++at;
        }
        if (at == end) {
            return true;
        }
        std::string name;
        while (at < end && IsTokenChar(static_cast<unsigned char>(text[at]))) {
            name += static_cast<char>(::tolower(static_cast<unsigned char>(text[at])));
            ++at;
        }
        while (at < end && IsBlank(text[at])) {
            ++at;
        }
        // A name with no '=' after it, such as a bare token68, fails the whole list.
        if (name.empty() || at == end || text[at] != '=') {
            return false;
        }
        ++at;
        while (at < end && IsBlank(text[at])) {
            ++at;
        }
        std::string value;
        // A quoted value may be empty while a bare one may not. A backslash takes the next byte
        // literally, and the limit counts the unescaped bytes.
        if (at < end && text[at] == '"') {
            ++at;
            bool closed = false;
            while (at < end) {
                char c = text[at++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (at == end) {
                        return false;
                    }
                    c = text[at++];
                }
                // The size is checked before appending, so a value holds at most kDigestValueLimit
                // (1024) bytes.
                if (IsControl(static_cast<unsigned char>(c)) || value.size() >= kDigestValueLimit) {
                    return false;
                }
                value += c;
            }
            if (!closed) {
                return false;
            }
        } else {
            // A bare value: a token, or a token68 such as an unquoted nonce.
            while (at < end && text[at] != ',' && !IsBlank(text[at])) {
                const unsigned char c = static_cast<unsigned char>(text[at]);
                if (IsControl(c) || c == '"' || value.size() >= kDigestValueLimit) {
                    return false;
                }
                value += static_cast<char>(c);
                ++at;
            }
            if (value.empty()) {
                return false;
            }
        }
        for (const auto& parameter : *parameters) {
            if (parameter.first == name) {
                return false;  // a repeated parameter leaves the challenge ambiguous
            }
        }
        // Checked before adding, so at most 32 pairs are kept; a 33rd fails the list.
        if (parameters->size() >= static_cast<size_t>(kDigestParameterLimit)) {
            return false;
        }
        parameters->emplace_back(std::move(name), std::move(value));
        while (at < end && IsBlank(text[at])) {
            ++at;
        }
        // After a value's trailing blanks, anything but a comma (a second token, say) fails the
        // list.
        if (at < end && text[at] != ',') {
            return false;
        }
    }
}

// Whether the qop list ("auth", "auth,auth-int", ...) holds "auth".
bool OffersAuthQop(const std::string& list) {
    // Each comma-separated item is trimmed and compared without case: "auth-int, Auth" matches on
    // its second item, while "auth-int" alone does not. The loop runs while at <= size so the last
    // item is seen. An empty list gives one empty item and false.
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) {
            comma = list.size();
        }
        size_t first = at;
        size_t last = comma;
        while (first < last && IsBlank(list[first])) {
            ++first;
        }
        while (last > first && IsBlank(list[last - 1])) {
            --last;
        }
        if (EqualsNoCase(list.substr(first, last - first), "auth")) {
            return true;
        }
        at = comma + 1;
    }
    return false;
}

// A CNG algorithm provider, closed when it goes.
class Provider {
public:
    // On failure the handle is left null and get() returns null, which Hash treats as failure;
    // nothing is thrown.
    explicit Provider(LPCWSTR algorithm) {
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0))) {
            handle_ = nullptr;
        }
    }
    ~Provider() {
        if (handle_ != nullptr) {
            ::BCryptCloseAlgorithmProvider(handle_, 0);
        }
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// A CNG hash object, destroyed when it goes.
class Hash {
public:
    // A null provider also leaves the handle null, so HashHex needs only the one check on the
    // hash.
    explicit Hash(BCRYPT_ALG_HANDLE provider) {
        if (provider == nullptr ||
            !BCRYPT_SUCCESS(::BCryptCreateHash(provider, &handle_, nullptr, 0, nullptr, 0, 0))) {
            handle_ = nullptr;
        }
    }
    ~Hash() {
        if (handle_ != nullptr) {
            ::BCryptDestroyHash(handle_);
        }
    }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    BCRYPT_HASH_HANDLE get() const { return handle_; }

private:
    BCRYPT_HASH_HANDLE handle_ = nullptr;
};

bool IsSha256(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::kSha256 || algorithm == DigestAlgorithm::kSha256Sess;
}

bool IsSession(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::kMd5Sess || algorithm == DigestAlgorithm::kSha256Sess;
}

// High nibble first, lower-case: byte 0xa5 becomes "a5", so 16 bytes give 32 characters.
void AppendHex(const uint8_t* bytes, size_t size, SecretString* hex) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
        const char pair[2] = {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 0x0f]};
        hex->Append(pair, 2);
    }
}

// H(text) as lower-case hex into *hex; the digest bytes are wiped.
bool HashHex(DigestAlgorithm algorithm, const SecretString& text, SecretString* hex) {
    // Cleared first, so *hex is empty whenever false is returned.
    hex->Clear();
    // MD5 serves both MD5 variants and SHA-256 both SHA-256 ones; a new provider is opened on
    // every call.
    const Provider provider(IsSha256(algorithm) ? BCRYPT_SHA256_ALGORITHM : BCRYPT_MD5_ALGORITHM);
    const Hash hash(provider.get());
    if (hash.get() == nullptr) {
        return false;
    }
    // 32 bytes holds either digest; MD5 fills only the first 16.
    uint8_t digest[32] = {};
    const ULONG size = IsSha256(algorithm) ? 32 : 16;
    // BCryptHashData takes a non-const pointer but only reads the input.
    const bool ok = BCRYPT_SUCCESS(::BCryptHashData(
                        hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(text.c_str())),
                        static_cast<ULONG>(text.size()), 0)) &&
                    BCRYPT_SUCCESS(::BCryptFinishHash(hash.get(), digest, size, 0));
    if (ok) {
        AppendHex(digest, size, hex);
    }
    ::SecureZeroMemory(digest, sizeof(digest));
    return ok;
}

// The pieces joined with ':', as the inputs of H are written.
SecretString Joined(std::initializer_list<std::pair<const char*, size_t>> pieces) {
    // Colons go only between pieces: ("u","r","p") gives "u:r:p", and an empty piece keeps its
    // colons, so ("","r") gives ":r".
    SecretString joined;
    bool first = true;
    for (const auto& piece : pieces) {
        if (!first) {
            joined.Append(":", 1);
        }
        joined.Append(piece.first, piece.second);
        first = false;
    }
    return joined;
}

std::pair<const char*, size_t> Piece(const std::string& text) {
    return {text.c_str(), text.size()};
}

std::pair<const char*, size_t> Piece(const SecretString& text) {
    return {text.c_str(), text.size()};
}

// text as the inside of a quoted-string: '"' and '\' escaped.
std::string Quoted(const std::string& text) {
    // Example: a"b\c becomes "a\"b\\c", quotes included.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// UTF-8 text in the extended notation of RFC 8187 (UTF-8''%xx...).
std::string ExtendedValue(const std::string& utf8) {
    // Letters, digits and the listed characters stay as they are. Every other byte becomes %XX in
    // upper-case hex, so the UTF-8 bytes C3 A9 become "%C3%A9".
    std::string value = "UTF-8''";
    for (char c : utf8) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
            std::strchr("!#$&+-.^_`|~", u) != nullptr) {
            value += c;
        } else {
            char escaped[4];
            // Four bytes hold "%XX" and its terminator.
            std::snprintf(escaped, sizeof(escaped), "%%%02X", u);
            value += escaped;
        }
    }
    return value;
}

bool HasNonAscii(const SecretString& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text.c_str()[i]) >= 0x80) {
            return true;
        }
    }
    return false;
}

// The text in UTF-8 when the proxy asked for it, else as it is (the ANSI code page).
bool InCharset(const SecretString& text, bool utf8, SecretString* out) {
    // Pure ASCII reads the same in both encodings, so only text with a byte of 0x80 or more goes
    // from the ANSI code page through UTF-16 to UTF-8. An empty password is copied and passes.
    if (!utf8 || !HasNonAscii(text)) {
        *out = text;
        return true;
    }
    *out = SecretToMultiByte(SecretToWide(text, CP_ACP), CP_UTF8);
    // The input held a non-ASCII byte, so an empty result can only mean the conversion failed.
    return !out->empty();
}

}  // namespace

bool ParseDigestChallenge(const std::string& text, DigestChallenge* challenge) {
    *challenge = DigestChallenge();
    std::vector<std::pair<std::string, std::string>> parameters;
    if (!SplitParameters(text, &parameters)) {
        return false;
    }
    bool hasNonce = false;
    bool hasQop = false;
    for (const auto& parameter : parameters) {
        const std::string& name = parameter.first;
        const std::string& value = parameter.second;
        if (name == "realm") {
            challenge->realm = value;
        } else if (name == "nonce") {
            challenge->nonce = value;
            // A nonce that is present but empty counts as missing.
            hasNonce = !value.empty();
        } else if (name == "opaque") {
            challenge->opaque = value;
            challenge->hasOpaque = true;
        } else if (name == "algorithm") {
            challenge->algorithmName = value;
            if (EqualsNoCase(value, "MD5")) {
                challenge->algorithm = DigestAlgorithm::kMd5;
            } else if (EqualsNoCase(value, "MD5-sess")) {
                challenge->algorithm = DigestAlgorithm::kMd5Sess;
            } else if (EqualsNoCase(value, "SHA-256")) {
                challenge->algorithm = DigestAlgorithm::kSha256;
            } else if (EqualsNoCase(value, "SHA-256-sess")) {
                challenge->algorithm = DigestAlgorithm::kSha256Sess;
            } else {
                // An unknown algorithm is refused rather than taken as MD5. An absent one keeps
                // kMd5 with an empty algorithmName.
                return false;
            }
        } else if (name == "qop") {
            hasQop = true;
            challenge->qopAuth = OffersAuthQop(value);
        } else if (name == "stale") {
            // These flags compare without case; any other value leaves them false.
            challenge->stale = EqualsNoCase(value, "true");
        } else if (name == "charset") {
            challenge->utf8 = EqualsNoCase(value, "UTF-8");
        } else if (name == "userhash") {
            challenge->userhash = EqualsNoCase(value, "true");
        }
        // Other parameters (domain, and those of later extensions) change nothing here.
    }
    // Example: qop="auth-int" alone fails here, while no qop at all passes and yields the RFC 2069
    // answer.
    if (!hasNonce || (hasQop && !challenge->qopAuth)) {
        return false;
    }
    // A session algorithm hashes the client nonce, which only goes with a qop.
    return !(IsSession(challenge->algorithm) && !challenge->qopAuth);
}

std::string NewDigestClientNonce() {
    // 16 bytes from the system-preferred generator become 32 hex characters. The empty result on
    // failure makes BuildDigestAnswer refuse any qop answer.
    uint8_t bytes[16] = {};
    if (!BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return std::string();
    }
    SecretString hex;
    AppendHex(bytes, sizeof(bytes), &hex);
    return std::string(hex.c_str(), hex.size());
}

bool BuildDigestAnswer(const DigestChallenge& challenge, const char* user,
                       const SecretString& password, const char* method, const std::string& uri,
                       const std::string& clientNonce, uint32_t nonceCount, SecretString* answer) {
    answer->Clear();
    // Only a qop answer carries cnonce, so an empty clientNonce is refused only then.
    if (user == nullptr || *user == '\0' || (challenge.qopAuth && clientNonce.empty())) {
        return false;
    }
    const DigestAlgorithm algorithm = challenge.algorithm;
    SecretString name;
    SecretString secret;
    if (!InCharset(SecretString(user), challenge.utf8, &name) ||
        !InCharset(password, challenge.utf8, &secret)) {
        return false;
    }
    char count[9];
    // nc is eight lower-case hex digits: nonceCount 1 gives "00000001", 26 gives "0000001a".
    std::snprintf(count, sizeof(count), "%08x", static_cast<unsigned>(nonceCount));
    const std::string countText = count;
    const std::string qop = "auth";

    SecretString ha1;
    SecretString ha2;
    SecretString response;
    // HA1 = H(user:realm:password), with user and password already in the challenge's charset.
    if (!HashHex(algorithm, Joined({Piece(name), Piece(challenge.realm), Piece(secret)}), &ha1)) {
        return false;
    }
    // For -sess, HA1 becomes H(HA1:nonce:cnonce); the first HA1 is copied out before ha1 is
    // overwritten.
    if (IsSession(algorithm)) {
        SecretString first;
        first.Append(ha1);
        if (!HashHex(algorithm, Joined({Piece(first), Piece(challenge.nonce), Piece(clientNonce)}),
                     &ha1)) {
            return false;
        }
    }
    // A null method hashes as empty, so HA2 = H(":" + uri).
    const std::string methodText = method != nullptr ? method : "";
    if (!HashHex(algorithm, Joined({Piece(methodText), Piece(uri)}), &ha2)) {
        return false;
    }
    // With qop: H(HA1:nonce:nc:cnonce:auth:HA2). Without qop: H(HA1:nonce:HA2).
    const bool hashed =
        challenge.qopAuth
            ? HashHex(algorithm,
                      Joined({Piece(ha1), Piece(challenge.nonce), Piece(countText),
                              Piece(clientNonce), Piece(qop), Piece(ha2)}),
                      &response)
            : HashHex(algorithm, Joined({Piece(ha1), Piece(challenge.nonce), Piece(ha2)}),
                      &response);
    if (!hashed) {
        return false;
    }

    std::string userField;
    // userhash sends H(user:realm) quoted. Otherwise a UTF-8 challenge with a non-ASCII name uses
    // username* in RFC 8187 form, and any other name is sent quoted.
    if (challenge.userhash) {
        SecretString userHash;
        if (!HashHex(algorithm, Joined({Piece(name), Piece(challenge.realm)}), &userHash)) {
            return false;
        }
        userField = "username=\"" + std::string(userHash.c_str(), userHash.size()) + "\"";
    } else if (challenge.utf8 && HasNonAscii(name)) {
        userField = "username*=" + ExtendedValue(std::string(name.c_str(), name.size()));
    } else {
        userField = "username=" + Quoted(std::string(name.c_str(), name.size()));
    }
    std::string fields = userField + ", realm=" + Quoted(challenge.realm) + ", uri=" + Quoted(uri);
    // Sent unquoted, spelled as received; left out when the challenge named no algorithm.
    if (!challenge.algorithmName.empty()) {
        fields += ", algorithm=" + challenge.algorithmName;
    }
    fields += ", nonce=" + Quoted(challenge.nonce);
    if (challenge.qopAuth) {
        fields += ", nc=" + countText + ", cnonce=" + Quoted(clientNonce) + ", qop=" + qop;
    }
    answer->Append(fields.c_str(), fields.size());
    // 12 is the length of the text ', response="'. The response goes straight into the
    // SecretString and never into a std::string.
    answer->Append(", response=\"", 12);
    answer->Append(response);
    answer->Append("\"", 1);
    if (challenge.hasOpaque) {
        const std::string opaque = ", opaque=" + Quoted(challenge.opaque);
        answer->Append(opaque.c_str(), opaque.size());
    }
    if (challenge.userhash) {
        // 15 is the length of ", userhash=true".
        answer->Append(", userhash=true", 15);
    }
    return true;
}
