// Judges a gateway's TLS certificate in a fixed order: a fingerprint pinned by machine policy
// decides alone, then chain and name verification, then, unless the policy requires verification,
// a fingerprint remembered for the user per host and port. The policy is read from
// HKEY_LOCAL_MACHINE through a watched registry value and is read again only after its key
// changes. Remembered fingerprints are cached per value name and dropped whenever the user's key
// changes. A fingerprint is written on first contact. One process-wide lock spans the lookup, the
// comparison and any write, so checks by different threads do not interleave those steps.
#define ORVEL_LOG_FILE L"SSLTunnelTransport.cpp"
#include "tunnel/GatewayTrust.h"

#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include "common/Handle.h"
#include "common/Loglib.h"
#include "common/RegistryWatch.h"
#include "tunnel/CSSLDataTransport.h"

const wchar_t kGatewayTrustUserKey[] = L"Software\\VPN\\SessionManagement\\TrustedGateways";
const wchar_t kGatewayTrustPolicyKey[] = L"SOFTWARE\\VPN\\SessionManagement";
const wchar_t kRequireVerifiedGatewayValue[] = L"RequireVerifiedGateway";
const wchar_t kPinnedGatewayFingerprintValue[] = L"PinnedGatewayFingerprint";

namespace {

// Length of a SHA-256 digest in bytes; CertificateFingerprint refuses a hash of any other size.
constexpr DWORD kSha256Size = 32;
// Room for a fingerprint text as an administrator may write it (with colons or blanks).
constexpr DWORD kMaxFingerprintText = 256;

// The remembered fingerprints are read, compared and written one check at a time.
CriticalSection& TrustStoreLock() {
    // Never destroyed, so the lock stays usable by checks that run while static objects are torn
    // down.
    static CriticalSection* lock = new CriticalSection();
    return *lock;
}

// A REG_SZ value as narrow text, empty when missing or not text.
std::string ReadText(HKEY root, const wchar_t* path, const wchar_t* name) {
    wchar_t text[kMaxFingerprintText + 1] = {};
    // The size passed leaves out the last element, which stays zero, so the loop below always
    // finds a terminator. A value too long for the buffer fails the call and reads as empty.
    DWORD size = sizeof(text) - sizeof(wchar_t);
    if (::RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) {
        return std::string();
    }
    std::string narrow;
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
        // Characters outside ASCII become '?', which NormalizeFingerprint later drops because it
        // is not a hex digit.
        narrow.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
    }
    return narrow;
}

// A missing value or one of another type reads as 0, which the policy takes as "verification not
// required".
DWORD ReadDword(HKEY root, const wchar_t* path, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (::RegGetValueW(root, path, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS) {
        return 0;
    }
    return value;
}

// A fingerprint text reduced to its upper-case hex digits (separators dropped).
std::string NormalizeFingerprint(const std::string& text) {
    // Example: "ab:cd 01" becomes "ABCD01". The number of digits is not checked, so a short or
    // long text stays as it is and simply never equals a computed fingerprint.
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
    }
    return digits;
}

// The machine policy: the pinned fingerprint (normalized) and whether verification is required.
struct TrustPolicy {
    std::string pinned;
    bool requireVerified = false;
};

// An empty pinned text means no pin, because CheckGatewayCertificate then goes on to verification.
TrustPolicy ReadTrustPolicy() {
    TrustPolicy policy;
    policy.pinned = NormalizeFingerprint(
        ReadText(HKEY_LOCAL_MACHINE, kGatewayTrustPolicyKey, kPinnedGatewayFingerprintValue));
    policy.requireVerified =
        ReadDword(HKEY_LOCAL_MACHINE, kGatewayTrustPolicyKey, kRequireVerifiedGatewayValue) != 0;
    return policy;
}

