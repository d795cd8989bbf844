#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/IpAddress.h"

namespace {

std::string hostText(const IpSocketAddress& address) {
    char text[IP_ADDRESS_TEXT_SIZE];
    formatHost(address, text);
    return text;
}

IpSocketAddress resolved(const char* text, std::uint16_t port = 1502) {
    IpSocketAddress address{};
    EXPECT_EQ(resolveHostAddress(text, port, address), 0) << text;
    return address;
}

}  // namespace

// What a listener binds to: the family decides the socket, the port must be set in both.
TEST(IpAddress, LocalAddressesOfEitherFamily) {
    struct Case {
        const char* text;
        int family;
        const char* host;
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"127.1", AF_INET, "127.0.0.1"},  // inet_addr's short form, as before
        {"255.255.255.255", AF_INET, "255.255.255.255"},
        {"::", AF_INET6, "::"},
        {"::1", AF_INET6, "::1"},
        {"FD00:0:0::0001", AF_INET6, "fd00::1"},
    };
    for (const Case& c : cases) {
        const IpSocketAddress address = resolved(c.text);
        EXPECT_EQ(address.any.sa_family, c.family) << c.text;
        EXPECT_EQ(hostText(address), c.host) << c.text;
        EXPECT_EQ(ntohs(c.family == AF_INET ? address.v4.sin_port : address.v6.sin6_port), 1502)
            << c.text;
        EXPECT_EQ(ipSocketAddressLength(address),
                  c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
    IpSocketAddress address{};
    EXPECT_NE(resolveHostAddress("no-such-host.invalid", 502, address), 0);
    EXPECT_NE(resolveHostAddress("1.2.3.4.5", 502, address), 0);
}

// A dual-stack socket's IPv4 peer becomes the plain IPv4 record, port kept; nothing else
// changes.
TEST(IpAddress, MappedPeerBecomesIpv4AndOthersStay) {
    IpSocketAddress mapped = resolved("::ffff:192.0.2.7", 40312);
    unmapIpv4(mapped);
    EXPECT_EQ(mapped.any.sa_family, AF_INET);
    EXPECT_EQ(hostText(mapped), "192.0.2.7");
    EXPECT_EQ(ntohs(mapped.v4.sin_port), 40312);

    for (const char* text : {"::1", "::192.0.2.7", "::ffff:0:192.0.2.7", "10.0.0.1"}) {
        IpSocketAddress address = resolved(text);
        const IpSocketAddress before = address;
        unmapIpv4(address);
        EXPECT_EQ(std::memcmp(&address, &before, sizeof address), 0) << text;
    }
}

// The UDP sender cache converts again only for another host: the port and the family count.
TEST(IpAddress, SameHostComparesFamilyAndAddressNotPort) {
    EXPECT_TRUE(sameHost(resolved("127.0.0.1", 1), resolved("127.0.0.1", 2)));
    EXPECT_FALSE(sameHost(resolved("127.0.0.1"), resolved("127.0.0.2")));
    EXPECT_TRUE(sameHost(resolved("::1", 1), resolved("::1", 2)));
    EXPECT_FALSE(sameHost(resolved("::1"), resolved("::2")));
    // 0.0.0.1 and ::1 share their last bytes, not their family.
    EXPECT_FALSE(sameHost(resolved("0.0.0.1"), resolved("::1")));
}
