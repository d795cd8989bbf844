/*
 * Builds a key from a frame's slot, transaction id and, for an IPv4 or IPv6 peer, family, port and
 * address bytes.
 */
#include "app/trace/EndpointKey.h"

#include <cstring>

EndpointKey EndpointKey::of(const FrameEndpoint& endpoint, int transactionId) {
    EndpointKey key;
    key.slot = endpoint.slot;
    key.transactionId = transactionId;
    if (endpoint.peer == nullptr) return key;
    key.family = endpoint.peer->sa_family;
    // The port stays in network byte order; IPv4 fills only host's first four bytes.
    if (key.family == AF_INET6) {
        const auto* peer = reinterpret_cast<const sockaddr_in6*>(endpoint.peer);
        key.port = peer->sin6_port;
        std::memcpy(key.host, &peer->sin6_addr, sizeof peer->sin6_addr);
    } else if (key.family == AF_INET) {
        const auto* peer = reinterpret_cast<const sockaddr_in*>(endpoint.peer);
        key.port = peer->sin_port;
        std::memcpy(key.host, &peer->sin_addr, sizeof peer->sin_addr);
    }
    return key;
}
