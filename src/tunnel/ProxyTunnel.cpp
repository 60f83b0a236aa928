#define ORVEL_LOG_FILE L"proxy.cpp"

#include "tunnel/ProxyTunnel.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Base64.h"
#include "common/ChunkedDecoder.h"
#include "common/Loglib.h"
#include "common/RegistryWatch.h"
#include "common/SecretMask.h"
#include "common/SecretString.h"
#include "tunnel/Ntlm.h"
#include "tunnel/ProxyDigest.h"

namespace {

constexpr size_t kLineArea = 2048;
// What one read of the reply asks for: a whole head usually comes in one piece.
constexpr size_t kReadPiece = 4096;
const char kUserAgent[] = "orvel client";
// Digest answers one exchange may send: the first, and one more for a stale nonce.
constexpr int kDigestAnswerLimit = 2;
// Negotiate has its slot in the choice among offered schemes; it is chosen once this side
// answers it.
constexpr bool kNegotiateAnswered = false;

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

bool TimeIsUp(DWORD deadline) {
    return static_cast<LONG>(deadline - ::GetTickCount()) <= 0;
}

// The deadline of an exchange step that may take seconds in all.
DWORD StepDeadline(uint32_t seconds) {
    const uint32_t bounded = seconds < 3600 ? seconds : 3600;
    return ::GetTickCount() + bounded * 1000;
}

// Logs why a read of the reply stopped short.
void LogCut(ProxyReplyReader::Result result, uint32_t stepSeconds) {
    switch (result) {
        case ProxyReplyReader::Result::kTimedOut:
            ORVEL_LOGA(LOG_ERROR, "HTTP proxy: the reply took longer than %u ms\n",
                       static_cast<unsigned>(stepSeconds * 1000));
            break;
        case ProxyReplyReader::Result::kTooLong:
            ORVEL_LOGA(LOG_ERROR, "HTTP proxy: a reply line is longer than %d bytes\n",
                       static_cast<int>(kProxyLineLimit));
            break;
        case ProxyReplyReader::Result::kClosed:
            ORVEL_LOGA(LOG_ERROR, "HTTP proxy: the connection ended inside the reply\n");
            break;
        case ProxyReplyReader::Result::kMalformed:
            ORVEL_LOGA(LOG_ERROR,
                       "HTTP proxy: the reply body is malformed or longer than %u bytes\n",
                       static_cast<unsigned>(kProxyBodyLimit));
            break;
        case ProxyReplyReader::Result::kOk:
            break;
    }
}

// The value of a header line named name (any letter case, blanks after the colon skipped), or
// null when the line has another name.
const char* HeaderValue(const std::string& line, const char* name) {
    const size_t length = std::strlen(name);
    if (line.size() <= length || line[length] != ':' || !StartsWithNoCase(line.c_str(), name)) {
        return nullptr;
    }
    const char* value = line.c_str() + length + 1;
    while (*value == ' ' || *value == '\t') {
        ++value;
    }
    return value;
}

// Notes what the exchange needs of one header line: the body's framing and whether the proxy
// closes the connection after this reply.
void NoteHeader(const std::string& line, ProxyReplyHead* head) {
    if (const char* value = HeaderValue(line, "Content-Length")) {
        char* end = nullptr;
        const unsigned long long length = std::strtoull(value, &end, 10);
        if (end != value && *value != '-') {
            head->hasLength = true;
            head->contentLength = length;
        }
    } else if (const char* value = HeaderValue(line, "Transfer-Encoding")) {
        head->chunked = _stricmp(value, "chunked") == 0;
    } else if (const char* value = HeaderValue(line, "Connection")) {
        head->closes = head->closes || _stricmp(value, "close") == 0;
    } else if (const char* value = HeaderValue(line, "Proxy-Connection")) {
        head->closes = head->closes || _stricmp(value, "close") == 0;
    }
}

// Whether a scheme a 407 offers is taken instead of the one chosen so far: the first offered
// wins, except that Digest is preferred over Basic and Negotiate over NTLM wherever the proxy
// lists them.
bool PreferredOver(uint32_t offered, uint32_t chosen) {
    if (chosen == PROXY_AUTH_NONE) {
        return true;
    }
    return (offered == PROXY_AUTH_DIGEST && chosen == PROXY_AUTH_BASIC) ||
           (offered == PROXY_AUTH_NEGOTIATE &&
            (chosen == PROXY_AUTH_NTLM || chosen == PROXY_AUTH_NTLM2));
}

// The first Digest challenge this side can answer among a complete head's Proxy-Authenticate
// lines (the text after "Digest "), with what it says; false when there is none.
bool OfferedDigest(const ProxyReplyHead& head, std::string* text, DigestChallenge* challenge) {
    if (!head.complete) {
        return false;
    }
    for (const std::string& line : head.lines) {
        const char* value = HeaderValue(line, "Proxy-Authenticate");
        if (value != nullptr && StartsWithNoCase(value, "Digest ") &&
            ParseDigestChallenge(value + 7, challenge)) {
            *text = value + 7;
            return true;
        }
    }
    return false;
}

// Whether a complete head offers NTLM in one of its Proxy-Authenticate lines.
bool OffersNtlm(const ProxyReplyHead& head) {
    for (const std::string& line : head.lines) {
        const char* value = HeaderValue(line, "Proxy-Authenticate");
        if (value != nullptr && StartsWithNoCase(value, "NTLM")) {
            return true;
        }
    }
    return false;
}

// Whether a decoded token has the frame of an NTLM challenge: the signature, message type 2, and
// the target name and target information inside the message. The security package is never
// handed anything else.
bool IsNtlmChallenge(const std::string& token) {
    static const char kSignature[] = "NTLMSSP";  // with its terminator: 8 bytes
    constexpr size_t kFixedPart = 32;
    constexpr size_t kWithTargetInfo = 48;
    if (token.size() < kFixedPart || token.compare(0, 8, kSignature, 8) != 0) {
        return false;
    }
    auto value = [&token](size_t at, size_t bytes) {
        uint32_t v = 0;
        for (size_t i = 0; i < bytes; ++i) {
            v |= static_cast<uint32_t>(static_cast<uint8_t>(token[at + i])) << (8 * i);
        }
        return v;
    };
    // A field of the message: its length at "at", its offset four bytes on.
    auto fieldInside = [&token, &value](size_t at) {
        const uint64_t length = value(at, 2);
        const uint64_t offset = value(at + 4, 4);
        return length == 0 || offset + length <= token.size();
    };
    if (value(8, 4) != 2 || !fieldInside(12)) {
        return false;
    }
    return token.size() < kWithTargetInfo || fieldInside(40);
}

// Reads the header lines after the status line up to the empty line that ends the head.
ProxyReplyReader::Result ReadHeaders(ProxyReplyReader& reader, DWORD deadline,
                                     ProxyReplyHead* head) {
    std::string line;
    for (int lines = 0; lines <= kProxyHeaderLineLimit; ++lines) {
        const ProxyReplyReader::Result result = reader.ReadLine(&line, deadline);
        if (result != ProxyReplyReader::Result::kOk) {
            return result;
        }
        if (line.empty()) {
            head->complete = true;
            return result;
        }
        NoteHeader(line, head);
        head->lines.push_back(line);
    }
    ORVEL_LOGA(LOG_ERROR, "HTTP proxy: no end of the reply head in %d lines\n",
               kProxyHeaderLineLimit);
    return ProxyReplyReader::Result::kMalformed;
}

// Skips the body a complete 407 head announces, so that the next request on the connection
// starts after it. A body without length or chunks ends only when the proxy closes: nothing is
// read then, and the connection is not used again.
ProxyReplyReader::Result SkipBody(ProxyReplyReader& reader, const ProxyReplyHead& head,
                                  DWORD deadline) {
    if (head.chunked) {
        return reader.SkipChunked(kProxyBodyLimit, deadline);
    }
    if (!head.hasLength) {
        return ProxyReplyReader::Result::kOk;
    }
    if (head.contentLength > kProxyBodyLimit) {
        return ProxyReplyReader::Result::kMalformed;
    }
    return reader.Skip(static_cast<size_t>(head.contentLength), deadline);
}

// One request to the proxy, its lines gathered so that the head leaves in one write: the proxy
// reads it in one piece, and no line costs a write and a segment of its own. The text may hold
// credentials and is wiped when the head goes.
class RequestHead {
public:
    RequestHead() = default;
    RequestHead(const RequestHead&) = delete;
    RequestHead& operator=(const RequestHead&) = delete;

