/*
 * Turns the engine's frame, connection and fault events into trace lines and counters. Most
 * handlers start a line with beginEvent (transport, peer or device, event word), add their fields,
 * and hand the finished line to output through endEvent. Each handler bumps its member of
 * counters, and a COUNTERS line is written when SIGUSR1 has set a flag, checked at the end of each
 * cycle and before each wait once open() has installed the handler. With a model set, reads are
 * remembered in pendingReads by endpoint and transaction id so the matching reply can name the
 * values it returns. Per-slot arrays keep the last drop reason and handshake failure text for the
 * slot's CLOSE line.
 */
#include "app/trace/FrameTrace.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "app/trace/FrameSummary.h"
#include "engine/MbusProtocol.h"
#include "engine/RequestSpan.h"
#include "serial/FrameChecks.h"

namespace {

// Set by SIGUSR1, taken at the end of the next cycle.
volatile std::sig_atomic_t countersRequested = 0;

// The handler only stores to a sig_atomic_t flag; the counters are written outside the signal, by
// takeCountersRequest.
void requestCounters(int) { countersRequested = 1; }

// The reason of datagrams dropped in a full receive buffer, as DROP and the counters name it.
constexpr std::string_view OVERFLOW_REASON = "receive_buffer_overflow";

// dropDetails reads the protocol id at offset 2 and the length field at offset 4 only when a frame
// has at least this many bytes.
constexpr std::size_t MBAP_HEADER_LENGTH = 6;
constexpr std::int64_t RTU_MIN_FRAME = 4;
constexpr std::int64_t RTU_MAX_FRAME = 256;
constexpr std::int64_t ASCII_MAX_CHARS = 513;

}  // namespace

// The other two constructors delegate here; json picks the line format of line.
FrameTrace::FrameTrace(const SimulatorConfig& config, const char* unitsServedText, bool json)
    : transport(config.transport()),
      settings(config.trace),
      idleTimeoutMs(config.connectionTimeoutMs),
      unitsServed(unitsServedText),
      line(json) {}

FrameTrace::FrameTrace(const SimulatorConfig& config, const char* unitsServedText)
    : FrameTrace(config, unitsServedText, config.trace.json) {}

// Lines to a sink are always JSON, whatever the configuration says.
FrameTrace::FrameTrace(const SimulatorConfig& config, const char* unitsServedText, TraceSink& sink)
    : FrameTrace(config, unitsServedText, true) {
    output.openSink(sink);
}

// When output cannot open, its error is returned before the handler is installed, and
// takesCounters stays false, so a SIGUSR1 never writes counters.
int FrameTrace::open() {
    const int error = output.open(settings.fileName);
    if (error != 0) return error;
    struct sigaction action {};
    action.sa_handler = requestCounters;
    sigemptyset(&action.sa_mask);
    // Restarted: a signal must not fail a write of the log or the trace. The wait for
    // input is not restarted by any flag, so the cycle still ends and writes the counters.
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    takesCounters = true;
    return 0;
}

void FrameTrace::takeCountersRequest() {
    // The flag is cleared before writing, so a signal that comes during the write is taken at the
    // next check rather than lost.
    if (countersRequested == 0 || !takesCounters) return;
    countersRequested = 0;
    writeCounters();
    // A line of its own, so that COUNTERS reads as it always has.
    if (device != nullptr) writeUpstreamCounters();
}

void FrameTrace::endCycle() {
    takeCountersRequest();
    // Counters first, so their line goes out with this cycle's output.
    output.endCycle();
}

void FrameTrace::beforeWait() {
    // Also here: a signal that came after the last cycle ended would otherwise wait for the
    // next one, which may be a whole master-activity time-out away.
    takeCountersRequest();
    output.flush();
}

void FrameTrace::setModel(const ModelUnits* units, ServiceLock* lock) {
    // Null units removes the PointNames, and frameReceived and replySent then skip point naming
    // because they check pointNames.
    pointNames = units != nullptr ? std::make_unique<PointNames>(*units, lock) : nullptr;
}

