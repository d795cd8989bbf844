#pragma once
// The formatter side of StreamTrace: takes the EventRecords that the Modbus thread left in
// the ring and makes each call again, in the order recorded, into a JSON Lines FrameTrace
// that prints the recorded time and writes into the EventStream, each line with what it is
// about for the subscribers' filters. Order keeps the trace's own state (the reads waiting
// for their replies, why a slot's last frame was dropped) as a direct trace has it. Runs on
// a thread of its own, or on the caller's where none is started.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <thread>

#include "app/http/EventRecord.h"
#include "app/http/EventStream.h"
#include "app/http/RecordRing.h"
#include "app/trace/FrameTrace.h"

class TraceReplay {
  public:
    // stream and ring must outlive this.
    TraceReplay(const SimulatorConfig& config, const char* unitsServed, EventStream& stream,
                RecordRing& ring);
    ~TraceReplay();
    TraceReplay(const TraceReplay&) = delete;
    TraceReplay& operator=(const TraceReplay&) = delete;

    // Before start().
    void setModel(const ModelUnits* units, ServiceLock* lock) { trace.setModel(units, lock); }
    // Before start(): the device whose leg is replayed, whose framing its lines are read with.
    void setUpstream(const UpstreamEndpoint& endpoint, std::uint32_t timeoutMs) {
        device = &FrameTrace::deviceTraits(endpoint.transport);
        trace.setUpstream(endpoint, timeoutMs);
    }
    // The formatter thread, with the signals the Modbus thread takes blocked. stop() ends
    // it once it has formatted what was waiting.
    void start();
    void stop();
    // Formats every record waiting, then tells the streams of records lost; false when none
    // was waiting.
    bool replayWaiting();

  private:
    // How long the formatter sleeps when the ring is empty: the Modbus thread never wakes
    // it (that would be a system call per event), and the readers look only every
    // EventStream::POLL_MS.
    static constexpr int IDLE_MS = 10;

    void run();
    // The call of the record in buffer, whose length is recordLength.
    void replay(std::size_t recordLength);
    EventStream::LineFacts frameFacts(EventStream::Event event, const std::uint8_t bytes[],
                                      std::size_t length, bool unframed) const {
        return frameFacts(transport, event, bytes, length, unframed);
    }
    // What the line of an event about bytes framed as framing is about.
    static EventStream::LineFacts frameFacts(const TransportTraits& framing,
                                             EventStream::Event event, const std::uint8_t bytes[],
                                             std::size_t length, bool unframed);
    EventStream::LineFacts dropFacts(const FrameEndpoint& from, DropReason reason,
                                     const std::uint8_t bytes[], std::size_t length) const;

    const TransportTraits& transport;
    // The device's framing, once setUpstream named it.
    const TransportTraits* device = nullptr;
    EventStream& stream;
    RecordRing& ring;
    FrameTrace trace;
    // The recorded time the trace prints.
    timespec time{};
    std::uint64_t lostTold = 0;
    alignas(EventRecord) std::uint8_t
        buffer[sizeof(EventRecord) + EventRecord::MAX_BYTES + 2 * EventRecord::MAX_TEXT] = {};
    std::atomic<bool> stopping{false};
    std::thread thread;
};
