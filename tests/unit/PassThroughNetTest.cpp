/*
 * Tests MODBUS/TCP, RTU-over-TCP and UDP servers that hand requests for unit 7 to a
 * FakePassThrough, while unit 1 is answered from the fixture's own register table. The fake
 * records each submitted frame (unit id plus PDU) with a ticket, replies from cannedReplies when
 * released or at once, can refuse a request, and records the tickets the server forgets. Each test
 * drives the server cycle by cycle with serveOnce and serveUntil. This shows that waiting on the
 * device holds back only the asking connection or datagram, that fault actions shape the device's
 * reply, and that closing the server forgets the tickets still waiting.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "net/MbusRtuOverTcpSlaveProtocol.h"
#include "net/MbusTcpSlaveProtocol.h"
#include "net/MbusUdpSlaveProtocol.h"
#include "serial/FrameChecks.h"
#include "tests/unit/FakePassThrough.h"
#include "tests/unit/NetTestSupport.h"

namespace {

// Unit 7 is the device behind the pass-through, unit 1 a table of the server's own.
constexpr std::uint8_t DEVICE_UNIT = 7;
// In standard MODBUS terms this reads one holding register at address 0 (function 3, start 0,
// count 1); READ_NEXT_PDU reads address 1.
const NetBytes READ_PDU{0x03, 0x00, 0x00, 0x00, 0x01};
const NetBytes READ_NEXT_PDU{0x03, 0x00, 0x01, 0x00, 0x01};
const NetBytes DEVICE_REPLY_PDU{0x03, 0x02, 0xBE, 0xEF};
const NetBytes DEVICE_NEXT_REPLY_PDU{0x03, 0x02, 0xCA, 0xFE};
// The table's reply follows NetRegisterTable: address 0 is startRef 1, so the value is 0x1200 + 1
// - 1 = 0x1200, sent as bytes 0x12 0x00.
const NetBytes TABLE_REPLY_PDU{0x03, 0x02, 0x12, 0x00};

// The frame the pass-through device receives and returns: the unit id followed by the PDU, with no
// MBAP header and no CRC.
NetBytes unitFrame(std::uint8_t unit, const NetBytes& pdu) {
    return concatBytes(NetBytes{unit}, pdu);
}

// The frame grows by RTU_CRC_LENGTH first so appendRtuCrc has room to write, then it is trimmed to
// the length appendRtuCrc returns.
NetBytes rtuFrame(NetBytes frame) {
    const std::size_t length = frame.size();
    frame.resize(length + RTU_CRC_LENGTH);
    frame.resize(appendRtuCrc(frame.data(), length));
    return frame;
}

// Canned replies are keyed by the exact request bytes, so each of the two reads gets its own
// recognisable reply.
void fillDevice(FakePassThrough& device) {
    device.units = {DEVICE_UNIT};
    device.cannedReplies[unitFrame(DEVICE_UNIT, READ_PDU)] =
        unitFrame(DEVICE_UNIT, DEVICE_REPLY_PDU);
    device.cannedReplies[unitFrame(DEVICE_UNIT, READ_NEXT_PDU)] =
        unitFrame(DEVICE_UNIT, DEVICE_NEXT_REPLY_PDU);
}

template <class Server>
class PassThroughStream : public NetStreamServerTest<Server> {
  protected:
    void SetUp() override {
        NetStreamServerTest<Server>::SetUp();
        fillDevice(device);
        this->server.setPassThrough(&device);
    }
    // The server outlives the fixture's own members: closed here, while the device exists.
    void TearDown() override {
        // Closing also makes the server forget the tickets still waiting on the device, as the
        // closed-connection test shows, so the device must still exist at that point.
        this->server.closeServer();
        NetStreamServerTest<Server>::TearDown();
    }
    // Whatever arrives within the given cycles (each 50 ms at most without input).
    NetBytes replyWithin(const NetTestMaster& master, int cycles) {
        NetBytes got;
        // The loop stops at the first non-empty read. When idle, each cycle lasts up to the 50 ms
        // master timeout, so 4 cycles wait about 200 ms for a reply that must not come, and 20
        // cycles allow about 1 s.
        for (int i = 0; i < cycles && got.empty(); ++i) {
            EXPECT_EQ(this->server.serveOnce(), RESULT_SUCCESS);
            got = master.receiveAvailable();
        }
        return got;
    }

    FakePassThrough device;
    // Only tests that call setFaultInjector use this injector; they change faults.action between
    // requests.
    SameFaultForEveryRequest faults{FaultAction{}};
};

using TcpPassThrough = PassThroughStream<MbusTcpSlaveProtocol>;
using RtuOverTcpPassThrough = PassThroughStream<MbusRtuOverTcpSlaveProtocol>;

}  // namespace

TEST_F(TcpPassThrough, DeviceSeesUnitAndPduWhileOtherMastersAreServed) {
    start();
    NetTestMaster passing = connectMaster();
    NetTestMaster other = connectMaster();
    // Pipelined: the second request waits on its connection for the first one's reply.
    passing.sendBytes(concatBytes(mbapAdu(0x1234, DEVICE_UNIT, READ_PDU),
                                  mbapAdu(0x1235, DEVICE_UNIT, READ_NEXT_PDU)));
    // Only the first pipelined request reaches the device; the second stays unread on its
    // connection until the first is answered.
    ASSERT_TRUE(serveUntil(server, [&] { return device.submitted.size() == 1; }));
    EXPECT_EQ(device.submitted[0].frame, unitFrame(DEVICE_UNIT, READ_PDU));

    // While the device holds the first request, a second connection is answered from the table at
    // once. The device has still seen only one request, and the waiting connection has received
    // nothing.
    EXPECT_EQ(exchange(other, mbapAdu(9, 1, READ_PDU)), mbapAdu(9, 1, TABLE_REPLY_PDU));
    EXPECT_EQ(device.submitted.size(), 1U);
    EXPECT_FALSE(passing.hasInput());

    // Answering the first request lets the server read the second one from the same connection and
    // pass it on.
    device.release();
    ASSERT_TRUE(serveUntil(server, [&] { return device.submitted.size() == 2; }));
    EXPECT_EQ(device.submitted[1].frame, unitFrame(DEVICE_UNIT, READ_NEXT_PDU));
    device.release();
    const NetBytes expected = concatBytes(mbapAdu(0x1234, DEVICE_UNIT, DEVICE_REPLY_PDU),
                                          mbapAdu(0x1235, DEVICE_UNIT, DEVICE_NEXT_REPLY_PDU));
    NetBytes got;
    // The two replies may arrive over several cycles and reads, so the bytes are collected until
    // both have arrived.
    ASSERT_TRUE(serveUntil(server, [&] {
        got = concatBytes(got, passing.receiveAvailable());
        return got.size() >= expected.size();
    }));
    EXPECT_EQ(got, expected);
    // Three requests in all: the two passed to the device and the one answered from the table.
    EXPECT_EQ(server.getServedRequestCount(), 3U);
    EXPECT_EQ(NetCallbackLog::requests, 3);
    EXPECT_EQ(NetCallbackLog::closes, 0);
    EXPECT_TRUE(device.forgotten.empty());
}

TEST_F(TcpPassThrough, RefusedRequestIsAnsweredAtOnceWithTheRefusal) {
    start();
    NetTestMaster master = connectMaster();
    // A refusal is answered as an exception reply: 0x83 is function 3 with its high bit set,
    // followed by the refusal code. The device never receives the request.
    for (const std::uint8_t code : {MBUS_SLAVE_DEVICE_BUSY, MBUS_GATEWAY_PATH_UNAVAILABLE}) {
        device.refuseWith = code;
        EXPECT_EQ(exchange(master, mbapAdu(5, DEVICE_UNIT, READ_PDU)),
                  mbapAdu(5, DEVICE_UNIT, {0x83, code}));
    }
    EXPECT_TRUE(device.submitted.empty());
}

TEST_F(TcpPassThrough, FaultAnswersShapeTheDevicesReply) {
    using Kind = FaultAction::Kind;
    const std::uint16_t tid = 0x0100;
    struct FaultCase {
        const char* name;
        FaultAction action;
        bool reachesDevice;
        NetBytes reply;  // empty: none
    };
    // The cut case keeps the first 8 bytes: the 7-byte MBAP header, whose length is still 5 for
    // the full reply, plus function code 3. "exception" answers with code 4 without reaching the
    // device.
    const FaultCase cases[] = {
        {"none", {}, true, mbapAdu(tid, DEVICE_UNIT, DEVICE_REPLY_PDU)},
        {"lost reply", {Kind::LOSE_REPLY, 0, 0, 0}, true, {}},
        {"lost request", {Kind::LOSE_REQUEST, 0, 0, 0}, false, {}},
        {"exception", {Kind::EXCEPTION, 4, 0, 0}, false, mbapAdu(tid, DEVICE_UNIT, {0x83, 0x04})},
        {"other transaction id",
         {Kind::OTHER_TRANSACTION_ID, 0, 0, 0},
         true,
         mbapAdu(tid + 1, DEVICE_UNIT, DEVICE_REPLY_PDU)},
        {"other unit id",
         {Kind::OTHER_UNIT_ID, 0, 0, 0},
         true,
         mbapAdu(tid, DEVICE_UNIT + 1, DEVICE_REPLY_PDU)},
        {"cut",
         {Kind::CUT_REPLY, 8, 0, 0},
         true,
         NetBytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 7, 3}},
    };
    server.setFaultInjector(&faults);
    // Each case gets its device reply without a release, so only the fault decides what the master
    // sees.
    device.answerAtOnce = true;
    start();
    NetTestMaster master = connectMaster();
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        faults.action = c.action;
        const std::size_t before = device.submitted.size();
        master.sendBytes(mbapAdu(tid, DEVICE_UNIT, READ_PDU));
        // When no reply is expected, 4 idle cycles are enough to show that none comes; a reply
        // that is expected gets up to 20 cycles.
        EXPECT_EQ(replyWithin(master, c.reply.empty() ? 4 : 20), c.reply);
        EXPECT_EQ(device.submitted.size(), before + (c.reachesDevice ? 1 : 0));
    }
    // Whatever became of them, none left the connection waiting.
    faults.action = {};
    // A fresh transaction id is used, so leftover bytes from an earlier case would make the
    // received reply differ.
    EXPECT_EQ(exchange(master, mbapAdu(2, DEVICE_UNIT, READ_PDU)),
              mbapAdu(2, DEVICE_UNIT, DEVICE_REPLY_PDU));
    EXPECT_EQ(NetCallbackLog::closes, 0);
}

TEST_F(TcpPassThrough, DelayCountsFromTheDevicesReply) {
    faults.action.delayMs = 150;
    server.setFaultInjector(&faults);
    start();
    NetTestMaster master = connectMaster();
    master.sendBytes(mbapAdu(3, DEVICE_UNIT, READ_PDU));
    ASSERT_TRUE(serveUntil(server, [&] { return device.submitted.size() == 1; }));
    // The clock starts at the release, after the request was already passed on, so the check shows
    // that the 150 ms delay runs from the device's reply. 40 idle cycles allow about 2 s.
    const auto released = std::chrono::steady_clock::now();
    device.release();
    EXPECT_EQ(replyWithin(master, 40), mbapAdu(3, DEVICE_UNIT, DEVICE_REPLY_PDU));
    EXPECT_GE(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(150));
}

TEST_F(TcpPassThrough, ClosedConnectionIsForgottenAndItsReusedSlotNeverGetsTheOldReply) {
    // A reply already on its way comes back even after the forget.
    device.honoursForget = false;
    start();
    NetTestMaster first = connectMaster();
    first.sendBytes(mbapAdu(1, DEVICE_UNIT, READ_PDU));
    ASSERT_TRUE(serveUntil(server, [&] { return device.submitted.size() == 1; }));
    server.closeServer();
    ASSERT_EQ(device.forgotten.size(), 1U);
    EXPECT_EQ(device.forgotten[0], device.submitted[0].ticket);

    // The restarted server takes a new connection that may use the freed slot. Its request must
    // get a new ticket, so the old reply cannot be matched to it.
    start();
    NetTestMaster second = connectMaster();
    second.sendBytes(mbapAdu(2, DEVICE_UNIT, READ_NEXT_PDU));
    ASSERT_TRUE(serveUntil(server, [&] { return device.submitted.size() == 2; }));
    EXPECT_NE(device.submitted[1].ticket, device.submitted[0].ticket);
    device.release();
    EXPECT_EQ(replyWithin(second, 20), mbapAdu(2, DEVICE_UNIT, DEVICE_NEXT_REPLY_PDU));
    // One more cycle gives any late reply for the old ticket the chance to arrive; the second
    // master must still have nothing.
    EXPECT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_FALSE(second.hasInput());
}

TEST_F(TcpPassThrough, PassedRequestEndsOnlyTheCycleThatAnswersIt) {
    device.answerAtOnce = true;
    start();
    NetTestMaster master = connectMaster();
    master.sendBytes(mbapAdu(7, DEVICE_UNIT, READ_PDU));
    // With answerAtOnce set, a single cycle both passes the request on and sends the device's
    // reply back to the master.
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(master.receiveAvailable(), mbapAdu(7, DEVICE_UNIT, DEVICE_REPLY_PDU));
}

TEST_F(TcpPassThrough, DueTimeOfThePassThroughEndsTheWaitButNotTheCycle) {
    // The 500 ms timeout makes the idle cycle long enough for the device's due time to fall inside
    // it.
    ASSERT_EQ(server.setMasterTimeout(500), RESULT_SUCCESS);
    start();
    device.dueAt = DeadlineTimer::readClock();
    device.hasDue = true;
    const int before = device.pumps;
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    // Once at the due time, once at the cycle's end.
    EXPECT_EQ(device.pumps - before, 2);
    // The pump at the due time cleared hasDue, and the cycle then ran to its end before pumping
    // once more.
    EXPECT_FALSE(device.hasDue);
}

TEST_F(RtuOverTcpPassThrough, DeviceSeesNoCrcAndTheMasterGetsTheReplyWithOne) {
    server.setFaultInjector(&faults);
    device.answerAtOnce = true;
    start();
    NetTestMaster master = connectMaster();
    // The master's request and reply both carry an RTU CRC, while the device is expected to see
    // only unit id plus PDU.
    const NetBytes request = rtuFrame(unitFrame(DEVICE_UNIT, READ_PDU));
    const NetBytes reply = rtuFrame(unitFrame(DEVICE_UNIT, DEVICE_REPLY_PDU));
    EXPECT_EQ(exchange(master, request), reply);
    ASSERT_EQ(device.submitted.size(), 1U);
    EXPECT_EQ(device.submitted[0].frame, unitFrame(DEVICE_UNIT, READ_PDU));

    faults.action.kind = FaultAction::Kind::BAD_CHECKSUM;
    NetBytes spoilt = reply;
    // The injected bad checksum is expected to invert every bit of the reply's last CRC byte.
    spoilt.back() ^= 0xFF;
    EXPECT_EQ(exchange(master, request), spoilt);
}

namespace {

class UdpPassThrough : public NetDatagramServerTest<MbusUdpSlaveProtocol> {
  protected:
    // The pass-through is set here because beforeStart runs while the server is still closed.
    void beforeStart() override {
        fillDevice(device);
        server.setPassThrough(&device);
    }

    FakePassThrough device;
};

}  // namespace

TEST_F(UdpPassThrough, DatagramWaitsForTheDeviceWhileOthersAreServed) {
    const NetTestMaster master = NetTestMaster::udp(port);
    // The datagram is held for the device, so this cycle sends no reply.
    EXPECT_TRUE(roundTrip(master, mbapAdu(0x4321, DEVICE_UNIT, READ_PDU)).empty());
    ASSERT_EQ(device.submitted.size(), 1U);
    EXPECT_EQ(device.submitted[0].frame, unitFrame(DEVICE_UNIT, READ_PDU));
    // A table request is answered within one cycle while the device still holds the first
    // datagram.
    EXPECT_EQ(roundTrip(master, mbapAdu(3, 1, READ_PDU)), mbapAdu(3, 1, TABLE_REPLY_PDU));

    device.release();
    ASSERT_TRUE(serveUntil(server, [&] { return master.hasInput(); }));
    EXPECT_EQ(master.receiveAvailable(), mbapAdu(0x4321, DEVICE_UNIT, DEVICE_REPLY_PDU));
    EXPECT_EQ(server.getServedRequestCount(), 2U);
}

TEST_F(UdpPassThrough, DatagramBeyondTheWaitingOnesGetsBusyAtOnce) {
    const NetTestMaster master = NetTestMaster::udp(port);
    // Exactly MAX_PASSED_DATAGRAMS datagrams may wait on the device; the next one gets a busy
    // exception at once and never reaches the device.
    const auto full = static_cast<std::uint16_t>(MbusUdpSlaveProtocol::MAX_PASSED_DATAGRAMS);
    for (std::uint16_t tid = 0; tid < full; ++tid)
        ASSERT_TRUE(roundTrip(master, mbapAdu(tid, DEVICE_UNIT, READ_PDU)).empty());
    EXPECT_EQ(roundTrip(master, mbapAdu(full, DEVICE_UNIT, READ_PDU)),
              mbapAdu(full, DEVICE_UNIT, {0x83, MBUS_SLAVE_DEVICE_BUSY}));
    EXPECT_EQ(device.submitted.size(), MbusUdpSlaveProtocol::MAX_PASSED_DATAGRAMS);

    // Once answered, their places are free again.
    device.release();
    ASSERT_TRUE(serveUntil(server, [&] { return master.hasInput(); }));
    // The first reply to arrive is for tid 0, and the loop below drains the remaining replies.
    EXPECT_EQ(master.receiveAvailable(), mbapAdu(0, DEVICE_UNIT, DEVICE_REPLY_PDU));
    while (master.hasInput()) (void)master.receiveAvailable();
    // With free places again, a new datagram waits on the device instead of getting busy.
    EXPECT_TRUE(roundTrip(master, mbapAdu(99, DEVICE_UNIT, READ_PDU)).empty());
    EXPECT_EQ(device.submitted.size(), MbusUdpSlaveProtocol::MAX_PASSED_DATAGRAMS + 1);
    // Closing forgets the one still waiting.
    server.closeServer();
    // Only the last ticket is forgotten, since the earlier ones had already been answered after
    // the release.
    EXPECT_EQ(device.forgotten, std::vector<std::uint64_t>{device.submitted.back().ticket});
}
