#pragma once
// A frame as a transport reports it to its observers (MBAP header, RTU CRC, ASCII
// characters and LRC), unwrapped to the unit id and PDU it carries, with a whole MBAP
// ADU's transaction id. Check sums are not checked again: the transports report frames
// that passed them, replies they made themselves, and drops whose bytes are shown as far
// as they go. Shared by the trace and the learner.

#include <cstddef>
#include <cstdint>

#include "app/TransportTraits.h"
#include "app/trace/EndpointKey.h"

class FrameUnwrap {
  public:
    static constexpr int NO_TRANSACTION = EndpointKey::NO_TRANSACTION;

    struct Unwrapped {
        const std::uint8_t* frame = nullptr;  // unit id, then the PDU; null: nothing to show
        std::size_t length = 0;               // unit id and PDU
        int transactionId = NO_TRANSACTION;   // a whole MBAP ADU's
    };

    // bytes in framing's form without its header and check sum; an MBAP ADU only when it is
    // whole, an ASCII frame (digits only as received, ':' and CR LF around them as sent)
    // decoded up to the first pair that is not hex. The result points into bytes, or into
    // this object for ASCII, until the next call.
    [[nodiscard]] Unwrapped unwrap(const TransportTraits& framing, const std::uint8_t bytes[],
                                   std::size_t length);

  private:
    // An ASCII frame's bytes, decoded from its hex characters.
    std::uint8_t decoded[260] = {};
};