void FrameTrace::requestPoints(const FrameEndpoint& from, const Decoded& decoded) {
    // Byte 0 of the decoded frame is the unit and the PDU follows it; the caller makes sure the
    // frame has at least the unit byte.
    const int id = decoded.transactionId;
    const int unit = decoded.frame[0];
    const RequestSpan span = RequestSpan::decode(decoded.frame + 1, decoded.length - 1);
    // When this request's reads will not be named, its key is forgotten, so a read remembered
    // earlier under the same endpoint and id is not paired with this request's reply.
    if (!pointNames->plays(unit) || !span.read.named) {
        pendingReads.forget(from, id);
    } else {
        pendingReads.remember(
            from, id,
            {static_cast<std::uint8_t>(unit), span.function, span.read.start, span.read.quantity});
    }
    // Written points are named for every request, whether or not its reads are remembered.
    pointNames->written(line, unit, span, decoded.frame + 1, decoded.length - 1);
}

void FrameTrace::replyPoints(const FrameEndpoint& to, const Decoded& decoded) {
    PendingReads::Read read;
    // Only a reply whose endpoint and transaction id match a remembered read gets the point names
    // of the values it returns.
    if (pendingReads.take(to, decoded.transactionId, read))
        pointNames->read(line, read, decoded.frame + 1, decoded.length - 1);
}

// The cache is keyed on family and host bytes only; the port is read again for every line.
const char* FrameTrace::peerText(const sockaddr& peer) {
    // Converting an address costs more than the rest of a line: most lines name the same
    // peer as the one before.
    const bool v6 = peer.sa_family == AF_INET6;
    const void* host =
        v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr)
           : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr);
    const std::size_t hostSize = v6 ? sizeof(in6_addr) : sizeof(in_addr);
    if (lastPeerFamily != peer.sa_family || std::memcmp(lastPeerHost, host, hostSize) != 0) {
        lastPeerFamily = peer.sa_family;
        std::memcpy(lastPeerHost, host, hostSize);
        // A failed conversion caches "?" for that host, so it is not tried again until a different
        // peer comes.
        if (inet_ntop(peer.sa_family, host, lastPeerText, sizeof lastPeerText) == nullptr) {
            lastPeerText[0] = '?';
            lastPeerText[1] = '\0';
        }
    }
    return lastPeerText;
}

// Fields go in a fixed order: transport, peer and port or device, slot, then the event word. The
// overflow, FULL and COUNTERS lines pass a default-constructed endpoint.
void FrameTrace::beginEvent(const FrameEndpoint& endpoint, std::string_view event) {
    line.begin();
    line.bare("transport", transport.word);
    if (endpoint.peer != nullptr) {
        const char* address = peerText(*endpoint.peer);
        // The port sits in a different place for each family and is turned from network to host
        // order.
        const unsigned port =
            ntohs(endpoint.peer->sa_family == AF_INET6
                      ? reinterpret_cast<const sockaddr_in6*>(endpoint.peer)->sin6_port
                      : reinterpret_cast<const sockaddr_in*>(endpoint.peer)->sin_port);
        if (line.isJson()) {
            line.word("peer", address);
            line.number("port", port);
        } else {
            // An IPv6 address in brackets, as in a URL, so that the port is not read as its
            // last group.
            char text[INET6_ADDRSTRLEN + 10];
            const bool bracketed = endpoint.peer->sa_family == AF_INET6;
            std::size_t n = 0;
            if (bracketed) text[n++] = '[';
            const std::size_t addressLength = std::strlen(address);
            std::memcpy(text + n, address, addressLength);
            n += addressLength;
            if (bracketed) text[n++] = ']';
            text[n] = ':';
            // The port digits go after the colon; end gives the length of the whole text.
            const auto [end, error] = std::to_chars(text + n + 1, text + sizeof text, port);
            line.bare("peer", std::string_view(text, static_cast<std::size_t>(end - text)));
        }
        // The slot is added only for a peer that has one (slot >= 0).
        if (endpoint.slot >= 0) line.number("slot", endpoint.slot);
    } else if (endpoint.device != nullptr) {
        line.bare("device", endpoint.device);
    }
    line.bare("event", event);
}

void FrameTrace::endEvent() { output.append(line.finish()); }

