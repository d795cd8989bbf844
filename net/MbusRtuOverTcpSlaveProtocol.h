#pragma once
// Modbus RTU frames (slave address, PDU, CRC-16) carried in TCP connections, as serial-to-
// Ethernet converters forward them. Everything but the framing is the MODBUS/TCP slave's:
// listening socket, 32 connection slots, accept rules, validator, idle time-out, callbacks
// and the connection path. A converter forwards serial bytes in chunks, so a frame may
// span several segments and frames may arrive back to back; the length predicted from the
// function code finds each frame's end. There is no transaction id. StreamFraming::RTU
// states every difference from MBAP framing.

#include <cstdint>

#include "net/MbusTcpSlaveProtocol.h"

class MbusRtuOverTcpSlaveProtocol : public MbusTcpSlaveProtocol {
  public:
    static constexpr std::uint16_t DEFAULT_LISTEN_PORT = 1100;

    MbusRtuOverTcpSlaveProtocol();
};
