#pragma once
// Modbus ASCII slave on a serial line. Every byte of address, PDU and LRC travels as two
// upper-case hex characters:
//
//   ':'  AA  FF  DD...DD  LL  CR  LF
//        |   |   |        |
//        |   |   |        +-- LRC: two's complement of the 8-bit sum of the bytes before it
//        |   |   +-- data
//        |   +-- function code
//        +-- slave address
//
// One frame is received per service cycle, a character at a time, then decoded in place.

#include <cstdint>

#include "engine/ResultCode.h"
#include "serial/MbusSerialServerBase.h"

class MbusAsciiSlaveProtocol : public MbusSerialServerBase {
  public:
    MbusAsciiSlaveProtocol();
    ~MbusAsciiSlaveProtocol() override;

    // Idle wait or one frame: 0. ERR_IO when the port cannot be read; ERR_ILLEGAL_STATE
    // when closed. Damaged, cut-off, overlong and foreign frames are counted and dropped.
    [[nodiscard]] ResultCode serveOnce() override;

    // Hex characters of one frame: 255 bytes of address and PDU plus the LRC, and one
    // odd digit that decoding ignores.
    static constexpr int MAX_FRAME_CHARS = 513;
    // ':', two characters per byte of the longest reply and its LRC, CR, LF.
    static constexpr int TEXT_BUFFER_SIZE = 2 * 255 + 5;

  protected:
    void sendReply(std::uint8_t reply[], int replyLength) override;

  private:
    // The decoded request (address, PDU, LRC), then the reply.
    std::uint8_t frame[FRAME_BUFFER_SIZE];
    // The received hex digits (without ':', CR and LF), then the reply text.
    char text[TEXT_BUFFER_SIZE];
    [[nodiscard]] const std::uint8_t* textBytes() const {
        return reinterpret_cast<const std::uint8_t*>(text);
    }
};
