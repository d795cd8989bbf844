/*
 * Turns each observer callback of the Modbus side into an EventRecord and pushes it, with frame
 * bytes and up to two texts, into the RecordRing that is also handed to replay. Most callbacks
 * return at once while watched() is false; handshakeFailed records regardless, and bytesReceived
 * records nothing. recordOf stamps the time and copies the endpoint, push sizes and clamps the
 * trailing pieces, and a record the ring cannot take is dropped and counted by the ring.
 */
#include "app/http/StreamTrace.h"

#include <cstring>

StreamTrace::StreamTrace(const SimulatorConfig& config, const char* unitsServed,
                         EventStream& eventStream, std::size_t ringBytes)
    : stream(eventStream), ring(ringBytes), replay(config, unitsServed, eventStream, ring) {}

EventRecord StreamTrace::recordOf(EventRecord::Call call, const FrameEndpoint& endpoint) {
    EventRecord record;
    // The time the trace line shows, as a direct trace would have read it (vDSO: no system
    // call).
    clock_gettime(CLOCK_REALTIME, &record.time);
    record.call = call;
    record.endpoint = endpoint;
    // The peer pointer points into the caller's memory, so it is cleared and the address itself is
    // copied into record.peer, with hasPeer telling whether there was one. The copy length follows
    // the family: a sockaddr_in6 for AF_INET6, otherwise a sockaddr_in.
    record.endpoint.peer = nullptr;
    if (endpoint.peer != nullptr) {
        record.hasPeer = true;
        std::memcpy(
            &record.peer, endpoint.peer,
            endpoint.peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }
    return record;
}

void StreamTrace::push(EventRecord& record, const std::uint8_t bytes[], std::size_t length,
                       const char* text, const char* secondText) {
    // The lengths are set before the pieces are built because the record is copied along with
    // them. Frames longer than MAX_BYTES and texts longer than MAX_TEXT are cut, and a consumer
    // splits the trailing bytes by these counts, in piece order.
    record.byteCount = static_cast<std::uint32_t>(
        length < EventRecord::MAX_BYTES ? length : EventRecord::MAX_BYTES);
    record.hasText = text != nullptr;
    record.textLength =
        text != nullptr ? static_cast<std::uint32_t>(strnlen(text, EventRecord::MAX_TEXT)) : 0;
    record.hasSecondText = secondText != nullptr;
    record.secondTextLength =
        secondText != nullptr
            ? static_cast<std::uint32_t>(strnlen(secondText, EventRecord::MAX_TEXT))
            : 0;
    // A null text gives a zero-length piece, which RecordRing::copyIn skips without touching its
    // data. The push result is dropped, because a refused record only raises the ring's lost
    // count.
    const RecordRing::Piece pieces[] = {{&record, sizeof record},
                                        {bytes, record.byteCount},
                                        {text, record.textLength},
                                        {secondText, record.secondTextLength}};
    (void)ring.push(pieces, std::size(pieces));
}

void StreamTrace::bytesReceived(const FrameEndpoint&, const std::uint8_t[], std::size_t) {
    // The trace shows frames once they are whole.
}

void StreamTrace::frameReceived(const FrameEndpoint& from, const std::uint8_t frame[],
                                std::size_t length) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::FRAME_RECEIVED, from);
    push(event, frame, length);
}

void StreamTrace::frameDropped(const FrameEndpoint& from, DropReason reason,
                               const std::uint8_t bytes[], std::size_t length) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::FRAME_DROPPED, from);
    // number carries the drop reason here; other calls reuse it for the close reason, the hold
    // delay in milliseconds, the lost datagram count, the reply refusal reason or the link event.
    event.number = static_cast<std::uint32_t>(reason);
    push(event, bytes, length);
}

void StreamTrace::replySent(const FrameEndpoint& to, const std::uint8_t frame[], std::size_t length,
                            bool sent) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::REPLY_SENT, to);
    event.sent = sent;
    push(event, frame, length);
}

