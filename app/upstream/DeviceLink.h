#pragma once
// The way to one device: a carrier (TCP stream, UDP socket, serial line) with a framing
// on it, carrying one exchange at a time. Non-blocking: the owner watches descriptor(),
// calls pump after each wait and hears through LinkEvents what came of it. The first pump
// makes the first connect or open, so a device that is not there at start-up only makes
// the link go down, and the link tries again by itself.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "app/upstream/DeviceFraming.h"
#include "app/upstream/UpstreamObserver.h"

class LinkEvents {
  public:
    virtual ~LinkEvents() = default;
    // The reply to the request on the line passed every check: frame is its unit id and
    // PDU, wire what arrived.
    virtual void linkReply(const std::uint8_t frame[], std::size_t length,
                           const std::uint8_t wire[], std::size_t wireLength) = 0;
    virtual void linkRefused(ReplyRefusal reason, const std::uint8_t wire[],
                             std::size_t length) = 0;
    // UNREACHABLE and LOST end the exchange on the line: no reply can come for it.
    virtual void linkEvent(UpstreamLinkEvent event) = 0;

  protected:
    LinkEvents() = default;
    LinkEvents(const LinkEvents&) = default;
    LinkEvents& operator=(const LinkEvents&) = default;
};

class DeviceLink {
  public:
    // DOWN: no way to the device until the next try; CONNECTING: a connect or open is due
    // or under way, requests may wait for it; UP: requests can go.
    enum class State : std::uint8_t { DOWN, CONNECTING, UP };

    explicit DeviceLink(std::unique_ptr<DeviceFraming> deviceFraming);
    virtual ~DeviceLink() = default;
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    [[nodiscard]] State state() const { return linkState; }
    [[nodiscard]] virtual int descriptor(bool& forWriting) const = 0;
    // When pump is next needed without the descriptor (a retry, a connect's time-out, the
    // silence that ends a serial frame); false for never.
    [[nodiscard]] virtual bool nextDue(timespec& due) const = 0;
    virtual void pump(bool ready, const timespec& now, LinkEvents& events) = 0;

    // From when the next request may go (a serial line's silence after the last frame, its
    // rest after a broadcast).
    [[nodiscard]] const timespec& quietUntil() const { return quiet; }
    // Unit 0 is the broadcast address on a serial line, which no device answers; on IP it
    // is an ordinary unit, as kelvro's own IP transports serve it.
    [[nodiscard]] bool unitZeroBroadcasts() const { return broadcasts; }
    // Puts a request (unit id and PDU, at most 254 bytes) on the wire while UP; a broadcast
    // waits for no reply. False when the write failed; the link told events and may no
    // longer be UP.
    bool send(const std::uint8_t frame[], std::size_t length, bool broadcast, const timespec& now,
              LinkEvents& events);
    // What the last send wrote.
    [[nodiscard]] const std::uint8_t* sentWire(std::size_t& length) const {
        length = wireLength;
        return wire;
    }
    // The exchange ended without a reply (a time-out); what comes for it later is refused.
    virtual void endExchange(const timespec& now);

  protected:
    // Writes all of length bytes; false after telling events why the link failed.
    virtual bool write(const std::uint8_t bytes[], std::size_t length, const timespec& now,
                       LinkEvents& events) = 0;
    // A whole reply from the carrier: checked against the request on the line and reported.
    void take(const std::uint8_t bytes[], std::size_t length, LinkEvents& events);
    [[nodiscard]] bool awaitsReply() const { return waiting; }
    [[nodiscard]] std::size_t frameEnd(const std::uint8_t buffer[], std::size_t count) const {
        return framing->frameEnd(request, requestLength, buffer, count);
    }
    [[nodiscard]] const std::uint8_t* requestFrame(std::size_t& length) const {
        length = requestLength;
        return request;
    }

    State linkState = State::CONNECTING;
    timespec quiet{};
    // Set by the serial links: unit 0 is the broadcast address there.
    bool broadcasts = false;

  private:
    std::unique_ptr<DeviceFraming> framing;
    bool waiting = false;
    // MODBUS/TCP and UDP: kelvro's own ids, one per request sent.
    std::uint16_t transactionId = 0;
    std::uint8_t request[MBUS_MAX_FRAME_LENGTH] = {};
    std::size_t requestLength = 0;
    std::uint8_t wire[DeviceFraming::MAX_WIRE_LENGTH] = {};
    std::size_t wireLength = 0;
    std::uint8_t scratch[DeviceFraming::MAX_WIRE_LENGTH] = {};
};
