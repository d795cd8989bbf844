#pragma once
// The frame trace as the live event stream sees it: a JSON Lines FrameTrace writing into an
// EventStream, handed each event only while somebody is subscribed, so that with nobody
// watching an event costs one load. Each line goes with what it is about (event, unit,
// function code) for the subscribers' filters. A subscriber that comes in mid-request may miss the
// points of that request's reply; nothing else depends on earlier events.

#include "app/http/EventStream.h"
#include "app/trace/FrameTrace.h"
#include "engine/FrameObserver.h"

class StreamTrace final : public FrameObserver, public UpstreamObserver {
  public:
    // stream must outlive the trace; the rest as for FrameTrace.
    StreamTrace(const SimulatorConfig& config, const char* unitsServed, EventStream& stream);

    // As FrameTrace's.
    void setFaultInjector(const FaultInjector* injector) { trace.setFaultInjector(injector); }
    void setModel(const ModelUnits* units, ServiceLock* lock) { trace.setModel(units, lock); }
    void setUpstream(const UpstreamEndpoint& endpoint, std::uint32_t timeoutMs) {
        device = &FrameTrace::deviceTraits(endpoint.transport);
        trace.setUpstream(endpoint, timeoutMs);
    }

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
    void connectionSecured(const FrameEndpoint& peer, const char* subject,
                           const char* role) override;
    void requestRefused(const FrameEndpoint& from, const char* role) override;
    void datagramsLost(std::uint32_t count) override;
    void handshakeFailed(const FrameEndpoint& peer, const char* reason) override;

    void upstreamRequestSent(std::uint64_t ticket, const std::uint8_t wire[],
                             std::size_t length) override;
    void upstreamReplyReceived(std::uint64_t ticket, const std::uint8_t wire[], std::size_t length,
                               std::uint64_t latencyUs) override;
    void upstreamReplyRefused(ReplyRefusal reason, const std::uint8_t wire[],
                              std::size_t length) override;
    void upstreamTimeout(std::uint64_t ticket) override;
    void upstreamLink(UpstreamLinkEvent event) override;

  private:
    [[nodiscard]] bool watched() const { return stream.hasSubscribers(); }
    // What the line of an event about bytes is about.
    EventStream::LineFacts frameFacts(EventStream::Event event, const std::uint8_t bytes[],
                                      std::size_t length, bool unframed) const {
        return frameFacts(transport, event, bytes, length, unframed);
    }
    static EventStream::LineFacts frameFacts(const TransportTraits& framing,
                                             EventStream::Event event, const std::uint8_t bytes[],
                                             std::size_t length, bool unframed);
    EventStream::LineFacts dropFacts(const FrameEndpoint& from, DropReason reason,
                                     const std::uint8_t bytes[], std::size_t length) const;

    const TransportTraits& transport;
    // The device's framing, once setUpstream named it.
    const TransportTraits* device = nullptr;
    EventStream& stream;
    FrameTrace trace;
};
