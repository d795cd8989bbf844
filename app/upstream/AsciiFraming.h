#pragma once
// ASCII towards a device on a serial line: ':' , the frame and its LRC as upper-case hex
// pairs, CR LF. The line end ends a reply.

#include "app/upstream/DeviceFraming.h"

class AsciiFraming final : public DeviceFraming {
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
