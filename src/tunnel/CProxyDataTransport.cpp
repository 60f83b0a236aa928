// Carries the tunnel through an HTTP proxy. Init runs the CONNECT exchange over the lower
// transport, keeps any bytes the proxy sent after its reply head, and turns the outcome into an
// error code. Every later operation is passed to the lower transport, except that ReadSync hands
// out the kept bytes before it reads from below.
#define ORVEL_LOG_FILE L"ProxyTransport.cpp"

#include "tunnel/CProxyDataTransport.h"

#include <algorithm>

#include "common/Loglib.h"
#include "tunnel/ProxyTunnel.h"

using OrvelSocket::CSocketIOBuffer;
using OrvelSocket::SockAddrHost;

namespace {

// An IPv6 address goes into the CONNECT line in brackets.
std::string BracketIPv6(const char* host) {
    // A null host becomes the empty string, which has no colon and is returned as it is. "::1"
    // becomes "[::1]", a name without a colon is unchanged, and an address that already has
    // brackets gets none added.
    std::string text = host ? host : "";
    if (text.find(':') == std::string::npos) {
        return text;
    }
    if (text.front() != '[') {
        text.insert(text.begin(), '[');
    }
    if (text.back() != ']') {
        text.push_back(']');
    }
    return text;
}

}  // namespace

CProxyDataTransport::CProxyDataTransport(ITunnelDataTransport* lower, ProxyAuthRecord* settings,
                                         const char* host, uint16_t port)
    : m_lower(lower), m_targetHost(BracketIPv6(host)), m_targetPort(port), m_settings(settings) {}

bool CProxyDataTransport::Init() {
    // A missing lower transport or record fails as an authentication error before any exchange.
    if (!m_lower || m_settings == nullptr) {
        m_proxyError = PROXY_ERROR_AUTH;
        return false;
    }
    // Anything the proxy sent after its reply head is left in m_afterHead for ReadSync.
    const ProxyExchangeEnd end = establish_http_proxy_passthru(
        m_lower.Get(), *m_settings, m_targetHost.c_str(), m_targetPort, &m_afterHead);
    const bool ended = end == ProxyExchangeEnd::kEnded;
    ORVEL_LOGA(LOG_INFO, "establish_http_proxy_passthru return %d\n", ended ? 1 : 0);
    // Success needs both an ended exchange and no authentication scheme in the record as it stands
    // after the exchange.
    if (ended && m_settings->authMethod == PROXY_AUTH_NONE) {
        m_proxyError = 0;
        return true;
    }
    const bool domainScheme = m_settings->authMethod == PROXY_AUTH_NTLM ||
                              m_settings->authMethod == PROXY_AUTH_NTLM2 ||
                              m_settings->authMethod == PROXY_AUTH_NEGOTIATE;
    // A domain scheme the proxy asked for, or one whose token we could not make, needs
    // credentials with a domain.
    const bool wantsDomain = (ended && domainScheme) || end == ProxyExchangeEnd::kNoDomainToken;
    // An exchange that ended under NTLM gives PROXY_ERROR_AUTH_DOMAIN, and so does kNoDomainToken
    // under any scheme. Every other failure gives PROXY_ERROR_AUTH.
    m_proxyError = wantsDomain ? PROXY_ERROR_AUTH_DOMAIN : PROXY_ERROR_AUTH;
    return false;
}

void CProxyDataTransport::Close() {
    if (m_lower) {
        m_lower->Close();
    }
}

// Only a TCP transport below is reported as TCP; a datagram transport below is reported as other.
uint16_t CProxyDataTransport::GetTransportType() {
    return (m_lower && m_lower->GetTransportType() == TRANSPORT_TCP) ? TRANSPORT_TCP
                                                                     : TRANSPORT_OTHER;
}

SockAddrHost CProxyDataTransport::GetLocalAddress() {
    return m_lower ? m_lower->GetLocalAddress() : SockAddrHost();
}

SockAddrHost CProxyDataTransport::GetRemoteAddress() {
    return m_lower ? m_lower->GetRemoteAddress() : SockAddrHost();
}

uint16_t CProxyDataTransport::GetRemotePort() {
    return m_lower ? m_lower->GetRemotePort() : 0;
}

bool CProxyDataTransport::ReadSync(size_t maxBytes, CSocketIOBuffer** out, DWORD timeoutMs) {
    // Kept bytes go out in pieces of at most maxBytes. With 10 kept and maxBytes 4, the calls
    // return 4, 4 and 2, and only then read from below. A null out or a zero maxBytes goes
    // straight to the lower transport.
    if (out != nullptr && maxBytes > 0 && !m_afterHead.empty()) {
        // What the proxy sent after its head comes first, as a socket read finds waiting bytes.
        const size_t take = std::min(maxBytes, m_afterHead.size());
        CSocketIOBuffer* buffer = CSocketIOBuffer::CreateOwned(take);
        if (buffer == nullptr) {
            return false;
        }
        buffer->Append(m_afterHead.data(), take);
        m_afterHead.erase(0, take);
        *out = buffer;
        return true;
    }
    return m_lower && m_lower->ReadSync(maxBytes, out, timeoutMs);
}

bool CProxyDataTransport::WriteSync(const void* data, size_t length, DWORD timeoutMs) {
    return m_lower && m_lower->WriteSync(data, length, timeoutMs);
}

void CProxyDataTransport::StartRead() {
    if (m_lower) {
        m_lower->StartRead();
    }
}

bool CProxyDataTransport::WriteAsync(CSocketIOBuffer* buffer) {
    return m_lower && m_lower->WriteAsync(buffer);
}

void CProxyDataTransport::WriteCompleted() {
    if (m_lower) {
        m_lower->WriteCompleted();
    }
}

void CProxyDataTransport::AddData(CSocketIOBuffer* buffer) {
    if (m_lower) {
        m_lower->AddData(buffer);
    }
}

CSocketIOBuffer* CProxyDataTransport::TakeData() {
    return m_lower ? m_lower->TakeData() : nullptr;
}
