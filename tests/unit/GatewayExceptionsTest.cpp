#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/MbusTcpSlaveProtocol.h"
#include "tests/unit/NetTestSupport.h"

// Slave 1 is mapped; unit 9 is not.
static const NetBytes READ_ONE_PDU{0x03, 0x00, 0x10, 0x00, 0x01};

class GatewayExceptions : public NetStreamServerTest<MbusTcpSlaveProtocol> {};

// A gateway's answer for a silent device is a request served like any other: the
// connection stays, and its idle time-out starts again from the answer.
TEST_F(GatewayExceptions, AnswerForAnUnservedUnitCountsAsServedAndRearmsTheIdleTimer) {
    using namespace std::chrono_literals;
    server.setGatewayExceptions(true);
    ASSERT_EQ(server.setIdleTimeout(300), RESULT_SUCCESS);
    start();
    NetTestMaster master = connectMaster();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(exchange(master, mbapAdu(7, 9, READ_ONE_PDU)), mbapAdu(7, 9, {0x83, 0x0B}));
    const auto answered = std::chrono::steady_clock::now();
    // Past the deadline that the connection had before the request.
    while (std::chrono::steady_clock::now() - answered < 200ms)
        ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(NetCallbackLog::closes, 0);
    EXPECT_EQ(server.getServedRequestCount(), 1U);
    EXPECT_EQ(NetCallbackLog::requests, 1);
    EXPECT_EQ(table.requestContext, nullptr);  // no table was called
}

TEST_F(GatewayExceptions, FollowExceptionRepliesOffAndNeedAFunctionCode) {
    server.setGatewayExceptions(true);
    start();
    NetTestMaster master = connectMaster();
    // A unit id without a PDU has nothing to answer; it is still served, not refused.
    master.sendBytes(mbapAdu(1, 9, {}));
    ASSERT_TRUE(serveUntil(server, [&] { return server.getServedRequestCount() == 1; }));
    server.disableExceptionReplies();
    master.sendBytes(mbapAdu(2, 9, READ_ONE_PDU));
    ASSERT_TRUE(serveUntil(server, [&] { return server.getServedRequestCount() == 2; }));
    EXPECT_FALSE(master.hasInput());
    EXPECT_EQ(NetCallbackLog::closes, 0);
}
