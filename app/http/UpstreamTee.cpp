/*
 * Forwards each device-leg event to first and then to second with the same arguments, so the first
 * observer sees every event before the second does.
 */
#include "app/http/UpstreamTee.h"

void UpstreamTee::upstreamRequestSent(std::uint64_t ticket, const std::uint8_t wire[],
                                      std::size_t length) {
    // Both observers get the same wire pointer, not a copy of the bytes.
    first.upstreamRequestSent(ticket, wire, length);
    second.upstreamRequestSent(ticket, wire, length);
}

void UpstreamTee::upstreamReplyReceived(std::uint64_t ticket, const std::uint8_t wire[],
                                        std::size_t length, std::uint64_t latencyUs) {
    first.upstreamReplyReceived(ticket, wire, length, latencyUs);
    second.upstreamReplyReceived(ticket, wire, length, latencyUs);
}

void UpstreamTee::upstreamReplyRefused(ReplyRefusal reason, const std::uint8_t wire[],
                                       std::size_t length) {
    first.upstreamReplyRefused(reason, wire, length);
    second.upstreamReplyRefused(reason, wire, length);
}

void UpstreamTee::upstreamTimeout(std::uint64_t ticket) {
    first.upstreamTimeout(ticket);
    second.upstreamTimeout(ticket);
}

void UpstreamTee::upstreamLink(UpstreamLinkEvent event) {
    first.upstreamLink(event);
    second.upstreamLink(event);
}
