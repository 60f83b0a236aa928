// The HTTP CONNECT exchange with a proxy, line by line over the transport to the proxy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel/ITunnelDataTransport.h"
#include "tunnel/ProxyAuthRecord.h"

// Bounds of a drain of reply lines that the exchange does not need (after a grant, after the
// NTLM challenge): at most this many lines and this long in all, on top of each line's wait.
constexpr int kProxyDrainLineLimit = 100;
constexpr DWORD kProxyDrainTimeLimitMs = 10000;
// Header lines read while looking for a 407's scheme or the NTLM challenge.
constexpr int kProxyHeaderLineLimit = 100;

// Sends text followed by CR LF (an empty text sends CR LF alone).
bool send_line(ITunnelDataTransport* transport, const char* text);
// Reads one line byte by byte, each byte waiting up to timeoutSeconds. Keeps at most size - 1
// bytes (CR LF included when they fit) and terminates the text. False when a read fails.
bool recv_line(ITunnelDataTransport* transport, char* buffer, size_t size, unsigned timeoutSeconds);
// Reads a 407's header lines up to the empty line and returns the scheme it offers (1 Basic,
// 3 NTLM, 0 none recognised); a Basic challenge is stored in settings.
uint32_t get_proxy_authenticate(ITunnelDataTransport* transport, ProxyAuthRecord& settings,
                                unsigned timeoutSeconds);
// How a CONNECT exchange ended.
enum class ProxyExchangeEnd {
    kFailed,         // it broke off: no reply, a bad status, a scheme we do not know
    kEnded,          // as expected: the tunnel is granted (settings.authMethod 0) or the proxy
                     // named the scheme it wants (settings.authMethod non-zero)
    kNoDomainToken,  // NTLM made no token for one of its phases, so the proxy's demand for a
                     // domain scheme stands unanswered
};

// Asks the proxy for a tunnel to host:port.
ProxyExchangeEnd establish_http_proxy_passthru(ITunnelDataTransport* transport,
                                               ProxyAuthRecord& settings, const char* host,
                                               uint16_t port);

// Tells other programs which proxy the tunnel uses (HKCU "SOFTWARE\VPN\autoproxy"): enabled with
// a non-empty host and a non-zero port records them, anything else records "no proxy".
void RecordProxyInUse(bool enabled, const char* host, uint16_t port);