// The policy as it stands: read again only after its key changed.
TrustPolicy CurrentTrustPolicy() {
    // Constructed on the first call. The policy is returned by value, so a later reread does not
    // change a copy a caller already holds.
    static WatchedRegistryValue<TrustPolicy> policy(HKEY_LOCAL_MACHINE, kGatewayTrustPolicyKey);
    return policy.Get(ReadTrustPolicy);
}

// The remembered fingerprints this process has read, each read again only after the user's key
// changed (this process's own remembering included). Used under TrustStoreLock.
class RememberedFingerprints : public WatchedValueBase {
public:
    RememberedFingerprints() : WatchedValueBase(HKEY_CURRENT_USER, {kGatewayTrustUserKey}) {}

    // The normalized fingerprint remembered under valueName; empty when none.
    std::string Get(const std::wstring& valueName) {
        std::lock_guard<CriticalSection> guard(lock_);
        // When the watch reports a change, or has not been set up yet, every cached entry is
        // dropped, because any value under the key may differ.
        if (!CacheCurrent()) {
            fingerprints_.clear();
            // Armed before the reads it vouches for, so that a change made meanwhile counts.
            ArmBeforeRead();
        }
        const auto found = fingerprints_.find(valueName);
        if (found != fingerprints_.end()) {
            return found->second;
        }
        std::string fingerprint = NormalizeFingerprint(
            ReadText(HKEY_CURRENT_USER, kGatewayTrustUserKey, valueName.c_str()));
        // Empty results are cached as well, so a missing value is not read again until the key
        // changes. Without an established watch, nothing is kept and each call reads the registry.
        if (CacheKnown()) {
            fingerprints_[valueName] = fingerprint;
        }
        return fingerprint;
    }

private:
    std::map<std::wstring, std::string> fingerprints_;
};

RememberedFingerprints& Remembered() {
    static RememberedFingerprints* remembered = new RememberedFingerprints();
    return *remembered;
}

// Each byte is widened on its own. For example, host "gw1" and port 443 give L"gw1:443". The
// host's case is kept as given.
std::wstring StoreValueName(const char* host, uint16_t port) {
    std::wstring name;
    for (const char* c = host; *c != '\0'; ++c) {
        name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    }
    return name + L":" + std::to_wstring(port);
}

// Creates the key when it is missing. A failure is only logged, so the caller still reports first
// use for a fingerprint that was not stored.
void Remember(const std::wstring& valueName, const std::string& fingerprint) {
    HKEY key = nullptr;
    LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, kGatewayTrustUserKey, 0, nullptr, 0,
                                       KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        const std::wstring wide(fingerprint.begin(), fingerprint.end());
        // The size in bytes includes the terminating null, as REG_SZ data expects.
        status = ::RegSetValueExW(key, valueName.c_str(), 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(wide.c_str()),
                                  static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        ORVEL_LOGA(LOG_WARNING, "GatewayTrust: remembering the certificate failed, error %d\n",
                   static_cast<int>(status));
    }
}

}  // namespace

std::string CertificateFingerprint(PCCERT_CONTEXT certificate) {
    if (certificate == nullptr) {
        return std::string();
    }
    BYTE hash[kSha256Size] = {};
    DWORD size = sizeof(hash);
    if (!::CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, certificate->pbCertEncoded,
                                 certificate->cbCertEncoded, hash, &size) ||
        size != kSha256Size) {
        ORVEL_LOGA(LOG_ERROR, "GatewayTrust: hashing the certificate failed, error 0x%x\n",
                   static_cast<unsigned>(::GetLastError()));
        return std::string();
    }
    // Each byte becomes two digits, high nibble first (0x3F gives "3F"), so 32 bytes give 64
    // characters. These are in the same upper-case form NormalizeFingerprint produces, so plain
    // string equality compares them.
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (BYTE b : hash) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0x0F]);
    }
    return text;
}

