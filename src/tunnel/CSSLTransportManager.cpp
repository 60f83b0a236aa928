// Builds, for one portal request, a chain of transports to the gateway: a TCP connection from the
// process-wide IOCP engine, an HTTP proxy layer where one is used, and TLS on top.
// CreateSSLTransport picks the road from the context's proxy mode. The direct road, ConnectDirect,
// tries a remembered gateway address or else each resolved one within a shared time budget. The
// proxy road, ThroughProxy, may make a second pass after the proxy names an authentication scheme.
// Both roads end in StartTls and report failures through context.lastError. The replaceable
// resolver and the PPP check, computed once, are shared by all requests, and SecurityGateway is
// the entry that ties these together.
#define ORVEL_LOG_FILE L"CSSLTransportManager.cpp"

#include "tunnel/CSSLTransportManager.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "common/Loglib.h"
#include "common/ThisModule.h"
#include "common/Utility.h"
#include "proxy/SystemProxy.h"
#include "socket/CIOPool.h"
#include "socket/SockAddr.h"
#include "socket/SockAddrHost.h"
#include "socket/SocketFunctions.h"
#include "tunnel/CIOCPDataTransport.h"
#include "tunnel/CProxyDataTransport.h"
#include "tunnel/GatewayAddressCache.h"
#include "tunnel/ProxySchemeMemory.h"
#include "tunnel/ProxyTunnel.h"

using OrvelSocket::CSocketConnection;
using OrvelSocket::CSocketIOBuffer;
using OrvelSocket::SockAddr;
using OrvelSocket::SockAddrHost;

