// The HTTP CONNECT exchange with a proxy over the transport to the proxy: requests written line
// by line, replies read as HTTP heads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/ITunnelDataTransport.h"
#include "tunnel/ProxyAuthRecord.h"

// Bounds of a proxy's reply: one line (a status or header line, CR LF included), the header
// lines of one head, and the body of a 407 that is skipped before the next request.
constexpr size_t kProxyLineLimit = 8192;
constexpr int kProxyHeaderLineLimit = 100;
constexpr size_t kProxyBodyLimit = 65536;

// Reads a proxy's reply from the transport to the proxy, every read bounded by the deadline of
// the exchange step it belongs to. It reads ahead in pieces; bytes past what it was asked for
// stay in it, and TakeRest hands them on to the layer above once the exchange is over.
class ProxyReplyReader {
public:
    enum class Result { kOk, kTimedOut, kClosed, kTooLong, kMalformed };

    explicit ProxyReplyReader(ITunnelDataTransport* transport) : transport_(transport) {}

    // One line up to LF (a CR before it dropped), at most kProxyLineLimit bytes with its end.
    Result ReadLine(std::string* line, DWORD deadline);
    // Skips exactly length bytes.
    Result Skip(size_t length, DWORD deadline);
    // Skips a body sent in chunks, at most limit decoded bytes.
    Result SkipChunked(size_t limit, DWORD deadline);
    // The bytes read past the point reached, given up by the reader.
    std::string TakeRest();

private:
    // Appends what the next read brings; fails once the deadline has passed.
    Result Fill(DWORD deadline);

    ITunnelDataTransport* transport_;
    std::string buffered_;
};

// The head of a proxy's reply: the status and what the exchange needs of its header lines.
struct ProxyReplyHead {
    int status = -1;
    std::vector<std::string> lines;  // header lines without their line ends
    bool complete = false;           // read up to the empty line that ends it
    bool hasLength = false;
    unsigned long long contentLength = 0;
    bool chunked = false;
    bool closes = false;  // "Connection: close" or "Proxy-Connection: close"
};

// Sends text followed by CR LF (an empty text sends CR LF alone).
bool send_line(ITunnelDataTransport* transport, const char* text);
// The scheme a 407's header lines offer (1 Basic, 3 NTLM, 0 none recognised); a Basic challenge
// is stored in settings. A head cut short leaves no challenge.
uint32_t get_proxy_authenticate(const ProxyReplyHead& head, ProxyAuthRecord& settings);
// How a CONNECT exchange ended.
enum class ProxyExchangeEnd {
    kFailed,         // it broke off: no reply, a bad status, a scheme we do not know
    kEnded,          // as expected: the tunnel is granted (settings.authMethod 0) or the proxy
                     // named the scheme it wants (settings.authMethod non-zero)
    kNoDomainToken,  // NTLM made no token for one of its phases, so the proxy's demand for a
                     // domain scheme stands unanswered
};

// Asks the proxy for a tunnel to host:port. Each step (a request and the reply head, with a
// 407's body) has settings.replyTimeout seconds in all. Bytes the proxy sent after the head that
// granted the tunnel go to *rest: they belong to the layer above.
ProxyExchangeEnd establish_http_proxy_passthru(ITunnelDataTransport* transport,
                                               ProxyAuthRecord& settings, const char* host,
                                               uint16_t port, std::string* rest);

// Tells other programs which proxy the tunnel uses (HKCU "SOFTWARE\VPN\autoproxy"): enabled with
// a non-empty host and a non-zero port records them, anything else records "no proxy".
void RecordProxyInUse(bool enabled, const char* host, uint16_t port);
