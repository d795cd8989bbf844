#pragma once
// The frame trace (--trace): watches a server's frame path and writes one line per event,
// as text for people or as JSON Lines for programs:
//
//   RX     a complete frame as received, in hex, with its decoded summary
//   TX     a reply as sent, with its summary (an exception with its code and name)
//   DROP   a frame that got no reply, with the rule that dropped it and the values that show it;
//          datagrams lost in a full receive buffer, with how many
//   OPEN, CLOSE (with the reason), FULL   connections of the stream transports
//   SECURED   a TLS handshake done: the master certificate's subject and role
//   REFUSED   a request the master's role may not make (--roles); exception 01 follows
//   FAULT  a fault injected by a --fault rule; HOLD  a reply held back for a delay
//   COUNTERS   on SIGUSR1: what the trace has seen so far
//
// With --upstream, the device leg of each passed request, with the device's endpoint in
// place of the master's:
//
//   DEV_TX       the request as written to the device
//   DEV_RX       the device's reply, with its latency
//   DEV_REFUSED  bytes from the device that are not passed on, and why
//   DEV_TIMEOUT  no reply in time: the master gets exception 0x0B
//   DEV_LINK     the device unreachable, its connection lost, or re-established
//   DEV_COUNTERS on SIGUSR1, after COUNTERS: what the device leg has seen so far
//
// With a device model, RX and TX lines of the units it plays also name the points that a
// request writes and a reply reads, with their values (PointNames).
//
// Every line starts with the time of day to the microsecond and the endpoint: the peer's
// address and port and the connection slot, a datagram's sender, or the serial device.

#include <netinet/in.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/SimulatorConfig.h"
#include "app/model/ModelUnits.h"
#include "app/trace/EventNames.h"
#include "app/trace/FrameUnwrap.h"
#include "app/trace/PendingReads.h"
#include "app/trace/PointNames.h"
#include "app/trace/TraceLine.h"
#include "app/trace/TraceOutput.h"
#include "app/upstream/UpstreamEndpoint.h"
#include "app/upstream/UpstreamObserver.h"
#include "engine/FrameObserver.h"
#include "net/MbusTcpSlaveProtocol.h"

class FrameTrace : public FrameObserver, public UpstreamObserver {
  public:
    // unitsServed: the text that a DROP for an unserved unit shows, e.g. "1-255".
    FrameTrace(const SimulatorConfig& config, const char* unitsServed);
    // A trace in JSON Lines whatever --trace-format says, into sink (the event stream),
    // ready without open(); it leaves SIGUSR1 to the trace that open() sets up.
    FrameTrace(const SimulatorConfig& config, const char* unitsServed, TraceSink& sink);

    // Opens the output and takes SIGUSR1. Returns 0, or the errno of a failed open.
    int open();
    // The end of a service cycle: writes what has gathered, and the counters if asked for.
    void endCycle();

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
    void requestRefused(const FrameEndpoint& from, const char* role) override;
    void connectionSecured(const FrameEndpoint& peer, const char* subject,
                           const char* role) override;
    void handshakeFailed(const FrameEndpoint& peer, const char* reason) override;
    void datagramsLost(std::uint32_t count) override;

    // A FAULT line with ruleText (null: none) as the text of the rule that fired.
    void faultFired(const FrameEndpoint& from, const FaultAction& action, const char* ruleText);
    // Lines begin with *time instead of a clock reading while time is not null: events
    // replayed after they happened show when they happened.
    void replayTime(const timespec* time) { line.useTime(time); }

    // The device leg (FrameTraceUpstream.cpp).
    void upstreamRequestSent(std::uint64_t ticket, const std::uint8_t wire[],
                             std::size_t length) override;
    void upstreamReplyReceived(std::uint64_t ticket, const std::uint8_t wire[], std::size_t length,
                               std::uint64_t latencyUs) override;
    void upstreamReplyRefused(ReplyRefusal reason, const std::uint8_t wire[],
                              std::size_t length) override;
    void upstreamTimeout(std::uint64_t ticket) override;
    void upstreamLink(UpstreamLinkEvent event) override;

    // --upstream: the device whose leg the DEV_ lines show, and its time-out. Without it the
    // trace writes no DEV_ line and no DEV_COUNTERS.
    void setUpstream(const UpstreamEndpoint& endpoint, std::uint32_t timeoutMs);
    // The framing of a device's transport, as the rows of the simulator's own transports
    // describe it.
    static const TransportTraits& deviceTraits(UpstreamEndpoint::Transport transport);

    // Where FAULT lines find the text of the rule that fired.
    void setFaultInjector(const FaultInjector* injector) { faults = injector; }
    // The device model served, whose points RX and TX lines name; null (the default): none.
    // Set before serving; units must outlive the trace. lock: see PointNames.
    void setModel(const ModelUnits* units, ServiceLock* lock = nullptr);