// ASCII frames are readable text and are shown as such; the others are shown in hex. length is
// always in bytes.
void FrameTrace::frameBytes(const TransportTraits& framing, const std::uint8_t bytes[],
                            std::size_t length) {
    line.number("length", static_cast<std::int64_t>(length));
    if (framing.framing == Framing::ASCII) {
        line.text("text", std::string_view(reinterpret_cast<const char*>(bytes), length));
        return;
    }
    line.hex("hex", bytes, length);
}

void FrameTrace::serialTiming(const FrameEndpoint& endpoint) {
    // A negative silence means none was measured; skipped bytes are shown only when there were
    // some.
    if (endpoint.silenceUs >= 0) line.number("silence_us", endpoint.silenceUs);
    if (endpoint.skippedBytes > 0)
        line.number("skipped", static_cast<std::int64_t>(endpoint.skippedBytes));
}

void FrameTrace::bytesReceived(const FrameEndpoint&, const std::uint8_t[], std::size_t) {
    // Receive calls are no event of their own: RX shows each frame once it is whole.
}

void FrameTrace::frameReceived(const FrameEndpoint& from, const std::uint8_t frame[],
                               std::size_t length) {
    ++counters.received;
    beginEvent(from, "RX");
    frameBytes(frame, length);
    serialTiming(from);
    // For ASCII, decoded.length excludes the LRC byte that follows the data, so "bytes" shows one
    // byte more to include it.
    const Decoded decoded = decode(frame, length);
    if (decoded.frame != nullptr) {
        if (transport.framing == Framing::ASCII)
            line.hex("bytes", decoded.frame, decoded.length + 1);
        // Unit and summary need at least the unit byte.
        if (decoded.length >= 1) {
            line.number("unit", decoded.frame[0]);
            FrameSummary::request(line, decoded.frame + 1, decoded.length - 1);
            if (pointNames) requestPoints(from, decoded);
        }
    }
    endEvent();
}

void FrameTrace::replySent(const FrameEndpoint& to, const std::uint8_t frame[], std::size_t length,
                           bool sent) {
    ++counters.replies;
    beginEvent(to, "TX");
    frameBytes(frame, length);
    serialTiming(to);
    const Decoded decoded = decode(frame, length);
    if (decoded.length >= 1) {
        line.number("unit", decoded.frame[0]);
        FrameSummary::reply(line, decoded.frame + 1, decoded.length - 1);
        // Counted by exception code, which needs unit, function and code bytes: 01 83 02 adds one
        // to exceptions[2].
        if (decoded.length >= 3 && (decoded.frame[1] & MBUS_EXCEPTION_FLAG) != 0)
            ++counters.exceptions[decoded.frame[2]];
        if (pointNames) replyPoints(to, decoded);
    }
    // "sent" appears only when false, so a normal TX line does not carry it.
    if (!sent) line.flag("sent", false);
    endEvent();
}

void FrameTrace::frameDropped(const FrameEndpoint& from, DropReason reason,
                              const std::uint8_t bytes[], std::size_t length) {
    // drops is indexed by the reason's enum value; lastDrop keeps it per slot for a later
    // FRAME_REFUSED close of that slot.
    ++counters.drops[static_cast<int>(reason)];
    if (from.slot >= 0 && from.slot < SLOTS) lastDrop[from.slot] = static_cast<int>(reason);
    beginEvent(from, "DROP");
    line.word("reason", dropReasonName(reason));
    dropDetails(from, reason, bytes, length);
    // A serial frame that passed its checks was shown whole by its RX line already.
    if (!from.unframed) frameBytes(bytes, length);
    endEvent();
}