    // Adds a line, logged with any credential masked.
    void AddLogged(const std::string& line) {
        ORVEL_LOGA(LOG_INFO, "Send to HTTP proxy: '%s'\n", MaskHttpSecretsA(line).c_str());
        Add(line);
    }
    // Adds a line that carries a credential; the log shows it as shownAs.
    void AddSecret(const SecretString& line, const char* shownAs) {
        ORVEL_LOGA(LOG_INFO, "Send to HTTP proxy: '%s'\n", shownAs);
        text_.Append(line);
        text_.Append("\r\n", 2);
    }
    void Add(const std::string& line) {
        if (first_.empty()) {
            first_ = line;
        }
        text_.Append(line.c_str(), line.size());
        text_.Append("\r\n", 2);
    }
    // Sends the lines and the empty line that ends the head. False (logged) when the write
    // fails.
    bool Send(ITunnelDataTransport* transport) {
        // send_line adds the empty line's CR LF.
        if (!send_line(transport, text_.c_str())) {
            ORVEL_LOGA(LOG_ERROR, "send %s error\n", MaskHttpSecretsA(first_).c_str());
            return false;
        }
        return true;
    }

private:
    std::string first_;  // the request line, for the log
    SecretString text_;  // wipes itself when the head goes
};

// What ReadStatus and the NTLM answer give besides an HTTP status: the line could not be read
// (logged), or NTLM made no token for the challenge.
constexpr int kNoStatusLine = -2;
constexpr int kNoNtlmAnswer = -3;

// Reads the reply's status line into head (afresh); -1 for a status that could not be read,
// kNoStatusLine when the line itself could not be read (logged).
int ReadStatus(ProxyReplyReader& reader, const ProxyAuthRecord& settings, DWORD deadline,
               ProxyReplyHead* head) {
    *head = ProxyReplyHead();
    std::string line;
    const ProxyReplyReader::Result result = reader.ReadLine(&line, deadline);
    if (result != ProxyReplyReader::Result::kOk) {
        ORVEL_LOGA(LOG_ERROR, "recv reply error\n");
        LogCut(result, settings.replyTimeout);
        return kNoStatusLine;
    }
    ORVEL_LOGA(LOG_INFO, "HTTP proxy returned: '%s'\n", MaskHttpSecretsA(line).c_str());
    head->status = ParseStatus(line.c_str());
    return head->status;
}

// Reads the rest of a 407: its header lines and the body they announce. A head cut short keeps
// the lines read so far and leaves the connection unfit for another request (logged).
void ReadChallengeReply(ProxyReplyReader& reader, const ProxyAuthRecord& settings, DWORD deadline,
                        ProxyReplyHead* head, bool* reusable) {
    *reusable = false;
    ProxyReplyReader::Result result = ReadHeaders(reader, deadline, head);
    if (result != ProxyReplyReader::Result::kOk) {
        ORVEL_LOGA(LOG_INFO, "recv_line failed:%d\n", static_cast<int>(settings.replyTimeout));
        LogCut(result, settings.replyTimeout);
        return;
    }
    result = SkipBody(reader, *head, deadline);
    if (result != ProxyReplyReader::Result::kOk) {
        LogCut(result, settings.replyTimeout);
        return;
    }
    // Without a length or chunks the body runs until the proxy closes the connection.
    *reusable = !head->closes && (head->chunked || head->hasLength);
}

enum class Sent { kOk, kFailed, kNoNtlmToken };

// The Proxy-Authorization line answering the record's stored Digest challenge for a CONNECT to
// host:port, with a fresh client nonce and the nonce count this nonce has reached. False when
// there is nothing to answer with (logged).
bool DigestAnswerLine(ProxyAuthRecord& settings, const char* host, uint16_t port,
                      SecretString* line) {
    DigestChallenge challenge;
    if (!settings.hasChallenge || !ParseDigestChallenge(settings.challenge, &challenge)) {
        ORVEL_LOGA(LOG_INFO, "No Digest challenge to answer yet\n");
        return false;
    }
    if (settings.user[0] == '\0') {
        ORVEL_LOGA(LOG_INFO, "No credentials for the Digest challenge\n");
        return false;
    }
    if (settings.digestNonce != challenge.nonce) {
        settings.digestNonce = challenge.nonce;
        settings.digestNonceCount = 0;
    }
    const uint32_t count = ++settings.digestNonceCount;
    SecretString answer;
    if (!BuildDigestAnswer(challenge, settings.user, settings.password, "CONNECT",
                           Format("%s:%d", host, port), NewDigestClientNonce(), count, &answer)) {
        ORVEL_LOGA(LOG_ERROR, "HTTP proxy: no Digest answer could be made\n");
        return false;
    }
    line->Assign("Proxy-Authorization: Digest ");
    line->Append(answer);
    return true;
}

// The first request of the exchange: CONNECT, the agent, the host and the credentials the
// record's scheme calls for.
// *digestAnswered tells whether a Digest answer went with it.
Sent SendConnectRequest(ITunnelDataTransport* transport, ProxyAuthRecord& settings,
                        const char* host, uint16_t port, bool* digestAnswered) {
    *digestAnswered = false;
    RequestHead request;
    request.AddLogged(Format("CONNECT %s:%d HTTP/1.1", host, port));
    request.Add(Format("User-Agent: %s", kUserAgent));
    const std::string hostLine = Format("HOST: %s", host);
    request.Add(hostLine);
    ORVEL_LOGA(LOG_INFO, "Send to HTTP proxy(method:%d): '%s'\n",
               static_cast<int>(settings.authMethod), hostLine.c_str());

    switch (settings.authMethod) {
        case PROXY_AUTH_NONE:
            ORVEL_LOGA(LOG_INFO, "No authentication method specified\n");
            break;
        case PROXY_AUTH_BASIC: {
            ORVEL_LOGA(LOG_INFO, "Attempting Basic Proxy-Authorization\n");
            SecretString pair(settings.user);
            pair.Append(":", 1);
            pair.Append(settings.password);
            SecretString line("Proxy-Authorization: Basic ");
            line.Append(SecretBase64(pair));
            request.AddSecret(line, "Proxy-Authorization: Basic *****");
            break;
        }
        case PROXY_AUTH_DIGEST: {
            // Without a challenge to answer, the proxy's refusal brings one.
            SecretString line;
            if (DigestAnswerLine(settings, host, port, &line)) {
                ORVEL_LOGA(LOG_INFO, "Attempting Digest Proxy-Authorization\n");
                request.AddSecret(line,
                                  Format("Proxy-Authorization: Digest %s", kSecretMaskA).c_str());
                *digestAnswered = true;
            }
            break;
        }
        case PROXY_AUTH_NTLM:
        case PROXY_AUTH_NTLM2: {
            request.Add("Proxy-Connection: Keep-Alive");
            const std::string address = transport->GetRemoteAddress().getAddressString();
            const std::string token = ntlm_phase_win_1(settings, address.c_str());
            if (token.empty()) {
                // An empty NTLM header can only earn another 407: the exchange ends here.
                ORVEL_LOGA(LOG_ERROR, "HTTP proxy: no NTLM negotiate token\n");
                return Sent::kNoNtlmToken;
            }
            ORVEL_LOGA(LOG_INFO, "Attempting NTLM Proxy-Authorization phase 1\n");
            request.AddLogged("Proxy-Authorization: NTLM " + token);
            break;
        }
        default:
            ORVEL_LOGA(LOG_ERROR, "unknown auth method error\n");
            return Sent::kFailed;
    }
    return request.Send(transport) ? Sent::kOk : Sent::kFailed;
}

// NTLM phases 2 and 3: finds the challenge in the 407's header lines, answers it on the same
// connection and reads the new status line into head. kNoStatusLine on failure, kNoNtlmAnswer
// when NTLM made no answer to the challenge.
int AnswerNtlmChallenge(ITunnelDataTransport* transport, ProxyReplyReader& reader,
                        ProxyAuthRecord& settings, const char* host, uint16_t port,
                        ProxyReplyHead* head, bool reusable) {
    char format[32];
    std::snprintf(format, sizeof(format), "%%*s NTLM %%%ds", static_cast<int>(kProxyLineLimit));
    std::string phase2;
    bool found = false;
    for (const std::string& line : head->lines) {
        ORVEL_LOGA(LOG_INFO, "HTTP proxy returned: '%s'\n", MaskHttpSecretsA(line).c_str());
        std::string token(kProxyLineLimit + 1, '\0');
        if (std::sscanf(line.c_str(), format, &token[0]) == 1) {
            token.resize(std::strlen(token.c_str()));
            phase2 = token;
            found = true;
            break;
        }
    }
    if (!found) {
        if (head->complete) {
            ORVEL_LOGA(LOG_ERROR, "HTTP proxy: the reply ended without an NTLM challenge\n");
        } else {
            ORVEL_LOGA(LOG_ERROR, "recv reply error\n");
        }
        return kNoStatusLine;
    }
    ORVEL_LOGA(LOG_INFO, "auth string: '%s'\n", kSecretMaskA);
    ORVEL_LOGA(LOG_INFO, "Received NTLM Proxy-Authorization phase 2 response\n");
    // A challenge that is no token at all is the proxy's fault, not a matter of credentials:
    // the exchange fails as broken rather than as unanswered.
    std::string decoded;
    if (phase2.size() >= kLineArea || !Base64Decode(phase2, &decoded) ||
        decoded.size() > kNtlmTokenArea || !IsNtlmChallenge(decoded)) {
        ORVEL_LOGA(LOG_ERROR, "HTTP proxy: the NTLM challenge is not a token\n");
        return kNoStatusLine;
    }
    ::SecureZeroMemory(&decoded[0], decoded.size());
    ORVEL_LOGA(LOG_INFO, "Attempting NTLM Proxy-Authorization phase 3\n");
    const std::string token = ntlm_phase_win_3(settings, phase2.c_str());
    if (token.empty()) {
        ORVEL_LOGA(LOG_ERROR, "HTTP proxy: no NTLM answer to the challenge\n");
        return kNoNtlmAnswer;
    }
    if (!reusable) {
        // NTLM answers on the connection that carried the challenge; this one ends.
        ORVEL_LOGA(LOG_ERROR, "HTTP proxy: the connection cannot carry the NTLM answer\n");
        return kNoStatusLine;
    }

    RequestHead request;
    request.AddLogged(Format("CONNECT %s:%d HTTP/1.1", host, port));
    request.Add("Proxy-Connection: Keep-Alive");
    request.AddLogged(Format("Host: %s", host));
    request.AddLogged("Proxy-Authorization: NTLM " + token);
    if (!request.Send(transport)) {
        return kNoStatusLine;
    }
    const int status = ReadStatus(reader, settings, StepDeadline(settings.replyTimeout), head);
    settings.ClearChallenge();
    return status;
}

}  // namespace

