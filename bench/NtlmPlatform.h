// The platform's own NTLM client calls of one exchange, with nothing of the product around them:
// credentials for an explicit identity, the NEGOTIATE token, the AUTHENTICATE token that answers
// a challenge made here as the NTLM test proxy makes it, then the context and the credentials
// freed. What these calls cost in time and memory is the floor under every exchange the proxy
// road makes.
#pragma once

#define SECURITY_WIN32
#include <windows.h>
#include <security.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace bench {

namespace ntlm {

constexpr uint32_t kUnicode = 0x00000001;
constexpr uint32_t kRequestTarget = 0x00000004;
constexpr uint32_t kNtlm = 0x00000200;
constexpr uint32_t kAlwaysSign = 0x00008000;
constexpr uint32_t kTargetTypeDomain = 0x00010000;
constexpr uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr uint32_t kTargetInfo = 0x00800000;
constexpr uint32_t kVersion = 0x02000000;
constexpr uint32_t k128 = 0x20000000;
constexpr uint32_t k56 = 0x80000000;

inline void Put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void Put32(std::vector<uint8_t>& out, uint32_t value) {
    Put16(out, static_cast<uint16_t>(value));
    Put16(out, static_cast<uint16_t>(value >> 16));
}

inline std::vector<uint8_t> Utf16(const char* text) {
    std::vector<uint8_t> out;
    for (; *text != '\0'; ++text) {
        Put16(out, static_cast<uint8_t>(*text));
    }
    return out;
}

}  // namespace ntlm

// A CHALLENGE message for domain TESTDOM: target name, target information with a time stamp,
// version; the server challenge is fixed (nothing verifies the answer here).
inline std::vector<uint8_t> NtlmChallenge() {
    using namespace ntlm;
    const std::vector<uint8_t> targetName = Utf16("TESTDOM");
    std::vector<uint8_t> pairs;
    const std::pair<uint16_t, const char*> names[] = {
        {2, "TESTDOM"}, {1, "BENCHPROXY"}, {4, "testdom"}, {3, "benchproxy"}};
    for (const auto& name : names) {
        const std::vector<uint8_t> value = Utf16(name.second);
        Put16(pairs, name.first);
        Put16(pairs, static_cast<uint16_t>(value.size()));
        pairs.insert(pairs.end(), value.begin(), value.end());
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    Put16(pairs, 7);
    Put16(pairs, 8);
    Put32(pairs, now.dwLowDateTime);
    Put32(pairs, now.dwHighDateTime);
    Put32(pairs, 0);  // end of the list

    constexpr uint16_t kHeader = 56;
    std::vector<uint8_t> message = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    Put32(message, 2);
    Put16(message, static_cast<uint16_t>(targetName.size()));
    Put16(message, static_cast<uint16_t>(targetName.size()));
    Put32(message, kHeader);
    Put32(message, kUnicode | kRequestTarget | kNtlm | kAlwaysSign | kTargetTypeDomain |
                       kExtendedSessionSecurity | kTargetInfo | kVersion | k128 | k56);
    const uint8_t serverChallenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    message.insert(message.end(), serverChallenge, serverChallenge + 8);
    message.insert(message.end(), 8, 0);
    Put16(message, static_cast<uint16_t>(pairs.size()));
    Put16(message, static_cast<uint16_t>(pairs.size()));
    Put32(message, static_cast<uint32_t>(kHeader + targetName.size()));
    const uint8_t version[8] = {6, 1, 0xB1, 0x1D, 0, 0, 0, 15};  // 6.1.7601, revision 15
    message.insert(message.end(), version, version + 8);
    message.insert(message.end(), targetName.begin(), targetName.end());
    message.insert(message.end(), pairs.begin(), pairs.end());
    return message;
}

// What one bare exchange took.
struct NtlmExchangeTimes {
    double tokens = 0;  // first InitializeSecurityContext through the AUTHENTICATE token, seconds
    double whole = 0;   // AcquireCredentialsHandle through FreeCredentialsHandle, seconds
};

// Frees a credentials handle or a security context when it goes.
struct SspiGuard {
    SecHandle handle{};
    SECURITY_STATUS(SEC_ENTRY* free)(PSecHandle) = nullptr;
    ~SspiGuard() {
        if (free != nullptr) {
            free(&handle);
        }
    }
};

// One exchange as the proxy road makes it (same package, identity form, target and context
// requirements); true when the AUTHENTICATE token came back.
inline bool NtlmPlatformExchange(const std::vector<uint8_t>& challenge, NtlmExchangeTimes* times) {
    const double start = Now();
    {
        char user[] = "proxyuser";
        char domain[] = "TESTDOM";
        char password[] = "Pr0xy-Pass";
        SEC_WINNT_AUTH_IDENTITY_A identity{};
        identity.User = reinterpret_cast<unsigned char*>(user);
        identity.UserLength = sizeof(user) - 1;
        identity.Domain = reinterpret_cast<unsigned char*>(domain);
        identity.DomainLength = sizeof(domain) - 1;
        identity.Password = reinterpret_cast<unsigned char*>(password);
        identity.PasswordLength = sizeof(password) - 1;
        identity.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
        char package[] = "NTLM";
        TimeStamp expiry;
        SspiGuard credentials;
        if (AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &identity,
                                      nullptr, nullptr, &credentials.handle, &expiry) != SEC_E_OK) {
            return false;
        }
        credentials.free = FreeCredentialsHandle;
        char target[] = "HTTP/127.0.0.1";
        std::vector<uint8_t> area(2048);
        SecBuffer out{static_cast<unsigned long>(area.size()), SECBUFFER_TOKEN, area.data()};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
        ULONG attributes = 0;
        SspiGuard context;
        const double first = Now();
        if (InitializeSecurityContextA(&credentials.handle, nullptr, target, ISC_REQ_CONNECTION, 0,
                                       SECURITY_NETWORK_DREP, nullptr, 0, &context.handle, &outDesc,
                                       &attributes, &expiry) != SEC_I_CONTINUE_NEEDED) {
            return false;
        }
        context.free = DeleteSecurityContext;
        std::vector<uint8_t> input = challenge;
        SecBuffer in{static_cast<unsigned long>(input.size()), SECBUFFER_TOKEN, input.data()};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
        out.cbBuffer = static_cast<unsigned long>(area.size());
        const SECURITY_STATUS status = InitializeSecurityContextA(
            &credentials.handle, &context.handle, target, ISC_REQ_CONNECTION, 0,
            SECURITY_NETWORK_DREP, &inDesc, 0, &context.handle, &outDesc, &attributes, &expiry);
        times->tokens = Now() - first;
        if (status != SEC_E_OK || out.cbBuffer == 0) {
            return false;
        }
    }
    times->whole = Now() - start;
    return true;
}

}  // namespace bench
