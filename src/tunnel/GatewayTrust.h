// Trust in the gateway's certificate before anything of the session goes to it.
//
// A certificate whose chain and name verify for the gateway's host is accepted. One that does
// not (many gateway appliances ship a self-signed certificate) is accepted on the first contact
// with that host and port and its SHA-256 fingerprint is remembered for the user; later only
// that certificate is accepted there, like an SSH client's known hosts. A machine policy can
// require full verification (no first-use trust) or pin one fingerprint, which is then the only
// certificate accepted.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include <cstdint>
#include <string>

// Where the remembered fingerprints live: under the control's key of the current user, one
// REG_SZ value per gateway, named "host:port", holding the fingerprint in upper-case hex.
extern const wchar_t
    kGatewayTrustUserKey[];  // HKCU "Software\VPN\SessionManagement\TrustedGateways"
// The machine policy's key (HKLM "SOFTWARE\VPN\SessionManagement") and its values.
extern const wchar_t kGatewayTrustPolicyKey[];
extern const wchar_t kRequireVerifiedGatewayValue[];    // DWORD, non-zero: no first-use trust
extern const wchar_t kPinnedGatewayFingerprintValue[];  // REG_SZ, hex; colons and blanks allowed

// How a gateway certificate was judged.
enum class GatewayTrust {
    kVerified,    // chain and name verify
    kPinned,      // the policy's pinned fingerprint
    kRemembered,  // the fingerprint remembered for this host and port
    kFirstUse,    // first contact: accepted and now remembered
    kRefused,     // anything else: nothing may be sent to this peer
};

// The certificate's SHA-256 fingerprint as 64 upper-case hex digits; empty on failure.
std::string CertificateFingerprint(PCCERT_CONTEXT certificate);

// Judges the certificate the peer presented for the gateway host:port, remembering it on first
// use. Logs the verification result and, at level 1, every refusal with host, port and both
// fingerprints.
GatewayTrust CheckGatewayCertificate(PCCERT_CONTEXT certificate, const char* host, uint16_t port);
// The same with the certificate's fingerprint (CertificateFingerprint) already at hand; an empty
// one is computed here.
GatewayTrust CheckGatewayCertificate(PCCERT_CONTEXT certificate, const std::string& fingerprint,
                                     const char* host, uint16_t port);

inline bool IsTrusted(GatewayTrust trust) {
    return trust != GatewayTrust::kRefused;
}
