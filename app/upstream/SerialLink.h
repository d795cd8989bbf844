#pragma once
// A device on a serial line, RTU or ASCII. The line is opened at the first pump and again
// after it fails (an unplugged adapter); the settings the device had are put back at the
// end. An RTU reply ends with the silence of 3.5 characters (1.75 ms above 19200 baud), or
// as soon as it is as long as its function code says and its CRC is right; an ASCII reply
// with its line end. The line rests that silence between frames, and the turnaround
// delay after a broadcast.

#include <termios.h>

#include <cstdint>
#include <string>

#include "app/upstream/DeviceLink.h"
#include "app/upstream/LinkBackoff.h"
#include "app/upstream/UpstreamEndpoint.h"

class SerialLink final : public DeviceLink {
  public:
    SerialLink(const UpstreamEndpoint& endpoint, std::uint32_t turnaroundMs);
    ~SerialLink() override;
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    [[nodiscard]] int descriptor(bool& forWriting) const override;
    [[nodiscard]] bool nextDue(timespec& due) const override;
    void pump(bool ready, const timespec& now, LinkEvents& events) override;
    void endExchange(const timespec& now) override;

    // One character's time on the line and the silence between frames, in ns.
    [[nodiscard]] std::int64_t characterNs() const { return charNs; }
    [[nodiscard]] std::int64_t silenceNs() const { return frameGapNs; }

  protected:
    bool write(const std::uint8_t bytes[], std::size_t length, const timespec& now,
               LinkEvents& events) override;

  private:
    void open(const timespec& now, LinkEvents& events);
    void close();
    void fail(UpstreamLinkEvent why, const timespec& now, LinkEvents& events);
    void readLine(const timespec& now, LinkEvents& events);
    void takeFrames(const timespec& now, LinkEvents& events);

    std::string device;
    std::int32_t baudRate;
    int dataBits;
    int stopBits;
    int parityCode;
    bool rtu;
    std::int64_t charNs;
    std::int64_t frameGapNs;
    std::int64_t turnaroundNs;
    int fd = -1;
    termios saved{};
    bool outageTold = false;
    LinkBackoff backoff;
    // When the last byte arrived; an RTU frame ends a silence after it.
    timespec lastByte{};
    std::uint8_t received[DeviceFraming::MAX_WIRE_LENGTH] = {};
    std::size_t count = 0;
};
