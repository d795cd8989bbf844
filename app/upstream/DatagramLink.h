#pragma once
// A device on MODBUS UDP: one datagram per request and per reply, matched by kelvro's own
// transaction id. A port the device's host refuses (ICMP) ends the exchange as unreachable.

#include "app/upstream/IpDeviceLink.h"

class DatagramLink final : public IpDeviceLink {
  public:
    DatagramLink(std::unique_ptr<DeviceFraming> framing, const IpSocketAddress& address);

    void pump(bool ready, const timespec& now, LinkEvents& events) override;

  protected:
    bool write(const std::uint8_t bytes[], std::size_t length, const timespec& now,
               LinkEvents& events) override;

  private:
    std::uint8_t received[DeviceFraming::MAX_WIRE_LENGTH] = {};
};