bool send_line(ITunnelDataTransport* transport, const char* text) {
    // A line may carry a credential: its copy is wiped when it goes.
    SecretString line(text);
    line.Append("\r\n", 2);
    if (transport == nullptr || !transport->WriteSync(line.c_str(), line.size(), INFINITE)) {
        ORVEL_LOGA(LOG_ERROR, "send_line: TCP port write failed on send, error %d\n",
                   ::WSAGetLastError());
        return false;
    }
    return true;
}

ProxyReplyReader::Result ProxyReplyReader::Fill(DWORD deadline) {
    const LONG left = static_cast<LONG>(deadline - ::GetTickCount());
    if (left <= 0) {
        return Result::kTimedOut;
    }
    OrvelSocket::BufferPtr piece;
    if (transport_ != nullptr) {
        piece = ReadOwned(*transport_, kReadPiece, static_cast<DWORD>(left));
    }
    if (piece && piece->GetUsed() > 0) {
        buffered_.append(reinterpret_cast<const char*>(piece->GetData()), piece->GetUsed());
        return Result::kOk;
    }
    ORVEL_LOGA(LOG_INFO, "ReceiveDataSync failed\n");
    return TimeIsUp(deadline) ? Result::kTimedOut : Result::kClosed;
}

ProxyReplyReader::Result ProxyReplyReader::ReadLine(std::string* line, DWORD deadline) {
    line->clear();
    size_t searched = 0;
    for (;;) {
        const size_t end = buffered_.find('\n', searched);
        if (end != std::string::npos) {
            if (end + 1 > kProxyLineLimit) {
                return Result::kTooLong;
            }
            line->assign(buffered_, 0, end);
            if (!line->empty() && line->back() == '\r') {
                line->pop_back();
            }
            buffered_.erase(0, end + 1);
            return Result::kOk;
        }
        if (buffered_.size() >= kProxyLineLimit) {
            return Result::kTooLong;
        }
        searched = buffered_.size();
        const Result result = Fill(deadline);
        if (result != Result::kOk) {
            return result;
        }
    }
}