GatewayTrust CheckGatewayCertificate(PCCERT_CONTEXT certificate, const char* host, uint16_t port) {
    // The empty fingerprint makes the other overload compute it from the certificate.
    return CheckGatewayCertificate(certificate, std::string(), host, port);
}

GatewayTrust CheckGatewayCertificate(PCCERT_CONTEXT certificate, const std::string& known,
                                     const char* host, uint16_t port) {
    // A null host is used as an empty name for logging, verification and the store's value name.
    const char* name = host != nullptr ? host : "";
    // A fingerprint passed in is used as given, without being checked against the certificate. It
    // compares equal only if it is in upper-case hex form.
    const std::string fingerprint = known.empty() ? CertificateFingerprint(certificate) : known;
    if (fingerprint.empty()) {
        ORVEL_LOGA(LOG_ERROR, "GatewayTrust: %s:%u presented no usable certificate: refused\n",
                   name, static_cast<unsigned>(port));
        return GatewayTrust::kRefused;
    }

    const TrustPolicy policy = CurrentTrustPolicy();
    const std::string& pinned = policy.pinned;
    // A pin overrides everything else: a different certificate is refused even if its chain would
    // verify.
    if (!pinned.empty()) {
        if (pinned == fingerprint) {
            ORVEL_LOGA(LOG_INFO, "GatewayTrust: %s:%u certificate %s is the pinned one\n", name,
                       static_cast<unsigned>(port), fingerprint.c_str());
            return GatewayTrust::kPinned;
        }
        ORVEL_LOGA(LOG_ERROR,
                   "GatewayTrust: %s:%u presented certificate %s, the policy pins %s: refused\n",
                   name, static_cast<unsigned>(port), fingerprint.c_str(), pinned.c_str());
        return GatewayTrust::kRefused;
    }

    // Zero means the chain and name verified; any other value is the error code logged below.
    const DWORD verified = VerifyServerCertificate(certificate, name, 0);
    if (verified == 0) {
        ORVEL_LOGA(LOG_INFO, "VerifyServerCertificate: success\n");
        return GatewayTrust::kVerified;
    }
    ORVEL_LOGA(LOG_ERROR, "VerifyServerCertificate: failed, Error 0x%x!\n",
               static_cast<unsigned>(verified));
    // Checked only after verification failed and no pin is set.
    if (policy.requireVerified) {
        ORVEL_LOGA(LOG_ERROR,
                   "GatewayTrust: %s:%u certificate %s does not verify and the policy requires "
                   "verification: refused\n",
                   name, static_cast<unsigned>(port), fingerprint.c_str());
        return GatewayTrust::kRefused;
    }

    const std::wstring valueName = StoreValueName(name, port);
    // Held across the read, the comparison and any write, so concurrent first contacts with one
    // host and port are handled one after the other.
    std::lock_guard<CriticalSection> guard(TrustStoreLock());
    const std::string remembered = Remembered().Get(valueName);
    // Empty when no value exists, or when the stored text holds no hex digits.
    if (remembered.empty()) {
        Remember(valueName, fingerprint);
        ORVEL_LOGA(LOG_WARNING,
                   "GatewayTrust: %s:%u first contact, certificate %s accepted and remembered\n",
                   name, static_cast<unsigned>(port), fingerprint.c_str());
        return GatewayTrust::kFirstUse;
    }
    if (remembered == fingerprint) {
        ORVEL_LOGA(LOG_INFO, "GatewayTrust: %s:%u certificate %s is the remembered one\n", name,
                   static_cast<unsigned>(port), fingerprint.c_str());
        return GatewayTrust::kRemembered;
    }
    // The remembered fingerprint is not replaced, so a changed certificate keeps being refused
    // here until the user's stored value changes.
    ORVEL_LOGA(LOG_ERROR, "GatewayTrust: %s:%u presented certificate %s, remembered %s: refused\n",
               name, static_cast<unsigned>(port), fingerprint.c_str(), remembered.c_str());
    return GatewayTrust::kRefused;
}
