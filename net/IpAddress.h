#pragma once
// IPv4 and IPv6 socket addresses as the IP transports keep them: one small record that
// holds either family (sockaddr_storage would be 128 bytes per connection slot), the
// conversions to the master address text, and the resolution of a local address.
//
// A dual-stack socket (IPv6 with IPV6_V6ONLY off) reports an IPv4 peer as an IPv4-mapped
// IPv6 address (::ffff:a.b.c.d). The transports turn such a peer back into a plain IPv4
// record as it arrives, so that callbacks, trace and allow-lists see the master's IPv4
// address whichever socket it came through.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

union IpSocketAddress {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// Room for the text of either family, terminator included.
inline constexpr std::size_t IP_ADDRESS_TEXT_SIZE = INET6_ADDRSTRLEN;

// The record's length for bind, sendto and the like.
[[nodiscard]] socklen_t ipSocketAddressLength(const IpSocketAddress& address);

// Turns an IPv4-mapped IPv6 address into the plain IPv4 record, port kept; leaves any
// other address as it is.
void unmapIpv4(IpSocketAddress& address);

// True when both hold the same host address (the port is not compared).
[[nodiscard]] bool sameHost(const IpSocketAddress& a, const IpSocketAddress& b);

// The host address in its usual text form: dotted decimal, or RFC 5952 for IPv6.
void formatHost(const IpSocketAddress& address, char text[IP_ADDRESS_TEXT_SIZE]);

// The local address for a listening socket: an IPv4 literal (inet_addr's forms), an IPv6
// literal, or a host name, whose first address is taken. Fills the address and the port.
// Returns 0, or getaddrinfo's error code for a name that does not resolve.
[[nodiscard]] int resolveHostAddress(const char* text, std::uint16_t port,
                                     IpSocketAddress& address);
