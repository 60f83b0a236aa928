#define ORVEL_LOG_FILE L"proxy.cpp"

#include "tunnel/ProxyTunnel.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/Base64.h"
#include "common/Loglib.h"
#include "common/SecretMask.h"
#include "tunnel/Ntlm.h"

namespace {

constexpr size_t kLineArea = 2048;
constexpr unsigned kDrainLineTimeoutSeconds = 2;
const char kUserAgent[] = "orvel client";

// The text of one formatted line (bounded by the 2048-byte line area).
std::string Format(const char* format, ...) {
    char line[kLineArea];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n < 0) {
        return std::string();
    }
    return std::string(line);
}

void StripLineEnd(char* line) {
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) {
        line[--n] = '\0';
    }
}

// A line read whole: it ends in CR LF inside the buffer (a longer one was cut).
bool EndsLine(const char* line) {
    const size_t n = std::strlen(line);
    return n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n';
}

// The status of a reply line: its second blank-separated field as a number, or -1.
int ParseStatus(const char* line) {
    int status = -1;
    if (std::sscanf(line, "%*s %d", &status) != 1) {
        return -1;
    }
    return status;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
    return _strnicmp(text, prefix, std::strlen(prefix)) == 0;
}

// Reads and drops the rest of a reply until a line read fails (2 s of silence), bounded in
// lines and in time so that a proxy that trickles cannot hold the caller. True when the reply
// ended in silence or a closed connection; false when a bound cut it.
bool DrainLines(ITunnelDataTransport* transport) {
    const DWORD start = ::GetTickCount();
    char line[kLineArea];
    for (int lines = 0; lines < kProxyDrainLineLimit; ++lines) {
        if (::GetTickCount() - start >= kProxyDrainTimeLimitMs) {
            ORVEL_LOGA(LOG_WARNING, "HTTP proxy: reply drain stopped after %u ms\n",
                       static_cast<unsigned>(kProxyDrainTimeLimitMs));
            return false;
        }
        if (!recv_line(transport, line, sizeof(line), kDrainLineTimeoutSeconds)) {
            return true;
        }
    }
    ORVEL_LOGA(LOG_WARNING, "HTTP proxy: reply drain stopped after %d lines\n",
               kProxyDrainLineLimit);
    return false;
}

// Sends one line, logging it with any credential masked. False (logged) when the send fails.
bool SendLogged(ITunnelDataTransport* transport, const std::string& line) {
    ORVEL_LOGA(LOG_INFO, "Send to HTTP proxy: '%s'\n", MaskHttpSecretsA(line).c_str());
    if (!send_line(transport, line.c_str())) {
        ORVEL_LOGA(LOG_ERROR, "send %s error\n", MaskHttpSecretsA(line).c_str());
        return false;
    }
    return true;
}

bool SendPlain(ITunnelDataTransport* transport, const std::string& line) {
    if (!send_line(transport, line.c_str())) {
        ORVEL_LOGA(LOG_ERROR, "send %s error\n", MaskHttpSecretsA(line).c_str());
        return false;
    }
    return true;
}

bool SendEndOfHead(ITunnelDataTransport* transport) {
    if (!send_line(transport, "")) {
        ORVEL_LOGA(LOG_ERROR, "send crlf error\n");
        return false;
    }
    return true;
}

// What ReadStatus and the NTLM answer give besides an HTTP status: the line could not be read
// (logged), or NTLM made no token for the challenge.
constexpr int kNoStatusLine = -2;
constexpr int kNoNtlmAnswer = -3;

// Reads the reply's status line into line; -1 for a status that could not be read,
// kNoStatusLine when the line itself could not be read (logged).
int ReadStatus(ITunnelDataTransport* transport, const ProxyAuthRecord& settings, char* line,
               size_t size) {
    if (!recv_line(transport, line, size, settings.replyTimeout)) {
        ORVEL_LOGA(LOG_ERROR, "recv reply error\n");
        return kNoStatusLine;
    }
    StripLineEnd(line);
    ORVEL_LOGA(LOG_INFO, "HTTP proxy returned: '%s'\n", MaskHttpSecretsA(line).c_str());
    return ParseStatus(line);
}

enum class Sent { kOk, kFailed, kNoNtlmToken };

