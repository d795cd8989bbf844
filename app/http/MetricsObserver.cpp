/*
 * Counts Modbus traffic for the HTTP metrics as the service thread reports it: each callback adds
 * to atomic counters, with unit and function codes read by FrameHead, and snapshot copies them out
 * with relaxed loads for another thread. Request latency is timed per connection slot:
 * frameReceived stamps a start, replySent turns it into a bucket and a sum and clears it, and a
 * drop or a close also clears it. The upstream counters work the same way, with busy and
 * unreachable taken from the gate when there is one.
 */
#include "app/http/MetricsObserver.h"

#include <time.h>

#include "app/http/FrameHead.h"

namespace {

constexpr std::int64_t NS_PER_US = 1000;

// Each load is relaxed, so every value copied is whole, but together they are not from one
// instant.
void readAll(const std::atomic<std::uint64_t> counts[], std::uint64_t into[], std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) into[i] = counts[i].load(std::memory_order_relaxed);
}

}  // namespace

MetricsObserver::MetricsObserver(const TransportTraits& traits) : transport(traits) {}

std::int64_t MetricsObserver::nowNs() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Every slot outside [0, SLOTS) shares otherStart.
std::int64_t& MetricsObserver::startOf(const FrameEndpoint& endpoint) {
    return endpoint.slot >= 0 && endpoint.slot < SLOTS ? slotStarts[endpoint.slot] : otherStart;
}

void MetricsObserver::snapshot(MetricsSnapshot& into) const {
    const auto relaxed = std::memory_order_relaxed;
    into.received = received.load(relaxed);
    readAll(requests, into.requests, std::size(requests));
    into.replies = replies.load(relaxed);
    readAll(exceptions, into.exceptions, std::size(exceptions));
    readAll(drops, into.drops, std::size(drops));
    into.overflowed = overflowed.load(relaxed);
    into.faults = faults.load(relaxed);
    readAll(faultsByRule, into.faultsByRule, std::size(faultsByRule));
    into.held = held.load(relaxed);
    into.opened = opened.load(relaxed);
    readAll(closed, into.closed, std::size(closed));
    into.openConnections = openConnections.load(relaxed);
    readAll(latencyBuckets, into.latencyBuckets, std::size(latencyBuckets));
    into.latencySumNs = latencySumNs.load(relaxed);
    into.upstream = upstreamGate != nullptr;
    MetricsSnapshot::Upstream& device = into.device;
    device.sent = upstreamSent.load(relaxed);
    device.replies = upstreamReplies.load(relaxed);
    device.timeouts = upstreamTimeouts.load(relaxed);
    readAll(upstreamRefused, device.refused, std::size(upstreamRefused));
    readAll(upstreamLinks, device.link, std::size(upstreamLinks));
    readAll(upstreamLatencyBuckets, device.latencyBuckets, std::size(upstreamLatencyBuckets));
    device.latencySumUs = upstreamLatencySumUs.load(relaxed);
    // Without a gate, busy and unreachable keep whatever into already held.
    if (upstreamGate != nullptr) {
        const UpstreamGate::Counts answered = upstreamGate->counts();
        device.busy = answered.busy;
        device.unreachable = answered.unreachable;
    }
}

void MetricsObserver::bytesReceived(const FrameEndpoint&, const std::uint8_t[], std::size_t) {}

void MetricsObserver::frameReceived(const FrameEndpoint& from, const std::uint8_t frame[],
                                    std::size_t length) {
    add(received);
    const FrameHead head = FrameHead::read(transport, frame, length);
    // requests is indexed by the raw function code; a frame too short to hold one is counted only
    // in received.
    if (head.valid) add(requests[head.function]);
    startOf(from) = nowNs();
}

void MetricsObserver::frameDropped(const FrameEndpoint& from, DropReason reason,
                                   const std::uint8_t[], std::size_t) {
    add(drops[static_cast<int>(reason)]);
    // A zero start means no request is waiting for a reply, so the next replySent records no
    // latency.
    startOf(from) = 0;
}

void MetricsObserver::replySent(const FrameEndpoint& to, const std::uint8_t frame[],
                                std::size_t length, bool) {
    add(replies);
    const FrameHead head = FrameHead::read(transport, frame, length);
    // A normal reply has exception 0, so index 0 counts the replies that are not exceptions.
    if (head.valid) add(exceptions[head.exception]);
    std::int64_t& start = startOf(to);
    if (start == 0) return;
    const std::int64_t elapsedNs = nowNs() - start;
    start = 0;
    // Rounded up: a time just above a bound belongs above it.
    add(latencyBuckets[MetricsSnapshot::bucketOf((elapsedNs + NS_PER_US - 1) / NS_PER_US)]);
    // A negative difference adds 0 to the sum.
    add(latencySumNs, static_cast<std::uint64_t>(elapsedNs > 0 ? elapsedNs : 0));
}

void MetricsObserver::connectionOpened(const FrameEndpoint& peer) {
    add(opened);
    // A slot outside the range is counted in opened but not in openConnections.
    if (peer.slot < 0 || peer.slot >= SLOTS) return;
    slotOpen[peer.slot] = true;
    add(openConnections);
}

void MetricsObserver::connectionClosed(const FrameEndpoint& peer, CloseReason reason) {
    add(closed[static_cast<int>(reason)]);
    // Only a slot marked open lowers openConnections, so a second close, or a close with no open
    // before it, leaves the count as it is.
    if (peer.slot < 0 || peer.slot >= SLOTS || !slotOpen[peer.slot]) return;
    slotOpen[peer.slot] = false;
    slotStarts[peer.slot] = 0;
    openConnections.store(openConnections.load(std::memory_order_relaxed) - 1,
                          std::memory_order_relaxed);
}

void MetricsObserver::connectionsFull() {}

void MetricsObserver::faultInjected(const FrameEndpoint&, const FaultAction& action) {
    add(faults);
    // An action whose rule is outside [0, MAX_RULES) is counted only in the total.
    if (action.rule >= 0 && action.rule < static_cast<std::int32_t>(FaultPlan::MAX_RULES))
        add(faultsByRule[action.rule]);
}

void MetricsObserver::replyHeld(const FrameEndpoint&, std::uint32_t) { add(held); }

void MetricsObserver::beforeWait() {}

void MetricsObserver::datagramsLost(std::uint32_t count) { add(overflowed, count); }

void MetricsObserver::upstreamRequestSent(std::uint64_t, const std::uint8_t[], std::size_t) {
    add(upstreamSent);
}

void MetricsObserver::upstreamReplyReceived(std::uint64_t, const std::uint8_t[], std::size_t,
                                            std::uint64_t latencyUs) {
    add(upstreamReplies);
    // latencyUs is clamped to INT64_MAX before the signed cast that bucketOf takes.
    add(upstreamLatencyBuckets[MetricsSnapshot::bucketOf(
        static_cast<std::int64_t>(latencyUs > INT64_MAX ? INT64_MAX : latencyUs))]);
    add(upstreamLatencySumUs, latencyUs);
}

void MetricsObserver::upstreamReplyRefused(ReplyRefusal reason, const std::uint8_t[], std::size_t) {
    add(upstreamRefused[static_cast<int>(reason)]);
}

void MetricsObserver::upstreamTimeout(std::uint64_t) { add(upstreamTimeouts); }

void MetricsObserver::upstreamLink(UpstreamLinkEvent event) {
    add(upstreamLinks[static_cast<int>(event)]);
}
