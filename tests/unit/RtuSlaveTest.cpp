/*
 * Drives the Modbus RTU slave end to end. A fixture maps register tables at slave addresses 1 to 3
 * and opens the server on the slave side of a pseudo-terminal. Each exchange writes a request from
 * the master side, runs exactly one serveOnce cycle and collects whatever comes back. Tests that
 * need to see individual reads swap the pty for a ScriptedLine through useLine; it records each
 * read with its time-out and whether a byte arrived. The received, served, checksum, short,
 * overlong and I/O error counters are checked after each cycle to show how each frame was
 * classified.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "SerialTestSupport.h"
#include "serial/MbusRtuSlaveProtocol.h"

namespace {

// An RTU slave serving addresses 1 to 3 on the slave side of a pty; the test is the master.
struct RtuSlaveOnPty {
    // Tables are mapped before the port is opened, the order every test here keeps. The 200 ms
    // master time-out bounds how long serveOnce waits for a first byte, so an exchange that draws
    // no reply ends instead of hanging.
    RtuSlaveOnPty() {
        for (int a = 1; a <= 3; ++a) EXPECT_EQ(server.mapDataTable(a, &tables[a]), 0);
        EXPECT_EQ(server.setMasterTimeout(200), 0);
        EXPECT_EQ(server.openSerial(pty.path(), 38400, 8, 1, 0), 0);
    }
    // Sends a frame, serves one cycle and returns what came back.
    Bytes exchange(const Bytes& frame) {
        // One serveOnce handles the request written just before it. receive(50) then gathers the
        // reply and yields an empty Bytes when the slave stays silent, which the damaged-frame
        // tests rely on.
        pty.send(frame);
        EXPECT_EQ(server.serveOnce(), 0);
        return pty.receive(50);
    }

    // Members are destroyed in reverse order, so the server goes first, while the pty it has open
    // and the tables it points to still exist.
    PseudoTerminal pty;
    // Indexed by slave address, so tables[a] is the one mapped at address a. 256 entries cover
    // every address a byte can carry; the broadcast test maps up to 255.
    RegisterTable tables[256];
    MbusRtuSlaveProtocol server;
};

// A request and its expected reply, both without CRC; callers pass them through withCrc.
const Bytes READ_ONE_REGISTER = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
const Bytes ONE_REGISTER_REPLY = {0x01, 0x03, 0x02, 0x12, 0x00};

}  // namespace

// Each expected value is 44,000,000 divided by the rate, rounded to the nearest microsecond, with
// 2000 as the floor. For example, 300 gives 146666.7, so 146667; 19200 gives 2291.7, so 2292;
// 38400 gives 1145.8, raised to 2000. A negative rate also yields the floor rather than an error.
TEST(RtuSlave, FrameTimeoutFollowsTheBaudRate) {
    const struct {
        std::int64_t baudRate;
        std::int32_t us;
    } cases[] = {{300, 146667}, {600, 73333},   {1200, 36667},  {1800, 24444},
                 {2400, 18333}, {4800, 9167},   {9600, 4583},   {19200, 2292},
                 {38400, 2000}, {115200, 2000}, {460800, 2000}, {-9600, 2000}};
    for (const auto& c : cases) {
        EXPECT_EQ(MbusRtuSlaveProtocol::frameTimeoutForBaudRate(c.baudRate), c.us) << c.baudRate;
    }
}

TEST(RtuSlave, OpenAddsGapToleranceAndWants8DataBits) {
    PseudoTerminal pty;
    RegisterTable table;
    MbusRtuSlaveProtocol server;
    ASSERT_EQ(server.mapDataTable(1, &table), 0);
    // 21 lies beyond the accepted range. The later call with 20 fails only on state, so 20 lies
    // within it.
    EXPECT_EQ(server.setGapTolerance(21), ERR_ILLEGAL_ARGUMENT);
    ASSERT_EQ(server.setGapTolerance(5), 0);
    // This server refuses 7 data bits, unlike the ASCII slave, and the failed open leaves it
    // closed.
    EXPECT_EQ(server.openSerial(pty.path(), 9600, 7, 1, 0), ERR_ILLEGAL_ARGUMENT);
    EXPECT_FALSE(server.isOpen());
    // A baud rate the port refuses, after the time-out has been computed from it.
    EXPECT_EQ(server.openSerial(pty.path(), 0, 8, 1, 0), ERR_ILLEGAL_ARGUMENT);
    EXPECT_FALSE(server.isOpen());

    ASSERT_EQ(server.openSerial(pty.path(), 9600, 8, 1, 0), 0);
    // 4583 µs from 9600 baud plus the 5 ms gap tolerance, counted as 5000 µs, gives 9583.
    EXPECT_EQ(server.getFrameTimeout(), 9583);
    // Gap tolerance can change only while closed; an open server answers ERR_ILLEGAL_STATE even
    // for a value in range.
    EXPECT_EQ(server.setGapTolerance(20), ERR_ILLEGAL_STATE);
}

// Each request gets its exact reply through the pty. For the unrecognised function, the reply's
// function byte comes back with its high bit set (0x41 becomes 0xC1), followed by exception code
// 1.
TEST(RtuSlave, RepliesOnTheWire) {
    const struct {
        const char* name;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"read holding registers",
         {0x01, 0x03, 0x00, 0x10, 0x00, 0x02},
         {0x01, 0x03, 0x04, 0x12, 0x10, 0x12, 0x11}},
        {"write single register",
         {0x01, 0x06, 0x00, 0x05, 0xBE, 0xEF},
         {0x01, 0x06, 0x00, 0x05, 0xBE, 0xEF}},
        {"read exception status", {0x01, 0x07}, {0x01, 0x07, 0x5A}},
        {"diagnostics echo",
         {0x01, 0x08, 0x00, 0x00, 0x12, 0x34},
         {0x01, 0x08, 0x00, 0x00, 0x12, 0x34}},
        {"write multiple registers",
         {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x00, 0x0B},
         {0x01, 0x10, 0x00, 0x01, 0x00, 0x02}},
        {"another slave address",
         {0x03, 0x03, 0x00, 0x00, 0x00, 0x01},
         {0x03, 0x03, 0x02, 0x12, 0x00}},
        {"unknown function", {0x02, 0x41, 0x00}, {0x02, 0xC1, 0x01}},
    };
    // One fixture serves every case in order, so table state and counters accumulate across them.
    RtuSlaveOnPty rtu;
    for (const auto& c : cases) {
        EXPECT_EQ(rtu.exchange(withCrc(c.request)), withCrc(c.reply)) << c.name;
    }
    // The write multiple registers case is the last write in the list, so these fields hold what
    // it left.
    EXPECT_EQ(rtu.tables[1].lastWriteRef, 2);
    EXPECT_EQ(rtu.tables[1].lastWriteValue, 0x000B);
    // Seven received and seven served: the exception reply to the unknown function counts as
    // served too.
    EXPECT_EQ(rtu.server.getReceivedRequestCount(), std::size(cases));
    EXPECT_EQ(rtu.server.getServedRequestCount(), std::size(cases));
}

// Whether a frame ends as soon as it has the length its header announces, or only after
// frameTimeout of silence. A scripted line shows exactly which reads the receiver makes.
TEST(RtuSlave, FramesOfKnownLengthEndWithoutWaitingForSilence) {
    const struct {
        const char* name;
        Bytes frame;
        bool endsAtItsLength;
    } cases[] = {
        {"read holding registers", withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), true},
        {"read exception status", withCrc({0x01, 0x07}), true},
        {"write multiple coils", withCrc({0x01, 0x0F, 0x00, 0x00, 0x00, 0x09, 0x02, 0xFF, 0x01}),
         true},
        {"write multiple registers",
         withCrc({0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07}), true},
        {"mask write register", withCrc({0x01, 0x16, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x12}), true},
        {"read/write multiple registers",
         withCrc({0x01, 0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x09}),
         true},
        {"diagnostics", withCrc({0x01, 0x08, 0x00, 0x00, 0x12, 0x34}), false},
        {"report slave id", withCrc({0x01, 0x11}), false},
        {"address without a table", withCrc({0x09, 0x03, 0x00, 0x00, 0x00, 0x01}), false},
        {"broadcast", withCrc({0x00, 0x06, 0x00, 0x00, 0x00, 0x01}), false},
    };
    // A fresh server per case with no setMasterTimeout call, so the first read shows the default
    // wait.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterTable table;
        MbusRtuSlaveProtocol server;
        ASSERT_EQ(server.mapDataTable(1, &table), 0);
        ScriptedLine line;
        server.useLine(&line);
        line.feed(c.frame);
        ASSERT_EQ(server.serveOnce(), 0);

        const auto reads = line.receiveRecords();
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads[0].timeoutUs, 1000 * 1000) << "the first byte may take masterTimeout";
        std::size_t delivered = 0;
        // Each read after the first waits at most frameTimeout, the silence that otherwise ends a
        // frame.
        for (std::size_t i = 1; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i].timeoutUs, server.getFrameTimeout());
        }
        for (const auto& r : reads) delivered += r.delivered ? 1 : 0;
        EXPECT_EQ(delivered, c.frame.size());
        // A frame that ends at its announced length needs one read per byte; otherwise one more
        // read is made and times out. So the 8-byte read holding registers frame takes 8 reads
        // while the 8-byte diagnostics frame takes 9.
        EXPECT_EQ(reads.size(), c.frame.size() + (c.endsAtItsLength ? 0 : 1));
        // Every case, including the unmapped address and the broadcast, counts as one received
        // request.
        EXPECT_EQ(server.getReceivedRequestCount(), 1u);
    }
}

// A damaged or unaddressed frame draws no reply and raises at most one error counter. The same
// fixture must then answer the next good request.
TEST(RtuSlave, DamagedFramesAreDroppedAndTheNextIsAnswered) {
    Bytes badCrc = withCrc(READ_ONE_REGISTER);
    // Flipping one bit of the last CRC byte makes the checksum fail.
    badCrc.back() ^= 0x01;
    Bytes foreignBadCrc = withCrc({0x33, 0x03, 0x00, 0x00, 0x00, 0x01});
    // Byte 6 is the first CRC byte after a six-byte body. Address 0x33 is unmapped, yet the
    // checksum failure is still counted.
    foreignBadCrc[6] ^= 0x80;
    // 300 bytes with no silence between them are longer than one RTU frame may be, so the server
    // counts them as overlong.
    Bytes stream(300, 0x5A);
    stream[0] = 0x77;  // no table: the stream cannot end by its announced length

    using Counter = std::uint64_t (MbusSerialServerBase::*)() const;
    const struct {
        const char* name;
        Bytes frame;
        Counter counter;
    } cases[] = {
        {"wrong CRC", badCrc, &MbusSerialServerBase::getChecksumErrorCount},
        {"wrong CRC, other slave", foreignBadCrc, &MbusSerialServerBase::getChecksumErrorCount},
        {"3 bytes", {0x01, 0x03, 0x00}, &MbusSerialServerBase::getShortFrameCount},
        {"1 byte", {0x01}, &MbusSerialServerBase::getShortFrameCount},
        {"300-byte stream", stream, &MbusSerialServerBase::getOverlongFrameCount},
        {"good frame, other slave", withCrc({0x05, 0x03, 0x00, 0x00, 0x00, 0x01}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtuSlaveOnPty rtu;
        EXPECT_EQ(rtu.exchange(c.frame), Bytes{}) << "not answered";
        if (c.counter != nullptr) EXPECT_EQ((rtu.server.*c.counter)(), 1u);
        // Together the three error counters rise by exactly one for a damaged frame and not at all
        // for a good frame meant for another slave.
        EXPECT_EQ(rtu.server.getChecksumErrorCount() + rtu.server.getShortFrameCount() +
                      rtu.server.getOverlongFrameCount(),
                  c.counter != nullptr ? 1u : 0u);
        // Dropped frames count as received but never as served.
        EXPECT_EQ(rtu.server.getReceivedRequestCount(), 1u);
        EXPECT_EQ(rtu.server.getServedRequestCount(), 0u);

        EXPECT_EQ(rtu.exchange(withCrc(READ_ONE_REGISTER)), withCrc(ONE_REGISTER_REPLY));
    }
}

// A broadcast write is applied once to each table at 1 to 254, never to 255, draws no reply, and
// counts as a single served request.
TEST(RtuSlave, BroadcastReachesSlaves1To254WithoutReply) {
    RtuSlaveOnPty rtu;
    // Mapping addresses 1 to 3 a second time, with the same tables, also returns 0.
    for (int a = 1; a <= 255; ++a) ASSERT_EQ(rtu.server.mapDataTable(a, &rtu.tables[a]), 0);
    // The first slave refuses and its exception reply is written over its request; every
    // other slave must still get the request as it was sent.
    rtu.tables[1].refuseWrites = true;

    EXPECT_EQ(rtu.exchange(withCrc({0x00, 0x06, 0x00, 0x09, 0xAB, 0xCD})), Bytes{});
    for (int a = 2; a <= 254; ++a) {
        ASSERT_EQ(rtu.tables[a].writeCount, 1) << "slave " << a;
        // Register address 9 in the request arrives as reference 10 in the table.
        EXPECT_EQ(rtu.tables[a].lastWriteRef, 10);
        EXPECT_EQ(rtu.tables[a].lastWriteValue, 0xABCD);
    }
    EXPECT_EQ(rtu.tables[255].writeCount, 0);
    EXPECT_EQ(rtu.server.getServedRequestCount(), 1u);

    // The refused write inside the broadcast leaves the server ready for the next request
    // addressed to slave 1.
    EXPECT_EQ(rtu.exchange(withCrc(READ_ONE_REGISTER)), withCrc(ONE_REGISTER_REPLY));
}

TEST(RtuSlave, IdleCycleAndReadFailures) {
    {
        RtuSlaveOnPty rtu;
        // Replaces the fixture's 200 ms so the idle wait is short to measure.
        ASSERT_EQ(rtu.server.setMasterTimeout(50), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rtu.server.serveOnce(), 0);
        // With no input, serveOnce waits out the whole master time-out, returns 0 and counts no
        // request.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        EXPECT_EQ(rtu.server.getReceivedRequestCount(), 0u);

        // With the master side closed, the next read fails; serveOnce reports ERR_IO and counts it
        // once.
        rtu.pty.closeMaster();
        EXPECT_EQ(rtu.server.serveOnce(), ERR_IO);
        EXPECT_EQ(rtu.server.getIoErrorCount(), 1u);
    }
    {
        // A failure in the middle of a frame.
        RegisterTable table;
        MbusRtuSlaveProtocol server;
        ASSERT_EQ(server.mapDataTable(1, &table), 0);
        ScriptedLine line;
        server.useLine(&line);
        // Three bytes of a frame, then a scripted read failure. The failure mid-frame is an I/O
        // error, and the partial frame is not counted as received.
        line.feed({0x01, 0x03, 0x00});
        line.script.push_back(ScriptedLine::READ_FAILURE);
        EXPECT_EQ(server.serveOnce(), ERR_IO);
        EXPECT_EQ(server.getIoErrorCount(), 1u);
        EXPECT_EQ(server.getReceivedRequestCount(), 0u);
    }
}