// The first request of the exchange: CONNECT, the agent, the host and the credentials the
// record's scheme calls for.
Sent SendConnectRequest(ITunnelDataTransport* transport, ProxyAuthRecord& settings,
                        const char* host, uint16_t port) {
    const std::string connect = Format("CONNECT %s:%d HTTP/1.1", host, port);
    if (!SendLogged(transport, connect)) {
        return Sent::kFailed;
    }
    if (!SendPlain(transport, Format("User-Agent: %s", kUserAgent))) {
        return Sent::kFailed;
    }
    const std::string hostLine = Format("HOST: %s", host);
    SendPlain(transport, hostLine);  // a failure here is logged and the exchange goes on
    ORVEL_LOGA(LOG_INFO, "Send to HTTP proxy(method:%d): '%s'\n",
               static_cast<int>(settings.authMethod), hostLine.c_str());

    switch (settings.authMethod) {
        case PROXY_AUTH_NONE:
            ORVEL_LOGA(LOG_INFO, "No authentication method specified\n");
            break;
        case PROXY_AUTH_BASIC: {
            ORVEL_LOGA(LOG_INFO, "Attempting Basic Proxy-Authorization\n");
            std::string pair = Format("%s:%s", settings.user, settings.password);
            const std::string line = "Proxy-Authorization: Basic " + make_base64_string2(pair);
            ::SecureZeroMemory(&pair[0], pair.size());
            if (!SendLogged(transport, line)) {
                return Sent::kFailed;
            }
            break;
        }
        case PROXY_AUTH_NTLM:
        case PROXY_AUTH_NTLM2: {
            if (!SendPlain(transport, "Proxy-Connection: Keep-Alive")) {
                return Sent::kFailed;
            }
            const std::string address = transport->GetRemoteAddress().getAddressString();
            const std::string token = ntlm_phase_win_1(settings, address.c_str());
            if (token.empty()) {
                // An empty NTLM header can only earn another 407: the exchange ends here.
                ORVEL_LOGA(LOG_ERROR, "HTTP proxy: no NTLM negotiate token\n");
                return Sent::kNoNtlmToken;
            }
            ORVEL_LOGA(LOG_INFO, "Attempting NTLM Proxy-Authorization phase 1\n");
            if (!SendLogged(transport, "Proxy-Authorization: NTLM " + token)) {
                return Sent::kFailed;
            }
            break;
        }
        default:
            ORVEL_LOGA(LOG_ERROR, "unknown auth method error\n");
            return Sent::kFailed;
    }
    return SendEndOfHead(transport) ? Sent::kOk : Sent::kFailed;
}

// NTLM phases 2 and 3: finds the challenge in the 407's headers, answers it on the same
// connection and reads the new status line into line. kNoStatusLine on failure, kNoNtlmAnswer
// when NTLM made no answer to the challenge.
int AnswerNtlmChallenge(ITunnelDataTransport* transport, ProxyAuthRecord& settings,
                        const char* host, uint16_t port, char* line, size_t size) {
    // The scan width is the token area less its terminator; a longer token is refused below.
    char format[32];
    std::snprintf(format, sizeof(format), "%%*s NTLM %%%ds", static_cast<int>(kLineArea - 1));
    std::string phase2;
    for (int lines = 0;; ++lines) {
        if (lines >= kProxyHeaderLineLimit) {
            ORVEL_LOGA(LOG_ERROR, "HTTP proxy: no NTLM challenge in %d lines\n",
                       kProxyHeaderLineLimit);
            return kNoStatusLine;
        }
        if (!recv_line(transport, line, size, settings.replyTimeout)) {
            ORVEL_LOGA(LOG_ERROR, "recv reply error\n");
            return kNoStatusLine;
        }
        if (!EndsLine(line)) {
            ORVEL_LOGA(LOG_ERROR, "HTTP proxy: a reply line is longer than %d bytes\n",
                       static_cast<int>(size - 1));
            return kNoStatusLine;
        }
        StripLineEnd(line);
        ORVEL_LOGA(LOG_INFO, "HTTP proxy returned: '%s'\n", MaskHttpSecretsA(line).c_str());
        if (line[0] == '\0') {
            ORVEL_LOGA(LOG_ERROR, "HTTP proxy: the reply ended without an NTLM challenge\n");
            return kNoStatusLine;
        }
        std::string token(kLineArea, '\0');
        if (std::sscanf(line, format, &token[0]) == 1) {
            token.resize(std::strlen(token.c_str()));
            phase2 = token;
            break;
        }
    }
    ORVEL_LOGA(LOG_INFO, "auth string: '%s'\n", kSecretMaskA);
    ORVEL_LOGA(LOG_INFO, "Received NTLM Proxy-Authorization phase 2 response\n");
    // A challenge that is no token at all is the proxy's fault, not a matter of credentials:
    // the exchange fails as broken rather than as unanswered.
    std::string decoded;
    if (!Base64Decode(phase2, &decoded) || decoded.empty() || decoded.size() > kNtlmTokenArea) {
        ORVEL_LOGA(LOG_ERROR, "HTTP proxy: the NTLM challenge is not a token\n");
        return kNoStatusLine;
    }
    ::SecureZeroMemory(&decoded[0], decoded.size());
    // The answer is made before the drain: a challenge that cannot be answered ends the
    // exchange at once.
    ORVEL_LOGA(LOG_INFO, "Attempting NTLM Proxy-Authorization phase 3\n");
    const std::string token = ntlm_phase_win_3(settings, phase2.c_str());
    if (token.empty()) {
        ORVEL_LOGA(LOG_ERROR, "HTTP proxy: no NTLM answer to the challenge\n");
        return kNoNtlmAnswer;
    }
    settings.lastDrain = DrainLines(transport) ? 1 : 0;

    const std::string connect = Format("CONNECT %s:%d HTTP/1.1", host, port);
    if (!SendLogged(transport, connect) || !SendPlain(transport, "Proxy-Connection: Keep-Alive")) {
        return kNoStatusLine;
    }
    const std::string hostLine = Format("Host: %s", host);
    if (!SendLogged(transport, hostLine)) {
        return kNoStatusLine;
    }
    if (!SendLogged(transport, "Proxy-Authorization: NTLM " + token) || !SendEndOfHead(transport)) {
        return kNoStatusLine;
    }
    const int status = ReadStatus(transport, settings, line, size);
    settings.ClearChallenge();
    return status;
}

}  // namespace

