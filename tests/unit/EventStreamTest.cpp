/*
 * Exercises EventStream, StreamTrace and the thread hand-over behind the HTTP event stream.
 * EventStream gives each subscriber a filter on unit, function code and event name, plus its own
 * queue of server-sent events; when that queue overflows, the oldest lines are dropped and the
 * subscriber is told how many. Lines reach the stream in two steps: nextLine() states what the
 * next line is about, then line() hands over its text. StreamTrace records observer events as they
 * happen and writes them to the stream as JSON lines only when formatRecorded() runs or its
 * formatter thread does. The helpers split what take() returns into events and drop counts, so
 * each test can check that every line either arrived or was counted as dropped.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/SimulatorConfig.h"
#include "app/http/EventStream.h"
#include "app/http/MetricsObserver.h"
#include "app/http/StreamTrace.h"
#include "app/trace/FrameTrace.h"
#include "app/trace/TraceSink.h"
#include "app/upstream/UpstreamEndpoint.h"
#include "app/upstream/UpstreamObserver.h"

namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;
using testing::Not;

// A zero timeout: take() returns with whatever is queued and does not wait.
constexpr milliseconds NO_WAIT{0};

// An empty list in any field places no limit on that field, so filter() with no arguments takes
// every line.
EventStream::Filter filter(std::string_view units = "", std::string_view functions = "",
                           std::string_view events = "") {
    EventStream::Filter parsed;
    // parse() returns an empty string on success and an error text otherwise; EXPECT_EQ records a
    // failure but still lets the filter be returned.
    EXPECT_EQ(parsed.parse(units, functions, events), "");
    return parsed;
}

// What take() wrote, with the notices of dropped lines taken out and added up.
struct Taken {
    // Every event that is not a drop notice, concatenated in arrival order.
    std::string events;
    std::size_t count = 0;
    // The sum of the counts in all drop notices seen.
    std::uint64_t dropped = 0;
};

// Expects out to be a sequence of whole events, each ending in a blank line. Taken is passed by
// value so that a running total can be carried across several take() calls.
Taken split(const std::string& out, Taken taken = {}) {
    // A drop notice continues straight after this prefix with its number.
    constexpr std::string_view NOTICE = "event: dropped\ndata: {\"dropped\":";
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find("\n\n", at) + 2;
        const std::string event = out.substr(at, end - at);
        if (event.starts_with(NOTICE)) {
            // stoull reads the leading digits and stops at the closing brace. For example,
            // "...\"dropped\":12}\n\n" adds 12.
            taken.dropped += std::stoull(event.substr(NOTICE.size()));
        } else {
            taken.events += event;
            ++taken.count;
        }
        at = end;
    }
    return taken;
}

// A line with what it is about, as StreamTrace hands it over.
void push(EventStream& stream, const std::string& text, EventStream::Event event = EventStream::RX,
          int unit = -1, int function = -1) {
    // The unit, function and event must be set before the text arrives, because the stream filters
    // on them. A value of -1 means the line names no unit or function.
    stream.nextLine({unit, function, event});
    stream.line(text);
}

Taken takeAll(EventStream& stream, int id) {
    std::string out;
    // take() returns false only once the stream has been shut down, as the shutdown test shows.
    EXPECT_TRUE(stream.take(id, out, NO_WAIT));
    return split(out);
}

TEST(EventStream, EachSubscriberGetsTheLinesItsFilterTakesAsEvents) {
    EventStream stream;
    const int all = stream.subscribe(filter());
    const int unit2 = stream.subscribe(filter("2"));
    // Function codes 5, 6, 15 and 16, and RX lines only.
    const int writes = stream.subscribe(filter("", "5-6,15-16", "RX"));
    // Unit 1 with function code 3 passes only the unfiltered subscriber.
    push(stream, "{\"event\":\"RX\",\"unit\":1,\"fc\":3}\n", EventStream::RX, 1, 3);
    push(stream, "{\"event\":\"RX\",\"unit\":2,\"fc\":16}\n", EventStream::RX, 2, 16);
    // Unit 2 with function 16 passes the writes filter's unit and function test, but TX is not
    // among its events.
    push(stream, "{\"event\":\"TX\",\"unit\":2,\"fc\":16}\n", EventStream::TX, 2, 16);
    // No unit: passes no unit filter.
    push(stream, "{\"event\":\"OPEN\",\"peer\":\"127.0.0.1\"}\n", EventStream::OPEN);
    // Each line is framed as "data: " plus its JSON. The JSON's own trailing newline becomes the
    // first of the two that end the event.
    EXPECT_EQ(takeAll(stream, all).events,
              "data: {\"event\":\"RX\",\"unit\":1,\"fc\":3}\n\n"
              "data: {\"event\":\"RX\",\"unit\":2,\"fc\":16}\n\n"
              "data: {\"event\":\"TX\",\"unit\":2,\"fc\":16}\n\n"
              "data: {\"event\":\"OPEN\",\"peer\":\"127.0.0.1\"}\n\n");
    EXPECT_EQ(takeAll(stream, unit2).events,
              "data: {\"event\":\"RX\",\"unit\":2,\"fc\":16}\n\n"
              "data: {\"event\":\"TX\",\"unit\":2,\"fc\":16}\n\n");
    const Taken written = takeAll(stream, writes);
    EXPECT_EQ(written.events, "data: {\"event\":\"RX\",\"unit\":2,\"fc\":16}\n\n");
    EXPECT_EQ(written.dropped, 0U);
    // Taken once.
    EXPECT_EQ(takeAll(stream, all).count, 0U);
}

TEST(EventStream, FilterRefusesWhatItCannotRead) {
    EventStream::Filter parsed;
    // Unit 256 is out of range, and an empty item between commas is refused the same way.
    EXPECT_EQ(parsed.parse("256", "", ""), "unit must list unit ids 0-255");
    EXPECT_EQ(parsed.parse("1,,2", "", ""), "unit must list unit ids 0-255");
    EXPECT_EQ(parsed.parse("", "3-x", ""), "function must list function codes 0-255");
    // Event names are matched in upper case, so "rx" is refused.
    EXPECT_EQ(parsed.parse("", "", "RX,rx"), "event must list event names such as RX,TX");
}

TEST(EventStream, ASlowSubscriberLosesItsOldestLinesAndIsToldHowMany) {
    EventStream stream;
    const int id = stream.subscribe(filter());
    const std::string padding(1000, 'x');
    // Twice as many lines as RING_BYTES can hold at roughly 1000 bytes each, so about half must be
    // dropped.
    const int lines = 2 * static_cast<int>(EventStream::RING_BYTES / padding.size());
    for (int i = 0; i < lines; ++i)
        push(stream,
             "{\"event\":\"RX\",\"n\":" + std::to_string(i) + ",\"p\":\"" + padding + "\"}\n");
    std::string out;
    ASSERT_TRUE(stream.take(id, out, NO_WAIT));
    // The notice of the loss comes first.
    EXPECT_TRUE(out.starts_with("event: dropped\n"));
    const Taken taken = split(out);
    EXPECT_GT(taken.dropped, 0U);
    // Some lines are dropped, but never all of them.
    EXPECT_LT(taken.dropped, static_cast<std::uint64_t>(lines));
    // The newest are kept, whole and in order.
    EXPECT_THAT(taken.events, HasSubstr("\"n\":" + std::to_string(lines - 1) + ","));
    EXPECT_THAT(taken.events, Not(HasSubstr("\"n\":0,")));
    // Every pushed line is either delivered or counted as dropped.
    EXPECT_EQ(taken.count + taken.dropped, static_cast<std::uint64_t>(lines));
    // Told once.
    EXPECT_EQ(takeAll(stream, id).dropped, 0U);
}

TEST(EventStream, SlotsAreLimitedAndComeFreeOnUnsubscribe) {
    EventStream stream;
    EXPECT_FALSE(stream.hasSubscribers());
    std::vector<int> ids;
    for (int i = 0; i < EventStream::MAX_SUBSCRIBERS; ++i)
        ids.push_back(stream.subscribe(filter()));
    // One subscriber more than MAX_SUBSCRIBERS is refused with -1.
    EXPECT_EQ(stream.subscribe(filter()), -1);
    stream.unsubscribe(ids[3]);
    const int again = stream.subscribe(filter());
    // The freed slot is handed out again, so the id repeats.
    EXPECT_EQ(again, ids[3]);
    for (const int id : ids) stream.unsubscribe(id);
    EXPECT_FALSE(stream.hasSubscribers());
    // Nobody listens: the line goes nowhere, and a new subscriber starts empty.
    push(stream, "{\"event\":\"RX\"}\n");
    const int late = stream.subscribe(filter());
    // A new subscriber gets nothing that was pushed before it subscribed.
    EXPECT_EQ(takeAll(stream, late).count, 0U);
}

TEST(EventStream, TakeWaitsForALineAndEndsOnShutDown) {
    EventStream stream;
    const int id = stream.subscribe(filter());
    // The line arrives about 20 ms after take() begins, so take() has to wait for it.
    std::thread service([&] {
        std::this_thread::sleep_for(milliseconds(20));
        push(stream, "{\"event\":\"TX\"}\n", EventStream::TX);
    });
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    // take() can return true with nothing written, so the test loops until the line appears. The
    // 10-second cap bounds the test if the line never comes.
    while (out.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        ASSERT_TRUE(stream.take(id, out, milliseconds(5000)));
    service.join();
    EXPECT_EQ(out, "data: {\"event\":\"TX\"}\n\n");
    stream.shutDown();
    // After shutDown() a take() returns false even when it is given a wait.
    EXPECT_FALSE(stream.take(id, out, milliseconds(5000)));
}

// A request and its reply, 12 and 11 bytes long. The filters below take them as unit 1 with
// function code 3.
const std::uint8_t READ_ADU[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
const std::uint8_t REPLY_ADU[] = {0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 7};

FrameEndpoint peerEndpoint() {
    static sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(50000);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FrameEndpoint endpoint;
    endpoint.peer = reinterpret_cast<const sockaddr*>(&peer);
    endpoint.slot = 0;
    return endpoint;
}

SimulatorConfig tcpConfig() {
    SimulatorConfig config;
    config.protocol = PROTOCOL_TCP;
    return config;
}

TEST(StreamTrace, WritesTheTracesJsonLinesOnlyWhileSomebodyListens) {
    SimulatorConfig config = tcpConfig();
    // A text trace on the command line does not change the stream's format.
    config.trace.json = false;
    EventStream stream;
    StreamTrace trace(config, "1", stream);
    // Recorded before anyone has subscribed, so it never reaches the stream.
    trace.frameReceived(peerEndpoint(), READ_ADU, sizeof READ_ADU);
    // Passes three lines: the RX at 197, the TX at 198 and the exception TX at 200. OPEN and DROP
    // are not in the event list, the unit-not-served drop is about another unit, and the short
    // header drop names no unit.
    const int id = stream.subscribe(filter("1", "3", "RX,TX,DROP"));
    const std::uint8_t exceptionAdu[] = {0, 2, 0, 0, 0, 3, 1, 0x83, 2};
    const std::uint8_t otherUnitAdu[] = {0, 3, 0, 0, 0, 6, 2, 3, 0, 0, 0, 1};
    trace.connectionOpened(peerEndpoint());
    trace.frameReceived(peerEndpoint(), READ_ADU, sizeof READ_ADU);
    trace.replySent(peerEndpoint(), REPLY_ADU, sizeof REPLY_ADU, true);
    // An exception reply counts as its function code's.
    trace.replySent(peerEndpoint(), exceptionAdu, sizeof exceptionAdu, true);
    trace.frameDropped(peerEndpoint(), DropReason::UNIT_NOT_SERVED, otherUnitAdu,
                       sizeof otherUnitAdu);
    // Names no unit.
    trace.frameDropped(peerEndpoint(), DropReason::MBAP_HEADER_INVALID, READ_ADU, 4);
    // Nothing reaches the stream until the recorded events are formatted.
    trace.formatRecorded();
    const Taken taken = takeAll(stream, id);
    EXPECT_EQ(taken.count, 3U) << taken.events;
    EXPECT_THAT(taken.events, HasSubstr("data: {\"time\":\""));
    EXPECT_THAT(taken.events,
                HasSubstr("\"transport\":\"tcp\",\"peer\":\"127.0.0.1\",\"port\":50000,\"slot\":0,"
                          "\"event\":\"RX\",\"length\":12,\"hex\":\"000100000006010300000001\""));
    EXPECT_THAT(taken.events, HasSubstr("\"event\":\"TX\",\"length\":11"));
    EXPECT_THAT(taken.events, HasSubstr("\"exception\":2"));
    EXPECT_THAT(taken.events, Not(HasSubstr("OPEN")));
    EXPECT_THAT(taken.events, Not(HasSubstr("DROP")));
}

// The device leg is replayed in order with the masters' lines, its requests and replies read
// with the device's framing (RTU here, behind a TCP master) for the filters.
TEST(StreamTrace, ReplaysTheDeviceLegInOrderWithItsFacts) {
    EventStream stream;
    StreamTrace trace(tcpConfig(), "1", stream);
    UpstreamEndpoint device;
    device.transport = UpstreamEndpoint::Transport::RTU;
    device.device = "/dev/ttyUSB0";
    // The device leg is read with RTU framing, while the masters use TCP.
    trace.setUpstream(device, 500);
    const int unit1 = stream.subscribe(filter("1", "3"));
    // The leg's other lines name no unit: only a filter on events alone takes them.
    const int failures = stream.subscribe(filter("", "", "DEV_TIMEOUT,DEV_REFUSED"));
    const std::uint8_t request[] = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
    const std::uint8_t reply[] = {1, 3, 2, 0, 7, 0xF9, 0x86};
    const std::uint8_t otherUnit[] = {2, 3, 0, 0, 0, 1, 0x84, 0x39};
    trace.frameReceived(peerEndpoint(), READ_ADU, sizeof READ_ADU);
    trace.upstreamRequestSent(7, request, sizeof request);
    trace.upstreamReplyReceived(7, reply, sizeof reply, 1234);
    // Ticket 8's request is for unit 2, so its request line stays out of the unit-1 stream.
    trace.upstreamRequestSent(8, otherUnit, sizeof otherUnit);
    trace.upstreamTimeout(8);
    trace.upstreamLink(UpstreamLinkEvent::LOST);
    trace.formatRecorded();

    const Taken taken = takeAll(stream, unit1);
    // Three lines in total: the master's RX, then DEV_TX and DEV_RX for ticket 7.
    EXPECT_EQ(taken.count, 3U) << taken.events;
    const std::size_t rx = taken.events.find("\"event\":\"RX\"");
    const std::size_t devTx = taken.events.find("\"event\":\"DEV_TX\",\"ticket\":7");
    const std::size_t devRx = taken.events.find("\"event\":\"DEV_RX\",\"ticket\":7");
    // Only devRx is asserted to be found. A missing rx or devTx would give npos and fail the order
    // checks that follow.
    ASSERT_NE(devRx, std::string::npos) << taken.events;
    EXPECT_LT(rx, devTx);
    EXPECT_LT(devTx, devRx);
    EXPECT_THAT(taken.events, HasSubstr("\"latency_us\":1234"));
    // The device reply appears in upper-case hex, including its two trailing bytes.
    EXPECT_THAT(taken.events, HasSubstr("\"hex\":\"0103020007F986\""));

    const Taken failed = takeAll(stream, failures);
    EXPECT_EQ(failed.count, 1U) << failed.events;
    EXPECT_THAT(failed.events, HasSubstr("\"event\":\"DEV_TIMEOUT\",\"ticket\":8"));
}

// The service thread writes while an HTTP thread reads: run under ThreadSanitizer, this
// shows the hand-over free of data races; in any build, that counts only grow and that
// every line arrives or is counted as dropped.
TEST(HttpHandOver, ServiceThreadWritesWhileAnHttpThreadReads) {
    const TransportTraits& tcp = transportTraits(PROTOCOL_TCP);
    MetricsObserver metrics(tcp);
    EventStream stream;
    // Only the RX lines pass this filter, so exactly REQUESTS lines are either delivered or
    // dropped.
    const int id = stream.subscribe(filter("", "", "RX"));
    constexpr int REQUESTS = 20000;
    std::atomic<bool> done{false};
    std::thread service([&] {
        for (int i = 0; i < REQUESTS; ++i) {
            metrics.frameReceived(peerEndpoint(), READ_ADU, sizeof READ_ADU);
            metrics.replySent(peerEndpoint(), REPLY_ADU, sizeof REPLY_ADU, true);
            push(stream, "{\"event\":\"RX\",\"n\":" + std::to_string(i) + "}\n");
            push(stream, "{\"event\":\"TX\"}\n", EventStream::TX);
        }
        done = true;
    });
    std::uint64_t lastReceived = 0;
    Taken taken;
    std::string out;
    // last is read before take(), so after the service thread finishes there is still one more
    // take() to collect what remains.
    for (bool last = false; !last;) {
        last = done.load();
        MetricsSnapshot snapshot;
        metrics.snapshot(snapshot);
        // A snapshot read while the other thread writes must never go backwards.
        EXPECT_GE(snapshot.received, lastReceived);
        lastReceived = snapshot.received;
        out.clear();
        ASSERT_TRUE(stream.take(id, out, milliseconds(1)));
        taken = split(out, taken);
    }
    service.join();
    MetricsSnapshot final;
    metrics.snapshot(final);
    EXPECT_EQ(final.received, static_cast<std::uint64_t>(REQUESTS));
    EXPECT_EQ(final.replies, static_cast<std::uint64_t>(REQUESTS));
    EXPECT_EQ(taken.count + taken.dropped, static_cast<std::uint64_t>(REQUESTS));
}

// Lines as a trace writes them.
struct LineList final : TraceSink {
    std::vector<std::string> lines;
    // Keeps each line exactly as the trace writes it, trailing newline included.
    void line(std::string_view text) override { lines.emplace_back(text); }
    void flush() override {}
};

struct OneRule final : FaultInjector {
    // decide() returns a default FaultAction. Only ruleText matters here; it shows up as
    // rule_text.
    FaultAction decide(int, const std::uint8_t[], std::size_t) override { return {}; }
    void fillJunk(std::uint8_t[], std::size_t) override {}
    [[nodiscard]] const char* ruleText(std::int32_t) const override { return "fc=3 exception=2"; }
};

FrameEndpoint slotEndpoint(int slot) {
    FrameEndpoint endpoint = peerEndpoint();
    endpoint.slot = slot;
    return endpoint;
}

FrameEndpoint v6Endpoint() {
    // Static for the same reason as in peerEndpoint, here with an IPv6 loopback peer in slot 2.
    static sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(50001);
    peer.sin6_addr = in6addr_loopback;
    FrameEndpoint endpoint;
    endpoint.peer = reinterpret_cast<const sockaddr*>(&peer);
    endpoint.slot = 2;
    return endpoint;
}

// "HH:MM:SS.uuuuuu" now, as a trace line shows it.
std::string clockText() {
    TraceLine line(true);
    line.begin();
    const std::string text(line.finish());
    // Characters 9 to 23 of a JSON line: the fixed-width time that follows the opening {"time":".
    // Because the width is fixed, the times compare correctly as strings.
    return text.substr(9, 15);
}

// The time of a JSON line, and the line without it.
std::string timeOf(const std::string& line) { return line.substr(9, 15); }
// Skips the 9-character prefix, the 15-character time and the closing quote, leaving the line from
// the comma that follows.
std::string withoutTime(const std::string& line) { return line.substr(25); }

// The events of a TCP session with TLS, faults and losses, each applied to an observer.
const std::vector<std::function<void(FrameObserver&)>>& sessionEvents() {
    static const std::uint8_t exceptionAdu[] = {0, 2, 0, 0, 0, 3, 1, 0x83, 2};
    static const std::uint8_t otherUnitAdu[] = {0, 3, 0, 0, 0, 6, 2, 3, 0, 0, 0, 1};
    // Built once and applied in the same order to both traces, so their lines can be compared one
    // by one.
    static const std::vector<std::function<void(FrameObserver&)>> events = {
        [](FrameObserver& o) { o.connectionOpened(peerEndpoint()); },
        [](FrameObserver& o) {
            // A subject containing quotes must come out in the stream exactly as the direct trace
            // writes it.
            o.connectionSecured(peerEndpoint(), "CN=master \"one\"", "operator");
        },
        [](FrameObserver& o) { o.connectionSecured(v6Endpoint(), "CN=other", nullptr); },
        [](FrameObserver& o) { o.frameReceived(peerEndpoint(), READ_ADU, sizeof READ_ADU); },
        [](FrameObserver& o) { o.replySent(peerEndpoint(), REPLY_ADU, sizeof REPLY_ADU, true); },
        [](FrameObserver& o) { o.frameReceived(v6Endpoint(), READ_ADU, sizeof READ_ADU); },
        [](FrameObserver& o) {
            o.faultInjected(v6Endpoint(), {FaultAction::Kind::EXCEPTION, 2, 150, 0});
        },
        [](FrameObserver& o) {
            // A fault action of kind NONE, applied to the same request as the one above.
            o.faultInjected(v6Endpoint(), {FaultAction::Kind::NONE, 0, 40, -1});
        },
        [](FrameObserver& o) { o.replyHeld(v6Endpoint(), 150); },
        [](FrameObserver& o) {
            // An exception reply that was not sent in one piece, unlike the others, which pass
            // true.
            o.replySent(v6Endpoint(), exceptionAdu, sizeof exceptionAdu, false);
        },
        [](FrameObserver& o) {
            o.frameDropped(peerEndpoint(), DropReason::UNIT_NOT_SERVED, otherUnitAdu,
                           sizeof otherUnitAdu);
        },
        [](FrameObserver& o) {
            // A 4-byte frame that is too short to carry a full header, from slot 3.
            o.frameDropped(slotEndpoint(3), DropReason::MBAP_HEADER_INVALID, READ_ADU, 4);
        },
        [](FrameObserver& o) { o.connectionClosed(slotEndpoint(3), CloseReason::FRAME_REFUSED); },
        [](FrameObserver& o) { o.requestRefused(peerEndpoint(), "reader"); },
        [](FrameObserver& o) { o.handshakeFailed(slotEndpoint(1), "certificate unknown"); },
        [](FrameObserver& o) {
            o.connectionClosed(slotEndpoint(1), CloseReason::HANDSHAKE_FAILED);
        },
        [](FrameObserver& o) { o.connectionClosed(peerEndpoint(), CloseReason::IDLE_TIMEOUT); },
        [](FrameObserver& o) { o.connectionsFull(); },
        [](FrameObserver& o) { o.datagramsLost(3); },
    };
    return events;
}

TEST(StreamTrace, ReplaysEveryEventAsADirectTraceWritesItAtTheTimeItHappened) {
    SimulatorConfig config = tcpConfig();
    // Turns on TLS, so that the secured and handshake events have their setting.
    config.security.enabled = true;
    OneRule rules;
    LineList direct;
    // The direct trace writes each line as its event occurs; the stream trace only records until
    // formatRecorded() runs.
    FrameTrace directTrace(config, "1", direct);
    directTrace.setFaultInjector(&rules);
    EventStream stream;
    StreamTrace trace(config, "1", stream);
    trace.setFaultInjector(&rules);
    const int id = stream.subscribe(filter());
    const std::string before = clockText();
    for (const auto& event : sessionEvents()) {
        event(directTrace);
        event(trace);
    }
    const std::string after = clockText();
    // Formatted later than they happened: the lines still show when.
    std::this_thread::sleep_for(milliseconds(20));
    trace.formatRecorded();
    std::string out;
    ASSERT_TRUE(stream.take(id, out, NO_WAIT));
    std::vector<std::string> replayed;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find("\n\n", at);
        // Cuts the "data: " prefix and adds back the newline that the direct lines end with.
        replayed.push_back(out.substr(at + 6, end - at - 6) + "\n");
        at = end + 2;
    }
    // Every event is replayed, since this subscriber's filter takes everything.
    ASSERT_EQ(replayed.size(), direct.lines.size());
    for (std::size_t i = 0; i < replayed.size(); ++i) {
        EXPECT_EQ(withoutTime(replayed[i]), withoutTime(direct.lines[i]));
        EXPECT_GE(timeOf(replayed[i]), before) << replayed[i];
        EXPECT_LE(timeOf(replayed[i]), after) << replayed[i];
    }
    EXPECT_THAT(out, HasSubstr("\"rule_text\":\"fc=3 exception=2\""));
    EXPECT_THAT(out, HasSubstr("\"tls_error\":\"certificate unknown\""));
    EXPECT_THAT(out, HasSubstr("\"drop_reason\":\"mbap_header_invalid\""));
}

TEST(StreamTrace, AFullRingLosesRecordsAndTheStreamsAreToldHowMany) {
    const SimulatorConfig config = tcpConfig();
    EventStream stream;
    // The fourth argument sets a small record ring, which 200 frames overflow before the formatter
    // runs.
    StreamTrace trace(config, "1", stream, 4096);
    const int id = stream.subscribe(filter());
    constexpr int EVENTS = 200;
    for (int i = 0; i < EVENTS; ++i) trace.frameReceived(peerEndpoint(), READ_ADU, sizeof READ_ADU);
    trace.formatRecorded();
    Taken taken = takeAll(stream, id);
    EXPECT_GT(taken.count, 0U);
    EXPECT_GT(taken.dropped, 0U);
    // Each recorded frame either arrives or is counted as lost.
    EXPECT_EQ(taken.count + taken.dropped, static_cast<std::uint64_t>(EVENTS));
    // Room again once the formatter caught up.
    trace.frameReceived(peerEndpoint(), READ_ADU, sizeof READ_ADU);
    trace.formatRecorded();
    taken = takeAll(stream, id);
    EXPECT_EQ(taken.count, 1U);
    EXPECT_EQ(taken.dropped, 0U);
}

// The service thread records while the formatter thread replays and an HTTP thread reads:
// under ThreadSanitizer this shows the hand-over free of data races; in any build, that every
// event arrives in order or is counted as lost.
TEST(HttpHandOver, ServiceThreadRecordsWhileTheFormatterReplays) {
    const SimulatorConfig config = tcpConfig();
    EventStream stream;
    StreamTrace trace(config, "1", stream);
    const int id = stream.subscribe(filter("", "", "RX"));
    // From here on a formatter thread replays the records, rather than the test calling
    // formatRecorded().
    trace.startFormatter();
    constexpr int REQUESTS = 20000;
    std::atomic<bool> done{false};
    std::thread service([&] {
        for (int i = 0; i < REQUESTS; ++i) {
            trace.frameReceived(peerEndpoint(), READ_ADU, sizeof READ_ADU);
            trace.replySent(peerEndpoint(), REPLY_ADU, sizeof REPLY_ADU, true);
        }
        done = true;
    });
    Taken taken;
    std::string out;
    // Drains while the service thread runs. Whatever is still queued is collected after
    // stopFormatter() by the final take at 469.
    while (!done.load()) {
        out.clear();
        ASSERT_TRUE(stream.take(id, out, milliseconds(1)));
        taken = split(out, taken);
    }
    service.join();
    // Stops the formatter, so that no further records reach the stream before the final take.
    trace.stopFormatter();
    out.clear();
    ASSERT_TRUE(stream.take(id, out, NO_WAIT));
    taken = split(out, taken);
    // Lost records are counted for every subscriber, whatever its filter.
    EXPECT_GE(taken.count + taken.dropped, static_cast<std::uint64_t>(REQUESTS));
    // More lines than requests were sent would mean a duplicate.
    EXPECT_LE(taken.count, static_cast<std::uint64_t>(REQUESTS));
    // The TX records are formatted too, but none gets past the RX filter.
    EXPECT_THAT(taken.events, Not(HasSubstr("\"TX\"")));
}

}  // namespace
