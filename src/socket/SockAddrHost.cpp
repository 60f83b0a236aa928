// The resolver's records carry the name of the address module it belongs to.
#define ORVEL_LOG_FILE L"SockAddr.cpp"

#include "socket/SockAddrHost.h"

#include <cstdio>
#include <cstring>

#include "common/Loglib.h"
#include "socket/Socket.h"
#include "socket/SocketFunctions.h"

namespace OrvelSocket {

namespace {

// Keeps a reference to the object file that starts Winsock, so that every program that
// resolves names also links the start-up object.
__attribute__((used)) int (*const g_winsockAnchor)() = &WinsockStartupError;

// Size of the text buffer of an IPv6 address, terminator included.
constexpr size_t kIPv6TextSize = 46;

// Appends formatted text at *pos within buf; false once the text no longer fits.
bool AppendText(char* buf, size_t size, size_t* pos, const char* format, unsigned a, unsigned b = 0,
                unsigned c = 0, unsigned d = 0) {
    // A position at or past the end means an earlier append already filled the buffer, so nothing
    // more is written.
    if (*pos >= size) {
        return false;
    }
    int n = std::snprintf(buf + *pos, size - *pos, format, a, b, c, d);
    // snprintf returns the length it wanted; a value equal to the room left means the terminator
    // did not fit and the text was cut, which counts as failure.
    if (n < 0 || static_cast<size_t>(n) >= size - *pos) {
        return false;
    }
    *pos += static_cast<size_t>(n);
    return true;
}

// Maps a resolver or Winsock error to the host error text; any code not listed gets the generic
// invalid-host text.
const char* WinsockResolveErrorText(int code) {
    switch (code) {
        case WSAHOST_NOT_FOUND:
            return "host not found";
        case WSATRY_AGAIN:
            return "name server not responding";
        case WSANO_RECOVERY:
            return "name server failure";
        case WSANO_DATA:
            return "no address for host";
        default:
            return "invalid host or ip specification";
    }
}

}  // namespace

std::string FormatIPv4Address(uint32_t networkOrderAddress) {
    // The value is in network order, so its bytes in memory run from the first octet to the last:
    // 0x0100007F on a little-endian host prints as 127.0.0.1.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&networkOrderAddress);
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

std::string FormatIPv6Address(const uint8_t bytes[16]) {
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    }

    // Longest run of at least two zero groups; the first wins on a tie.
    int runStart = -1;
    int runLength = 0;
    // Each zero run is scanned once and i jumps past it; a lone zero group never qualifies. For
    // 2001:db8:0:0:1:0:0:1 both runs have length 2, and the strict > keeps the first, at 2.
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        if (j - i >= 2 && j - i > runLength) {
            runStart = i;
            runLength = j - i;
        }
        i = j;
    }

    char text[kIPv6TextSize];
    size_t pos = 0;
    bool ok = true;
    // Only runs that start the address give a dotted tail: six zero groups, five zeros then ffff,
    // or seven zeros with a last group other than 1, so ::1 keeps its usual text.
    const bool dotted =
        runStart == 0 && (runLength == 6 || (runLength == 5 && groups[5] == 0xffff) ||
                          (runLength == 7 && groups[7] != 1));
    if (dotted) {
        ok = AppendText(text, sizeof(text), &pos, runLength == 5 ? "::ffff:" : "::", 0);
        ok = ok && AppendText(text, sizeof(text), &pos, "%u.%u.%u.%u", bytes[12], bytes[13],
                              bytes[14], bytes[15]);
    } else {
        for (int i = 0; ok && i < 8; ++i) {
            // Trace of 2001:db8:0:0:1:0:0:1: "2001", ":db8", then "::" at 2 skips to 4, whose
            // group gets no colon, then ":0", ":0", ":1", giving 2001:db8::1:0:0:1. An all-zero
            // address gives just "::".
            if (i == runStart) {
                ok = AppendText(text, sizeof(text), &pos, "::", 0);
                i += runLength - 1;
                continue;
            }
            // A group follows a colon unless it opens the text or follows the "::".
            bool separator = i > 0 && i != runStart + runLength;
            ok = AppendText(text, sizeof(text), &pos, separator ? ":%x" : "%x", groups[i]);
        }
    }
    if (!ok) {
        return std::string();
    }
    return std::string(text, pos);
}

SockAddrHost::SockAddrHost()
    : m_hostAddress(0),
      m_ipv4Address(0),
      m_ipv6Address{},
      m_family(AF_UNSPEC),
      m_error("Uninitialized Host") {}

SockAddrHost::SockAddrHost(const char* host)
    : m_hostAddress(0), m_ipv4Address(0), m_ipv6Address{}, m_family(AF_UNSPEC) {
    resolveAddress(host);
}

