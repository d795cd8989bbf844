#pragma once
// One request to a device and its reply, waited for: what --clone reads a device through.
// The request and the reply are the slave address and PDU, without header or check sum;
// the link to the device adds and checks those.

#include <cstddef>
#include <cstdint>
#include <string>

class DeviceReader {
  public:
    virtual ~DeviceReader() = default;
    // Sends request (length bytes) and waits for its reply, which goes to reply (room for
    // the largest frame) with replyLength set. False when no good reply came (silence, no
    // path to the device, a reply that failed its checks), with why in failure.
    [[nodiscard]] virtual bool exchange(const std::uint8_t request[], std::size_t length,
                                        std::uint8_t reply[], std::size_t& replyLength,
                                        std::string& failure) = 0;

  protected:
    DeviceReader() = default;
    DeviceReader(const DeviceReader&) = default;
    DeviceReader& operator=(const DeviceReader&) = default;
};