namespace {

// Resolver that ConnectDirect and SecurityGateway load for each request. It is atomic so
// SetHostResolver can swap it while requests read it, and it starts as ResolveHostList.
std::atomic<HostResolver> g_resolver{&ResolveHostList};

// Whether the gateway is reached over a PPP line: computed once per process, by the first
// request that needs it; the others wait for that answer (the once-object orders the write
// before every read).
INIT_ONCE g_pppOnce = INIT_ONCE_STATIC_INIT;
// Stays 0 until the once-callback writes IsClientToSpByPPPLine's answer. PppResult reads it only
// after InitOnceExecuteOnce has reported success.
int g_pppResult = 0;

// Returning TRUE marks the once-object done, so no later call scans the adapters again, even when
// the answer was 0.
BOOL CALLBACK ComputePppResult(PINIT_ONCE, PVOID serverName, PVOID*) {
    g_pppResult = IsClientToSpByPPPLine(static_cast<const char*>(serverName));
    return TRUE;
}

// A failing InitOnceExecuteOnce reads as 0, and CreateSSLTransport then goes on to the discovered
// proxy rather than direct.
int PppResult(const char* serverName) {
    if (!::InitOnceExecuteOnce(&g_pppOnce, &ComputePppResult, const_cast<char*>(serverName),
                               nullptr)) {
        return 0;
    }
    return g_pppResult;
}

// Narrow text of a wide field, cut to 127 characters.
std::string NarrowField(const wchar_t* text) {
    // A null text becomes an empty string, so unset fields may be passed. The 127 limit counts
    // bytes of the ANSI text, not wide characters.
    std::string narrow = WideToMultiByteString(std::wstring(text ? text : L""), CP_ACP);
    if (narrow.size() > 127) {
        narrow.resize(127);
    }
    return narrow;
}

// Always writes the terminator. A 200-byte text fills field[0..126] and puts '\0' at field[127];
// an empty text writes only '\0' at field[0].
void CopyField(char (&field)[128], const std::string& text) {
    const size_t n = text.size() < 127 ? text.size() : 127;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

}  // namespace

// The sizes go straight to the base IOCP client, which runs on the process's shared IO pool rather
// than on threads of its own.
TransportEngine::TransportEngine(size_t bufferSize, size_t freeBuffers, size_t freeConnections,
                                 size_t connectionSlots)
    : CIOCPClientSocket(bufferSize, freeBuffers, freeConnections, connectionSlots,
                        OrvelSocket::GetProcessIOPool()) {
    // The engine's worker threads run code of this module and are never stopped: the module
    // keeps itself loaded from the moment the engine exists.
    HoldThisModule();
}

// Drops, resets and errors are only logged here; nothing is closed or counted in these handlers.
void TransportEngine::OnConnectionDropByRemotePeer(CSocketConnection*) {
    ORVEL_LOGA(LOG_ERROR, "CSSLTransportManager: OnConnectionDropByRemotePeer\n");
}

void TransportEngine::OnConnectionResetByRemotePeer(CSocketConnection*, DWORD) {
    ORVEL_LOGA(LOG_ERROR, "CSSLTransportManager: OnConnectionResetByRemotePeer\n");
}

void TransportEngine::OnConnectionError(int, CSocketConnection*, CSocketIOBuffer*, DWORD) {
    ORVEL_LOGA(LOG_ERROR, "CSSLTransportManager: OnConnectionError\n");
}

// The engine is built from the class constants and owned through m_engine.
CSSLTransportManager::CSSLTransportManager()
    : m_engine(new TransportEngine(kBufferSize, kFreeBuffers, kFreeConnections, kConnectionSlots)) {
}

// The manager from Instance is never deleted, so this runs only for managers constructed
// separately.
CSSLTransportManager::~CSSLTransportManager() {
    ClearRememberedGatewayAddresses();
}

CSSLTransportManager& CSSLTransportManager::Instance() {
    // A function-local static is made once, even when several threads call first, and it is never
    // deleted, so no destructor runs for it at process exit.
    static CSSLTransportManager* manager = new CSSLTransportManager();
    return *manager;
}

// The connection is adopted, so the local RefPtr owns the reference ConnectWithin hands back. A
// null result returns null without logging here.
RefPtr<CIOCPDataTransport> CSSLTransportManager::OpenTcp(const SockAddr& address, DWORD timeoutMs) {
    RefPtr<CSocketConnection> connection =
        RefPtr<CSocketConnection>::Adopt(m_engine->ConnectWithin(address, timeoutMs));
    if (!connection) {
        return nullptr;
    }
    // The transport takes its own reference to the connection.
    auto tcp = MakeRef<CIOCPDataTransport>(connection.Get());
    // When Init fails, the connection is closed here; the transport's own reference goes when tcp
    // leaves scope.
    if (!tcp->Init()) {
        ORVEL_LOGA(LOG_ERROR, "iocp init error\n");
        connection->Close();
        return nullptr;
    }
    return tcp;
}

RefPtr<CSSLDataTransport> CSSLTransportManager::StartTls(ITunnelDataTransport* lower,
                                                         const char* serverName,
                                                         uint16_t serverPort,
                                                         const TlsOptions& options,
                                                         PortalRequestContext& context) {
    // The port is set before Init, whose failure is treated below as a failed handshake.
    auto tls = MakeRef<CSSLDataTransport>(lower, serverName, options);
    tls->SetServerPort(serverPort);
    ORVEL_LOGA(LOG_INFO,
               "CSSLTransportManager::CreateSSLTransport/((CSSLDataTransport "
               "*)pSSLTCPTransport)->SetVPNServerFlag(%d)\n",
               m_vpnServerFlag);
    tls->SetVPNServerFlag(m_vpnServerFlag);
    if (tls->Init()) {
        return tls;
    }
    const uint32_t error = tls->GetError();
    // A zero GetError still records a failure: the TLS_ERROR_HANDSHAKE fallback keeps lastError
    // from reading as success. The lower transport is left open; callers close it.
    context.lastError = RoadResult::FromCode(error != 0 ? error : TLS_ERROR_HANDSHAKE);
    return nullptr;
}

// Example: user "bob" and domain "CORP" give the account "CORP\bob". An empty user gives an empty
// account even when a domain is set.
void FillProxyAuth(const ProxySettings& settings, ProxyAuthRecord* record) {
    const std::string user = NarrowField(settings.userName);
    const std::string domain = NarrowField(settings.domain);
    std::string account;
    if (!user.empty()) {
        account = domain.empty() ? user : domain + "\\" + user;
    }
    CopyField(record->user, account);
    // The password is converted with the ANSI code page and cut to 127 characters, like the other
    // fields.
    record->password = SecretToMultiByte(settings.password, CP_ACP);
    record->password.Truncate(127);
    // useCredentials 0 forces no authentication whatever authType says. authType 1 or any other
    // unlisted value leaves authMethod as it was, so ThroughProxy can keep what the proxy named.
    if (settings.useCredentials == 0) {
        record->authMethod = PROXY_AUTH_NONE;
    } else if (settings.authType == 2) {
        record->authMethod = PROXY_AUTH_BASIC;
    } else if (settings.authType == 4) {
        record->authMethod = PROXY_AUTH_NTLM;
    } else if (settings.authType == 5) {
        record->authMethod = PROXY_AUTH_NTLM2;
    }
}

RefPtr<CSSLDataTransport> CSSLTransportManager::CreateSSLTransport(const char* remoteAddress,
                                                                   uint16_t remotePort,
                                                                   const char* serverName,
                                                                   const TlsOptions& options,
                                                                   PortalRequestContext& context) {
    // The in-use proxy record is cleared first, so the direct and fixed-proxy roads leave none
    // recorded; only the discover branch records one.
    RecordProxyInUse(false, "", 0);
    ProxySettings& settings = context.proxy;
    if (settings.mode == PROXY_MODE_DIRECT) {
        return ConnectDirect(remoteAddress, remotePort, serverName, options, context);
    }

    std::string proxyHost;
    uint16_t proxyPort = 0;
    // Discover mode asks the system proxy configuration about remoteAddress. No proxy, or a
    // gateway reached over a PPP line, goes direct instead.
    if (settings.mode == PROXY_MODE_DISCOVER) {
        ProxyChoice choice;
        IEProxyConfigHelper(&choice, remoteAddress, &context.userProxyConfig);
        ORVEL_LOGA(LOG_INFO, "CreateSSLTransport: Be use proxy:%d\n",
                   static_cast<int>(choice.useProxy));
        if (choice.useProxy == 0 || PppResult(remoteAddress) == 1) {
            return ConnectDirect(remoteAddress, remotePort, serverName, options, context);
        }
        ORVEL_LOGA(LOG_INFO, "IE proxy: %s : %u\n", choice.host.c_str(),
                   static_cast<unsigned>(choice.port));
        proxyHost = choice.host;
        proxyPort = choice.port;
        // The discovered proxy is written back into the context's settings, with the host cut to
        // 127 wide characters, so the context shows which proxy was used.
        ProxySettings::SetText(settings.host,
                               MultiByteToWideString(proxyHost, CP_ACP).substr(0, 127).c_str());
        settings.port = proxyPort;
        RecordProxyInUse(true, proxyHost.c_str(), proxyPort);
    } else {
        // Fixed-proxy mode: the configured port is narrowed to 16 bits, so 65536 would become 0.
        proxyHost = NarrowField(settings.host);
        proxyPort = static_cast<uint16_t>(settings.port);
    }
    return ThroughProxy(proxyHost, proxyPort, remoteAddress, remotePort, serverName, options,
                        context);
}

RefPtr<CSSLDataTransport> CSSLTransportManager::ThroughProxy(
    const std::string& proxyHost, uint16_t proxyPort, const char* remoteAddress,
    uint16_t remotePort, const char* serverName, const TlsOptions& options,
    PortalRequestContext& context) {
    const ProxySettings& settings = context.proxy;
    ProxyAuthRecord& auth = context.proxyAuth;
    // Only an automatic scheme is learned from the proxy, and so remembered for it.
    const bool automatic = settings.authType == 1;
    // Each pass opens a fresh TCP connection to the proxy, because a failed pass closes its own
    // before deciding whether to retry.
    for (int pass = 1; pass <= 2; ++pass) {
        ORVEL_LOGA(LOG_INFO, "CreateSSLTransport with proxy info:%s:%d\n", proxyHost.c_str(),
                   static_cast<int>(proxyPort));
        // The proxy host is parsed again on each pass. An invalid host skips OpenTcp and is
        // reported as no connection, with no retry.
        const SockAddrHost proxyAddress(proxyHost.c_str());
        RefPtr<CIOCPDataTransport> tcp =
            proxyAddress.isValid()
                ? OpenTcp(SockAddr(proxyPort, proxyAddress, proxyAddress.getFamily()),
                          kConnectAddressLimitMs)
                : nullptr;
        if (!tcp) {
            ORVEL_LOGA(LOG_ERROR, "connect to proxy: %s:%u error\n", proxyHost.c_str(),
                       static_cast<unsigned>(proxyPort));
            context.lastError = RoadResult::Of(RoadStatus::kNoConnection);
            return nullptr;
        }

        // Refilled on every pass. With authType 1, authMethod is not overwritten, so a second pass
        // starts from the scheme the proxy named in the first.
        FillProxyAuth(settings, &auth);
        auth.proxyName = proxyHost;
        // A request with credentials and nothing learned yet answers at once with the scheme
        // this proxy asked for last.
        if (automatic && settings.useCredentials != 0 && auth.authMethod == PROXY_AUTH_NONE) {
            auth.authMethod = RememberedProxyScheme(proxyHost, proxyPort);
        }
        // The scheme offered on this pass; after a refusal it is compared with the record to tell
        // whether the proxy named a different one.
        const uint32_t sent = auth.authMethod;
        // The proxy and TLS transports each take their own reference to the layer below.
        auto proxy = MakeRef<CProxyDataTransport>(tcp.Get(), &auth, remoteAddress, remotePort);
        // auth is passed by pointer, and its authMethod and staleChallenge are read back after a
        // failure to decide on a retry.
        if (proxy->Init()) {
            if (automatic) {
                // What the proxy took; a proxy that asked for nothing is forgotten.
                RememberProxyScheme(proxyHost, proxyPort, sent);
            }
            RefPtr<CSSLDataTransport> tls =
                StartTls(proxy.Get(), serverName, remotePort, options, context);
            if (!tls) {
                ORVEL_LOGA(LOG_ERROR, "SSL handshake error:%d\n",
                           static_cast<int>(context.lastError.Code()));
                // On TLS failure the proxy layer is closed, and the null returned carries
                // StartTls's error in context.lastError.
                proxy->Close();
            }
            return tls;
        }

        tcp->Close();
        // The failure code comes from the proxy layer and is tagged with the scheme last in the
        // record, so callers can tell which scheme was refused.
        context.lastError = RoadResult::FromCode(proxy->GetError());
        context.lastError.proxyScheme = auth.authMethod;
        const bool refused = context.lastError.AsksForCredentials();
        if (automatic) {
            // The scheme the proxy named in its refusal; a failure that named none leaves no
            // scheme behind for the next request to trip over.
            RememberProxyScheme(proxyHost, proxyPort, refused ? auth.authMethod : PROXY_AUTH_NONE);
        }
        // A second pass only when the refusal taught a scheme this pass did not answer with, or
        // a Digest nonce to replace an expired one: credentials refused in the scheme the proxy
        // wants would be refused again.
        const bool learned = refused && automatic && auth.authMethod != PROXY_AUTH_NONE &&
                             (auth.authMethod != sent || auth.staleChallenge);
        // Example: pass 1 sends PROXY_AUTH_NONE and the proxy refuses, asking for NTLM. refused is
        // true and NTLM differs from sent, so pass 2 answers with NTLM. A second refusal ends with
        // null because pass is 2.
        if (pass == 1 && learned) {
            ORVEL_LOGA(LOG_INFO, "PROXY_TYPE_AUTO, retry\n");
            continue;
        }
        return nullptr;
    }
    return nullptr;
}

RefPtr<CSSLDataTransport> CSSLTransportManager::ConnectDirect(const char* remoteAddress,
                                                              uint16_t remotePort,
                                                              const char* serverName,
                                                              const TlsOptions& options,
                                                              PortalRequestContext& context) {
    // A null remoteAddress becomes an empty cache key, while the resolver still receives the raw
    // pointer.
    const std::string cacheHost = remoteAddress ? remoteAddress : "";
    RecordList addresses;
    std::string remembered;
    // A remembered address is the only one tried. If it fails, it is forgotten and this request
    // fails; the next request resolves the name again.
    if (GetRememberedGatewayAddress(cacheHost, remotePort, &remembered)) {
        addresses.PushBack(remembered);
    } else {
        addresses = g_resolver.load()(remoteAddress, nullptr);
    }

    RefPtr<CIOCPDataTransport> tcp;
    // Each address gets its own time, and all of them together the request's.
    const DWORD start = ::GetTickCount();
    for (int i = 0; i < addresses.Size() && !tcp; ++i) {
        // The unsigned DWORD subtraction keeps spent correct across a GetTickCount wrap.
        const DWORD spent = ::GetTickCount() - start;
        if (spent >= kConnectRequestLimitMs) {
            ORVEL_LOGA(LOG_ERROR, "connect to %s: no address connected within %u ms\n",
                       remoteAddress ? remoteAddress : "NULL",
                       static_cast<unsigned>(kConnectRequestLimitMs));
            context.lastError = RoadResult::Of(RoadStatus::kNoConnection);
            break;
        }
        // Each address gets the smaller of what remains of kConnectRequestLimitMs and
        // kConnectAddressLimitMs. For example, with 1500 ms left and a larger per-address limit,
        // the next attempt gets 1500 ms.
        const DWORD left = kConnectRequestLimitMs - spent;
        const std::string& address = *addresses.At(i);
        ORVEL_LOGA(LOG_INFO, "SockAddrHost:%s, port:%d\n", address.c_str(),
                   static_cast<int>(remotePort));
        const SockAddrHost host(address.c_str());
        // An address that does not parse is skipped without setting lastError; the check after the
        // loop still reports no connection if nothing connects.
        if (!host.isValid()) {
            ORVEL_LOGA(LOG_ERROR, "szRemoteAddress:%s is invalid, error:%s \n",
                       remoteAddress ? remoteAddress : "NULL", host.getError().c_str());
            continue;
        }
        const SockAddr socketAddress(remotePort, host, host.getFamily());
        if (!socketAddress.isValid()) {
            ORVEL_LOGA(LOG_ERROR, "usRemotePort:%d is invalid, host:%s\n",
                       static_cast<int>(remotePort), address.c_str());
            context.lastError = RoadResult::Of(RoadStatus::kNoConnection);
            continue;
        }
        RefPtr<CIOCPDataTransport> transport =
            OpenTcp(socketAddress, left < kConnectAddressLimitMs ? left : kConnectAddressLimitMs);
        // Read right after OpenTcp, before the logging calls can change the thread's WSA error.
        const int connectError = ::WSAGetLastError();
        ORVEL_LOGA(LOG_INFO, "connect to szRemoteAddress:%s host:%s\n",
                   remoteAddress ? remoteAddress : "NULL", address.c_str());
        if (!transport) {
            ORVEL_LOGA(LOG_ERROR, "connect to %s error:%d\n",
                       remoteAddress ? remoteAddress : "NULL", connectError);
            // An address that refuses us is not kept: the next request resolves the name again.
            ForgetGatewayAddress(cacheHost, remotePort);
            context.lastError = RoadResult::Of(RoadStatus::kNoConnection);
            continue;
        }
        // The first address that connects is remembered for this host and port, and it ends the
        // loop through the !tcp condition.
        RememberGatewayAddress(cacheHost, remotePort, address);
        tcp = std::move(transport);
    }
    // Also reached when the resolver returned no addresses at all.
    if (!tcp) {
        context.lastError = RoadResult::Of(RoadStatus::kNoConnection);
        return nullptr;
    }

    RefPtr<CSSLDataTransport> tls = StartTls(tcp.Get(), serverName, remotePort, options, context);
    if (!tls) {
        ORVEL_LOGA(LOG_ERROR, "SSL handshake error, error:%d\n",
                   static_cast<int>(context.lastError.Code()));
        // A failed handshake forgets the address too, so the next request resolves the name again
        // rather than reusing it.
        ForgetGatewayAddress(cacheHost, remotePort);
        tcp->Close();
    }
    return tls;
}

RecordList ResolveHostList(const char* host, const char* preferredAddress) {
    RecordList list;
    // An empty preferredAddress counts as none.
    const bool preferred = preferredAddress != nullptr && *preferredAddress != '\0';
    if (preferred) {
        list.PushBack(preferredAddress);
        ORVEL_LOGA(LOG_INFO, "This is AAA authentication ip: %s, add into IPlist\n",
                   preferredAddress);
    }
    if (host == nullptr) {
        ORVEL_LOGA(LOG_WARNING, "host name is NULL\n");
    } else {
        ORVEL_LOGA(LOG_INFO, "host name is:%s\n", host);
    }
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // A null host skips resolution and counts as WSAHOST_NOT_FOUND. A resolution error is stored
    // as the thread's WSA error so that the summary below can name it.
    const int error = host ? OrvelSocket::ResolveNames(host, hints, &results) : WSAHOST_NOT_FOUND;
    if (error != 0 && host) {
        ::WSASetLastError(error);
    }
    bool handled = false;
    // Only AF_INET and AF_INET6 entries with an address become text; every other entry is logged
    // and skipped.
    for (addrinfo* current = results; current != nullptr; current = current->ai_next) {
        std::string text;
        const char* kind = nullptr;
        if (current->ai_family == AF_INET && current->ai_addr != nullptr) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(current->ai_addr);
            text = OrvelSocket::FormatIPv4Address(in->sin_addr.s_addr);
            kind = "ipv4";
        } else if (current->ai_family == AF_INET6 && current->ai_addr != nullptr) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(current->ai_addr);
            text = OrvelSocket::FormatIPv6Address(in6->sin6_addr.s6_addr);
            kind = "ipv6";
        } else if (current->ai_family == AF_INET || current->ai_family == AF_INET6) {
            ORVEL_LOGA(LOG_WARNING, "%s\n",
                       "SockAddrHost::resolveAddress is curr->ai_addr NULL ptr");
            continue;
        } else {
            ORVEL_LOGA(LOG_WARNING, "resolve ai_family is AF_UNSPEC\n");
            continue;
        }
        handled = true;
        // A resolved address that contains the preferred one (ignoring case) is not added, because
        // the preferred address is already first in the list.
        if (preferred && ContainsNoCase(text, preferredAddress)) {
            ORVEL_LOGA(LOG_INFO, "resolve %s address(no need add into list): %s\n", kind,
                       text.c_str());
        } else {
            list.PushBack(text);
            ORVEL_LOGA(LOG_INFO, "resolve %s address(add into list): %s\n", kind, text.c_str());
        }
    }
    // The summary is logged only when no entry was handled and no preferred address was given,
    // that is, when the list comes back empty.
    if (!handled && !preferred) {
        const int code = ::WSAGetLastError();
        const char* why = code == WSAHOST_NOT_FOUND ? "host not found"
                          : code == WSATRY_AGAIN    ? "name server not responding"
                          : code == WSANO_RECOVERY  ? "name server failure"
                          : code == WSANO_DATA      ? "no address for host"
                                                    : "invalid host or ip specification";
        ORVEL_LOGA(LOG_WARNING, "%s\n", why);
    }
    OrvelSocket::ReleaseNames(results);
    return list;
}

