/*
 * Drains the record ring and makes each recorded observer call again on the JSON Lines FrameTrace,
 * first telling the EventStream what the coming line is about (its event and, for frames, the unit
 * and function code) so that subscribers can filter it. run() loops on the formatter thread and
 * sleeps when the ring is empty, while replayWaiting() can also be called directly where no thread
 * runs. Each record is a fixed EventRecord followed by its bytes and up to two texts. replay()
 * checks that these lengths add up, sets the time the trace prints, rebuilds the endpoint and
 * dispatches on the recorded call, and records lost to a full ring are reported as the growth of a
 * running total.
 */
#include "app/http/TraceReplay.h"

#include <chrono>
#include <cstring>

#include "app/http/FrameHead.h"
#include "app/http/SignalsHeld.h"
#include "engine/MbusProtocol.h"

namespace {

// Facts that name only the event, leaving unit and function as LineFacts defaults them; used for
// lines that carry no frame to read.
EventStream::LineFacts only(EventStream::Event event) {
    EventStream::LineFacts facts;
    facts.event = event;
    return facts;
}

}  // namespace

TraceReplay::TraceReplay(const SimulatorConfig& config, const char* unitsServed,
                         EventStream& eventStream, RecordRing& recordRing)
    : transport(config.transport()),
      stream(eventStream),
      ring(recordRing),
      trace(config, unitsServed, eventStream) {
    // The trace prints this member, which replay() sets from each record before its call, so a
    // line shows when the event happened rather than when it was formatted.
    trace.replayTime(&time);
}

// Joins the thread before the trace and buffer it uses are destroyed; with no thread running it
// does nothing.
TraceReplay::~TraceReplay() { stop(); }

void TraceReplay::start() {
    // A second start() while the thread runs is ignored.
    if (thread.joinable()) return;
    // Cleared so that a start() after stop() runs again.
    stopping.store(false, std::memory_order_relaxed);
    // Held while the thread is created, since a new thread starts with its creator's signal mask.
    const SignalsHeld held;
    thread = std::thread([this] { run(); });
}

void TraceReplay::stop() {
    if (!thread.joinable()) return;
    // Release pairs with the acquire load in run(); run() drains the ring once more before
    // returning, so join() comes back only after that last pass.
    stopping.store(true, std::memory_order_release);
    thread.join();
}

void TraceReplay::run() {
    while (!stopping.load(std::memory_order_acquire)) {
        // While records keep arriving, loop without sleeping.
        if (replayWaiting()) continue;
        // Nobody watching: records come only from the rare failed handshake.
        const int idleMs = stream.hasSubscribers() ? IDLE_MS : EventStream::POLL_MS;
        std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    }
    (void)replayWaiting();
}

bool TraceReplay::replayWaiting() {
    bool any = false;
    // Pops until the ring returns a length of zero; buffer is sized for the largest record: the
    // EventRecord, MAX_BYTES of bytes and two texts of MAX_TEXT.
    for (std::size_t length = ring.pop(buffer, sizeof buffer); length > 0;
         length = ring.pop(buffer, sizeof buffer)) {
        any = true;
        replay(length);
    }
    // lost() is a running total, so only the growth since the last report goes to the streams:
    // totals of 5 and then 12 tell 5 and then 7.
    const std::uint64_t lost = ring.lost();
    if (lost > lostTold) {
        stream.lose(lost - lostTold);
        lostTold = lost;
    }
    return any;
}

EventStream::LineFacts TraceReplay::frameFacts(const TransportTraits& framing,
                                               EventStream::Event event, const std::uint8_t bytes[],
                                               std::size_t length, bool unframed) {
    EventStream::LineFacts facts = only(event);
    // When the head is not valid, the line names only the event.
    const FrameHead head = FrameHead::read(framing, bytes, length, unframed);
    if (!head.valid) return facts;
    facts.unit = head.unit;
    // As the line shows it: an exception reply under the function code it answers.
    facts.function = head.function & ~MBUS_EXCEPTION_FLAG;
    return facts;
}

EventStream::LineFacts TraceReplay::dropFacts(const FrameEndpoint& from, DropReason reason,
                                              const std::uint8_t bytes[],
                                              std::size_t length) const {
    // Only these drops show the request's unit and function code.
    if (reason != DropReason::UNIT_NOT_SERVED && reason != DropReason::BROADCAST)
        return only(EventStream::DROP);
    // Passes the endpoint's unframed flag, where the RX and TX lines pass false.
    return frameFacts(EventStream::DROP, bytes, length, from.unframed);
}