void FrameTrace::dropDetails(const FrameEndpoint& from, DropReason reason,
                             const std::uint8_t bytes[], std::size_t length) {
    switch (reason) {
        case DropReason::MBAP_HEADER_INVALID:
            // Both fields are big-endian, at bytes 2-3 and 4-5 of the MBAP header.
            if (length >= MBAP_HEADER_LENGTH) {
                line.number("protocol_id", getBe16(bytes + 2));
                line.number("length_field", getBe16(bytes + 4));
            }
            line.word("length_allowed", "1-254");
            break;
        case DropReason::DATAGRAM_LENGTH_MISMATCH:
            line.number("datagram_length",
                        static_cast<std::int64_t>(from.wireLength > 0 ? from.wireLength : length));
            if (length >= MBAP_HEADER_LENGTH) line.number("length_field", getBe16(bytes + 4));
            break;
        case DropReason::FRAME_TOO_SHORT:
            if (transport.framing == Framing::ASCII) {
                line.word("ended", "before its line end");
            } else {
                line.number("min_length", RTU_MIN_FRAME);
            }
            break;
        case DropReason::FRAME_TOO_LONG:
            line.number("max_length",
                        transport.framing == Framing::ASCII ? ASCII_MAX_CHARS : RTU_MAX_FRAME);
            break;
        case DropReason::FRAME_CUT_BY_GAP: {
            // A result of zero or less means no length could be predicted, and the field is left
            // out.
            const int expected = predictRtuRequestLength(bytes, static_cast<int>(length));
            if (expected > 0) line.number("expected_length", expected);
            if (from.frameTimeoutUs >= 0) line.number("frame_timeout_us", from.frameTimeoutUs);
            break;
        }
        case DropReason::CHECKSUM_MISMATCH:
            // The LRC byte is the one after the decoded data, compared with the LRC computed over
            // that data.
            if (transport.checksum == Checksum::LRC) {
                const Decoded decoded = decode(bytes, length);
                if (decoded.frame != nullptr) {
                    line.hex8("lrc_received", decoded.frame[decoded.length]);
                    line.hex8("lrc_computed",
                              computeLrc(decoded.frame, static_cast<unsigned>(decoded.length)));
                } else {
                    line.word("lrc_received", "none");
                }
            } else if (length >= RTU_CRC_LENGTH) {
                const std::size_t data = length - RTU_CRC_LENGTH;
                line.hex16("crc_received",
                           static_cast<unsigned>(bytes[data] | (bytes[data + 1] << 8)));
                line.hex16("crc_computed",
                           crc16(bytes, static_cast<unsigned>(data), CRC16_INITIAL_BYTE));
            }
            break;
        case DropReason::INVALID_CHARACTER:
            // The bad character is the last byte received, and its position counts from 0.
            if (length >= 1) {
                line.hex8("character", bytes[length - 1]);
                line.number("position", static_cast<std::int64_t>(length - 1));
            }
            break;
        case DropReason::UNIT_NOT_SERVED:
        case DropReason::BROADCAST: {
            // Unframed bytes are already unit and PDU; framed ones are decoded to strip their
            // framing.
            const Decoded decoded = from.unframed ? Decoded{bytes, length} : decode(bytes, length);
            if (decoded.length >= 1) {
                line.number("unit", decoded.frame[0]);
                if (reason == DropReason::UNIT_NOT_SERVED) {
                    line.word("units_served", unitsServed);
                } else {
                    line.word("rule", "carried out for every served unit, never answered");
                }
                FrameSummary::request(line, decoded.frame + 1, decoded.length - 1);
            }
            break;
        }
        case DropReason::MASTER_REJECTED:
        case DropReason::HOLD_QUEUE_FULL:
            break;
    }
    // Timing is added after the details, whatever the reason.
    serialTiming(from);
}

void FrameTrace::datagramsLost(std::uint32_t count) {
    // The counters count the datagrams, not the reports of them.
    counters.overflowed += count;
    // The kernel does not say whose datagrams they were.
    beginEvent(FrameEndpoint{}, "DROP");
    line.word("reason", OVERFLOW_REASON);
    line.number("lost", count);
    endEvent();
}

void FrameTrace::connectionOpened(const FrameEndpoint& peer) {
    ++counters.opened;
    beginEvent(peer, "OPEN");
    endEvent();
}

void FrameTrace::connectionClosed(const FrameEndpoint& peer, CloseReason reason) {
    // closed is indexed by the reason's enum value, as drops is.
    ++counters.closed[static_cast<int>(reason)];
    beginEvent(peer, "CLOSE");
    line.word("reason", closeReasonName(reason));
    if (reason == CloseReason::IDLE_TIMEOUT) line.seconds("idle_timeout_s", idleTimeoutMs);
    if (reason == CloseReason::FRAME_REFUSED && peer.slot >= 0 && peer.slot < SLOTS)
        line.word("drop_reason", dropReasonName(static_cast<DropReason>(lastDrop[peer.slot])));
    if (reason == CloseReason::HANDSHAKE_FAILED && peer.slot >= 0 && peer.slot < SLOTS)
        line.text("tls_error", handshakeFailures[peer.slot]);
    if (reason == CloseReason::HANDSHAKE_TIMEOUT)
        line.seconds("handshake_timeout_s",
                     static_cast<std::int64_t>(MbusTcpSlaveProtocol::HANDSHAKE_TIMEOUT_MS));
    endEvent();
}

