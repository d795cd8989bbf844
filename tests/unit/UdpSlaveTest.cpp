/*
 * Runs a UDP Modbus server on a loopback port through the NetDatagramServerTest fixture, with test
 * masters that send MBAP datagrams and wait for a reply. The tests check that each valid datagram
 * is answered once at its sender. They check that malformed or refused datagrams are dropped
 * without a reply while the counters and callback log keep track. They also check that an
 * interrupted wait is harmless, how a busy port and a closed server fail, and that datagrams lost
 * in the receive buffer are reported to a FrameObserver.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/FrameObserver.h"
#include "net/MbusUdpSlaveProtocol.h"
#include "tests/unit/NetTestSupport.h"

// Read two holding registers from 0x0010: the table answers 0x1210 and 0x1211.
static const NetBytes READ_TWO_PDU{0x03, 0x00, 0x10, 0x00, 0x02};
// Function 3, byte count 4, then the two register values.
static const NetBytes READ_TWO_REPLY_PDU{0x03, 0x04, 0x12, 0x10, 0x12, 0x11};

using UdpSlave = NetDatagramServerTest<MbusUdpSlaveProtocol>;

TEST_F(UdpSlave, EachValidDatagramGetsOneReplyAtItsSender) {
    NetTestMaster first = NetTestMaster::udp(port);
    NetTestMaster second = NetTestMaster::udp(port);
    EXPECT_EQ(roundTrip(first, mbapAdu(0xA001, 1, READ_TWO_PDU)),
              mbapAdu(0xA001, 1, READ_TWO_REPLY_PDU));
    // Function 0x41 gets an exception reply, 0xC1 (its high bit set) with code 1, and this still
    // counts as served.
    EXPECT_EQ(roundTrip(second, mbapAdu(0xA002, 1, {0x41})), mbapAdu(0xA002, 1, {0xC1, 0x01}));
    EXPECT_EQ(roundTrip(first, mbapAdu(0xA003, 1, {0x06, 0x00, 0x05, 0x12, 0x34})),
              mbapAdu(0xA003, 1, {0x06, 0x00, 0x05, 0x12, 0x34}));
    // Each master got exactly one reply per request, with nothing more waiting.
    EXPECT_FALSE(first.hasInput());
    EXPECT_FALSE(second.hasInput());
    EXPECT_EQ(server.getReceivedRequestCount(), 3U);
    EXPECT_EQ(server.getServedRequestCount(), 3U);
    EXPECT_EQ(NetCallbackLog::requests, 3);
    EXPECT_EQ(NetCallbackLog::validations, 3);
    // The table's request context holds the last request's transport kind and transaction id.
    ASSERT_NE(table.requestContext, nullptr);
    EXPECT_EQ(table.requestContext->transportKind, TRANSPORT_UDP);
    EXPECT_EQ(table.requestContext->transactionId, 0xA003);
}

// A dropped datagram gets no reply: the next reply the master sees is the one to the valid
// datagram sent after it (loopback keeps datagrams in order).
TEST_F(UdpSlave, DatagramsFailingACheckAreDroppedWithoutReply) {
    struct DropCase {
        const char* name;
        NetBytes datagram;
        bool rejectMaster;
        std::uint64_t counted;  // receivedRequestCount grows by this
    };
    NetBytes oversized = mbapAdu(1, 1, NetBytes(253, 0x03));
    oversized.resize(300, 0);  // the length field says 254, as in a 260-byte datagram
    // Only the unit without a table is counted as received before it is dropped; every other case
    // fails before it is counted.
    const DropCase cases[] = {
        {"header without unit id", {0, 1, 0, 0, 0, 0}, false, 0},
        {"10 bytes, length field 6", {0, 1, 0, 0, 0, 6, 1, 0x03, 0, 0x10}, false, 0},
        {"length field 1 more than sent", {0, 1, 0, 0, 0, 7, 1, 0x03, 0, 0x10, 0, 2}, false, 0},
        {"protocol id 1", {0, 1, 0, 1, 0, 6, 1, 0x03, 0, 0x10, 0, 2}, false, 0},
        {"longer than the largest ADU", oversized, false, 0},
        {"sender refused", mbapAdu(1, 1, READ_TWO_PDU), true, 0},
        {"unit id without table", mbapAdu(1, 9, READ_TWO_PDU), false, 1},
    };
    NetTestMaster master = NetTestMaster::udp(port);
    std::uint16_t transactionId = 100;
    // After each bad datagram, a valid one with a fresh transaction id must get its own reply, so
    // a late reply to the bad datagram would show up as a mismatch.
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t received = server.getReceivedRequestCount();
        const std::uint64_t served = server.getServedRequestCount();
        // Refusal is switched on for one case only, and switched off again before the valid
        // follow-up.
        NetCallbackLog::acceptMasters = !c.rejectMaster;
        EXPECT_TRUE(roundTrip(master, c.datagram).empty());
        NetCallbackLog::acceptMasters = true;
        ++transactionId;
        EXPECT_EQ(roundTrip(master, mbapAdu(transactionId, 1, READ_TWO_PDU)),
                  mbapAdu(transactionId, 1, READ_TWO_REPLY_PDU));
        // Received grows by the case's count plus the valid request; served grows by the valid
        // request only.
        EXPECT_EQ(server.getReceivedRequestCount(), received + c.counted + 1);
        EXPECT_EQ(server.getServedRequestCount(), served + 1);
    }
}

// A signal that cuts the wait short is not a failure of the server.
TEST_F(UdpSlave, InterruptedWaitIsAnEmptyCycle) {
    ASSERT_EQ(server.setMasterTimeout(0), RESULT_SUCCESS);
    {
        NetSignalPoker poker;
        // serveOnce must return RESULT_SUCCESS while the poker is alive; the round trip after the
        // block shows the server still answers.
        EXPECT_EQ(server.serveOnce(), RESULT_SUCCESS);
    }
    NetTestMaster master = NetTestMaster::udp(port);
    EXPECT_EQ(roundTrip(master, mbapAdu(1, 1, READ_TWO_PDU)), mbapAdu(1, 1, READ_TWO_REPLY_PDU));
}

TEST_F(UdpSlave, PortInUseAndClosedServer) {
    // A server built by default listens on 502; once closed, serveOnce refuses with
    // ERR_ILLEGAL_STATE.
    EXPECT_EQ(MbusUdpSlaveProtocol().getListenPort(), 502);
    server.closeServer();
    EXPECT_EQ(server.serveOnce(), ERR_ILLEGAL_STATE);

    // Another socket holds the port.
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Listening fails while the holder owns the port, and isOpen confirms the server stays closed.
    EXPECT_EQ(server.startListening("127.0.0.1"), ERR_PORT_ALREADY_BOUND);
    EXPECT_FALSE(server.isOpen());
    // Once the holder lets go, listening with the default address works on the same port.
    close(holder);
    EXPECT_EQ(server.startListening(), RESULT_SUCCESS);
}

// Counts the datagrams that the server reports lost; every other point passes unwatched.
class LossCounter : public FrameObserver {
  public:
    void bytesReceived(const FrameEndpoint&, const std::uint8_t[], std::size_t) override {}
    void frameReceived(const FrameEndpoint&, const std::uint8_t[], std::size_t) override {}
    void frameDropped(const FrameEndpoint&, DropReason, const std::uint8_t[],
                      std::size_t) override {}
    void replySent(const FrameEndpoint&, const std::uint8_t[], std::size_t, bool) override {}
    void connectionOpened(const FrameEndpoint&) override {}
    void connectionClosed(const FrameEndpoint&, CloseReason) override {}
    void connectionsFull() override {}
    void faultInjected(const FrameEndpoint&, const FaultAction&) override {}
    void replyHeld(const FrameEndpoint&, std::uint32_t) override {}
    void beforeWait() override {}
    // Sums every report, since losses can arrive over several reports.
    void datagramsLost(std::uint32_t count) override { lost += count; }

    std::uint64_t lost = 0;
};

// A burst beyond the receive buffer: every datagram is either taken in or reported lost (the
// count comes with the next datagram taken in). With a larger buffer, set while closed, the
// same burst is taken in whole.
TEST_F(UdpSlave, DatagramsLostInAFullReceiveBufferAreReported) {
    constexpr int BURST = 32;
    LossCounter losses;
    server.setFrameObserver(&losses);
    const NetTestMaster master = NetTestMaster::udp(port);
    // Sends the whole burst before serving, then serves until a cycle takes in no new request,
    // then sends one more datagram so that any pending loss count is delivered. An ASSERT that
    // fails inside ends only this lambda.
    const auto sendBurstAndServe = [&] {
        for (int tid = 0; tid < BURST; ++tid) master.sendBytes(mbapAdu(tid, 1, READ_TWO_PDU));
        std::uint64_t before = 0;
        do {
            before = server.getReceivedRequestCount();
            ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
        } while (server.getReceivedRequestCount() != before);
        master.sendBytes(mbapAdu(BURST, 1, READ_TWO_PDU));
        ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    };
    sendBurstAndServe();
    EXPECT_GT(losses.lost, 0U);
    // Every one of the BURST + 1 datagrams is either counted as received or reported lost.
    EXPECT_EQ(server.getReceivedRequestCount() + losses.lost, BURST + 1U);

    // The buffer size can only change while the server is closed, so it is set between closeServer
    // and startListening.
    EXPECT_EQ(server.setReceiveBufferSize(1 << 20), ERR_ILLEGAL_STATE);
    server.closeServer();
    ASSERT_EQ(server.setReceiveBufferSize(1 << 20), RESULT_SUCCESS);
    ASSERT_EQ(server.startListening("127.0.0.1"), RESULT_SUCCESS);
    const std::uint64_t lostBefore = losses.lost;
    const std::uint64_t receivedBefore = server.getReceivedRequestCount();
    sendBurstAndServe();
    EXPECT_EQ(losses.lost, lostBefore);
    // With the larger buffer, none of the second burst is lost.
    EXPECT_EQ(server.getReceivedRequestCount() - receivedBefore, BURST + 1U);
}