ProxyReplyReader::Result ProxyReplyReader::Skip(size_t length, DWORD deadline) {
    while (length > 0) {
        if (buffered_.empty()) {
            const Result result = Fill(deadline);
            if (result != Result::kOk) {
                return result;
            }
        }
        const size_t take = length < buffered_.size() ? length : buffered_.size();
        buffered_.erase(0, take);
        length -= take;
    }
    return Result::kOk;
}

ProxyReplyReader::Result ProxyReplyReader::SkipChunked(size_t limit, DWORD deadline) {
    ChunkedDecoder decoder(limit);
    std::string body;
    for (;;) {
        if (!buffered_.empty()) {
            size_t used = 0;
            const ChunkedDecoder::State state =
                decoder.Feed(buffered_.data(), buffered_.size(), &body, &used);
            body.clear();  // the decoder counts the body against its limit by itself
            if (state == ChunkedDecoder::State::Failed) {
                return Result::kMalformed;
            }
            buffered_.erase(0, used);
            if (state == ChunkedDecoder::State::Done) {
                return Result::kOk;
            }
        }
        const Result result = Fill(deadline);
        if (result != Result::kOk) {
            return result;
        }
    }
}

std::string ProxyReplyReader::TakeRest() {
    std::string rest;
    rest.swap(buffered_);
    return rest;
}

