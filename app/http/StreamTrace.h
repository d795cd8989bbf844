#pragma once
// The frame trace as the live event stream sees it. While somebody is subscribed, each
// observer call is recorded on the Modbus thread as a compact EventRecord (a clock reading
// and a few copies) into a RecordRing; the formatter thread of TraceReplay makes the calls
// again, in order, into a JSON Lines FrameTrace that writes into the EventStream. With
// nobody watching an event costs one load. A full ring loses records, and the streams are
// told how many. A subscriber that comes in mid-request may miss the points of that
// request's reply; nothing else depends on earlier events.

#include <cstddef>
#include <cstdint>

#include "app/http/EventRecord.h"
#include "app/http/EventStream.h"
#include "app/http/RecordRing.h"
#include "app/http/TraceReplay.h"
#include "app/upstream/UpstreamEndpoint.h"
#include "app/upstream/UpstreamObserver.h"
#include "engine/FrameObserver.h"

class StreamTrace final : public FrameObserver, public UpstreamObserver {
  public:
    // Some thousands of events: what the formatter can fall behind by in a burst.
    static constexpr std::size_t RING_BYTES = std::size_t{1} << 20;

    // stream must outlive the trace; ringBytes a power of two; the rest as for FrameTrace.
    StreamTrace(const SimulatorConfig& config, const char* unitsServed, EventStream& stream,
                std::size_t ringBytes = RING_BYTES);

    // Where FAULT lines find the rule's text, copied when the fault fires.
    void setFaultInjector(const FaultInjector* injector) { faults = injector; }
    // As FrameTrace's; the formatter thread reads the model's words under lock.
    void setModel(const ModelUnits* units, ServiceLock* lock) { replay.setModel(units, lock); }
    // The formatter thread; stopFormatter() formats what is left first.
    void startFormatter() { replay.start(); }
    void stopFormatter() { replay.stop(); }
    // Formats what was recorded so far on the caller's thread, where no formatter runs.
    void formatRecorded() { (void)replay.replayWaiting(); }
    // As FrameTrace's; before startFormatter().
    void setUpstream(const UpstreamEndpoint& endpoint, std::uint32_t timeoutMs) {
        replay.setUpstream(endpoint, timeoutMs);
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
    void beforeWait() override {}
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
    // A record of call about endpoint, taking the time now.
    static EventRecord recordOf(EventRecord::Call call, const FrameEndpoint& endpoint);
    // Into the ring with its bytes and texts (null: none), each cut to its bound.
    void push(EventRecord& record, const std::uint8_t bytes[] = nullptr, std::size_t length = 0,
              const char* text = nullptr, const char* secondText = nullptr);

    EventStream& stream;
    const FaultInjector* faults = nullptr;
    RecordRing ring;
    TraceReplay replay;
};