int IsClientToSpByPPPLine(const char* serverName) {
    std::string name = serverName ? serverName : "";
    for (char& c : name) {
        if (c == '[' || c == ']') {
            c = ' ';
        }
    }
    std::string host = name;
    size_t slash = name.find('/');
    if (slash == std::string::npos) {
        slash = name.find('\\');
    }
    if (slash != std::string::npos) {
        host = name.substr(0, slash);
        ORVEL_LOGA(LOG_INFO, "IsClientToSpByPPPLine: host:%s, alias name:%s\n", host.c_str(),
                   name.substr(slash + 1).c_str());
    }
    const size_t first = host.find_first_not_of(' ');
    const size_t last = host.find_last_not_of(' ');
    host = first == std::string::npos ? std::string() : host.substr(first, last - first + 1);

    in_addr ipv4 = {};
    // Only a dotted IPv4 literal is checked; a host name or an IPv6 address gives 0.
    if (::inet_pton(AF_INET, host.c_str(), &ipv4) != 1) {
        ORVEL_LOGA(LOG_WARNING, "IsClientToSpByPPPLine:The server name is:%s\n", host.c_str());
        return 0;
    }
    ULONG size = 0;
    // The first call, with no buffer, only asks for the size. Any answer other than
    // ERROR_BUFFER_OVERFLOW, including no adapters, gives 0.
    DWORD result = ::GetAdaptersInfo(nullptr, &size);
    if (result != ERROR_BUFFER_OVERFLOW) {
        ORVEL_LOGA(LOG_ERROR, "GetAdaptersInfo sizing failed with error %d\n",
                   static_cast<int>(result));
        return 0;
    }
    std::vector<unsigned char> storage(size, 0);
    auto* adapters = reinterpret_cast<IP_ADAPTER_INFO*>(storage.data());
    result = ::GetAdaptersInfo(adapters, &size);
    if (result != NO_ERROR) {
        ORVEL_LOGA(LOG_ERROR, "GetAdaptersInfo failed with error %d\n", static_cast<int>(result));
        return 0;
    }
    // Only PPP and SLIP adapters count. For each of their addresses, the best route to the server
    // is looked up, and 1 is returned when that route leaves through this adapter's interface.
    for (IP_ADAPTER_INFO* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
        if (adapter->Type != MIB_IF_TYPE_PPP && adapter->Type != MIB_IF_TYPE_SLIP) {
            continue;
        }
        ORVEL_LOGA(LOG_INFO, "Find PPP/SLIP Line\n");
        for (IP_ADDR_STRING* ip = &adapter->IpAddressList; ip != nullptr; ip = ip->Next) {
            ORVEL_LOGA(LOG_INFO, "PPP/SLIP Line ip Address is %s\n", ip->IpAddress.String);
            MIB_IPFORWARDROW route = {};
            if (::GetBestRoute(ipv4.s_addr, 0, &route) != NO_ERROR) {
                const unsigned char* b = reinterpret_cast<const unsigned char*>(&ipv4.s_addr);
                ORVEL_LOGA(LOG_ERROR, "GetBestRoute to %d.%d.%d.%d failed\n", b[0], b[1], b[2],
                           b[3]);
                continue;
            }
            if (route.dwForwardIfIndex == adapter->Index) {
                ORVEL_LOGA(LOG_INFO, "Using PPP/SLIP Line to connect SP\n");
                return 1;
            }
        }
    }
    return 0;
}