uint32_t get_proxy_authenticate(const ProxyReplyHead& head, ProxyAuthRecord& settings) {
    uint32_t method = PROXY_AUTH_NONE;
    settings.ClearChallenge();
    static const char kHeader[] = "Proxy-Authenticate: ";
    for (const std::string& line : head.lines) {
        ORVEL_LOGA(LOG_INFO, "Buffer:%s, ret:%d\n", MaskHttpSecretsA(line).c_str(),
                   static_cast<int>(method));
        if (!StartsWithNoCase(line.c_str(), kHeader)) {
            continue;
        }
        const char* scheme = line.c_str() + sizeof(kHeader) - 1;
        uint32_t offered = PROXY_AUTH_NONE;
        const char* challenge = nullptr;
        bool stale = false;
        if (StartsWithNoCase(scheme, "Basic ")) {
            ORVEL_LOGA(LOG_INFO, "PROXY AUTH BASIC: '%s'\n", scheme);
            offered = PROXY_AUTH_BASIC;
            challenge = scheme + 6;
        } else if (StartsWithNoCase(scheme, "Digest ")) {
            DigestChallenge digest;
            if (ParseDigestChallenge(scheme + 7, &digest)) {
                ORVEL_LOGA(LOG_INFO, "PROXY AUTH DIGEST: '%s'\n", scheme);
                offered = PROXY_AUTH_DIGEST;
                challenge = scheme + 7;
                stale = digest.stale;
            } else {
                ORVEL_LOGA(LOG_INFO, "PROXY AUTH DIGEST not answerable\n");
            }
        } else if (StartsWithNoCase(scheme, "NTLM")) {
            ORVEL_LOGA(LOG_INFO, "PROXY AUTH HTLM: '%s'\n",
                       MaskHttpSecretsA(line).c_str() + sizeof(kHeader) - 1);
            offered = PROXY_AUTH_NTLM;
        } else if (kNegotiateAnswered && StartsWithNoCase(scheme, "Negotiate")) {
            ORVEL_LOGA(LOG_INFO, "PROXY AUTH NEGOTIATE: '%s'\n",
                       MaskHttpSecretsA(line).c_str() + sizeof(kHeader) - 1);
            offered = PROXY_AUTH_NEGOTIATE;
        } else {
            ORVEL_LOGA(LOG_INFO, "PROXY AUTH unknown\n");
        }
        if (offered == PROXY_AUTH_NONE || !PreferredOver(offered, method)) {
            continue;
        }
        method = offered;
        settings.ClearChallenge();
        if (challenge != nullptr) {
            settings.challenge = challenge;
            settings.hasChallenge = true;
            settings.staleChallenge = stale;
        }
    }
    if (!head.complete) {
        // The head was cut short: what it offered is not trusted with a challenge.
        settings.ClearChallenge();
    }
    return method;
}

