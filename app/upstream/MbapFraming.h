#pragma once
// MODBUS/TCP and UDP towards a device: an MBAP header with kelvro's own transaction id in
// front of the frame. One connection carries the requests of many masters, so the reply
// is matched by that id; the engine gives each master its own id back.

#include "app/upstream/DeviceFraming.h"

class MbapFraming final : public DeviceFraming {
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
