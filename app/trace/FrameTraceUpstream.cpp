// The frame trace's device leg: the DEV_ lines of the requests passed on to a real device.

#include "app/trace/FrameSummary.h"
#include "app/trace/FrameTrace.h"

// Maps each device transport to the row of the simulator's own protocol with the same framing; a
// value outside the five cases falls through to the TCP row.
const TransportTraits& FrameTrace::deviceTraits(UpstreamEndpoint::Transport transport) {
    switch (transport) {
        case UpstreamEndpoint::Transport::TCP:
            return transportTraits(PROTOCOL_TCP);
        case UpstreamEndpoint::Transport::UDP:
            return transportTraits(PROTOCOL_UDP);
        case UpstreamEndpoint::Transport::RTU_OVER_TCP:
            return transportTraits(PROTOCOL_RTU_OVER_TCP);
        case UpstreamEndpoint::Transport::RTU:
            return transportTraits(PROTOCOL_RTU);
        case UpstreamEndpoint::Transport::ASCII:
            return transportTraits(PROTOCOL_ASCII);
    }
    return transportTraits(PROTOCOL_TCP);
}

// Sets device, which each DEV_ handler tests first: until this is called they return without
// counting or writing anything.
void FrameTrace::setUpstream(const UpstreamEndpoint& endpoint, std::uint32_t timeoutMs) {
    device = &deviceTraits(endpoint.transport);
    deviceText = endpoint.describe();
    deviceTimeoutMs = timeoutMs;
}

// The device's transport word and described endpoint take the place of the master's endpoint that
// other lines begin with; device must be set.
void FrameTrace::beginDeviceEvent(std::string_view event) {
    line.begin();
    line.bare("transport", device->word);
    line.word("upstream", deviceText);
    line.bare("event", event);
}

// Writes the bytes, then the unit id and the PDU summary after it; when decoding gives nothing,
// such as an MBAP ADU that is not whole, the line shows only the bytes.
void FrameTrace::deviceFrame(const std::uint8_t wire[], std::size_t length, bool reply) {
    frameBytes(*device, wire, length);
    const Decoded decoded = decode(*device, wire, length);
    if (decoded.length < 1) return;
    line.number("unit", decoded.frame[0]);
    if (reply) {
        FrameSummary::reply(line, decoded.frame + 1, decoded.length - 1);
    } else {
        FrameSummary::request(line, decoded.frame + 1, decoded.length - 1);
    }
}

void FrameTrace::upstreamRequestSent(std::uint64_t ticket, const std::uint8_t wire[],
                                     std::size_t length) {
    if (device == nullptr) return;
    ++upstreamCounters.sent;
    const Decoded decoded = decode(*device, wire, length);
    // nextSent only grows and the modulo makes the array a ring: the 65th request overwrites the
    // first. A field that decoding does not reach is kept as -1.
    SentRequest& sent = sentRequests[nextSent++ % SENT_REMEMBERED];
    sent = SentRequest{ticket, decoded.length >= 1 ? decoded.frame[0] : -1,
                       decoded.length >= 2 ? decoded.frame[1] : -1};
    beginDeviceEvent("DEV_TX");
    line.number("ticket", static_cast<std::int64_t>(ticket));
    deviceFrame(wire, length, false);
    endEvent();
}

void FrameTrace::upstreamReplyReceived(std::uint64_t ticket, const std::uint8_t wire[],
                                       std::size_t length, std::uint64_t latencyUs) {
    if (device == nullptr) return;
    ++upstreamCounters.replies;
    beginDeviceEvent("DEV_RX");
    line.number("ticket", static_cast<std::int64_t>(ticket));
    line.number("latency_us", static_cast<std::int64_t>(latencyUs));
    deviceFrame(wire, length, true);
    endEvent();
}

void FrameTrace::upstreamReplyRefused(ReplyRefusal reason, const std::uint8_t wire[],
                                      std::size_t length) {
    if (device == nullptr) return;
    ++upstreamCounters.refused[static_cast<int>(reason)];
    beginDeviceEvent("DEV_REFUSED");
    line.word("reason", replyRefusalName(reason));
    line.text("rule", ReplyCheck::text(reason));
    // Refused bytes are shown in hex without a reply summary.
    frameBytes(*device, wire, length);
    endEvent();
}

void FrameTrace::upstreamTimeout(std::uint64_t ticket) {
    if (device == nullptr) return;
    ++upstreamCounters.timeouts;
    beginDeviceEvent("DEV_TIMEOUT");
    line.number("ticket", static_cast<std::int64_t>(ticket));
    // The newest first: a connection's tickets repeat from one request to its next.
    for (std::size_t back = 1; back <= SENT_REMEMBERED; ++back) {
        // nextSent - back may wrap below zero, but 2^64 is a multiple of 64, so the slot is still
        // right: nextSent 3 and back 5 give slot 62, an unused one.
        const SentRequest& sent = sentRequests[(nextSent - back) % SENT_REMEMBERED];
        // Unused slots have unit -1 and are passed over; with no match the line carries no unit
        // and no fc.
        if (sent.ticket != ticket || sent.unit < 0) continue;
        line.number("unit", sent.unit);
        if (sent.function >= 0) line.number("fc", sent.function);
        break;
    }
    line.number("timeout_ms", deviceTimeoutMs);
    line.word("then", "exception 0x0B to the master");
    endEvent();
}

void FrameTrace::upstreamLink(UpstreamLinkEvent event) {
    if (device == nullptr) return;
    ++upstreamCounters.link[static_cast<int>(event)];
    beginDeviceEvent("DEV_LINK");
    line.word("state", upstreamLinkName(event));
    endEvent();
}

// Only nonzero kinds appear inside the refused and link groups; like beginDeviceEvent, it needs
// device set.
void FrameTrace::writeUpstreamCounters() {
    beginDeviceEvent("DEV_COUNTERS");
    line.number("tx", static_cast<std::int64_t>(upstreamCounters.sent));
    line.number("rx", static_cast<std::int64_t>(upstreamCounters.replies));
    line.number("timeouts", static_cast<std::int64_t>(upstreamCounters.timeouts));
    line.open("refused");
    namedCounts(upstreamCounters.refused, REFUSALS, replyRefusalName);
    line.close();
    line.open("link");
    namedCounts(upstreamCounters.link, LINK_EVENTS, upstreamLinkName);
    line.close();
    endEvent();
}