void TraceReplay::replay(std::size_t recordLength) {
    EventRecord record;
    // A record shorter than its fixed part is skipped without a line.
    if (recordLength < sizeof record) return;
    std::memcpy(&record, buffer, sizeof record);
    // The length must equal the fixed part plus the declared bytes and texts, and each text must
    // fit its local array, or the record is skipped; 30 bytes with a 5-character text must come to
    // exactly sizeof(EventRecord) + 35.
    if (recordLength !=
            sizeof record + record.byteCount + record.textLength + record.secondTextLength ||
        record.textLength > EventRecord::MAX_TEXT ||
        record.secondTextLength > EventRecord::MAX_TEXT)
        return;
    const std::uint8_t* bytes = buffer + sizeof record;
    // The texts end where the next piece starts: each is copied out to end in a NUL.
    char text[EventRecord::MAX_TEXT + 1];
    char secondText[EventRecord::MAX_TEXT + 1];
    std::memcpy(text, bytes + record.byteCount, record.textLength);
    text[record.textLength] = '\0';
    std::memcpy(secondText, bytes + record.byteCount + record.textLength, record.secondTextLength);
    secondText[record.secondTextLength] = '\0';
    // hasText keeps a null text apart from an empty one, as it was recorded.
    const char* firstText = record.hasText ? text : nullptr;
    const char* otherText = record.hasSecondText ? secondText : nullptr;

    // Set before the trace call so that its line prints the recorded time.
    time = record.time;
    FrameEndpoint endpoint = record.endpoint;
    // peer points into this local copy of the record and is valid only during this call.
    endpoint.peer = record.hasPeer ? reinterpret_cast<const sockaddr*>(&record.peer) : nullptr;
    const std::size_t length = record.byteCount;
    switch (record.call) {
        case EventRecord::Call::FRAME_RECEIVED:
            // Each case gives the stream the line's facts first and then makes the trace call that
            // writes the line.
            stream.nextLine(frameFacts(EventStream::RX, bytes, length, false));
            trace.frameReceived(endpoint, bytes, length);
            break;
        case EventRecord::Call::FRAME_DROPPED: {
            // number carries the reason for drops, closes, refusals and link events, and the delay
            // or the count for holds and lost datagrams.
            const auto reason = static_cast<DropReason>(record.number);
            stream.nextLine(dropFacts(endpoint, reason, bytes, length));
            trace.frameDropped(endpoint, reason, bytes, length);
            break;
        }
        case EventRecord::Call::REPLY_SENT:
            stream.nextLine(frameFacts(EventStream::TX, bytes, length, false));
            trace.replySent(endpoint, bytes, length, record.sent);
            break;
        case EventRecord::Call::CONNECTION_OPENED:
            stream.nextLine(only(EventStream::OPEN));
            trace.connectionOpened(endpoint);
            break;
        case EventRecord::Call::CONNECTION_CLOSED:
            stream.nextLine(only(EventStream::CLOSE));
            trace.connectionClosed(endpoint, static_cast<CloseReason>(record.number));
            break;
        case EventRecord::Call::CONNECTIONS_FULL:
            stream.nextLine(only(EventStream::FULL));
            trace.connectionsFull();
            break;
        case EventRecord::Call::FAULT_INJECTED:
            stream.nextLine(only(EventStream::FAULT));
            trace.faultFired(endpoint, record.action, firstText);
            break;
        case EventRecord::Call::REPLY_HELD:
            stream.nextLine(only(EventStream::HOLD));
            trace.replyHeld(endpoint, record.number);
            break;
        case EventRecord::Call::CONNECTION_SECURED:
            stream.nextLine(only(EventStream::SECURED));
            // A missing subject becomes an empty string, while the role may stay null.
            trace.connectionSecured(endpoint, firstText != nullptr ? firstText : "", otherText);
            break;
        case EventRecord::Call::REQUEST_REFUSED:
            stream.nextLine(only(EventStream::REFUSED));
            trace.requestRefused(endpoint, firstText);
            break;
        case EventRecord::Call::DATAGRAMS_LOST:
            stream.nextLine(only(EventStream::DROP));
            trace.datagramsLost(record.number);
            break;
        case EventRecord::Call::HANDSHAKE_FAILED:
            // Unlike the other cases, no line facts are given before this call.
            trace.handshakeFailed(endpoint, firstText != nullptr ? firstText : "");
            break;
        // The device leg's requests and replies go with their unit and function code, read
        // with the device's framing; the other lines of the leg name neither.
        case EventRecord::Call::UPSTREAM_REQUEST_SENT:
            // Without setUpstream the device's framing is unknown, so the record is skipped
            // without a line.
            if (device == nullptr) return;
            stream.nextLine(frameFacts(*device, EventStream::DEV_TX, bytes, length, false));
            trace.upstreamRequestSent(record.ticket, bytes, length);
            break;
        case EventRecord::Call::UPSTREAM_REPLY_RECEIVED:
            if (device == nullptr) return;
            stream.nextLine(frameFacts(*device, EventStream::DEV_RX, bytes, length, false));
            trace.upstreamReplyReceived(record.ticket, bytes, length, record.latencyUs);
            break;
        case EventRecord::Call::UPSTREAM_REPLY_REFUSED:
            stream.nextLine(only(EventStream::DEV_REFUSED));
            // The refused bytes go to the trace, but the line names no unit or function code.
            trace.upstreamReplyRefused(static_cast<ReplyRefusal>(record.number), bytes, length);
            break;
        case EventRecord::Call::UPSTREAM_TIMEOUT:
            stream.nextLine(only(EventStream::DEV_TIMEOUT));
            trace.upstreamTimeout(record.ticket);
            break;
        case EventRecord::Call::UPSTREAM_LINK:
            stream.nextLine(only(EventStream::DEV_LINK));
            trace.upstreamLink(static_cast<UpstreamLinkEvent>(record.number));
            break;
    }
}