bool send_line(ITunnelDataTransport* transport, const char* text) {
    std::string line = text ? text : "";
    line += "\r\n";
    if (transport == nullptr || !transport->WriteSync(line.data(), line.size(), INFINITE)) {
        ORVEL_LOGA(LOG_ERROR, "send_line: TCP port write failed on send, error %d\n",
                   ::WSAGetLastError());
        return false;
    }
    return true;
}

bool recv_line(ITunnelDataTransport* transport, char* buffer, size_t size,
               unsigned timeoutSeconds) {
    size_t kept = 0;
    bool sawCarriageReturn = false;
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
    for (;;) {
        OrvelSocket::BufferPtr read;
        if (transport != nullptr) {
            read = ReadOwned(*transport, 1, static_cast<DWORD>(timeoutSeconds) * 1000);
        }
        if (!read || read->GetUsed() == 0) {
            ORVEL_LOGA(LOG_INFO, "ReceiveDataSync failed\n");
            return false;
        }
        const char c = static_cast<char>(read->GetData()[0]);
        if (buffer != nullptr && size > 1 && kept < size - 1) {
            buffer[kept++] = c;
            buffer[kept] = '\0';
        }
        if (sawCarriageReturn && c == '\n') {
            return true;
        }
        sawCarriageReturn = c == '\r';
    }
}

uint32_t get_proxy_authenticate(ITunnelDataTransport* transport, ProxyAuthRecord& settings,
                                unsigned timeoutSeconds) {
    uint32_t method = PROXY_AUTH_NONE;
    settings.ClearChallenge();
    static const char kHeader[] = "Proxy-Authenticate: ";
    char line[256];
    for (int lines = 0; lines < kProxyHeaderLineLimit; ++lines) {
        if (!recv_line(transport, line, sizeof(line), timeoutSeconds)) {
            ORVEL_LOGA(LOG_INFO, "recv_line failed:%d\n", static_cast<int>(timeoutSeconds));
            settings.ClearChallenge();
            return method;
        }
        StripLineEnd(line);
        if (line[0] == '\0') {
            return method;
        }
        ORVEL_LOGA(LOG_INFO, "Buffer:%s, ret:%d\n", MaskHttpSecretsA(line).c_str(),
                   static_cast<int>(method));
        if (method != PROXY_AUTH_NONE || !StartsWithNoCase(line, kHeader)) {
            continue;
        }
        const char* scheme = line + sizeof(kHeader) - 1;
        if (StartsWithNoCase(scheme, "Basic ")) {
            ORVEL_LOGA(LOG_INFO, "PROXY AUTH BASIC: '%s'\n", scheme);
            settings.challenge = scheme + 6;
            settings.hasChallenge = true;
            method = PROXY_AUTH_BASIC;
        } else if (StartsWithNoCase(scheme, "NTLM")) {
            ORVEL_LOGA(LOG_INFO, "PROXY AUTH HTLM: '%s'\n",
                       MaskHttpSecretsA(line).c_str() + sizeof(kHeader) - 1);
            method = PROXY_AUTH_NTLM;
        } else {
            ORVEL_LOGA(LOG_INFO, "PROXY AUTH unknown\n");
        }
    }
    ORVEL_LOGA(LOG_ERROR, "HTTP proxy: no end of the reply head in %d lines\n",
               kProxyHeaderLineLimit);
    return method;
}

