#pragma once
// Modbus RTU frames (slave address, PDU, CRC-16) carried in TCP connections, as serial-to-
// Ethernet converters forward them. Everything but the framing is the MODBUS/TCP slave's:
// listening socket, 32 connection slots, accept rules, validator, idle time-out, callbacks.
// A converter forwards serial bytes in chunks, so a frame may span several segments and
// frames may arrive back to back; the length predicted from the function code finds each
// frame's end. There is no transaction id.

#include <cstddef>
#include <cstdint>

#include "net/FrameReassembler.h"
#include "net/MbusTcpSlaveProtocol.h"

class MbusRtuOverTcpSlaveProtocol : public MbusTcpSlaveProtocol {
  public:
    static constexpr std::uint16_t DEFAULT_LISTEN_PORT = 1100;

    MbusRtuOverTcpSlaveProtocol();

  protected:
    // One RTU frame of connection k: too short or too long, an unmapped slave address, a
    // wrong CRC, a dead peer or a reply the socket does not take whole closes it.
    bool serveConnection(int k, bool readable) override;

  private:
    // One request frame at a time, then the reply frame built in place.
    std::uint8_t frameBuffer[FrameReassembler::RTU_MAX_FRAME_LENGTH];
};
