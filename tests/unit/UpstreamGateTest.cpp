/*
 * Drives UpstreamGate against fake devices on loopback and a pseudo-terminal, checking how it
 * passes requests upstream and hands replies back. Each test submits frames under tickets, then
 * pumps the gate with driveGate until the recorder, which is both the reply sink and usually the
 * observer, shows the expected sends, replies, refusals and link events. In these tests the gate
 * numbers its own transaction ids from 1 and keeps one exchange on the line at a time. It answers
 * silence and lost links with exception frames it builds itself, and it reconnects after drops.
 * The last test checks the blocking UpstreamClient's exchange and its failure texts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "SerialTestSupport.h"
#include "UpstreamTestSupport.h"
#include "app/upstream/UpstreamClient.h"
#include "app/upstream/UpstreamGate.h"

namespace {

// Frames as submitted and passed back, without transport framing; the bad-reply cases vary the
// unit byte 0x11 and the function byte 0x03. The last two are the gate's own exception replies:
// 0x0B for a target that stays silent and 0x0A for a path it cannot reach.
const WireBytes READ_2 = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x02};
const WireBytes READ_2_REPLY = {0x11, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78};
const WireBytes READ_2_TIMED_OUT = {0x11, 0x83, 0x0B};
const WireBytes READ_2_UNREACHABLE = {0x11, 0x83, 0x0A};

// Default settings with only the reply time-out changed.
UpstreamSettings withTimeout(std::uint32_t ms) {
    UpstreamSettings settings;
    settings.timeoutMs = ms;
    return settings;
}

class UpstreamGateTcp : public ::testing::Test {
  protected:
    // The initializer reads device.port, which works only because device is declared before gate
    // and so is built first.
    UpstreamGateTcp()
        : gate(endpointOf("tcp://127.0.0.1:" + std::to_string(device.port)), withTimeout(300)) {
        gate.setObserver(&recorder);
    }

    // Submits, and lets the device take the request off the wire.
    WireBytes submitToDevice(std::uint64_t ticket, const WireBytes& frame) {
        submitAndSend(ticket, frame);
        return device.receive();
    }
    // Submits and runs the gate until the request is on the wire.
    void submitAndSend(std::uint64_t ticket, const WireBytes& frame) {
        // Counting the sends so far makes the wait end on this request's own send, not on an
        // earlier one.
        const std::size_t before = recorder.sent.size();
        EXPECT_EQ(gate.submit(ticket, frame.data(), frame.size()), 0);
        EXPECT_TRUE(driveGate(gate, recorder, [&] { return recorder.sent.size() > before; }));
    }
    bool replied(std::size_t count) {
        return driveGate(gate, recorder, [&] { return recorder.replies.size() >= count; });
    }

    FakeDevice device{SOCK_STREAM};
    GateRecorder recorder;
    UpstreamGate gate;
};

TEST_F(UpstreamGateTcp, PassesRequestAndReplyWithItsOwnTransactionIds) {
    // Ticket 7 is only the caller's handle; on the wire the gate uses its first transaction id, 1.
    EXPECT_EQ(gate.submit(7, READ_2.data(), READ_2.size()), 0);
    // The gate can connect and write before the device accepts, because the kernel completes the
    // connection into the listen backlog.
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.sent.empty(); }));
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(device.receive(), mbapAdu(1, READ_2));
    // Another transaction's reply is no answer to this request.
    device.send(mbapAdu(9, READ_2_REPLY));
    device.send(mbapAdu(1, READ_2_REPLY));
    ASSERT_TRUE(replied(1));
    EXPECT_EQ(recorder.replies[0].ticket, 7U);
    EXPECT_EQ(recorder.replies[0].frame, READ_2_REPLY);
    // Exactly one refusal, for the reply under id 9.
    EXPECT_EQ(recorder.refusals, std::vector<ReplyRefusal>{ReplyRefusal::TRANSACTION_ID});
    ASSERT_EQ(recorder.latencies.size(), 1U);
    // Latency is in microseconds, so this bound is 2 s.
    EXPECT_LT(recorder.latencies[0], 2'000'000U);

    // The next exchange takes id 2, and the device's own exception reply passes through unchanged.
    EXPECT_EQ(submitToDevice(8, READ_2), mbapAdu(2, READ_2));
    device.send(mbapAdu(2, {0x11, 0x83, 0x02}));
    ASSERT_TRUE(replied(2));
    EXPECT_EQ(recorder.replies[1].frame, (WireBytes{0x11, 0x83, 0x02}));
    // exchanges counts both completed exchanges; refused counts the one reply with the wrong id.
    const UpstreamGate::Counts counts = gate.counts();
    EXPECT_EQ(counts.exchanges, 2U);
    EXPECT_EQ(counts.refused, 1U);
    EXPECT_EQ(counts.timeouts, 0U);
}

TEST_F(UpstreamGateTcp, SilenceGivesGatewayTargetFailedAndALateReplyIsRefused) {
    const auto start = std::chrono::steady_clock::now();
    // The device never replies, so the gate must answer with its own time-out exception once the
    // 300 ms time-out has passed.
    submitAndSend(1, READ_2);
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(replied(1));
    const auto took = std::chrono::steady_clock::now() - start;
    // At least the time-out, less 10 ms of slack.
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_EQ(recorder.replies[0].frame, READ_2_TIMED_OUT);
    EXPECT_EQ(recorder.timeouts, 1);

    // Reads the unanswered request and only then replies under its id 1, after the gate has given
    // up; an empty receive sends nothing.
    const WireBytes late = device.receive();
    device.send(late.size() >= 6 ? mbapAdu(1, READ_2_REPLY) : WireBytes{});
    // Gives the late reply 100 ms to arrive and be refused without reaching the caller.
    driveGateFor(gate, recorder, 100);
    EXPECT_EQ(recorder.replies.size(), 1U);
    EXPECT_EQ(recorder.refusals, std::vector<ReplyRefusal>{ReplyRefusal::UNASKED});
    EXPECT_EQ(gate.counts().timeouts, 1U);
}

TEST_F(UpstreamGateTcp, BadRepliesAreNeverPassedOn) {
    // Each differs from a valid reply to READ_2 in one way. Each must be refused for its own
    // reason without ending the exchange.
    const WireBytes bad[] = {
        mbapAdu(1, {0x12, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78}),        // another unit
        mbapAdu(1, {0x11, 0x04, 0x04, 0x12, 0x34, 0x56, 0x78}),        // another function
        mbapAdu(1, {0x11, 0x03, 0x04, 0x12, 0x34, 0x56}),              // short
        mbapAdu(1, {0x11, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78, 0x9A}),  // long
    };
    submitAndSend(1, READ_2);
    ASSERT_TRUE(device.accept());
    // All four arrive while the single request waits, so the only reply passed on is the time-out.
    for (const WireBytes& reply : bad) device.send(reply);
    ASSERT_TRUE(replied(1));
    EXPECT_EQ(recorder.replies[0].frame, READ_2_TIMED_OUT);
    EXPECT_EQ(recorder.refusals,
              (std::vector<ReplyRefusal>{ReplyRefusal::WRONG_UNIT, ReplyRefusal::WRONG_FUNCTION,
                                         ReplyRefusal::SHORT, ReplyRefusal::LONG}));
}

TEST_F(UpstreamGateTcp, BrokenFramingClosesAndConnectsAgain) {
    submitAndSend(1, READ_2);
    ASSERT_TRUE(device.accept());
    // Byte 3 is the low byte of the MBAP protocol id, and setting it to 1 breaks the framing. The
    // gate refuses the reply, reports FRAMING_BROKEN and answers the pending request as
    // unreachable.
    WireBytes wrongProtocol = mbapAdu(1, READ_2_REPLY);
    wrongProtocol[3] = 1;
    device.send(wrongProtocol);
    ASSERT_TRUE(replied(1));
    EXPECT_EQ(recorder.replies[0].frame, READ_2_UNREACHABLE);
    EXPECT_TRUE(recorder.saw(UpstreamLinkEvent::FRAMING_BROKEN));
    EXPECT_EQ(recorder.refusals, std::vector<ReplyRefusal>{ReplyRefusal::PROTOCOL_ID});

    // The first connection already counted as one REESTABLISHED, so a count of two means the gate
    // has connected again.
    ASSERT_TRUE(driveGate(gate, recorder,
                          [&] { return recorder.count(UpstreamLinkEvent::REESTABLISHED) == 2; }));
    ASSERT_TRUE(device.accept());
    // Transaction ids carry on across the new connection: the next one is 2.
    EXPECT_EQ(submitToDevice(2, READ_2), mbapAdu(2, READ_2));
}

TEST_F(UpstreamGateTcp, DroppedConnectionIsMadeAgain) {
    submitAndSend(1, READ_2);
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(device.receive(), mbapAdu(1, READ_2));
    device.send(mbapAdu(1, READ_2_REPLY));
    ASSERT_TRUE(replied(1));

    // The gate reports the closed device side as LOST, then reconnects on its own.
    device.dropConnection();
    ASSERT_TRUE(driveGate(gate, recorder,
                          [&] { return recorder.count(UpstreamLinkEvent::REESTABLISHED) == 2; }));
    EXPECT_TRUE(recorder.saw(UpstreamLinkEvent::LOST));
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(submitToDevice(2, READ_2), mbapAdu(2, READ_2));
    device.send(mbapAdu(2, READ_2_REPLY));
    ASSERT_TRUE(replied(2));
    EXPECT_EQ(recorder.replies[1].frame, READ_2_REPLY);
}

TEST_F(UpstreamGateTcp, OneAtATimeInArrivalOrderAndForgottenRequestsDropped) {
    // All four requests queue before any pump, so none is on the wire yet.
    for (std::uint64_t ticket = 1; ticket <= 4; ++ticket) {
        WireBytes frame = READ_2;
        frame[3] = static_cast<std::uint8_t>(ticket);  // the address tells them apart
        EXPECT_EQ(gate.submit(ticket, frame.data(), frame.size()), 0);
    }
    // Forgetting a queued ticket removes it before it is sent, so address 2 never reaches the
    // device.
    gate.forget(2);
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.sent.empty(); }));
    ASSERT_TRUE(device.accept());
    std::vector<int> addresses;
    for (std::uint16_t id = 1; id <= 3; ++id) {
        const WireBytes request = device.receive();
        // Twelve bytes is the 6-byte MBAP header plus the 6-byte request; more would mean a second
        // request on the line.
        ASSERT_EQ(request.size(), 12U) << "one request on the line at a time";
        // request[9] is frame byte 3 after the 6-byte header, which holds the ticket.
        addresses.push_back(request[9]);
        // The one on the line when its master went away finishes, unseen.
        if (request[9] == 3) gate.forget(3);
        device.send(mbapAdu(id, READ_2_REPLY));
        // Lets the gate take the reply and put the next request on the wire.
        driveGateFor(gate, recorder, 20);
    }
    EXPECT_EQ(addresses, (std::vector<int>{1, 3, 4}));
    // Only tickets 1 and 4 are passed on, because 3 was forgotten while on the line and its reply
    // is dropped.
    ASSERT_TRUE(replied(2));
    EXPECT_EQ(recorder.replies[0].ticket, 1U);
    EXPECT_EQ(recorder.replies[1].ticket, 4U);
    // A further 30 ms shows that nothing more turns up.
    driveGateFor(gate, recorder, 30);
    EXPECT_EQ(recorder.replies.size(), 2U);
}

TEST_F(UpstreamGateTcp, FullQueueGivesServerBusy) {
    // Nothing leaves the queue without pumping, so QUEUE_CAPACITY submissions fill it. The next
    // one is refused at once with SERVER_BUSY and counted as busy.
    for (std::uint64_t ticket = 0; ticket < UpstreamGate::QUEUE_CAPACITY; ++ticket) {
        ASSERT_EQ(gate.submit(ticket, READ_2.data(), READ_2.size()), 0);
    }
    EXPECT_EQ(gate.submit(99, READ_2.data(), READ_2.size()), UpstreamGate::SERVER_BUSY);
    EXPECT_EQ(gate.counts().busy, 1U);
}

// Unit 0 is no broadcast on IP: the device's reply to it comes back.
TEST_F(UpstreamGateTcp, UnitZeroIsAnOrdinaryUnit) {
    const WireBytes write = {0x00, 0x06, 0x00, 0x01, 0x00, 0x05};
    submitAndSend(5, write);
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(device.receive(), mbapAdu(1, write));
    device.send(mbapAdu(1, write));
    ASSERT_TRUE(replied(1));
    EXPECT_EQ(recorder.replies[0].frame, write);
}

// A serial master's broadcast is one whatever the device: nobody answers it.
TEST(UpstreamGate, SerialMastersBroadcastToAnIpDevice) {
    FakeDevice device(SOCK_STREAM);
    UpstreamSettings settings = withTimeout(300);
    // With serialMasters set, unit 0 is taken as a broadcast.
    settings.serialMasters = true;
    GateRecorder recorder;
    // No observer is set here, so recorder.sent stays empty and the wait is on the reply instead.
    UpstreamGate gate(endpointOf("tcp://127.0.0.1:" + std::to_string(device.port)), settings);
    const WireBytes broadcast = {0x00, 0x06, 0x00, 0x01, 0x00, 0x05};
    EXPECT_EQ(gate.submit(5, broadcast.data(), broadcast.size()), 0);
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.replies.empty(); }));
    // An empty frame means nothing goes back to the master, yet the broadcast still reaches the
    // device.
    EXPECT_TRUE(recorder.replies[0].frame.empty());
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(device.receive(), mbapAdu(1, broadcast));
}

TEST(UpstreamGate, UnreachableDeviceGetsPathUnavailableUntilItAppears) {
    std::uint16_t port = 0;
    {
        // Binds a free loopback port and closes it when the block ends, leaving a port with no
        // listener.
        const FakeDevice probe(SOCK_STREAM);
        port = probe.port;
    }
    GateRecorder recorder;
    UpstreamGate gate(endpointOf("tcp://127.0.0.1:" + std::to_string(port)), withTimeout(300));
    gate.setObserver(&recorder);
    // Queued while the first connect is due; answered once it fails.
    EXPECT_EQ(gate.submit(1, READ_2.data(), READ_2.size()), 0);
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.replies.empty(); }));
    EXPECT_EQ(recorder.replies[0].frame, READ_2_UNREACHABLE);
    EXPECT_EQ(recorder.events, std::vector<UpstreamLinkEvent>{UpstreamLinkEvent::UNREACHABLE});
    // Once the device is known to be unreachable, new submissions are refused at once; unreachable
    // counts both the answered request and this refusal.
    EXPECT_EQ(gate.submit(2, READ_2.data(), READ_2.size()), UpstreamGate::GATEWAY_PATH_UNAVAILABLE);
    EXPECT_EQ(gate.counts().unreachable, 2U);

    // A device on the same port lets the gate's retries succeed.
    FakeDevice device(SOCK_STREAM, port);
    ASSERT_TRUE(
        driveGate(gate, recorder, [&] { return recorder.saw(UpstreamLinkEvent::REESTABLISHED); }));
    // Told once however often it was tried.
    EXPECT_EQ(recorder.count(UpstreamLinkEvent::UNREACHABLE), 1U);
    EXPECT_EQ(gate.submit(3, READ_2.data(), READ_2.size()), 0);
    ASSERT_TRUE(device.accept());
    const WireBytes request = device.receive();
    ASSERT_EQ(request.size(), 12U);
    // Replies under whatever transaction id the gate chose, read from the first two request bytes.
    device.send(mbapAdu(getBe16(request.data()), READ_2_REPLY));
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return recorder.replies.size() == 2; }));
    EXPECT_EQ(recorder.replies[1].frame, READ_2_REPLY);
}

TEST(UpstreamGate, UdpDeviceMatchedByTransactionId) {
    FakeDevice device(SOCK_DGRAM);
    GateRecorder recorder;
    UpstreamGate gate(endpointOf("udp://127.0.0.1:" + std::to_string(device.port)),
                      withTimeout(500));
    gate.setObserver(&recorder);
    EXPECT_EQ(gate.submit(1, READ_2.data(), READ_2.size()), 0);
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.sent.empty(); }));
    EXPECT_EQ(device.receive(), mbapAdu(1, READ_2));
    // The gate refuses the reply under id 2 by transaction id, and the one with a byte beyond its
    // MBAP length field by length; only the exact reply is passed on.
    device.send(mbapAdu(2, READ_2_REPLY));
    WireBytes longer = mbapAdu(1, READ_2_REPLY);
    longer.push_back(0);
    device.send(longer);
    device.send(mbapAdu(1, READ_2_REPLY));
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.replies.empty(); }));
    EXPECT_EQ(recorder.replies[0].frame, READ_2_REPLY);
    EXPECT_EQ(recorder.refusals, (std::vector<ReplyRefusal>{ReplyRefusal::TRANSACTION_ID,
                                                            ReplyRefusal::LENGTH_FIELD}));
}

// The host refuses the port (ICMP): the exchange ends at once, not at its time-out.
TEST(UpstreamGate, UdpPortRefusedGivesPathUnavailable) {
    std::uint16_t port = 0;
    {
        const FakeDevice probe(SOCK_DGRAM);
        port = probe.port;
    }
    GateRecorder recorder;
    UpstreamGate gate(endpointOf("udp://127.0.0.1:" + std::to_string(port)), withTimeout(2000));
    gate.setObserver(&recorder);
    EXPECT_EQ(gate.submit(1, READ_2.data(), READ_2.size()), 0);
    // A 1500 ms drive limit under the 2000 ms time-out shows that the exchange ended on the
    // refusal, not on the time-out.
    ASSERT_TRUE(driveGate(
        gate, recorder, [&] { return !recorder.replies.empty(); }, 1500));
    EXPECT_EQ(recorder.replies[0].frame, READ_2_UNREACHABLE);
    EXPECT_TRUE(recorder.saw(UpstreamLinkEvent::UNREACHABLE));
}

TEST(UpstreamGate, RtuOverTcpAddsAndChecksTheCrc) {
    FakeDevice device(SOCK_STREAM);
    GateRecorder recorder;
    UpstreamGate gate(endpointOf("rtu-over-tcp://127.0.0.1:" + std::to_string(device.port)),
                      withTimeout(500));
    gate.setObserver(&recorder);
    EXPECT_EQ(gate.submit(1, READ_2.data(), READ_2.size()), 0);
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.sent.empty(); }));
    ASSERT_TRUE(device.accept());
    // On rtu-over-tcp the frame goes out with a CRC and without an MBAP header.
    EXPECT_EQ(device.receive(), withCrc(READ_2));
    WireBytes badCrc = withCrc(READ_2_REPLY);
    // Flipping the last CRC byte makes the check fail, so the reply is refused and the exchange
    // keeps waiting.
    badCrc.back() ^= 0xFF;
    device.send(badCrc);
    driveGateFor(gate, recorder, 50);
    device.send(withCrc(READ_2_REPLY));
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.replies.empty(); }));
    EXPECT_EQ(recorder.replies[0].frame, READ_2_REPLY);
    EXPECT_EQ(recorder.refusals, std::vector<ReplyRefusal>{ReplyRefusal::BAD_CRC});
}

class UpstreamGateSerial : public ::testing::Test {
  protected:
    // Each test gets its own pseudo-terminal as the serial line.
    PseudoTerminal line;
    GateRecorder recorder;
};

TEST_F(UpstreamGateSerial, RtuRequestOnTheLineAndItsReplyBack) {
    UpstreamGate gate(endpointOf("rtu:" + std::string(line.path()) + ":115200:8N1"),
                      withTimeout(300));
    gate.setObserver(&recorder);
    EXPECT_EQ(gate.submit(1, READ_2.data(), READ_2.size()), 0);
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.sent.empty(); }));
    EXPECT_EQ(line.receive(30), withCrc(READ_2));
    // Another unit's frame, a silence, then the reply in two pieces.
    line.send(withCrc({0x12, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78}));
    // The 20 ms pause separates the other unit's frame from the reply.
    driveGateFor(gate, recorder, 20);
    const WireBytes reply = withCrc(READ_2_REPLY);
    line.send(WireBytes(reply.begin(), reply.begin() + 4));
    line.send(WireBytes(reply.begin() + 4, reply.end()));
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.replies.empty(); }));
    EXPECT_EQ(recorder.replies[0].frame, READ_2_REPLY);
    EXPECT_EQ(recorder.refusals, std::vector<ReplyRefusal>{ReplyRefusal::WRONG_UNIT});

    // Silence: 0x0B after the time-out, and the line is used again afterwards.
    EXPECT_EQ(gate.submit(2, READ_2.data(), READ_2.size()), 0);
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return recorder.replies.size() == 2; }));
    EXPECT_EQ(recorder.replies[1].frame, READ_2_TIMED_OUT);
    // The request for ticket 2 still reached the line, though nobody answered it.
    EXPECT_EQ(line.receive(30), withCrc(READ_2));
}

// Queued requests leave one at a time, each as soon as the reply before it has ended.
TEST_F(UpstreamGateSerial, QueueKeepsTheLineBusyOneExchangeAtATime) {
    UpstreamGate gate(endpointOf("rtu:" + std::string(line.path()) + ":115200:8N1"),
                      withTimeout(1000));
    gate.setObserver(&recorder);
    // All three are queued at once, and each must go out only after the reply before it has
    // arrived.
    for (std::uint64_t ticket = 1; ticket <= 3; ++ticket) {
        EXPECT_EQ(gate.submit(ticket, READ_2.data(), READ_2.size()), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t answered = 0; answered < 3; ++answered) {
        // Waits for send number answered + 1 before reading the line.
        ASSERT_TRUE(driveGate(gate, recorder, [&] { return recorder.sent.size() > answered; }));
        EXPECT_EQ(line.receive(5), withCrc(READ_2)) << "one request on the line at a time";
        line.send(withCrc(READ_2_REPLY));
        ASSERT_TRUE(driveGate(gate, recorder, [&] { return recorder.replies.size() > answered; }));
    }
    // Far below one time-out: nothing waited for more than the line's silence.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(recorder.replies[2].ticket, 3U);
    EXPECT_EQ(recorder.replies[2].frame, READ_2_REPLY);
}

TEST_F(UpstreamGateSerial, BroadcastRestsTheLineForTheTurnaround) {
    UpstreamSettings settings = withTimeout(300);
    // turnaroundMs rests the line after a broadcast, which gets no reply.
    settings.turnaroundMs = 150;
    UpstreamGate gate(endpointOf("rtu:" + std::string(line.path()) + ":115200:8N1"), settings);
    gate.setObserver(&recorder);
    const WireBytes broadcast = {0x00, 0x06, 0x00, 0x01, 0x00, 0x05};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.submit(1, broadcast.data(), broadcast.size()), 0);
    EXPECT_EQ(gate.submit(2, READ_2.data(), READ_2.size()), 0);
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.replies.empty(); }));
    // The broadcast is answered at once with an empty frame.
    EXPECT_TRUE(recorder.replies[0].frame.empty());
    EXPECT_EQ(line.receive(30), withCrc(broadcast));
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return recorder.sent.size() == 2; }));
    // The second request left no earlier than the 150 ms turnaround after the start.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(line.receive(30), withCrc(READ_2));
}

TEST_F(UpstreamGateSerial, AsciiRequestAndReplyWithTheirLrc) {
    UpstreamGate gate(endpointOf("ascii:" + std::string(line.path()) + ":115200:7E1"),
                      withTimeout(300));
    gate.setObserver(&recorder);
    EXPECT_EQ(gate.submit(1, READ_2.data(), READ_2.size()), 0);
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.sent.empty(); }));
    // LRC of 11 03 00 6B 00 02: 0x7F.
    EXPECT_EQ(line.receiveText(30), ":1103006B00027F\r\n");
    line.send(":11030412345678D5\r\n");  // wrong LRC
    line.send(":11030412345678D4\r\n");
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.replies.empty(); }));
    // The ASCII hex reply is handed back as the binary frame.
    EXPECT_EQ(recorder.replies[0].frame, READ_2_REPLY);
    EXPECT_EQ(recorder.refusals, std::vector<ReplyRefusal>{ReplyRefusal::BAD_LRC});
}

TEST(UpstreamGate, MissingSerialDeviceIsNotFatal) {
    GateRecorder recorder;
    // The device path does not exist. The gate answers as unreachable instead of failing, and it
    // refuses the next submission at once.
    UpstreamGate gate(endpointOf("rtu:/dev/kelvro-no-such-line"), withTimeout(300));
    gate.setObserver(&recorder);
    EXPECT_EQ(gate.submit(1, READ_2.data(), READ_2.size()), 0);
    ASSERT_TRUE(driveGate(gate, recorder, [&] { return !recorder.replies.empty(); }));
    EXPECT_EQ(recorder.replies[0].frame, READ_2_UNREACHABLE);
    EXPECT_EQ(gate.submit(2, READ_2.data(), READ_2.size()), UpstreamGate::GATEWAY_PATH_UNAVAILABLE);
}

TEST(UpstreamClient, ExchangesWithADeviceAndSaysWhyNot) {
    FakeDevice device(SOCK_STREAM);
    // Plays the device on a thread because exchange blocks: it answers the first request and reads
    // the second without answering.
    std::thread answer([&] {
        if (!device.accept()) return;
        const WireBytes request = device.receive();
        if (request.size() == 12) device.send(mbapAdu(getBe16(request.data()), READ_2_REPLY));
        (void)device.receive();  // the second request: no answer
    });
    UpstreamClient client(endpointOf("tcp://127.0.0.1:" + std::to_string(device.port)),
                          withTimeout(1000));
    // The buffer holds the largest frame, and length receives the reply's size.
    std::uint8_t reply[MBUS_MAX_FRAME_LENGTH];
    std::size_t length = 0;
    std::string failure;
    EXPECT_TRUE(client.exchange(READ_2.data(), READ_2.size(), reply, length, failure)) << failure;
    EXPECT_EQ(WireBytes(reply, reply + length), READ_2_REPLY);
    EXPECT_FALSE(client.exchange(READ_2.data(), READ_2.size(), reply, length, failure));
    // The failure text names the 1000 ms time-out.
    EXPECT_EQ(failure, "no reply within 1000 ms");
    answer.join();

    // Port 1 on loopback, with nothing expected to listen there, must fail as device unreachable.
    UpstreamClient nobody(endpointOf("tcp://127.0.0.1:1"), withTimeout(200));
    EXPECT_FALSE(nobody.exchange(READ_2.data(), READ_2.size(), reply, length, failure));
    EXPECT_EQ(failure, "device unreachable");
}

}  // namespace
