#pragma once
// Counts what the frame path does, for /metrics and the counters of the control API: frames
// and requests by function code, replies by exception code, drops and closes by reason,
// faults by rule, held replies, open connections, and the time from a request complete to
// its reply sent, as a histogram. With --upstream also the device leg: requests passed on,
// replies, time-outs, errors by reason and the device's latency as a histogram.
//
// Written by the service thread only, read by the HTTP threads at any time: every count is
// a relaxed atomic that its one writer adds to with a plain load and store (no locked
// instruction), so an event costs a few stores and no lock, allocation or system call. A
// snapshot reads each count on its own: counts may be a request apart from each other,
// never torn.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "app/TransportTraits.h"
#include "app/faults/FaultPlan.h"
#include "app/trace/EventNames.h"
#include "app/upstream/UpstreamGate.h"
#include "app/upstream/UpstreamObserver.h"
#include "engine/FrameObserver.h"
#include "net/MbusTcpSlaveProtocol.h"

// The counts at one moment, as plain numbers.
struct MetricsSnapshot {
    static constexpr int DROP_REASONS = namedCount(dropReasonName);
    static constexpr int CLOSE_REASONS = namedCount(closeReasonName);
    // Upper bounds of the latency buckets, in microseconds; +Inf follows.
    static constexpr std::int64_t LATENCY_BOUNDS_US[] = {
        50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000};
    static constexpr int LATENCY_BUCKETS = static_cast<int>(std::size(LATENCY_BOUNDS_US)) + 1;
    static constexpr int REFUSALS = namedCount(replyRefusalName);
    static constexpr int LINK_EVENTS = namedCount(upstreamLinkName);

    std::uint64_t received = 0;        // frames complete, served or not
    std::uint64_t requests[256] = {};  // by function code
    std::uint64_t replies = 0;
    std::uint64_t exceptions[256] = {};  // replies by exception code; [0]: normal replies
    std::uint64_t drops[DROP_REASONS] = {};
    // Datagrams the kernel dropped in a full receive buffer.
    std::uint64_t overflowed = 0;
    std::uint64_t faults = 0;
    std::uint64_t faultsByRule[FaultPlan::MAX_RULES] = {};  // by rule index
    std::uint64_t held = 0;
    std::uint64_t opened = 0;
    std::uint64_t closed[CLOSE_REASONS] = {};
    std::uint64_t openConnections = 0;
    // Not cumulative: each bucket counts the replies above the bound before it.
    std::uint64_t latencyBuckets[LATENCY_BUCKETS] = {};
    std::uint64_t latencySumNs = 0;

    // The device leg, counted only with --upstream (upstream true).
    struct Upstream {
        std::uint64_t sent = 0;
        std::uint64_t replies = 0;
        std::uint64_t timeouts = 0;
        std::uint64_t refused[REFUSALS] = {};  // by ReplyRefusal; [NONE] stays 0
        std::uint64_t link[LINK_EVENTS] = {};  // by UpstreamLinkEvent
        std::uint64_t latencyBuckets[LATENCY_BUCKETS] = {};
        std::uint64_t latencySumUs = 0;
        // Requests the pass-through answered itself: queue full (0x06), no path (0x0A).
        std::uint64_t busy = 0;
        std::uint64_t unreachable = 0;
    };
    bool upstream = false;
    Upstream device;

    // The latency bucket of a time, in the bounds above.
    static int bucketOf(std::int64_t microseconds) {
        int bucket = 0;
        while (bucket < LATENCY_BUCKETS - 1 && microseconds > LATENCY_BOUNDS_US[bucket]) ++bucket;
        return bucket;
    }
};

class MetricsObserver final : public FrameObserver, public UpstreamObserver {
  public:
    explicit MetricsObserver(const TransportTraits& transport);

    // --upstream: the snapshots carry the device leg's counts, and what gate answered
    // itself. gate must outlive the observer.
    void watchUpstream(const UpstreamGate& gate) { upstreamGate = &gate; }

    // Any thread: every count as it stands.
    void snapshot(MetricsSnapshot& into) const;

    void bytesReceived(const FrameEndpoint& from, const std::uint8_t bytes[],
                       std::size_t length) override;
    void frameReceived(const FrameEndpoint& from, const std::uint8_t frame[],
                       std::size_t length) override;
    void frameDropped(const FrameEndpoint& from, DropReason reason, const std::uint8_t bytes[],
                      std::size_t length) override;
    void replySent(const FrameEndpoint& to, const std::uint8_t frame[], std::size_t length,
                   bool sent) override;
    void connectionOpened(const FrameEndpoint& peer) override;
    void connectionClosed(const FrameEndpoint& peer, CloseReason reason) override;
    void connectionsFull() override;
    void faultInjected(const FrameEndpoint& from, const FaultAction& action) override;
    void replyHeld(const FrameEndpoint& to, std::uint32_t delayMs) override;
    void beforeWait() override;
    void datagramsLost(std::uint32_t count) override;

    void upstreamRequestSent(std::uint64_t ticket, const std::uint8_t wire[],
                             std::size_t length) override;
    void upstreamReplyReceived(std::uint64_t ticket, const std::uint8_t wire[], std::size_t length,
                               std::uint64_t latencyUs) override;
    void upstreamReplyRefused(ReplyRefusal reason, const std::uint8_t wire[],
                              std::size_t length) override;
    void upstreamTimeout(std::uint64_t ticket) override;
    void upstreamLink(UpstreamLinkEvent event) override;

  private:
    using Count = std::atomic<std::uint64_t>;
    static constexpr int SLOTS = MbusTcpSlaveProtocol::MAX_CONNECTIONS;

    // The one writer adds without a locked instruction.
    static void add(Count& count, std::uint64_t amount = 1) {
        count.store(count.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    static std::int64_t nowNs();
    // Where the start time of endpoint's request is kept: its connection slot, else the one
    // entry of the datagram or serial server, which answers a request before it reads the
    // next (a held datagram reply may be timed from a later request of another master).
    std::int64_t& startOf(const FrameEndpoint& endpoint);

    const TransportTraits& transport;
    Count received{0};
    Count requests[256] = {};
    Count replies{0};
    Count exceptions[256] = {};
    Count drops[MetricsSnapshot::DROP_REASONS] = {};
    Count overflowed{0};
    Count faults{0};
    Count faultsByRule[FaultPlan::MAX_RULES] = {};
    Count held{0};
    Count opened{0};
    Count closed[MetricsSnapshot::CLOSE_REASONS] = {};
    Count openConnections{0};
    Count latencyBuckets[MetricsSnapshot::LATENCY_BUCKETS] = {};
    Count latencySumNs{0};
    const UpstreamGate* upstreamGate = nullptr;
    Count upstreamSent{0};
    Count upstreamReplies{0};
    Count upstreamTimeouts{0};
    Count upstreamRefused[MetricsSnapshot::REFUSALS] = {};
    Count upstreamLinks[MetricsSnapshot::LINK_EVENTS] = {};
    Count upstreamLatencyBuckets[MetricsSnapshot::LATENCY_BUCKETS] = {};
    Count upstreamLatencySumUs{0};

    // Service thread only. 0: no request waits for its reply.
    std::int64_t slotStarts[SLOTS] = {};
    std::int64_t otherStart = 0;
    // Which slots hold an open connection: a close of a connection refused at accept (never
    // opened) leaves the open count alone.
    bool slotOpen[SLOTS] = {};
};
