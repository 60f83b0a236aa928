// A resolved host address (IPv4 or IPv6) with its text form. Resolution failures are kept as
// an error text instead of being thrown.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <string>

namespace OrvelSocket {

// Dotted decimal text of an IPv4 address given in network byte order.
std::string FormatIPv4Address(uint32_t networkOrderAddress);

// Compressed lower-case text of a 16-byte IPv6 address: the longest run of two or more zero
// groups (the first on a tie) becomes "::", and the v4-compatible, v4-mapped and v4-translated
// forms end in dotted decimal. Empty when the text does not fit the 46-character buffer.
std::string FormatIPv6Address(const uint8_t bytes[16]);

class SockAddrHost {
public:
    // An invalid host whose error text is "Uninitialized Host".
    SockAddrHost();
    // Resolves a host name or numeric address text; null or empty text is an error.
    explicit SockAddrHost(const char* host);
    // Copies the address; the copy of an invalid host carries its own "parameter is invalid"
    // error instead of the source's text.
    SockAddrHost(const SockAddrHost& other);
    // Plain member-wise assignment: keeps the source's error text as it is.
    SockAddrHost& operator=(const SockAddrHost& other) = default;

    // Resolves host into the first usable IPv4 or IPv6 address; false on failure.
    bool resolveAddress(const char* host);

    int getFamily() const { return m_family; }
    const std::string& getError() const { return m_error; }
    bool isValid() const { return m_error.empty(); }
    // The IPv4 text for AF_INET, the IPv6 text for AF_INET6, otherwise empty.
    std::string getAddressString() const;
    // IPv4 address in network byte order (0 unless IPv4).
    uint32_t getIPv4Address() const { return m_ipv4Address; }
    // The 16 bytes of the IPv6 address (zero unless IPv6).
    const uint8_t* getIPv6Address() const { return m_ipv6Address; }
    // Host address in network byte order: the IPv4 address, or 0 (any address).
    uint32_t getHostAddress() const { return m_hostAddress; }

private:
    uint32_t m_hostAddress;
    std::string m_ipv4Text;
    std::string m_ipv6Text;
    uint32_t m_ipv4Address;
    uint8_t m_ipv6Address[16];
    int m_family;
    std::string m_error;
};

}  // namespace OrvelSocket
