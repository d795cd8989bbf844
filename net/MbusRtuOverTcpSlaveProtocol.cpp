/*
 * Configures the MODBUS/TCP slave for RTU framing on port 1100.
 */
#include "net/MbusRtuOverTcpSlaveProtocol.h"

MbusRtuOverTcpSlaveProtocol::MbusRtuOverTcpSlaveProtocol()
    : MbusTcpSlaveProtocol(StreamFraming::RTU, TRANSPORT_RTU_OVER_TCP, DEFAULT_LISTEN_PORT) {}