void StreamTrace::connectionOpened(const FrameEndpoint& peer) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::CONNECTION_OPENED, peer);
    push(event);
}

void StreamTrace::connectionClosed(const FrameEndpoint& peer, CloseReason reason) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::CONNECTION_CLOSED, peer);
    event.number = static_cast<std::uint32_t>(reason);
    push(event);
}

void StreamTrace::connectionsFull() {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::CONNECTIONS_FULL, FrameEndpoint{});
    push(event);
}

void StreamTrace::faultInjected(const FrameEndpoint& from, const FaultAction& action) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::FAULT_INJECTED, from);
    event.action = action;
    // The rule may be changed or gone by the time the line is written: its text goes along.
    push(event, nullptr, 0,
         action.rule >= 0 && faults != nullptr ? faults->ruleText(action.rule) : nullptr);
}

void StreamTrace::replyHeld(const FrameEndpoint& to, std::uint32_t delayMs) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::REPLY_HELD, to);
    event.number = delayMs;
    push(event);
}

void StreamTrace::connectionSecured(const FrameEndpoint& peer, const char* subject,
                                    const char* role) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::CONNECTION_SECURED, peer);
    // subject and role travel as the first and the second text, in that order.
    push(event, nullptr, 0, subject, role);
}

void StreamTrace::requestRefused(const FrameEndpoint& from, const char* role) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::REQUEST_REFUSED, from);
    // The role goes along as the only text of the record.
    push(event, nullptr, 0, role);
}

void StreamTrace::datagramsLost(std::uint32_t count) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::DATAGRAMS_LOST, FrameEndpoint{});
    event.number = count;
    push(event);
}

void StreamTrace::handshakeFailed(const FrameEndpoint& peer, const char* reason) {
    // Kept for the CLOSE that follows, which a subscriber may see: recorded while nobody
    // watches too (a handshake fails rarely).
    EventRecord event = recordOf(EventRecord::Call::HANDSHAKE_FAILED, peer);
    // reason is cut at MAX_TEXT, like every other text.
    push(event, nullptr, 0, reason);
}

// The device leg has no endpoint of the masters' kind: its records carry an empty one.
void StreamTrace::upstreamRequestSent(std::uint64_t ticket, const std::uint8_t wire[],
                                      std::size_t length) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::UPSTREAM_REQUEST_SENT, FrameEndpoint{});
    // The caller's ticket is stored in the same field for sent, received and timeout records, so a
    // consumer can match them up.
    event.ticket = ticket;
    push(event, wire, length);
}

void StreamTrace::upstreamReplyReceived(std::uint64_t ticket, const std::uint8_t wire[],
                                        std::size_t length, std::uint64_t latencyUs) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::UPSTREAM_REPLY_RECEIVED, FrameEndpoint{});
    event.ticket = ticket;
    // The latency is kept in microseconds, exactly as the caller measured it.
    event.latencyUs = latencyUs;
    push(event, wire, length);
}

void StreamTrace::upstreamReplyRefused(ReplyRefusal reason, const std::uint8_t wire[],
                                       std::size_t length) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::UPSTREAM_REPLY_REFUSED, FrameEndpoint{});
    // number holds the refusal reason; wire holds the refused bytes, clamped like any frame.
    event.number = static_cast<std::uint32_t>(reason);
    push(event, wire, length);
}

void StreamTrace::upstreamTimeout(std::uint64_t ticket) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::UPSTREAM_TIMEOUT, FrameEndpoint{});
    event.ticket = ticket;
    push(event);
}

void StreamTrace::upstreamLink(UpstreamLinkEvent linkEvent) {
    if (!watched()) return;
    EventRecord event = recordOf(EventRecord::Call::UPSTREAM_LINK, FrameEndpoint{});
    // The link event is stored as its numeric value in number, with an empty endpoint.
    event.number = static_cast<std::uint32_t>(linkEvent);
    push(event);
}
