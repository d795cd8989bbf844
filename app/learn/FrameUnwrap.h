#pragma once
// A frame as a transport reports it to its observers (MBAP header, RTU CRC, ASCII
// characters and LRC), unwrapped to the slave address and PDU that it carries, with its
// MBAP transaction id. Check sums are not checked again: the transport reports only frames
// that passed them, and replies it made itself.

#include <cstddef>
#include <cstdint>

#include "app/TransportTraits.h"

class FrameUnwrap {
  public:
    // For the RTU and ASCII framings, which have no transaction id.
    static constexpr int NO_TRANSACTION = -1;

    explicit FrameUnwrap(const TransportTraits& transportTraits) : transport(transportTraits) {}

    // True when bytes hold a whole frame with a unit id and a function code; then unit()
    // and pdu() point into bytes, or into this object for ASCII, until the next call.
    [[nodiscard]] bool unwrap(const std::uint8_t bytes[], std::size_t length);
    [[nodiscard]] std::uint8_t unit() const { return frame[0]; }
    [[nodiscard]] const std::uint8_t* pdu() const { return frame + 1; }
    [[nodiscard]] std::size_t pduLength() const { return length - 1; }
    [[nodiscard]] int transactionId() const { return transaction; }

  private:
    const TransportTraits& transport;
    const std::uint8_t* frame = nullptr;
    std::size_t length = 0;
    int transaction = NO_TRANSACTION;
    // An ASCII frame's bytes, decoded from its hex characters.
    std::uint8_t decoded[260] = {};
};
