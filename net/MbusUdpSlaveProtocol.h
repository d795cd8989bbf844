#pragma once
// MODBUS UDP slave: one datagram socket; each service cycle waits for one datagram
// carrying an MBAP header and PDU, serves it and sends the reply to the address and port
// it came from. A datagram that fails a check is dropped without a reply. No connections,
// no idle time-out.

#include <cstddef>
#include <cstdint>

#include "engine/ResultCode.h"
#include "net/MbusIpServerBase.h"

class MbusUdpSlaveProtocol : public MbusIpServerBase {
  public:
    // One maximum-size ADU: 6 header bytes and 254 bytes of unit id and PDU.
    static constexpr std::size_t MAX_ADU_LENGTH = 260;

    MbusUdpSlaveProtocol();

    using MbusIpServerBase::startListening;
    [[nodiscard]] ResultCode startListening(const char* interfaceAddress) override;

    // Waits up to masterTimeout (0: no limit) and handles at most one datagram. Returns 0
    // whether it was served, dropped or nothing came; otherwise the failure of the wait.
    [[nodiscard]] ResultCode serveOnce() override;

  private:
    // Receives one datagram and holds the reply, built in place.
    std::uint8_t aduBuffer[MAX_ADU_LENGTH];
};
