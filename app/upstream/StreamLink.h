#pragma once
// A device on a TCP stream, MODBUS/TCP or RTU over TCP: the connection is kept between
// requests and made again when it drops. Bytes that cannot start a reply mean the
// stream's framing is lost; the connection is then closed and made again.

#include "app/upstream/IpDeviceLink.h"

class StreamLink final : public IpDeviceLink {
  public:
    StreamLink(std::unique_ptr<DeviceFraming> framing, const IpSocketAddress& address,
               std::uint32_t connectTimeoutMs);

    void pump(bool ready, const timespec& now, LinkEvents& events) override;
    void endExchange(const timespec& now) override;

  protected:
    bool write(const std::uint8_t bytes[], std::size_t length, const timespec& now,
               LinkEvents& events) override;

  private:
    // Room for a reply and the start of the next.
    std::uint8_t received[2 * DeviceFraming::MAX_WIRE_LENGTH] = {};
    std::size_t count = 0;
};
