#pragma once
// The transport the simulator serves, as the command line chose it.

#include <cstdint>

// The numbering is the application's own; the engine never sees it.
enum SimulatorProtocol : std::int32_t {
    PROTOCOL_NONE = -1,  // no -m given; resolved from the positional arguments before use
    PROTOCOL_RTU = 0,
    PROTOCOL_ASCII = 1,
    PROTOCOL_TCP = 2,
    PROTOCOL_UDP = 3,
    PROTOCOL_RTU_OVER_TCP = 4,
};
