/*
 * Queues requests for one device and feeds them over a single link, one at a time. submit copies
 * each request into a fixed ring, tracked by first and size, and starts it at once if the line is
 * free. pump lets the link read; the link calls back linkReply, linkRefused and linkEvent. settle
 * then finishes the exchange on the line, whether by reply, broadcast, lost line or time-out, and
 * starts the next request. Each finished request goes to the PassedReplies given to pump, either
 * as the device's reply or as a gateway exception built from the request. nextDue gives the
 * earliest time a pump is needed, so the caller can wait in select between pumps.
 */
#include "app/upstream/UpstreamGate.h"

#include <algorithm>
#include <cstring>

#include "app/upstream/DatagramLink.h"
#include "app/upstream/MbapFraming.h"
#include "app/upstream/RtuFraming.h"
#include "app/upstream/SerialLink.h"
#include "app/upstream/StreamLink.h"
#include "engine/EarliestDeadline.h"

namespace {

constexpr std::int64_t NS_PER_US = 1000;
constexpr std::int64_t US_PER_SECOND = 1'000'000;

// The transport picks both link and framing. TCP and RTU-over-TCP share the stream link with
// different framing, UDP uses datagrams, and both serial transports fall through to SerialLink
// after the switch.
std::unique_ptr<DeviceLink> makeLink(const UpstreamEndpoint& endpoint,
                                     const UpstreamSettings& settings) {
    switch (endpoint.transport) {
        case UpstreamEndpoint::Transport::TCP:
            return std::make_unique<StreamLink>(std::make_unique<MbapFraming>(), endpoint.address,
                                                settings.timeoutMs);
        case UpstreamEndpoint::Transport::RTU_OVER_TCP:
            return std::make_unique<StreamLink>(std::make_unique<RtuFraming>(), endpoint.address,
                                                settings.timeoutMs);
        case UpstreamEndpoint::Transport::UDP:
            return std::make_unique<DatagramLink>(std::make_unique<MbapFraming>(),
                                                  endpoint.address);
        case UpstreamEndpoint::Transport::RTU:
        case UpstreamEndpoint::Transport::ASCII:
            break;
    }
    return std::make_unique<SerialLink>(endpoint, settings.turnaroundMs);
}

std::uint64_t microsecondsBetween(const timespec& earlier, const timespec& later) {
    const std::int64_t us =
        (static_cast<std::int64_t>(later.tv_sec) - earlier.tv_sec) * US_PER_SECOND +
        (later.tv_nsec - earlier.tv_nsec) / NS_PER_US;
    // A negative span gives 0 instead of wrapping the unsigned result. For example, 1.000200000 s
    // to 1.001500000 s is 1300 us.
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

}  // namespace

UpstreamGate::UpstreamGate(const UpstreamEndpoint& endpoint, const UpstreamSettings& gateSettings)
    : device(endpoint), settings(gateSettings), link(makeLink(endpoint, gateSettings)) {}

UpstreamGate::~UpstreamGate() = default;

UpstreamGate::Counts UpstreamGate::counts() const {
    Counts counts;
    // Each counter is read on its own with relaxed order, so the set is not one snapshot if
    // another thread counts meanwhile.
    counts.exchanges = exchanges.load(std::memory_order_relaxed);
    counts.timeouts = timeouts.load(std::memory_order_relaxed);
    counts.refused = refused.load(std::memory_order_relaxed);
    counts.unreachable = unreachable.load(std::memory_order_relaxed);
    counts.busy = busy.load(std::memory_order_relaxed);
    return counts;
}

bool UpstreamGate::passes(std::uint8_t unit) const { return settings.units.test(unit); }

std::uint8_t UpstreamGate::submit(std::uint64_t ticket, const std::uint8_t frame[],
                                  std::size_t length) {
    // A down link is refused at once with path unavailable, and nothing is queued.
    if (link->state() == DeviceLink::State::DOWN) {
        unreachable.fetch_add(1, std::memory_order_relaxed);
        return GATEWAY_PATH_UNAVAILABLE;
    }
    if (size == QUEUE_CAPACITY) {
        busy.fetch_add(1, std::memory_order_relaxed);
        return SERVER_BUSY;
    }
    // This is the ring slot after the last entry: with capacity 8, first 6 and size 3, it is slot
    // 1.
    Waiting& entry = queue[(first + size) % QUEUE_CAPACITY];
    entry.ticket = ticket;
    // Frames longer than a slot are cut to its size.
    entry.length = std::min(length, sizeof entry.frame);
    entry.forgotten = false;
    std::memcpy(entry.frame, frame, entry.length);
    ++size;
    // A free line takes the request at once rather than after the transport's next wait.
    if (!onLine) startNext(DeadlineTimer::readClock());
    return 0;
}

int UpstreamGate::descriptor(bool& forWriting) const { return link->descriptor(forWriting); }

bool UpstreamGate::nextDue(timespec& due) const {
    EarliestDeadline earliest;
    timespec linkDue{};
    if (link->nextDue(linkDue)) earliest.offer(linkDue);
    // While an exchange is on the line, the link's own due time competes with either now or the
    // reply deadline.
    if (onLine) {
        // A finished exchange is handed back at the next pump, which is due at once.
        earliest.offer(replyReady || broadcast || lineLost ? timespec{} : deadline.deadline());
    } else if (size > 0) {
        // Waiting requests need a pump when the line goes quiet. On a down link they need one at
        // once, so that settle can fail them.
        if (link->state() == DeviceLink::State::UP) earliest.offer(link->quietUntil());
        if (link->state() == DeviceLink::State::DOWN) earliest.offer(timespec{});
    }
    // false tells the caller to wait on the descriptor alone.
    if (!earliest.any()) return false;
    due = earliest.deadline();
    return true;
}

void UpstreamGate::pump(bool ready, const timespec& now, PassedReplies& replies) {
    // Kept so that linkReply can measure the round-trip time to this pump.
    pumpTime = now;
    link->pump(ready, now, *this);
    settle(now, replies);
}

// Entries are marked, not removed, because one may already be on the line. startNext skips marked
// entries and finish withholds their reply.
void UpstreamGate::forget(std::uint64_t ticket) {
    for (std::size_t i = 0; i < size; ++i) {
        Waiting& entry = queue[(first + i) % QUEUE_CAPACITY];
        if (entry.ticket == ticket) entry.forgotten = true;
    }
}

void UpstreamGate::settle(const timespec& now, PassedReplies& replies) {
    for (;;) {
        // An exchange still waiting ends the settling; a finished one has popped its entry.
        if (onLine && !finishOnLine(now, replies)) return;
        if (onLine) continue;  // the transport started another exchange from its reply
        if (size == 0) return;
        // With the link down, each queued request in turn is failed with path unavailable.
        if (link->state() == DeviceLink::State::DOWN) {
            unreachable.fetch_add(1, std::memory_order_relaxed);
            finishWithException(GATEWAY_PATH_UNAVAILABLE, replies);
            continue;
        }
        startNext(now);
        // startNext may leave requests queued until the line goes quiet or comes up.
        if (!onLine) return;
    }
}

bool UpstreamGate::finishOnLine(const timespec& now, PassedReplies& replies) {
    // The order matters: a reply that arrived beats a lost line or an expired deadline in the same
    // pump.
    if (replyReady) {
        finish(reply, replyLength, replies);
    } else if (broadcast) {
        finish(reply, 0, replies);
    } else if (lineLost) {
        unreachable.fetch_add(1, std::memory_order_relaxed);
        finishWithException(GATEWAY_PATH_UNAVAILABLE, replies);
    } else if (deadline.isExpiredAt(now)) {
        timeouts.fetch_add(1, std::memory_order_relaxed);
        if (observer != nullptr) observer->upstreamTimeout(head().ticket);
        // The link drops its half-read reply before the exception is passed on.
        link->endExchange(now);
        finishWithException(GATEWAY_TARGET_FAILED, replies);
    } else {
        return false;
    }
    return true;
}

void UpstreamGate::startNext(const timespec& now) {
    while (!onLine && size > 0) {
        if (head().forgotten) {
            pop();
            continue;
        }
        if (link->state() != DeviceLink::State::UP ||
            DeadlineTimer::isBefore(now, link->quietUntil())) {
            return;
        }
        onLine = true;
        lineLost = false;
        replyReady = false;
        // Unit 0 is a broadcast only when serialMasters is set or the link treats unit 0 as a
        // broadcast.
        broadcast = head().frame[0] == MBUS_BROADCAST_ADDRESS &&
                    (settings.serialMasters || link->unitZeroBroadcasts());
        sentAt = now;
        exchanges.fetch_add(1, std::memory_order_relaxed);
        // A failed send leaves the exchange on the line with lineLost set. nextDue then asks for
        // an immediate pump, and settle answers path unavailable.
        if (!link->send(head().frame, head().length, broadcast, now, *this)) {
            lineLost = true;
            return;
        }
        // On a serial line the time-out runs from the request's last character.
        const timespec sent = std::max(now, link->quietUntil(), DeadlineTimer::isBefore);
        deadline.armFrom(sent, settings.timeoutMs);
        if (observer != nullptr) {
            std::size_t wireLength = 0;
            const std::uint8_t* wire = link->sentWire(wireLength);
            observer->upstreamRequestSent(head().ticket, wire, wireLength);
        }
    }
}

void UpstreamGate::finish(const std::uint8_t frame[], std::size_t length, PassedReplies& replies) {
    const std::uint64_t ticket = head().ticket;
    // A forgotten ticket still pops its entry, but no reply is passed for it.
    const bool wanted = !head().forgotten;
    pop();
    onLine = false;
    replyReady = false;
    // Last: the transport may submit again from inside.
    if (wanted) replies.passedReply(ticket, frame, length);
}

void UpstreamGate::finishWithException(std::uint8_t code, PassedReplies& replies) {
    // The exception reply is the request's unit, its function with the exception flag set, and the
    // code: three bytes.
    exceptionReply[0] = head().frame[0];
    exceptionReply[1] = static_cast<std::uint8_t>(head().frame[1] | MBUS_EXCEPTION_FLAG);
    exceptionReply[2] = code;
    finish(exceptionReply, sizeof exceptionReply, replies);
}

void UpstreamGate::pop() {
    // The head wraps round: with capacity 8 and first 7, it moves to slot 0.
    first = (first + 1) % QUEUE_CAPACITY;
    --size;
}

void UpstreamGate::linkReply(const std::uint8_t frame[], std::size_t length,
                             const std::uint8_t wire[], std::size_t wireLength) {
    // A reply arriving while nothing is on the line, such as a late one after a time-out, is
    // dropped.
    if (!onLine) return;
    // Replies longer than the buffer are cut to its size.
    replyLength = std::min(length, sizeof reply);
    std::memcpy(reply, frame, replyLength);
    replyReady = true;
    if (observer != nullptr) {
        observer->upstreamReplyReceived(head().ticket, wire, wireLength,
                                        microsecondsBetween(sentAt, pumpTime));
    }
}

void UpstreamGate::linkRefused(ReplyRefusal reason, const std::uint8_t wire[], std::size_t length) {
    // A refused reply is counted, and the exchange keeps waiting for a good one or its deadline.
    refused.fetch_add(1, std::memory_order_relaxed);
    if (observer != nullptr) observer->upstreamReplyRefused(reason, wire, length);
}

void UpstreamGate::linkEvent(UpstreamLinkEvent event) {
    if (observer != nullptr) observer->upstreamLink(event);
    // A link loss during an exchange that has no reply yet marks the line lost; a reply already in
    // keeps precedence.
    if (event != UpstreamLinkEvent::REESTABLISHED && onLine && !replyReady) lineLost = true;
}