void FrameTrace::connectionSecured(const FrameEndpoint& peer, const char* subject,
                                   const char* role) {
    beginEvent(peer, "SECURED");
    line.text("subject", subject);
    line.text("role", role != nullptr ? role : "(none)");
    endEvent();
}

void FrameTrace::requestRefused(const FrameEndpoint& from, const char* role) {
    beginEvent(from, "REFUSED");
    line.word("reason", "role_not_allowed");
    line.text("role", role != nullptr ? role : "(none)");
    endEvent();
}

void FrameTrace::handshakeFailed(const FrameEndpoint& peer, const char* reason) {
    // Slots outside the array are not stored; snprintf cuts a long reason to the array's size.
    if (peer.slot < 0 || peer.slot >= SLOTS) return;
    std::snprintf(handshakeFailures[peer.slot], sizeof handshakeFailures[peer.slot], "%s", reason);
}

void FrameTrace::connectionsFull() {
    beginEvent(FrameEndpoint{}, "FULL");
    // The count of connection slots, all of them in use.
    line.number("connections", SLOTS);
    line.word("then", "new masters wait in the listen backlog");
    endEvent();
}

void FrameTrace::faultInjected(const FrameEndpoint& from, const FaultAction& action) {
    // The rule's text is looked up only when the action names a rule and a fault source is set.
    faultFired(from, action,
               action.rule >= 0 && faults != nullptr ? faults->ruleText(action.rule) : nullptr);
}

void FrameTrace::faultFired(const FrameEndpoint& from, const FaultAction& action,
                            const char* ruleText) {
    ++counters.faults;
    beginEvent(from, "FAULT");
    line.word("action", faultKindName(action.kind));
    if (action.delayMs > 0) line.number("delay_ms", action.delayMs);
    // Kind NONE is named "delay": such an action only delays, so it has no value to show.
    if (action.kind != FaultAction::Kind::NONE) line.number("value", action.value);
    if (action.rule >= 0) {
        // Rules are shown counted from 1: rule index 0 is "rule 1".
        line.number("rule", action.rule + 1);
        if (ruleText != nullptr) line.text("rule_text", ruleText);
    }
    endEvent();
}

void FrameTrace::replyHeld(const FrameEndpoint& to, std::uint32_t delayMs) {
    ++counters.held;
    beginEvent(to, "HOLD");
    line.number("delay_ms", delayMs);
    endEvent();
}

void FrameTrace::writeCounters() {
    beginEvent(FrameEndpoint{}, "COUNTERS");
    line.number("rx", static_cast<std::int64_t>(counters.received));
    line.number("tx", static_cast<std::int64_t>(counters.replies));
    char key[8];
    line.open("exceptions");
    // Only codes that have occurred are written, each under its decimal code as key; eight bytes
    // hold "255".
    for (int code = 0; code < 256; ++code) {
        if (counters.exceptions[code] == 0) continue;
        const auto [end, error] = std::to_chars(key, key + sizeof key, code);
        line.number(std::string_view(key, static_cast<std::size_t>(end - key)),
                    static_cast<std::int64_t>(counters.exceptions[code]));
    }
    line.close();
    line.open("drops");
    namedCounts(counters.drops, DROP_REASONS, dropReasonName);
    // The overflow count is added inside "drops" after the named reasons, and only when some
    // datagram was lost.
    if (counters.overflowed != 0)
        line.number(OVERFLOW_REASON, static_cast<std::int64_t>(counters.overflowed));
    line.close();
    line.number("faults", static_cast<std::int64_t>(counters.faults));
    line.number("held", static_cast<std::int64_t>(counters.held));
    line.number("opened", static_cast<std::int64_t>(counters.opened));
    line.open("closed");
    namedCounts(counters.closed, CLOSE_REASONS, closeReasonName);
    line.close();
    endEvent();
}