  private:
    static constexpr int DROP_REASONS = namedCount(dropReasonName);
    static constexpr int CLOSE_REASONS = namedCount(closeReasonName);
    static constexpr int SLOTS = MbusTcpSlaveProtocol::MAX_CONNECTIONS;

    FrameTrace(const SimulatorConfig& config, const char* unitsServed, bool json);

    // The frame's bytes as address/unit id and PDU, without header or check sum.
    using Decoded = FrameUnwrap::Unwrapped;
    Decoded decode(const std::uint8_t bytes[], std::size_t length) {
        return decode(transport, bytes, length);
    }
    Decoded decode(const TransportTraits& framing, const std::uint8_t bytes[], std::size_t length) {
        return unwrapper.unwrap(framing, bytes, length);
    }
    // The points of a request's write part, and its read part kept for the reply.
    void requestPoints(const FrameEndpoint& from, const Decoded& decoded);
    void replyPoints(const FrameEndpoint& to, const Decoded& decoded);

    // The host text of peer, converted only when it differs from the last one.
    const char* peerText(const sockaddr& peer);
    void beginEvent(const FrameEndpoint& endpoint, std::string_view event);
    void endEvent();
    void frameBytes(const std::uint8_t bytes[], std::size_t length) {
        frameBytes(transport, bytes, length);
    }
    void frameBytes(const TransportTraits& framing, const std::uint8_t bytes[], std::size_t length);
    void serialTiming(const FrameEndpoint& endpoint);
    void dropDetails(const FrameEndpoint& from, DropReason reason, const std::uint8_t bytes[],
                     std::size_t length);
    void writeCounters();
    // Inside an open group: "name=count" for each kind counted, by the kind's name.
    template <typename Kind>
    void namedCounts(const std::uint64_t counts[], int kinds, const char* (*name)(Kind)) {
        for (int kind = 0; kind < kinds; ++kind) {
            if (counts[kind] != 0)
                line.number(name(static_cast<Kind>(kind)), static_cast<std::int64_t>(counts[kind]));
        }
    }
    // The device leg: a line about the device, its bytes and their summary.
    void beginDeviceEvent(std::string_view event);
    void deviceFrame(const std::uint8_t wire[], std::size_t length, bool reply);
    void writeUpstreamCounters();
    // Writes the counters when SIGUSR1 asked for them.
    void takeCountersRequest();

    // MODBUS/TCP Security shows as tls.
    const TransportTraits& transport;
    const TraceSettings settings;
    const std::int64_t idleTimeoutMs;
    const char* const unitsServed;
    const FaultInjector* faults = nullptr;
    // open() took SIGUSR1: this trace writes the counters it asks for.
    bool takesCounters = false;
    sa_family_t lastPeerFamily = AF_UNSPEC;
    std::uint8_t lastPeerHost[16] = {};
    char lastPeerText[INET6_ADDRSTRLEN] = {};
    TraceLine line;
    TraceOutput output;
    std::unique_ptr<PointNames> pointNames;
    PendingReads pendingReads;
    // ASCII frames decoded from their hex characters.
    FrameUnwrap unwrapper;
    // Why the last frame of each connection slot was dropped, for the CLOSE that follows.
    int lastDrop[SLOTS] = {};
    // Why the handshake of each slot failed, for the CLOSE that follows.
    char handshakeFailures[SLOTS][160] = {};

    struct Counters {
        std::uint64_t received = 0;
        std::uint64_t replies = 0;
        std::uint64_t exceptions[256] = {};
        std::uint64_t drops[DROP_REASONS] = {};
        // Datagrams the kernel dropped in a full receive buffer (DROP receive_buffer_overflow).
        std::uint64_t overflowed = 0;
        std::uint64_t opened = 0;
        std::uint64_t faults = 0;
        std::uint64_t held = 0;
        std::uint64_t closed[CLOSE_REASONS] = {};
    } counters;

    // The device leg, set by setUpstream; device is null without one.
    const TransportTraits* device = nullptr;
    std::string deviceText;
    std::uint32_t deviceTimeoutMs = 0;
    // The unit and function of the requests on their way, for the DEV_TIMEOUT that may
    // follow: a ring, which holds more than a device has requests outstanding.
    struct SentRequest {
        std::uint64_t ticket = 0;
        int unit = -1;
        int function = -1;
    };
    static constexpr std::size_t SENT_REMEMBERED = 64;
    SentRequest sentRequests[SENT_REMEMBERED] = {};
    std::size_t nextSent = 0;
    static constexpr int REFUSALS = namedCount(replyRefusalName);
    static constexpr int LINK_EVENTS = namedCount(upstreamLinkName);
    struct UpstreamCounters {
        std::uint64_t sent = 0;
        std::uint64_t replies = 0;
        std::uint64_t timeouts = 0;
        std::uint64_t refused[REFUSALS] = {};
        std::uint64_t link[LINK_EVENTS] = {};
    } upstreamCounters;
};
