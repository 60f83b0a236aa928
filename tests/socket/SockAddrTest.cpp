/*
 * Tests the address types: the text FormatIPv6Address produces, SockAddrHost resolving numeric
 * texts, the error texts for bad or missing names, copies, and the sockaddr structures SockAddr
 * builds. FormatGroups turns eight 16-bit groups into 16 network-order bytes, so each case can be
 * written as groups. Tests that look up names that must not resolve create a
 * testsupport::InvalidNamesNotFound first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "socket/SockAddr.h"
#include "socket/SockAddrHost.h"
#include "support/UnknownNames.h"

using OrvelSocket::FormatIPv6Address;
using OrvelSocket::SockAddr;
using OrvelSocket::SockAddrHost;

namespace {

struct IPv6Case {
    unsigned short groups[8];
    const char* text;
};

std::string FormatGroups(const unsigned short (&groups)[8]) {
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
        // The high byte comes first, so group 0xc0a8 becomes bytes 0xc0 and 0xa8.
        bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xff);
    }
    return FormatIPv6Address(bytes);
}

TEST(IPv6Text, CompressedForms) {
    // The expected texts follow the usual compression. The longest run of zero groups becomes
    // "::", and a tie goes to the first run. A lone zero group stays "0". The last 32 bits print
    // as a dotted quad after ::ffff: or after six zero groups, except for ::1 and ::.
    const IPv6Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0102}, "::ffff:192.168.1.2"},
        {{0, 0, 0, 0, 0, 0, 0x0a00, 0x0001}, "::10.0.0.1"},
        {{0, 0, 0, 0, 0, 0, 0, 2}, "::0.0.0.2"},
        {{0, 0, 0, 0, 0, 0x1234, 0x5678, 0x9abc}, "::1234:5678:9abc"},
        {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},
        {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
        {{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7"},
        {{1, 0, 0, 0, 0, 0, 0, 2}, "1::2"},
        {{0xfe80, 1, 0, 0, 0, 0, 0, 0}, "fe80:1::"},
        {{0x2001, 0xdb8, 0xabcd, 0x12, 0, 0, 0, 0xff}, "2001:db8:abcd:12::ff"},
        {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const IPv6Case& c : cases) {
        EXPECT_EQ(c.text, FormatGroups(c.groups));
    }
}

TEST(SockAddrHost, ResolvesNumericTexts) {
    SockAddrHost v4("127.0.0.1");
    ASSERT_TRUE(v4.isValid()) << v4.getError();
    EXPECT_EQ(AF_INET, v4.getFamily());
    EXPECT_EQ("127.0.0.1", v4.getAddressString());
    // The IPv4 address and the host address are both in network order.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), v4.getIPv4Address());
    EXPECT_EQ(htonl(INADDR_LOOPBACK), v4.getHostAddress());

    SockAddrHost v6("::1");
    ASSERT_TRUE(v6.isValid()) << v6.getError();
    EXPECT_EQ(AF_INET6, v6.getFamily());
    EXPECT_EQ("::1", v6.getAddressString());
    EXPECT_EQ(1, v6.getIPv6Address()[15]);
    // An IPv6 host has no 32-bit host address, so getHostAddress gives 0.
    EXPECT_EQ(0u, v6.getHostAddress());

    SockAddrHost mapped("::ffff:10.1.2.3");
    ASSERT_TRUE(mapped.isValid()) << mapped.getError();
    EXPECT_EQ(AF_INET6, mapped.getFamily());
    EXPECT_EQ("::ffff:10.1.2.3", mapped.getAddressString());
}

TEST(SockAddrHost, BadNamesGiveErrorTexts) {
    testsupport::InvalidNamesNotFound names;
    // 300 characters is longer than a DNS name may be.
    const std::string longName(300, 'a');
    struct {
        const char* host;
        const char* error;
    } const cases[] = {
        {nullptr, "host name is NULL"},
        {"", "host name is NULL"},
        {"no-such-host.invalid", "host not found"},
    };
    for (const auto& c : cases) {
        SockAddrHost host(c.host);
        EXPECT_FALSE(host.isValid());
        EXPECT_EQ(c.error, host.getError());
        // An invalid host always has an empty address string.
        EXPECT_EQ("", host.getAddressString());
    }

    SockAddrHost tooLong(longName.c_str());
    EXPECT_FALSE(tooLong.isValid());
    // The resolver's answer for an overlong name can differ, so any of the resolver's known texts
    // is accepted.
    const std::string knownTexts[] = {"host not found", "name server not responding",
                                      "name server failure", "no address for host",
                                      "invalid host or ip specification"};
    EXPECT_NE(std::end(knownTexts),
              std::find(std::begin(knownTexts), std::end(knownTexts), tooLong.getError()))
        << tooLong.getError();
}

TEST(SockAddrHost, DefaultAndCopies) {
    testsupport::InvalidNamesNotFound names;
    SockAddrHost unset;
    // A default-constructed host is invalid and reports "Uninitialized Host".
    EXPECT_EQ("Uninitialized Host", unset.getError());
    EXPECT_EQ("", unset.getAddressString());

    SockAddrHost v6("::1");
    SockAddrHost v6Copy(v6);
    EXPECT_TRUE(v6Copy.isValid());
    EXPECT_EQ(AF_INET6, v6Copy.getFamily());
    EXPECT_EQ("::1", v6Copy.getAddressString());
    // The copy keeps all 16 address bytes.
    EXPECT_EQ(0, std::memcmp(v6.getIPv6Address(), v6Copy.getIPv6Address(), 16));

    SockAddrHost missing("no-such-host.invalid");
    SockAddrHost missingCopy(missing);
    // A copy of an invalid host does not carry over "host not found". It reports its own
    // invalid-parameter text instead.
    EXPECT_EQ("SockAddrHost::SockAddrHost parameter is invalid", missingCopy.getError());
}

TEST(SockAddr, BuildsSystemAddresses) {
    SockAddr v4(8443, SockAddrHost("127.0.0.1"));
    ASSERT_TRUE(v4.isValid());
    // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6.
    ASSERT_EQ(16, v4.getSockAddrLength());
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(v4.getSockAddr());
    EXPECT_EQ(AF_INET, in->sin_family);
    EXPECT_EQ(htons(8443), in->sin_port);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), in->sin_addr.s_addr);
    // getPort returns host order, while sin_port holds network order.
    EXPECT_EQ(8443, v4.getPort());

    SockAddr v6(443, SockAddrHost("::1"));
    ASSERT_TRUE(v6.isValid());
    ASSERT_EQ(28, v6.getSockAddrLength());
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(v6.getSockAddr());
    EXPECT_EQ(AF_INET6, in6->sin6_family);
    EXPECT_EQ(htons(443), in6->sin6_port);
    EXPECT_EQ(0, std::memcmp(&in6->sin6_addr, &in6addr_loopback, 16));
    // Flow info and scope id stay zero.
    EXPECT_EQ(0u, in6->sin6_flowinfo);
    EXPECT_EQ(0u, in6->sin6_scope_id);
}

TEST(SockAddr, CarriesTheHostError) {
    testsupport::InvalidNamesNotFound names;
    EXPECT_EQ("host not found", SockAddr(80, SockAddrHost("no-such-host.invalid")).getError());
    // A SockAddr passes on its host's error text unchanged.
    EXPECT_EQ("Uninitialized Host", SockAddr(80, SockAddrHost()).getError());
    SockAddr unset;
    // A default SockAddr counts as valid even though its host is not.
    EXPECT_TRUE(unset.isValid());
    EXPECT_FALSE(unset.getHost().isValid());
}

}  // namespace
