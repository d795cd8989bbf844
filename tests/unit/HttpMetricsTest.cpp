/*
 * Tests the metrics chain of the HTTP side. FrameHead reads unit, function and exception code from
 * a frame in TCP, RTU or ASCII framing; MetricsObserver turns connection, frame, reply, drop,
 * fault and upstream events into counters and latency buckets that snapshot() copies out;
 * ObserverTee forwards each event to two observers. PrometheusText and CountersJson render a
 * MetricsSnapshot as exposition text and as one JSON object. Reply latency is timed per connection
 * slot from a received request to its reply, and upstream counters show in either output only
 * after watchUpstream has been given a gate.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/http/CountersJson.h"
#include "app/http/FrameHead.h"
#include "app/http/MetricsObserver.h"
#include "app/http/ObserverTee.h"
#include "app/http/PrometheusText.h"
#include "app/upstream/UpstreamGate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::HasSubstr;

// Framing traits for MODBUS/TCP, used by every observer built here.
const TransportTraits& TCP = transportTraits(PROTOCOL_TCP);

// A MODBUS/TCP ADU around unit id and PDU.
Bytes adu(std::uint16_t transaction, const Bytes& unitAndPdu) {
    // MBAP header: transaction id big-endian, protocol id 0, length high byte 0 and low byte the
    // unit id plus PDU size, e.g. {1, 3, 0, 0, 0, 1} gives length 6. Only sizes up to 255 fit,
    // which every caller here keeps to.
    Bytes frame{static_cast<std::uint8_t>(transaction >> 8),
                static_cast<std::uint8_t>(transaction),
                0,
                0,
                0,
                static_cast<std::uint8_t>(unitAndPdu.size())};
    frame.insert(frame.end(), unitAndPdu.begin(), unitAndPdu.end());
    return frame;
}

FrameEndpoint connection(int slot) {
    // One static address serves every endpoint, so peer stays valid after return; endpoints differ
    // only in slot, which is what tells connections apart in these tests.
    static sockaddr_in peer{};
    peer.sin_family = AF_INET;
    FrameEndpoint endpoint;
    endpoint.peer = reinterpret_cast<const sockaddr*>(&peer);
    endpoint.slot = slot;
    return endpoint;
}

// snapshot fills an out-parameter; this wraps it into a returned value.
MetricsSnapshot snapshotOf(const MetricsObserver& observer) {
    MetricsSnapshot snapshot;
    observer.snapshot(snapshot);
    return snapshot;
}

TEST(FrameHead, FindsUnitFunctionAndExceptionInEveryFraming) {
    struct Case {
        SimulatorProtocol protocol;
        std::string bytes;
        bool unframed;
        bool valid;
        int unit, function, exception;
    };
    // An exception code is read only after a function with its high bit set, e.g. 0x83 followed by
    // 2. A TCP frame whose length field disagrees with its size, a framed RTU frame of three
    // bytes, or ASCII with a non-hex character is invalid and reports 0 for all three codes;
    // unframed marks bytes taken without the trailing check bytes, so two RTU bytes suffice.
    const Case cases[] = {
        {PROTOCOL_TCP, std::string("\0\1\0\0\0\6\x11\3\0\0\0\1", 12), false, true, 0x11, 3, 0},
        {PROTOCOL_TCP, std::string("\0\1\0\0\0\3\x11\x83\2", 9), false, true, 0x11, 0x83, 2},
        // The length field does not match: a piece, not a frame.
        {PROTOCOL_TCP, std::string("\0\1\0\0\0\7\x11\3\0\0\0\1", 12), false, false, 0, 0, 0},
        {PROTOCOL_RTU, std::string("\5\6\0\1\0\3\xAA\xBB", 8), false, true, 5, 6, 0},
        {PROTOCOL_RTU, std::string("\5\x86\3\xAA\xBB", 5), false, true, 5, 0x86, 3},
        {PROTOCOL_RTU, std::string("\5\xAA\xBB", 3), false, false, 0, 0, 0},
        {PROTOCOL_RTU, std::string("\7\x10", 2), true, true, 7, 0x10, 0},
        {PROTOCOL_ASCII, "0103000A0001F1", false, true, 1, 3, 0},
        {PROTOCOL_ASCII, ":018302FA\r\n", false, true, 1, 0x83, 2},
        {PROTOCOL_ASCII, "01G3000A0001F1", false, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const FrameHead head = FrameHead::read(
            transportTraits(c.protocol), reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
            c.bytes.size(), c.unframed);
        EXPECT_EQ(head.valid, c.valid);
        EXPECT_EQ(head.unit, c.unit);
        EXPECT_EQ(head.function, c.function);
        EXPECT_EQ(head.exception, c.exception);
    }
}

TEST(MetricsObserver, CountsRequestsRepliesDropsClosesAndFaults) {
    MetricsObserver metrics(TCP);
    const Bytes read = adu(1, {1, 3, 0, 0, 0, 1});
    const Bytes reply = adu(1, {1, 3, 2, 0, 7});
    const Bytes refused = adu(2, {1, 0x86, 2});
    metrics.connectionOpened(connection(0));
    metrics.frameReceived(connection(0), read.data(), read.size());
    metrics.replySent(connection(0), reply.data(), reply.size(), true);
    metrics.frameReceived(connection(0), read.data(), read.size());
    FaultAction action;
    action.kind = FaultAction::Kind::EXCEPTION;
    action.rule = 1;
    metrics.faultInjected(connection(0), action);
    metrics.replySent(connection(0), refused.data(), refused.size(), true);
    // A dropped request is counted under its reason and does not add to replies.
    metrics.frameDropped(connection(0), DropReason::UNIT_NOT_SERVED, read.data(), read.size());
    metrics.replyHeld(connection(0), 20);
    // Lost datagrams are counted as overflowed, 3 here.
    metrics.datagramsLost(3);
    // A master refused at accept was never open: the open count stays right.
    metrics.connectionClosed(connection(1), CloseReason::MASTER_REJECTED);
    // openConnections is 1: the close of a master rejected at accept does not lower it.
    const MetricsSnapshot open = snapshotOf(metrics);
    EXPECT_EQ(open.openConnections, 1U);
    metrics.connectionClosed(connection(0), CloseReason::PEER_CLOSED);

    const MetricsSnapshot m = snapshotOf(metrics);
    EXPECT_EQ(m.received, 2U);
    EXPECT_EQ(m.requests[3], 2U);
    EXPECT_EQ(m.replies, 2U);
    // exceptions[0] counts plain replies, exceptions[2] the refused reply's exception code 2.
    EXPECT_EQ(m.exceptions[0], 1U);
    EXPECT_EQ(m.exceptions[2], 1U);
    EXPECT_EQ(m.drops[static_cast<int>(DropReason::UNIT_NOT_SERVED)], 1U);
    EXPECT_EQ(m.overflowed, 3U);
    EXPECT_EQ(m.faults, 1U);
    EXPECT_EQ(m.faultsByRule[1], 1U);
    EXPECT_EQ(m.held, 1U);
    EXPECT_EQ(m.opened, 1U);
    EXPECT_EQ(m.closed[static_cast<int>(CloseReason::PEER_CLOSED)], 1U);
    EXPECT_EQ(m.closed[static_cast<int>(CloseReason::MASTER_REJECTED)], 1U);
    EXPECT_EQ(m.openConnections, 0U);
    // Both replies followed a request: two latencies, each well within the last bound.
    std::uint64_t timed = 0;
    // Sums every bucket, including the last, to count the timed replies.
    for (const std::uint64_t count : m.latencyBuckets) timed += count;
    EXPECT_EQ(timed, 2U);
    EXPECT_EQ(m.latencyBuckets[MetricsSnapshot::LATENCY_BUCKETS - 1], 0U);
}

// The reply on slot 1 has no request there, and the drop on slot 0 ends the timing of that
// request, so the later reply on slot 0 is not timed either and no latency is recorded.
TEST(MetricsObserver, TimesARequestOnlyUntilItsReplyOrDrop) {
    MetricsObserver metrics(TCP);
    const Bytes read = adu(1, {1, 3, 0, 0, 0, 1});
    const Bytes reply = adu(1, {1, 3, 2, 0, 7});
    // A reply with no request before it on its connection (slot 1), and one after a drop.
    metrics.frameReceived(connection(0), read.data(), read.size());
    metrics.replySent(connection(1), reply.data(), reply.size(), true);
    metrics.frameDropped(connection(0), DropReason::FRAME_TOO_LONG, read.data(), read.size());
    metrics.replySent(connection(0), reply.data(), reply.size(), true);
    std::uint64_t timed = 0;
    for (const std::uint64_t count : snapshotOf(metrics).latencyBuckets) timed += count;
    EXPECT_EQ(timed, 0U);
}

TEST(ObserverTee, HandsEveryEventToBoth) {
    MetricsObserver first(TCP);
    MetricsObserver second(TCP);
    ObserverTee tee(first, second);
    const Bytes read = adu(1, {1, 3, 0, 0, 0, 1});
    tee.connectionOpened(connection(0));
    tee.frameReceived(connection(0), read.data(), read.size());
    // The request bytes are sent back as the reply; the count does not depend on their content.
    tee.replySent(connection(0), read.data(), read.size(), true);
    tee.datagramsLost(2);
    for (const MetricsObserver* metrics : {&first, &second}) {
        const MetricsSnapshot m = snapshotOf(*metrics);
        EXPECT_EQ(m.opened, 1U);
        EXPECT_EQ(m.received, 1U);
        EXPECT_EQ(m.replies, 1U);
        EXPECT_EQ(m.overflowed, 2U);
    }
}

// The value of the sample whose line starts with name (labels included).
std::string sampleValue(const std::string& text, const std::string& name) {
    // Looks for a newline, the name and a space, so a name that only prefixes a longer one is not
    // matched, nor a sample on the very first line; returns "missing" when absent. start skips
    // newline, name and space, e.g. "\nfoo 2\n" with name foo yields "2".
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return "missing";
    const std::size_t start = at + name.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

TEST(PrometheusText, WritesFamiliesCountersAndACumulativeHistogram) {
    MetricsSnapshot m;
    m.received = 5;
    m.requests[3] = 4;
    m.requests[16] = 1;
    m.exceptions[0] = 3;
    m.exceptions[2] = 1;
    m.drops[static_cast<int>(DropReason::CHECKSUM_MISMATCH)] = 2;
    m.faultsByRule[0] = 6;
    m.openConnections = 2;
    m.latencyBuckets[0] = 1;  // <= 50 us
    m.latencyBuckets[4] = 2;  // <= 1 ms
    // Buckets are written cumulatively: le 0.00005 holds bucket 0 (1), le 0.001 adds bucket 4 (1 +
    // 2 = 3), and +Inf adds the last bucket (4), which equals the count. 2500000000 ns prints as
    // 2.500000000 seconds.
    m.latencyBuckets[MetricsSnapshot::LATENCY_BUCKETS - 1] = 1;
    m.latencySumNs = 2500000000;
    const std::string text = PrometheusText::format(m);

    EXPECT_THAT(text, HasSubstr("# HELP kelvro_requests_total "));
    EXPECT_THAT(text, HasSubstr("# TYPE kelvro_requests_total counter\n"));
    EXPECT_THAT(text, HasSubstr("# TYPE kelvro_open_connections gauge\n"));
    EXPECT_THAT(text, HasSubstr("# TYPE kelvro_reply_latency_seconds histogram\n"));
    EXPECT_EQ(sampleValue(text, "kelvro_frames_received_total"), "5");
    EXPECT_EQ(sampleValue(text, "kelvro_requests_total{function_code=\"3\"}"), "4");
    EXPECT_EQ(sampleValue(text, "kelvro_requests_total{function_code=\"16\"}"), "1");
    EXPECT_EQ(sampleValue(text, "kelvro_replies_total{exception_code=\"none\"}"), "3");
    EXPECT_EQ(sampleValue(text, "kelvro_replies_total{exception_code=\"2\"}"), "1");
    // Every reason is listed, also at 0.
    EXPECT_EQ(sampleValue(text, "kelvro_drops_total{reason=\"checksum_mismatch\"}"), "2");
    EXPECT_EQ(sampleValue(text, "kelvro_drops_total{reason=\"frame_too_long\"}"), "0");
    EXPECT_EQ(sampleValue(text, "kelvro_closes_total{reason=\"idle_timeout\"}"), "0");
    EXPECT_EQ(sampleValue(text, "kelvro_faults_total{rule=\"1\"}"), "6");
    EXPECT_EQ(sampleValue(text, "kelvro_open_connections"), "2");
    EXPECT_EQ(sampleValue(text, "kelvro_reply_latency_seconds_bucket{le=\"0.00005\"}"), "1");
    EXPECT_EQ(sampleValue(text, "kelvro_reply_latency_seconds_bucket{le=\"0.0005\"}"), "1");
    EXPECT_EQ(sampleValue(text, "kelvro_reply_latency_seconds_bucket{le=\"0.001\"}"), "3");
    EXPECT_EQ(sampleValue(text, "kelvro_reply_latency_seconds_bucket{le=\"1\"}"), "3");
    EXPECT_EQ(sampleValue(text, "kelvro_reply_latency_seconds_bucket{le=\"+Inf\"}"), "4");
    EXPECT_EQ(sampleValue(text, "kelvro_reply_latency_seconds_count"), "4");
    EXPECT_EQ(sampleValue(text, "kelvro_reply_latency_seconds_sum"), "2.500000000");
    // The text ends in a newline after its last sample.
    EXPECT_EQ(text.back(), '\n');
}

TEST(PrometheusText, EscapesLabelValues) {
    std::string out;
    // Backslash, double quote and newline each become a backslash escape.
    PrometheusText::appendLabelValue(out, "a\\b\"c\nd");
    EXPECT_EQ(out, "a\\\\b\\\"c\\nd");
}

TEST(CountersJson, HasTheKeysOfTheTracesCountersLine) {
    MetricsSnapshot m;
    m.received = 12;
    m.replies = 11;
    m.exceptions[0] = 10;
    m.exceptions[2] = 1;
    m.drops[static_cast<int>(DropReason::CHECKSUM_MISMATCH)] = 1;
    m.overflowed = 4;
    m.faults = 3;
    m.opened = 1;
    m.closed[static_cast<int>(CloseReason::PEER_CLOSED)] = 1;
    // Zero entries are left out of the maps, plain replies in exceptions[0] are not listed, and
    // overflowed shows as receive_buffer_overflow under drops; no upstream key appears without a
    // watched gate.
    EXPECT_EQ(CountersJson::format(m),
              "{\"rx\":12,\"tx\":11,\"exceptions\":{\"2\":1},"
              "\"drops\":{\"checksum_mismatch\":1,\"receive_buffer_overflow\":4},\"faults\":3,"
              "\"held\":0,\"opened\":1,\"closed\":{\"peer_closed\":1}}");
    EXPECT_EQ(CountersJson::format(MetricsSnapshot{}),
              "{\"rx\":0,\"tx\":0,\"exceptions\":{},\"drops\":{},\"faults\":0,\"held\":0,"
              "\"opened\":0,\"closed\":{}}");
}

TEST(MetricsObserver, CountsTheDeviceLegOnlyWithAPassThrough) {
    const Bytes request = adu(1, {1, 3, 0, 0, 0, 1});
    const Bytes reply = adu(1, {1, 3, 2, 0, 7});
    // The same upstream events go to both observers, so only watchUpstream makes the difference.
    const auto feed = [&](MetricsObserver& metrics) {
        metrics.upstreamRequestSent(1, request.data(), request.size());
        metrics.upstreamReplyReceived(1, reply.data(), reply.size(), 40);
        metrics.upstreamRequestSent(2, request.data(), request.size());
        metrics.upstreamReplyRefused(ReplyRefusal::TRANSACTION_ID, reply.data(), reply.size());
        metrics.upstreamTimeout(2);
        metrics.upstreamLink(UpstreamLinkEvent::LOST);
        metrics.upstreamLink(UpstreamLinkEvent::REESTABLISHED);
    };

    // Without --upstream nothing of it shows: /metrics and the counters stay as they were.
    MetricsObserver plain(TCP);
    feed(plain);
    // Comparing with an empty snapshot's output means even zero-valued upstream families must be
    // absent.
    EXPECT_EQ(PrometheusText::format(snapshotOf(plain)), PrometheusText::format(MetricsSnapshot{}));
    EXPECT_EQ(CountersJson::format(snapshotOf(plain)), CountersJson::format(MetricsSnapshot{}));

    UpstreamEndpoint endpoint;
    std::string error;
    // resolve returns an empty error string on success.
    ASSERT_TRUE(UpstreamEndpoint::parse("tcp://127.0.0.1:1", endpoint, error)) << error;
    ASSERT_EQ(endpoint.resolve(), "");
    const UpstreamGate gate(endpoint, UpstreamSettings{});
    MetricsObserver metrics(TCP);
    metrics.watchUpstream(gate);
    feed(metrics);
    const std::string text = PrometheusText::format(snapshotOf(metrics));
    EXPECT_EQ(sampleValue(text, "kelvro_upstream_requests_total"), "2");
    EXPECT_EQ(sampleValue(text, "kelvro_upstream_replies_total"), "1");
    EXPECT_EQ(sampleValue(text, "kelvro_upstream_timeouts_total"), "1");
    // Every reason is listed, also at 0; a reconnect is no error.
    EXPECT_EQ(sampleValue(text, "kelvro_upstream_errors_total{reason=\"transaction_id\"}"), "1");
    EXPECT_EQ(sampleValue(text, "kelvro_upstream_errors_total{reason=\"crc\"}"), "0");
    // LOST is counted as an error reason and REESTABLISHED as a reconnect; neither none nor
    // reestablished gets an error sample.
    EXPECT_EQ(sampleValue(text, "kelvro_upstream_errors_total{reason=\"lost\"}"), "1");
    EXPECT_EQ(sampleValue(text, "kelvro_upstream_errors_total{reason=\"none\"}"), "missing");
    EXPECT_EQ(sampleValue(text, "kelvro_upstream_errors_total{reason=\"reestablished\"}"),
              "missing");
    EXPECT_EQ(sampleValue(text, "kelvro_upstream_reconnects_total"), "1");
    EXPECT_EQ(sampleValue(text, "kelvro_upstream_gateway_exceptions_total{exception_code=\"11\"}"),
              "1");
    EXPECT_EQ(sampleValue(text, "kelvro_upstream_latency_seconds_bucket{le=\"0.00005\"}"), "1");
    EXPECT_EQ(sampleValue(text, "kelvro_upstream_latency_seconds_count"), "1");
    // The reply time 40 is taken as microseconds: it falls in the 50 us bucket and sums to
    // 0.000040000 s.
    EXPECT_EQ(sampleValue(text, "kelvro_upstream_latency_seconds_sum"), "0.000040000");
    EXPECT_THAT(CountersJson::format(snapshotOf(metrics)),
                HasSubstr(",\"upstream\":{\"tx\":2,\"rx\":1,\"timeouts\":1,"
                          "\"refused\":{\"transaction_id\":1},"
                          "\"link\":{\"lost\":1,\"reestablished\":1},\"busy\":0,"
                          "\"unreachable\":0}}"));
}

}  // namespace
