#pragma once
// How one device framing wraps a request (unit id and PDU) for the wire and finds and
// checks the reply in what came back: MBAP header, RTU CRC or ASCII text. The carriers
// (stream, datagram, serial line) move the bytes; the framing gives them their meaning.

#include <cstddef>
#include <cstdint>

#include "app/upstream/ReplyCheck.h"
#include "engine/MbusProtocol.h"

class DeviceFraming {
  public:
    // The longest request on the wire, ASCII's (':' , hex pairs of frame and LRC, CR LF),
    // and the longest reply a carrier buffers.
    static constexpr std::size_t MAX_WIRE_LENGTH = 2 * (MBUS_MAX_FRAME_LENGTH + 1) + 3;
    // frameEnd's answer when the bytes can never become a reply: the stream is broken.
    static constexpr std::size_t BROKEN = SIZE_MAX;

    virtual ~DeviceFraming() = default;

    // Writes the request's wire form into wire (MAX_WIRE_LENGTH bytes); returns its length.
    virtual std::size_t wrap(const std::uint8_t frame[], std::size_t length,
                             std::uint16_t transactionId, std::uint8_t wire[]) const = 0;
    // On a stream, where the next reply in count buffered bytes ends: 0 while more must
    // come, BROKEN when no reply can start there.
    [[nodiscard]] virtual std::size_t frameEnd(const std::uint8_t request[],
                                               std::size_t requestLength,
                                               const std::uint8_t buffer[],
                                               std::size_t count) const = 0;
    // Checks a whole reply of length wire bytes against the request; on NONE frame points at
    // the reply's unit id and PDU (into wire or into scratch, MAX_WIRE_LENGTH bytes).
    [[nodiscard]] virtual ReplyRefusal check(const std::uint8_t request[],
                                             std::size_t requestLength, std::uint16_t transactionId,
                                             const std::uint8_t wire[], std::size_t length,
                                             std::uint8_t scratch[], const std::uint8_t*& frame,
                                             std::size_t& frameLength) const = 0;

  protected:
    DeviceFraming() = default;
    DeviceFraming(const DeviceFraming&) = default;
    DeviceFraming& operator=(const DeviceFraming&) = default;
};
