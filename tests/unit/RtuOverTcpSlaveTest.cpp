#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "net/MbusRtuOverTcpSlaveProtocol.h"
#include "tests/unit/NetTestSupport.h"

// Requests for slave 1 and the exact replies, CRC low byte first. The table holds
// 0x1200 + address in its holding registers and 0x5A as exception status.
struct RtuExchange {
    const char* name;
    NetBytes request;
    NetBytes reply;
};
static const RtuExchange EXCHANGES[] = {
    {"read one register",
     {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A},
     {0x01, 0x03, 0x02, 0x12, 0x00, 0xB4, 0xE4}},
    {"read two registers",
     {0x01, 0x03, 0x00, 0x0A, 0x00, 0x02, 0xE4, 0x09},
     {0x01, 0x03, 0x04, 0x12, 0x0A, 0x12, 0x0B, 0x92, 0x2E}},
    {"4-byte read exception status", {0x01, 0x07, 0x41, 0xE2}, {0x01, 0x07, 0x5A, 0xA2, 0x0B}},
    {"write single register",
     {0x01, 0x06, 0x00, 0x05, 0x12, 0x34, 0x94, 0xBC},
     {0x01, 0x06, 0x00, 0x05, 0x12, 0x34, 0x94, 0xBC}},
    // No length to predict: taken as it arrived in one piece.
    {"diagnostics echo",
     {0x01, 0x08, 0x00, 0x00, 0x12, 0x34, 0xED, 0x7C},
     {0x01, 0x08, 0x00, 0x00, 0x12, 0x34, 0xED, 0x7C}},
};

using RtuOverTcpSlave = NetStreamServerTest<MbusRtuOverTcpSlaveProtocol>;

TEST_F(RtuOverTcpSlave, FramesGetExactRepliesOnAConnectionThatStays) {
    EXPECT_EQ(server.getListenPort(), 1100);
    start();
    NetTestMaster master = connectMaster();
    for (const RtuExchange& e : EXCHANGES) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(exchange(master, e.request), e.reply);
    }
    const std::uint64_t count = std::size(EXCHANGES);
    EXPECT_EQ(server.getReceivedRequestCount(), count);
    EXPECT_EQ(server.getServedRequestCount(), count);
    EXPECT_EQ(NetCallbackLog::requests, static_cast<int>(count));
    EXPECT_EQ(NetCallbackLog::closes, 0);
    ASSERT_NE(table.requestContext, nullptr);
    EXPECT_EQ(table.requestContext->transportKind, TRANSPORT_RTU_OVER_TCP);
    EXPECT_EQ(table.requestContext->transactionId, 0);
    EXPECT_STREQ(table.requestContext->masterAddress, "127.0.0.1");
}

// A converter forwards serial bytes in chunks: frames split over segments and frames
// back to back are answered in order. Without a time-out, waiting for input while a whole
// frame is already held would hang (and the watchdog would end the test).
TEST_F(RtuOverTcpSlave, SplitAndBackToBackFramesAreAnsweredInOrder) {
    ASSERT_EQ(server.setMasterTimeout(0), RESULT_SUCCESS);
    start();
    NetTestMaster master = connectMaster();
    const RtuExchange& read = EXCHANGES[1];
    for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{7}}) {
        SCOPED_TRACE(cut);
        master.sendBytes(NetBytes(read.request.begin(),
                                  read.request.begin() + static_cast<std::ptrdiff_t>(cut)));
        ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
        ASSERT_FALSE(master.hasInput());
        EXPECT_EQ(exchange(master, NetBytes(read.request.begin() + static_cast<std::ptrdiff_t>(cut),
                                            read.request.end())),
                  read.reply);
    }

    // Three frames in one segment, the 4-byte one in the middle; then one cycle per frame.
    const RtuExchange& status = EXCHANGES[2];
    const RtuExchange& write = EXCHANGES[3];
    master.sendBytes(concatBytes(concatBytes(read.request, status.request), write.request));
    for (int cycle = 0; cycle < 3; ++cycle) ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(master.receiveAvailable(),
              concatBytes(concatBytes(read.reply, status.reply), write.reply));
    EXPECT_EQ(server.getReceivedRequestCount(), 6U);
    EXPECT_EQ(NetCallbackLog::closes, 0);
}

TEST_F(RtuOverTcpSlave, BadFramesCloseTheConnectionWithoutReply) {
    struct BadCase {
        const char* name;
        NetBytes frame;
    };
    const BadCase cases[] = {
        {"wrong CRC", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0B}},
        {"CRC high byte first", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x84}},
        {"slave address without table", {0x09, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0x42}},
        {"3 bytes", {0x01, 0x11, 0xC0}},
        {"byte count beyond 256 bytes", {0x01, 0x10, 0x00, 0x00, 0x00, 0x7C, 0xF8}},
    };
    start();
    int closes = 0;
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        NetTestMaster master = connectMaster();
        const std::uint64_t received = server.getReceivedRequestCount();
        master.sendBytes(c.frame);
        ASSERT_TRUE(serveUntil(server, [&] { return NetCallbackLog::closes == closes + 1; }));
        ++closes;
        EXPECT_TRUE(master.sawClose());
        EXPECT_EQ(server.getReceivedRequestCount(), received + 1);
    }
    EXPECT_EQ(server.getServedRequestCount(), 0U);

    // A master that goes away is counted and its slot freed.
    NetTestMaster leaving = connectMaster();
    const std::uint64_t received = server.getReceivedRequestCount();
    leaving.closeNow();
    ASSERT_TRUE(serveUntil(server, [&] { return server.getConnectionCount() == 0; }));
    EXPECT_EQ(NetCallbackLog::closes, closes + 1);
    EXPECT_EQ(server.getReceivedRequestCount(), received + 1);
}