ProxyExchangeEnd establish_http_proxy_passthru(ITunnelDataTransport* transport,
                                               ProxyAuthRecord& settings, const char* host,
                                               uint16_t port) {
    ORVEL_LOGA(LOG_INFO, "establish_http_proxy_passthru: p->auth_method:%d\n",
               static_cast<int>(settings.authMethod));
    char line[kLineArea];
    line[0] = '\0';
    int status;
    if (settings.authMethod == PROXY_AUTH_DIGEST && settings.hasChallenge) {
        // A stored Digest challenge leads straight to the 407 evaluation.
        ORVEL_LOGA(LOG_INFO, "establish_http_proxy_passthru: this is HTTP_AUTH_DIGEST type\n");
        status = 407;
    } else {
        const Sent sent = SendConnectRequest(transport, settings, host, port);
        if (sent != Sent::kOk) {
            return sent == Sent::kNoNtlmToken ? ProxyExchangeEnd::kNoDomainToken
                                              : ProxyExchangeEnd::kFailed;
        }
        status = ReadStatus(transport, settings, line, sizeof(line));
        if (status == kNoStatusLine) {
            return ProxyExchangeEnd::kFailed;
        }
    }

    bool retried = false;
    for (;;) {
        if (status != 407) {
            if (status != 200) {
                ORVEL_LOGA(LOG_ERROR, "HTTP proxy returned bad status\n");
                return ProxyExchangeEnd::kFailed;
            }
            if (!recv_line(transport, line, sizeof(line), settings.replyTimeout)) {
                ORVEL_LOGA(LOG_ERROR, "recv line error\n");
                return ProxyExchangeEnd::kFailed;
            }
            settings.lastDrain = DrainLines(transport) ? 1 : 0;
            settings.authMethod = PROXY_AUTH_NONE;
            return ProxyExchangeEnd::kEnded;
        }

        ORVEL_LOGA(LOG_INFO, "Proxy requires authentication:p->auth_method:%d\n",
                   static_cast<int>(settings.authMethod));
        if (settings.authMethod == PROXY_AUTH_BASIC && !retried) {
            settings.ClearChallenge();
            retried = true;
            continue;
        }
        if ((settings.authMethod == PROXY_AUTH_NTLM || settings.authMethod == PROXY_AUTH_NTLM2) &&
            !retried) {
            status = AnswerNtlmChallenge(transport, settings, host, port, line, sizeof(line));
            if (status == kNoNtlmAnswer) {
                return ProxyExchangeEnd::kNoDomainToken;
            }
            if (status == kNoStatusLine) {
                return ProxyExchangeEnd::kFailed;
            }
            retried = true;
            continue;
        }
        if (settings.probeMethod != 0) {
            const uint32_t method =
                get_proxy_authenticate(transport, settings, settings.replyTimeout);
            ORVEL_LOGA(LOG_INFO, "get_proxy_authenticate finished, method:%d\n",
                       static_cast<int>(method));
            if (method == PROXY_AUTH_NONE) {
                ORVEL_LOGA(LOG_ERROR,
                           "HTTP proxy: do not recognize the authentication method required by "
                           "proxy\n");
                return ProxyExchangeEnd::kFailed;
            }
            if (settings.hasChallenge) {
                ORVEL_LOGA(LOG_INFO, "HTTP proxy authenticate '%s'\n", settings.challenge.c_str());
            }
            settings.authMethod = method;
            return ProxyExchangeEnd::kEnded;
        }
        if (!retried) {
            ORVEL_LOGA(LOG_ERROR, "HTTP proxy: no support for proxy authentication method\n");
        }
        return ProxyExchangeEnd::kFailed;
    }
}

void RecordProxyInUse(bool enabled, const char* host, uint16_t port) {
    const bool record = enabled && host != nullptr && *host != '\0' && port != 0;
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\VPN\\autoproxy", 0, nullptr, 0,
                          KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return;
    }
    const DWORD flag = record ? 1 : 0;
    const DWORD value = record ? port : 0;
    const char* text = record ? host : "";
    ::RegSetValueExW(key, L"enabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag),
                     sizeof(flag));
    ::RegSetValueExW(key, L"port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                     sizeof(value));
    ::RegSetValueExA(key, "host", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                     static_cast<DWORD>(std::strlen(text) + 1));
    ::RegCloseKey(key);
}
