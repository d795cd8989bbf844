/*
 * Runs a real RTU or ASCII slave protocol over a pseudo-terminal, with a fake pass-through device
 * behind it, and checks what each side sees. PassingSlaveOnPty maps a register table for unit 1,
 * hands unit 7 to the fake device, installs one fault injector and opens the line. Each exchange
 * writes one master frame, runs a single serveOnce cycle and reads what comes back. All requests
 * share the same fault action, so a test changes it between exchanges.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "SerialTestSupport.h"
#include "serial/MbusAsciiSlaveProtocol.h"
#include "serial/MbusRtuSlaveProtocol.h"
#include "tests/unit/FakePassThrough.h"

namespace {

// Unit 7 is the device behind the pass-through, unit 1 a table of the server's own. The
// device answers at once: the server waits for it inside its cycle.
template <class Server>
struct PassingSlaveOnPty {
    // Everything is attached before openSerial. The canned reply is keyed by the bare request
    // bytes, with no checksum, so it only matches if the server strips the framing before
    // submitting.
    PassingSlaveOnPty(int dataBits, int parity) {
        device.units = {7};
        device.answerAtOnce = true;
        device.cannedReplies[{7, 0x03, 0x00, 0x00, 0x00, 0x01}] = {7, 0x03, 0x02, 0xBE, 0xEF};
        EXPECT_EQ(server.mapDataTable(1, &table), 0);
        // This 200 ms master timeout is the wait that DueTimeIsKeptWhileNoRequestWaits measures.
        EXPECT_EQ(server.setMasterTimeout(200), 0);
        server.setPassThrough(&device);
        server.setFaultInjector(&faults);
        EXPECT_EQ(server.openSerial(pty.path(), 38400, dataBits, 1, parity), 0);
    }
    // Returns an empty frame when nothing arrives within 50 ms. This is how a lost reply or a
    // broadcast shows up.
    Bytes exchange(const Bytes& frame) {
        pty.send(frame);
        EXPECT_EQ(server.serveOnce(), 0);
        return pty.receive(50);
    }

    FakePassThrough device;
    SameFaultForEveryRequest faults{FaultAction{}};
    PseudoTerminal pty;
    RegisterTable table;
    Server server;
};

const Bytes DEVICE_READ = {7, 0x03, 0x00, 0x00, 0x00, 0x01};
const Bytes DEVICE_REPLY = {7, 0x03, 0x02, 0xBE, 0xEF};

}  // namespace

TEST(RtuPassThrough, DeviceSeesNoCrcAndTheMasterGetsTheReplyAsShaped) {
    using Kind = FaultAction::Kind;
    Bytes spoilt = withCrc(DEVICE_REPLY);
    spoilt.back() ^= 0xFF;
    struct FaultCase {
        const char* name;
        FaultAction action;
        Bytes reply;
    };
    const FaultCase cases[] = {
        {"none", {}, withCrc(DEVICE_REPLY)},
        {"bad checksum", {Kind::BAD_CHECKSUM, 0, 0, 0}, spoilt},
        {"lost reply", {Kind::LOSE_REPLY, 0, 0, 0}, {}},
        {"delayed", {Kind::NONE, 0, 120, -1}, withCrc(DEVICE_REPLY)},
    };
    PassingSlaveOnPty<MbusRtuSlaveProtocol> line(8, 0);
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        line.faults.action = c.action;
        const auto start = std::chrono::steady_clock::now();
        // The elapsed-time check only bites for the delayed case, whose delayMs is 120. Every
        // other case has 0.
        EXPECT_EQ(line.exchange(withCrc(DEVICE_READ)), c.reply);
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(c.action.delayMs));
        // The device gets the same bare request in every case, including when its reply is later
        // lost or spoilt.
        EXPECT_EQ(line.device.submitted.back().frame, DEVICE_READ);
    }
    EXPECT_EQ(line.device.submitted.size(), std::size(cases));
    // The server's own unit is still its own.
    line.faults.action = {};
    EXPECT_EQ(line.exchange(withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01})),
              withCrc({0x01, 0x03, 0x02, 0x12, 0x00}));
    EXPECT_EQ(line.device.submitted.size(), std::size(cases));
    // The served count includes the lost reply: four passed requests plus the local one.
    EXPECT_EQ(line.server.getServedRequestCount(), std::size(cases) + 1);
}

TEST(RtuPassThrough, PassedBroadcastReachesTheDeviceAndTheTablesWithoutReply) {
    PassingSlaveOnPty<MbusRtuSlaveProtocol> line(8, 0);
    // Adding unit 0 lets the broadcast through to the device. The write to register 5 also lands
    // in the server's own table, which writeCount shows.
    line.device.units = {0, 7};
    const Bytes write = {0x00, 0x06, 0x00, 0x05, 0x12, 0x34};
    EXPECT_TRUE(line.exchange(withCrc(write)).empty());
    ASSERT_EQ(line.device.submitted.size(), 1U);
    EXPECT_EQ(line.device.submitted[0].frame, write);
    EXPECT_EQ(line.table.writeCount, 1);
    // The line is free for the next request at once.
    EXPECT_EQ(line.exchange(withCrc(DEVICE_READ)), withCrc(DEVICE_REPLY));
}

TEST(RtuPassThrough, RefusedRequestIsAnsweredAtOnce) {
    PassingSlaveOnPty<MbusRtuSlaveProtocol> line(8, 0);
    // A refusal is turned into an exception reply, function 0x03 with its high bit set, carrying
    // the refusal code. Nothing is submitted.
    line.device.refuseWith = MBUS_GATEWAY_PATH_UNAVAILABLE;
    EXPECT_EQ(line.exchange(withCrc(DEVICE_READ)),
              withCrc({7, 0x83, MBUS_GATEWAY_PATH_UNAVAILABLE}));
    EXPECT_TRUE(line.device.submitted.empty());
}

TEST(RtuPassThrough, DueTimeIsKeptWhileNoRequestWaits) {
    PassingSlaveOnPty<MbusRtuSlaveProtocol> line(8, 0);
    // A due time already reached makes the cycle pump the device once. The cycle still waits out
    // the master timeout.
    line.device.dueAt = DeadlineTimer::readClock();
    line.device.hasDue = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(line.server.serveOnce(), 0);
    EXPECT_EQ(line.device.pumps, 1);
    // The wait for a master went on for the rest of its time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(AsciiPassThrough, DeviceSeesNoLrcAndTheMasterGetsTheReplyInText) {
    // Seven data bits with the parity set to 2 are used here. The device is handed the same binary
    // frame as in RTU, with the text framing and LRC removed.
    PassingSlaveOnPty<MbusAsciiSlaveProtocol> line(7, 2);
    EXPECT_EQ(line.exchange(toBytes(":070300000001F5\r\n")), toBytes(":070302BEEF47\r\n"));
    ASSERT_EQ(line.device.submitted.size(), 1U);
    EXPECT_EQ(line.device.submitted[0].frame, DEVICE_READ);
}
