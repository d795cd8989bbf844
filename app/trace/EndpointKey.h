#pragma once
// Who sent a request, as a key that its reply can be matched by: the connection slot, the
// peer's address and port, and the MBAP transaction id (NO_TRANSACTION for the RTU and
// ASCII framings). All-zero beyond what the endpoint has, so that keys compare whole.

#include <netinet/in.h>

#include <cstdint>

#include "engine/FrameObserver.h"

struct EndpointKey {
    static constexpr int NO_TRANSACTION = -1;

    int slot = -1;
    int transactionId = NO_TRANSACTION;
    sa_family_t family = AF_UNSPEC;
    in_port_t port = 0;
    std::uint8_t host[16] = {};

    [[nodiscard]] bool operator==(const EndpointKey&) const = default;
    [[nodiscard]] static EndpointKey of(const FrameEndpoint& endpoint, int transactionId);
};