// Null restores ResolveHostList. The previous resolver is returned so that a test can put it back.
HostResolver SetHostResolver(HostResolver resolver) {
    return g_resolver.exchange(resolver ? resolver : &ResolveHostList);
}

RefPtr<CSSLDataTransport> SecurityGateway(const char* host, uint16_t port,
                                          PortalRequestContext& context, bool withSettings) {
    CSSLTransportManager& manager = CSSLTransportManager::Instance();
    const TlsOptions options;  // automatic certificate, probe record sent
    RefPtr<CSSLDataTransport> transport;
    // With settings, the host serves as both the remote address and the TLS server name.
    if (withSettings) {
        ORVEL_LOGA(LOG_INFO,
                   "CreateSSLTransport with proxy info support, host:%s, port:%d, proxyHost:%s, "
                   "proxyPort:%d.\n",
                   host ? host : "", static_cast<int>(port),
                   NarrowField(context.proxy.host).c_str(), static_cast<int>(context.proxy.port));
        transport = manager.CreateSSLTransport(host, port, host, options, context);
        if (!transport) {
            ORVEL_LOGA(LOG_WARNING, "SecurityGateway: CreateSSLTransport failed.IP:%s, port:%d\n",
                       host ? host : "", static_cast<int>(port));
        }
    } else {
        // Without settings, each resolved address goes to ConnectDirect, which remembers per
        // address, while host stays the TLS server name. The loop stops at the first transport.
        const RecordList addresses = g_resolver.load()(host, nullptr);
        for (int i = 0; i < addresses.Size() && !transport; ++i) {
            const std::string& address = *addresses.At(i);
            transport = manager.ConnectDirect(address.c_str(), port, host, options, context);
            if (transport) {
                ORVEL_LOGA(LOG_INFO, "SecurityGateway: CreateSSLTransport sucess.IP:%s, port:%d\n",
                           address.c_str(), static_cast<int>(port));
            } else {
                ORVEL_LOGA(LOG_WARNING,
                           "SecurityGateway: CreateSSLTransport failed.IP:%s, port:%d\n",
                           address.c_str(), static_cast<int>(port));
            }
        }
    }
    if (!transport) {
        if (context.lastError.IsOk()) {
            // Nothing was tried (the name did not resolve): that is no connection, not success.
            context.lastError = RoadResult::Of(RoadStatus::kNoConnection);
        }
        ORVEL_LOGA(LOG_INFO, "CreateSSLTransport: Create ssl failed. Error = %d\n",
                   static_cast<int>(context.lastError.Code()));
    }
    return transport;
}
