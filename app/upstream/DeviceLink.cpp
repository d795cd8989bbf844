/*
 * Keeps the one request on the line: send stores its frame, gives it a new transaction id, wraps
 * it through the framing and writes it. take checks what the carrier delivers against that stored
 * request and reports through LinkEvents.
 */
#include "app/upstream/DeviceLink.h"

#include <cstring>
#include <utility>

DeviceLink::DeviceLink(std::unique_ptr<DeviceFraming> deviceFraming)
    : framing(std::move(deviceFraming)) {}

bool DeviceLink::send(const std::uint8_t frame[], std::size_t length, bool broadcast,
                      const timespec& now, LinkEvents& events) {
    if (length > sizeof request) length = sizeof request;
    std::memcpy(request, frame, length);
    requestLength = length;
    // The id is 16-bit, so after 65535 the next id is 0.
    ++transactionId;
    wireLength = framing->wrap(frame, length, transactionId, wire);
    waiting = !broadcast;
    if (write(wire, wireLength, now, events)) return true;
    // A failed write leaves no exchange waiting, so anything arriving later is refused as UNASKED.
    waiting = false;
    return false;
}

void DeviceLink::endExchange(const timespec& /*now*/) { waiting = false; }

void DeviceLink::take(const std::uint8_t bytes[], std::size_t length, LinkEvents& events) {
    if (!waiting) {
        events.linkRefused(ReplyRefusal::UNASKED, bytes, length);
        return;
    }
    const std::uint8_t* frame = nullptr;
    std::size_t frameLength = 0;
    const ReplyRefusal refusal = framing->check(request, requestLength, transactionId, bytes,
                                                length, scratch, frame, frameLength);
    // A refused reply keeps the exchange waiting, so the right reply may still come before a
    // time-out.
    if (refusal != ReplyRefusal::NONE) {
        events.linkRefused(refusal, bytes, length);
        return;
    }
    waiting = false;
    events.linkReply(frame, frameLength, bytes, length);
}