ProxyExchangeEnd establish_http_proxy_passthru(ITunnelDataTransport* transport,
                                               ProxyAuthRecord& settings, const char* host,
                                               uint16_t port, std::string* rest) {
    ORVEL_LOGA(LOG_INFO, "establish_http_proxy_passthru: p->auth_method:%d\n",
               static_cast<int>(settings.authMethod));
    if (rest != nullptr) {
        rest->clear();
    }
    // NTLM answers on the connection of its challenge: whatever way this exchange ends, its
    // credentials and context are of no further use.
    struct ReleaseNtlmState {
        ProxyAuthRecord& settings;
        ~ReleaseNtlmState() { settings.ntlmState.reset(); }
    } releaseNtlmState{settings};
    ProxyReplyReader reader(transport);
    ProxyReplyHead head;
    DWORD deadline = StepDeadline(settings.replyTimeout);
    // Whether the 407's head and body have been read.
    bool challengeRead = false;
    bool reusable = false;
    if (settings.authMethod == PROXY_AUTH_DIGEST && settings.hasChallenge) {
        // A stored Digest challenge is answered on this first CONNECT.
        ORVEL_LOGA(LOG_INFO, "establish_http_proxy_passthru: this is HTTP_AUTH_DIGEST type\n");
    }
    bool digestAnswered = false;
    const Sent sent = SendConnectRequest(transport, settings, host, port, &digestAnswered);
    if (sent != Sent::kOk) {
        return sent == Sent::kNoNtlmToken ? ProxyExchangeEnd::kNoDomainToken
                                          : ProxyExchangeEnd::kFailed;
    }
    int digestAnswers = digestAnswered ? 1 : 0;
    deadline = StepDeadline(settings.replyTimeout);
    int status = ReadStatus(reader, settings, deadline, &head);
    if (status == kNoStatusLine) {
        return ProxyExchangeEnd::kFailed;
    }

    bool retried = false;
    for (;;) {
        if (status != 407) {
            if (status != 200) {
                ORVEL_LOGA(LOG_ERROR, "HTTP proxy returned bad status\n");
                return ProxyExchangeEnd::kFailed;
            }
            // The grant's head ends at its empty line; the tunnel starts right after it.
            const ProxyReplyReader::Result result = ReadHeaders(reader, deadline, &head);
            settings.lastDrain = result == ProxyReplyReader::Result::kOk ? 1 : 0;
            if (result != ProxyReplyReader::Result::kOk) {
                ORVEL_LOGA(LOG_ERROR, "recv line error\n");
                LogCut(result, settings.replyTimeout);
                return ProxyExchangeEnd::kFailed;
            }
            settings.authMethod = PROXY_AUTH_NONE;
            if (rest != nullptr) {
                *rest = reader.TakeRest();
            }
            return ProxyExchangeEnd::kEnded;
        }

        ORVEL_LOGA(LOG_INFO, "Proxy requires authentication:p->auth_method:%d\n",
                   static_cast<int>(settings.authMethod));
        if (!challengeRead) {
            ReadChallengeReply(reader, settings, deadline, &head, &reusable);
            settings.lastDrain = reusable ? 1 : 0;
            challengeRead = true;
        }
        if (settings.authMethod == PROXY_AUTH_BASIC && !retried) {
            settings.ClearChallenge();
            retried = true;
            continue;
        }
        if ((settings.authMethod == PROXY_AUTH_NTLM || settings.authMethod == PROXY_AUTH_NTLM2) &&
            !retried) {
            if (head.complete && !OffersNtlm(head)) {
                // The proxy no longer speaks NTLM: the scheme it wants now is learned below.
                retried = true;
                continue;
            }
            status = AnswerNtlmChallenge(transport, reader, settings, host, port, &head, reusable);
            if (status == kNoNtlmAnswer) {
                return ProxyExchangeEnd::kNoDomainToken;
            }
            if (status == kNoStatusLine) {
                return ProxyExchangeEnd::kFailed;
            }
            deadline = StepDeadline(settings.replyTimeout);
            challengeRead = false;
            retried = true;
            continue;
        }
        if (settings.authMethod == PROXY_AUTH_DIGEST && digestAnswers < kDigestAnswerLimit) {
            // A challenge not answered yet, or one that says only the nonce had expired, is
            // answered on this connection without asking anyone for credentials again.
            std::string text;
            DigestChallenge offered;
            if (OfferedDigest(head, &text, &offered) && (digestAnswers == 0 || offered.stale) &&
                reusable && settings.user[0] != '\0') {
                if (offered.stale) {
                    ORVEL_LOGA(LOG_INFO,
                               "HTTP proxy: the Digest nonce is stale, answering the new one\n");
                }
                settings.challenge = text;
                settings.hasChallenge = true;
                if (SendConnectRequest(transport, settings, host, port, &digestAnswered) !=
                        Sent::kOk ||
                    !digestAnswered) {
                    return ProxyExchangeEnd::kFailed;
                }
                ++digestAnswers;
                deadline = StepDeadline(settings.replyTimeout);
                status = ReadStatus(reader, settings, deadline, &head);
                if (status == kNoStatusLine) {
                    return ProxyExchangeEnd::kFailed;
                }
                challengeRead = false;
                retried = true;
                continue;
            }
        }
        if (settings.probeMethod != 0) {
            const uint32_t method = get_proxy_authenticate(head, settings);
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

namespace {

constexpr wchar_t kAutoproxyKey[] = L"SOFTWARE\\VPN\\autoproxy";

// The record of the proxy in use as HKCU "SOFTWARE\VPN\autoproxy" holds it.
struct ProxyInUseRecord {
    bool stored = false;  // all three values present with the expected types
    DWORD enabled = 0;
    DWORD port = 0;
    std::string host;

    bool operator==(const ProxyInUseRecord& other) const {
        return stored == other.stored && enabled == other.enabled && port == other.port &&
               host == other.host;
    }
};

ProxyInUseRecord ReadProxyInUse() {
    ProxyInUseRecord record;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kAutoproxyKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return record;
    }
    DWORD type = 0;
    DWORD size = sizeof(record.enabled);
    bool ok =
        ::RegQueryValueExW(key, L"enabled", nullptr, &type,
                           reinterpret_cast<BYTE*>(&record.enabled), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(DWORD);
    size = sizeof(record.port);
    ok = ok &&
         ::RegQueryValueExW(key, L"port", nullptr, &type, reinterpret_cast<BYTE*>(&record.port),
                            &size) == ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof(DWORD);
    char host[256] = {};
    size = sizeof(host) - 1;  // room for a terminator the value may lack
    ok = ok &&
         ::RegQueryValueExA(key, "host", nullptr, &type, reinterpret_cast<BYTE*>(host), &size) ==
             ERROR_SUCCESS &&
         type == REG_SZ && size >= 1 && host[size - 1] == '\0';
    ::RegCloseKey(key);
    record.host = host;
    record.stored = ok;
    return record;
}

}  // namespace

void RecordProxyInUse(bool enabled, const char* host, uint16_t port) {
    const bool record = enabled && host != nullptr && *host != '\0' && port != 0;
    ProxyInUseRecord wanted;
    wanted.stored = true;
    wanted.enabled = record ? 1 : 0;
    wanted.port = record ? port : 0;
    wanted.host = record ? host : "";
    // Every request records its road; the values are written only when the key does not hold
    // them already (read again only after the key changed, by this write or anyone else's).
    static WatchedRegistryValue<ProxyInUseRecord> stored(HKEY_CURRENT_USER, kAutoproxyKey);
    if (stored.Get(ReadProxyInUse) == wanted) {
        return;
    }
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kAutoproxyKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                          &key, nullptr) != ERROR_SUCCESS) {
        return;
    }
    ::RegSetValueExW(key, L"enabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&wanted.enabled),
                     sizeof(wanted.enabled));
    ::RegSetValueExW(key, L"port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&wanted.port),
                     sizeof(wanted.port));
    ::RegSetValueExA(key, "host", 0, REG_SZ, reinterpret_cast<const BYTE*>(wanted.host.c_str()),
                     static_cast<DWORD>(wanted.host.size() + 1));
    ::RegCloseKey(key);
}