// Only the text and address of the source's own family are copied; the other family's fields stay
// empty or zero, and an AF_UNSPEC source takes the IPv6 branch.
SockAddrHost::SockAddrHost(const SockAddrHost& other)
    : m_hostAddress(other.m_hostAddress),
      m_ipv4Address(0),
      m_ipv6Address{},
      m_family(other.m_family),
      m_error(other.m_error) {
    if (m_family == AF_INET) {
        m_ipv4Text = other.m_ipv4Text;
        m_ipv4Address = other.m_ipv4Address;
    } else {
        m_ipv6Text = other.m_ipv6Text;
        std::memcpy(m_ipv6Address, other.m_ipv6Address, sizeof(m_ipv6Address));
    }
    // An invalid source leaves the copy invalid with its own error text, which is logged here.
    if (!other.isValid()) {
        m_error = "SockAddrHost::SockAddrHost parameter is invalid";
        ORVEL_LOGA(LOG_ERROR, "%s\n", m_error.c_str());
    }
}

std::string SockAddrHost::getAddressString() const {
    if (m_family == AF_INET) {
        return m_ipv4Text;
    }
    if (m_family == AF_INET6) {
        return m_ipv6Text;
    }
    return std::string();
}

bool SockAddrHost::resolveAddress(const char* host) {
    // Every field is reset first so a failed lookup keeps nothing of an earlier address; m_family
    // is instead set per record below.
    m_hostAddress = 0;
    m_ipv4Text.clear();
    m_ipv6Text.clear();
    m_ipv4Address = 0;
    std::memset(m_ipv6Address, 0, sizeof(m_ipv6Address));
    m_error.clear();

    // An empty name would make getaddrinfo return the local machine's addresses, which is
    // never what a caller that passes no name means.
    if (host == nullptr || host[0] == '\0') {
        m_error = "host name is NULL";
        ORVEL_LOGA(LOG_ERROR, "resolveAddress, host name is NULL\n");
        return false;
    }

    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const int rc = ResolveNames(host, hints, &results);

    bool resolved = false;
    // Records are tried in the resolver's order and the first usable IPv4 or IPv6 one ends the
    // loop; m_family follows each record tried, so after a failed loop it holds the last record's
    // family.
    for (addrinfo* curr = results; curr != nullptr && !resolved; curr = curr->ai_next) {
        m_family = curr->ai_family;
        if (curr->ai_family == AF_INET) {
            // A record too short for its family is skipped; its error text is interim, cleared if
            // a later record resolves and replaced by the resolver error otherwise.
            if (curr->ai_addr == nullptr || curr->ai_addrlen < sizeof(sockaddr_in)) {
                m_error = "SockAddrHost::resolveAddress is curr->ai_addr NULL ptr";
                ORVEL_LOGA(LOG_WARNING, "%s\n", m_error.c_str());
                continue;
            }
            const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(curr->ai_addr);
            uint32_t address = in->sin_addr.s_addr;
            std::string text = FormatIPv4Address(address);
            if (!text.empty() && text.size() <= 15) {
                m_ipv4Text = text;
            }
            m_ipv4Address = address;
            // m_hostAddress is set only here, so an IPv6 host reports 0 from getHostAddress.
            m_hostAddress = address;
            resolved = true;
        } else if (curr->ai_family == AF_INET6) {
            if (curr->ai_addr == nullptr || curr->ai_addrlen < sizeof(sockaddr_in6)) {
                m_error = "SockAddrHost::resolveAddress is ai_addr NULL ptr";
                ORVEL_LOGA(LOG_WARNING, "%s\n", m_error.c_str());
                continue;
            }
            const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(curr->ai_addr);
            std::memcpy(m_ipv6Address, &in6->sin6_addr, sizeof(m_ipv6Address));
            m_ipv6Text = FormatIPv6Address(m_ipv6Address);
            resolved = true;
        } else {
            m_error = "resolve ai_family is AF_UNSPEC";
            ORVEL_LOGA(LOG_WARNING, "resolve ai_family is AF_UNSPEC\n");
        }
    }

    if (resolved) {
        m_error.clear();
    } else {
        // A resolver that succeeded but gave no usable record leaves rc at 0, so the thread's
        // Winsock error is mapped instead.
        int code = rc != 0 ? rc : ::WSAGetLastError();
        m_error = WinsockResolveErrorText(code);
        ORVEL_LOGA(LOG_WARNING, "error:%s\n", m_error.c_str());
    }
    ReleaseNames(results);
    return resolved;
}

}  // namespace OrvelSocket
