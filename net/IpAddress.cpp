/*
 * Works on the IpSocketAddress union by its sa_family: each function reads or fills only the v4 or
 * v6 member that the family names. resolveHostAddress tries the two literal forms before any name
 * lookup, so only text that is neither reaches getaddrinfo.
 */
#include "net/IpAddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

socklen_t ipSocketAddressLength(const IpSocketAddress& address) {
    return address.any.sa_family == AF_INET6 ? sizeof address.v6 : sizeof address.v4;
}

void unmapIpv4(IpSocketAddress& address) {
    if (address.any.sa_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&address.v6.sin6_addr)) return;
    sockaddr_in plain{};
    plain.sin_family = AF_INET;
    plain.sin_port = address.v6.sin6_port;
    // The IPv4 address is the last 4 of the 16 bytes, already in network order.
    std::memcpy(&plain.sin_addr, &address.v6.sin6_addr.s6_addr[12], sizeof plain.sin_addr);
    address.v4 = plain;
}

bool sameHost(const IpSocketAddress& a, const IpSocketAddress& b) {
    if (a.any.sa_family != b.any.sa_family) return false;
    // The scope id is compared as well, so one link-local address on two interfaces counts as two
    // hosts.
    if (a.any.sa_family == AF_INET6)
        return std::memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof a.v6.sin6_addr) == 0 &&
               a.v6.sin6_scope_id == b.v6.sin6_scope_id;
    return a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
}

void formatHost(const IpSocketAddress& address, char text[IP_ADDRESS_TEXT_SIZE]) {
    const bool v6 = address.any.sa_family == AF_INET6;
    const void* host = v6 ? static_cast<const void*>(&address.v6.sin6_addr)
                          : static_cast<const void*>(&address.v4.sin_addr);
    // On failure the text becomes "?" with its terminator, so the buffer is always a printable
    // string.
    if (inet_ntop(v6 ? AF_INET6 : AF_INET, host, text, IP_ADDRESS_TEXT_SIZE) == nullptr)
        std::memcpy(text, "?", 2);
}

int resolveHostAddress(const char* text, std::uint16_t port, IpSocketAddress& address) {
    // Cleared first so that bytes neither literal branch sets, such as the IPv6 flow info and
    // scope id, are zero.
    address = IpSocketAddress{};
    in_addr v4{};
    in6_addr v6{};
    // inet_addr's forms first ("127.1" and the like), as an IPv4-only listener took them.
    v4.s_addr = inet_addr(text);
    if (v4.s_addr != INADDR_NONE) {
        address.v4.sin_family = AF_INET;
        address.v4.sin_addr = v4;
        address.v4.sin_port = htons(port);
        return 0;
    }
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        address.v6.sin6_family = AF_INET6;
        address.v6.sin6_addr = v6;
        address.v6.sin6_port = htons(port);
        return 0;
    }
    // A host name (or the all-ones address, which inet_addr cannot tell from a failure).
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(text, nullptr, &hints, &found);
    // getaddrinfo's nonzero code goes straight to the caller; EAI_NONAME remains when no entry is
    // a usable IPv4 or IPv6 address.
    if (error != 0) return error;
    int result = EAI_NONAME;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // ai_addrlen is checked before each copy so that a shorter entry is skipped, not read past
        // its end.
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof address.v4) {
            std::memcpy(&address.v4, entry->ai_addr, sizeof address.v4);
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof address.v6) {
            std::memcpy(&address.v6, entry->ai_addr, sizeof address.v6);
        } else {
            continue;
        }
        // getaddrinfo was given no service, so the port is set here in network order.
        if (address.any.sa_family == AF_INET)
            address.v4.sin_port = htons(port);
        else
            address.v6.sin6_port = htons(port);
        result = 0;
        break;
    }
    freeaddrinfo(found);
    return result;
}
