#pragma once
// RTU towards a device, on a serial line or a TCP stream: the frame and its CRC. On a
// stream the reply's length comes from its function code (what has arrived, for a function
// whose reply does not tell it); on a serial line the silence after it ends it.

#include "app/upstream/DeviceFraming.h"

class RtuFraming final : public DeviceFraming {
  public:
    std::size_t wrap(const std::uint8_t frame[], std::size_t length, std::uint16_t transactionId,
                     std::uint8_t wire[]) const override;
    [[nodiscard]] std::size_t frameEnd(const std::uint8_t request[], std::size_t requestLength,
                                       const std::uint8_t buffer[],
                                       std::size_t count) const override;
    [[nodiscard]] ReplyRefusal check(const std::uint8_t request[], std::size_t requestLength,
                                     std::uint16_t transactionId, const std::uint8_t wire[],
                                     std::size_t length, std::uint8_t scratch[],
                                     const std::uint8_t*& frame,
                                     std::size_t& frameLength) const override;
};
