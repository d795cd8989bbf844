#include "app/http/StreamTrace.h"

#include "app/http/FrameHead.h"
#include "engine/MbusProtocol.h"

namespace {

EventStream::LineFacts only(EventStream::Event event) {
    EventStream::LineFacts facts;
    facts.event = event;
    return facts;
}

}  // namespace

StreamTrace::StreamTrace(const SimulatorConfig& config, const char* unitsServed,
                         EventStream& eventStream)
    : transport(config.transport()), stream(eventStream), trace(config, unitsServed, eventStream) {}

EventStream::LineFacts StreamTrace::frameFacts(const TransportTraits& framing,
                                               EventStream::Event event, const std::uint8_t bytes[],
                                               std::size_t length, bool unframed) {
    EventStream::LineFacts facts = only(event);
    const FrameHead head = FrameHead::read(framing, bytes, length, unframed);
    if (!head.valid) return facts;
    facts.unit = head.unit;
    // As the line shows it: an exception reply under the function code it answers.
    facts.function = head.function & ~MBUS_EXCEPTION_FLAG;
    return facts;
}

EventStream::LineFacts StreamTrace::dropFacts(const FrameEndpoint& from, DropReason reason,
                                              const std::uint8_t bytes[],
                                              std::size_t length) const {
    // Only these drops show the request's unit and function code.
    if (reason != DropReason::UNIT_NOT_SERVED && reason != DropReason::BROADCAST)
        return only(EventStream::DROP);
    return frameFacts(EventStream::DROP, bytes, length, from.unframed);
}

void StreamTrace::bytesReceived(const FrameEndpoint& from, const std::uint8_t bytes[],
                                std::size_t length) {
    if (watched()) trace.bytesReceived(from, bytes, length);
}

void StreamTrace::frameReceived(const FrameEndpoint& from, const std::uint8_t frame[],
                                std::size_t length) {
    if (!watched()) return;
    stream.nextLine(frameFacts(EventStream::RX, frame, length, false));
    trace.frameReceived(from, frame, length);
}

void StreamTrace::frameDropped(const FrameEndpoint& from, DropReason reason,
                               const std::uint8_t bytes[], std::size_t length) {
    if (!watched()) return;
    stream.nextLine(dropFacts(from, reason, bytes, length));
    trace.frameDropped(from, reason, bytes, length);
}

void StreamTrace::replySent(const FrameEndpoint& to, const std::uint8_t frame[], std::size_t length,
                            bool sent) {
    if (!watched()) return;
    stream.nextLine(frameFacts(EventStream::TX, frame, length, false));
    trace.replySent(to, frame, length, sent);
}

void StreamTrace::connectionOpened(const FrameEndpoint& peer) {
    if (!watched()) return;
    stream.nextLine(only(EventStream::OPEN));
    trace.connectionOpened(peer);
}

void StreamTrace::connectionClosed(const FrameEndpoint& peer, CloseReason reason) {
    if (!watched()) return;
    stream.nextLine(only(EventStream::CLOSE));
    trace.connectionClosed(peer, reason);
}

void StreamTrace::connectionsFull() {
    if (!watched()) return;
    stream.nextLine(only(EventStream::FULL));
    trace.connectionsFull();
}

void StreamTrace::faultInjected(const FrameEndpoint& from, const FaultAction& action) {
    if (!watched()) return;
    stream.nextLine(only(EventStream::FAULT));
    trace.faultInjected(from, action);
}

void StreamTrace::replyHeld(const FrameEndpoint& to, std::uint32_t delayMs) {
    if (!watched()) return;
    stream.nextLine(only(EventStream::HOLD));
    trace.replyHeld(to, delayMs);
}

void StreamTrace::beforeWait() { trace.beforeWait(); }

void StreamTrace::connectionSecured(const FrameEndpoint& peer, const char* subject,
                                    const char* role) {
    if (!watched()) return;
    stream.nextLine(only(EventStream::SECURED));
    trace.connectionSecured(peer, subject, role);
}

void StreamTrace::requestRefused(const FrameEndpoint& from, const char* role) {
    if (!watched()) return;
    stream.nextLine(only(EventStream::REFUSED));
    trace.requestRefused(from, role);
}

void StreamTrace::datagramsLost(std::uint32_t count) {
    if (!watched()) return;
    stream.nextLine(only(EventStream::DROP));
    trace.datagramsLost(count);
}

void StreamTrace::handshakeFailed(const FrameEndpoint& peer, const char* reason) {
    // Kept for the CLOSE that follows, which a subscriber may see.
    trace.handshakeFailed(peer, reason);
}

// The device leg's requests and replies go with their unit and function code, as the
// masters' do; the other lines of the leg name neither.
void StreamTrace::upstreamRequestSent(std::uint64_t ticket, const std::uint8_t wire[],
                                      std::size_t length) {
    if (!watched() || device == nullptr) return;
    stream.nextLine(frameFacts(*device, EventStream::DEV_TX, wire, length, false));
    trace.upstreamRequestSent(ticket, wire, length);
}

void StreamTrace::upstreamReplyReceived(std::uint64_t ticket, const std::uint8_t wire[],
                                        std::size_t length, std::uint64_t latencyUs) {
    if (!watched() || device == nullptr) return;
    stream.nextLine(frameFacts(*device, EventStream::DEV_RX, wire, length, false));
    trace.upstreamReplyReceived(ticket, wire, length, latencyUs);
}

void StreamTrace::upstreamReplyRefused(ReplyRefusal reason, const std::uint8_t wire[],
                                       std::size_t length) {
    if (!watched()) return;
    stream.nextLine(only(EventStream::DEV_REFUSED));
    trace.upstreamReplyRefused(reason, wire, length);
}

void StreamTrace::upstreamTimeout(std::uint64_t ticket) {
    if (!watched()) return;
    stream.nextLine(only(EventStream::DEV_TIMEOUT));
    trace.upstreamTimeout(ticket);
}

void StreamTrace::upstreamLink(UpstreamLinkEvent event) {
    if (!watched()) return;
    stream.nextLine(only(EventStream::DEV_LINK));
    trace.upstreamLink(event);
}
