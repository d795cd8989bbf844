#pragma once
// The first bytes of a frame as a transport carries it, found without decoding the rest:
// the unit id (slave address), the function code and, for an exception reply, its code.
// Enough for counting requests and replies on the service thread at the cost of a few
// loads (an ASCII frame: a few hex digits).

#include <cstddef>
#include <cstdint>

#include "app/TransportTraits.h"

struct FrameHead {
    bool valid = false;
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    // The exception code of an exception reply (function code with its top bit), else 0.
    std::uint8_t exception = 0;

    // bytes as frameReceived and replySent report them; unframed: the slave address and
    // PDU alone (a serial drop after the checks). valid is false for a frame too short to
    // hold a unit id and a function code.
    static FrameHead read(const TransportTraits& transport, const std::uint8_t bytes[],
                          std::size_t length, bool unframed = false);
};
