#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "net/MbusTcpSlaveProtocol.h"
#include "tests/unit/NetTestSupport.h"

// Read two holding registers from 0x0010: the table answers 0x1210 and 0x1211.
static const NetBytes READ_TWO_PDU{0x03, 0x00, 0x10, 0x00, 0x02};
static const NetBytes READ_TWO_REPLY_PDU{0x03, 0x04, 0x12, 0x10, 0x12, 0x11};

class TcpSlave : public NetStreamServerTest<MbusTcpSlaveProtocol> {
  protected:
    void SetUp() override {
        NetStreamServerTest::SetUp();
        server.setMasterValidator(NetCallbackLog::validate);
    }
};

TEST_F(TcpSlave, RequestIsAnsweredWithItsIdentifiersAndTheConnectionStays) {
    start();
    NetTestMaster master = connectMaster();
    EXPECT_EQ(NetCallbackLog::validations, 1);
    EXPECT_EQ(exchange(master, mbapAdu(0x1234, 1, READ_TWO_PDU)),
              mbapAdu(0x1234, 1, READ_TWO_REPLY_PDU));
    // An exception reply travels the same way.
    EXPECT_EQ(exchange(master, mbapAdu(0xFFFE, 1, {0x41})), mbapAdu(0xFFFE, 1, {0xC1, 0x01}));
    EXPECT_EQ(server.getReceivedRequestCount(), 2U);
    EXPECT_EQ(server.getServedRequestCount(), 2U);
    EXPECT_EQ(NetCallbackLog::requests, 2);
    EXPECT_EQ(NetCallbackLog::closes, 0);
    EXPECT_EQ(server.getConnectionCount(), 1);
    ASSERT_NE(table.requestContext, nullptr);
    EXPECT_EQ(table.requestContext->transportKind, TRANSPORT_TCP);
    EXPECT_EQ(table.requestContext->transactionId, 0xFFFE);
    EXPECT_STREQ(table.requestContext->masterAddress, "127.0.0.1");
}

// MODBUS/TCP is a byte stream: however a request is cut into segments, it is answered once
// complete, and nothing is answered before.
TEST_F(TcpSlave, RequestIsAnsweredHoweverItIsSplit) {
    struct SplitCase {
        const char* name;
        std::vector<std::size_t> cuts;  // offsets where a new segment starts
        int pauseMs;                    // before each later segment
    };
    const SplitCase cases[] = {
        {"header in two pieces", {3}, 0},
        {"body 50 ms after its header", {6}, 50},
        {"unit id with the header, PDU later", {7}, 0},
        {"one byte at a time", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0},
    };
    start();
    NetTestMaster master = connectMaster();
    std::uint16_t transactionId = 100;
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const NetBytes request = mbapAdu(++transactionId, 1, READ_TWO_PDU);
        std::size_t from = 0;
        for (std::size_t cut : c.cuts) {
            master.sendBytes(NetBytes(request.begin() + static_cast<std::ptrdiff_t>(from),
                                      request.begin() + static_cast<std::ptrdiff_t>(cut)));
            ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
            ASSERT_FALSE(master.hasInput());
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
            from = cut;
        }
        EXPECT_EQ(exchange(master, NetBytes(request.begin() + static_cast<std::ptrdiff_t>(from),
                                            request.end())),
                  mbapAdu(transactionId, 1, READ_TWO_REPLY_PDU));
    }
    EXPECT_EQ(server.getReceivedRequestCount(), 4U);
    EXPECT_EQ(NetCallbackLog::closes, 0);
}

// Without a time-out the wait has no limit, so a server that waited for input while it
// already held a whole request would hang here (and the watchdog would end the test).
TEST_F(TcpSlave, TwoRequestsInOneSegmentAreAnsweredInOrderWithoutFurtherInput) {
    ASSERT_EQ(server.setMasterTimeout(0), RESULT_SUCCESS);
    start();
    NetTestMaster master = connectMaster();
    master.sendBytes(
        concatBytes(mbapAdu(1, 1, READ_TWO_PDU), mbapAdu(2, 1, {0x06, 0x00, 0x05, 0x12, 0x34})));
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(master.receiveAvailable(),
              concatBytes(mbapAdu(1, 1, READ_TWO_REPLY_PDU),
                          mbapAdu(2, 1, {0x06, 0x00, 0x05, 0x12, 0x34})));
    EXPECT_EQ(server.getReceivedRequestCount(), 2U);
    EXPECT_EQ(table.writeCount, 1);
}

// Masters that stop in the middle of a header or of a body: the others are served at once
// (again without a time-out, so a blocking receive would hang), and the stalled requests are
// kept and answered when their rest arrives.
TEST_F(TcpSlave, StalledMastersDoNotHoldUpOthers) {
    ASSERT_EQ(server.setMasterTimeout(0), RESULT_SUCCESS);
    start();
    const NetBytes stalledBody = mbapAdu(10, 1, READ_TWO_PDU);
    const NetBytes stalledHeader = mbapAdu(11, 1, READ_TWO_PDU);
    NetTestMaster headerOnly = connectMaster();
    NetTestMaster halfHeader = connectMaster();
    NetTestMaster prompt = connectMaster();
    headerOnly.sendBytes(NetBytes(stalledBody.begin(), stalledBody.begin() + 6));
    halfHeader.sendBytes(NetBytes(stalledHeader.begin(), stalledHeader.begin() + 3));

    for (std::uint16_t id = 20; id < 23; ++id) {
        EXPECT_EQ(exchange(prompt, mbapAdu(id, 1, READ_TWO_PDU)),
                  mbapAdu(id, 1, READ_TWO_REPLY_PDU));
    }
    EXPECT_FALSE(headerOnly.hasInput());
    EXPECT_FALSE(halfHeader.hasInput());

    EXPECT_EQ(exchange(headerOnly, NetBytes(stalledBody.begin() + 6, stalledBody.end())),
              mbapAdu(10, 1, READ_TWO_REPLY_PDU));
    EXPECT_EQ(exchange(halfHeader, NetBytes(stalledHeader.begin() + 3, stalledHeader.end())),
              mbapAdu(11, 1, READ_TWO_REPLY_PDU));
    EXPECT_EQ(NetCallbackLog::closes, 0);
}

// A master that keeps sending requests but never reads the replies fills its connection
// until a reply no longer fits: that connection is closed, the others go on.
TEST_F(TcpSlave, MasterThatNeverReadsItsRepliesIsClosed) {
    start();
    NetTestMaster deaf = connectMaster(4096);
    NetTestMaster other = connectMaster();
    // 125 registers: 259-byte replies for 12-byte requests.
    const NetBytes bigRead = mbapAdu(1, 1, {0x03, 0x00, 0x00, 0x00, 0x7D});
    for (int i = 0; i < 100000 && NetCallbackLog::closes == 0; ++i) {
        (void)deaf.trySend(bigRead);
        ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    }
    ASSERT_EQ(NetCallbackLog::closes, 1);
    EXPECT_EQ(server.getConnectionCount(), 1);
    EXPECT_EQ(exchange(other, mbapAdu(5, 1, READ_TWO_PDU)), mbapAdu(5, 1, READ_TWO_REPLY_PDU));
}

TEST_F(TcpSlave, BadHeadersAndUnmappedUnitsCloseTheConnectionWithoutReply) {
    struct BadCase {
        const char* name;
        NetBytes request;
        std::uint64_t counted;  // receivedRequestCount grows by this
    };
    const BadCase cases[] = {
        {"protocol id 1", {0, 1, 0, 1, 0, 6, 1, 0x03, 0, 0, 0, 1}, 0},
        {"length 0", {0, 1, 0, 0, 0, 0}, 0},
        {"length 255", {0, 1, 0, 0, 0, 255, 1, 0x03, 0, 0, 0, 1}, 0},
        {"unit id without table", mbapAdu(1, 9, READ_TWO_PDU), 1},
    };
    start();
    int closes = 0;
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        NetTestMaster master = connectMaster();
        const std::uint64_t received = server.getReceivedRequestCount();
        master.sendBytes(c.request);
        ASSERT_TRUE(serveUntil(server, [&] { return NetCallbackLog::closes == closes + 1; }));
        ++closes;
        EXPECT_TRUE(master.sawClose());
        EXPECT_EQ(server.getReceivedRequestCount(), received + c.counted);
    }
    EXPECT_EQ(server.getServedRequestCount(), 0U);
    EXPECT_EQ(NetCallbackLog::requests, 0);
}

TEST_F(TcpSlave, ThirtyTwoConnectionsAreServedInOneCycleAndA33rdWaitsForAFreeSlot) {
    start();
    std::vector<NetTestMaster> masters;
    for (int k = 0; k < MbusTcpSlaveProtocol::MAX_CONNECTIONS; ++k)
        masters.push_back(connectMaster());
    for (std::size_t k = 0; k < masters.size(); ++k)
        masters[k].sendBytes(mbapAdu(static_cast<std::uint16_t>(k), 1, READ_TWO_PDU));
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    for (std::size_t k = 0; k < masters.size(); ++k) {
        EXPECT_EQ(masters[k].receiveAvailable(),
                  mbapAdu(static_cast<std::uint16_t>(k), 1, READ_TWO_REPLY_PDU));
    }

    NetTestMaster late = NetTestMaster::tcp(port);
    late.sendBytes(mbapAdu(33, 1, READ_TWO_PDU));
    for (int cycle = 0; cycle < 5; ++cycle) ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(server.getConnectionCount(), MbusTcpSlaveProtocol::MAX_CONNECTIONS);
    EXPECT_FALSE(late.hasInput());

    masters[5].closeNow();
    ASSERT_TRUE(serveUntil(server, [&] { return late.hasInput(); }));
    EXPECT_EQ(late.receiveAvailable(), mbapAdu(33, 1, READ_TWO_REPLY_PDU));
    EXPECT_EQ(NetCallbackLog::closes, 1);
    EXPECT_EQ(server.getConnectionCount(), MbusTcpSlaveProtocol::MAX_CONNECTIONS);
}

// Silent connections and one stopped in the middle of a request are closed once idle.
TEST_F(TcpSlave, IdleConnectionsAreClosed) {
    ASSERT_EQ(server.setIdleTimeout(100), RESULT_SUCCESS);
    start();
    NetTestMaster silent = connectMaster();
    NetTestMaster stopped = connectMaster();
    stopped.sendBytes({0, 1, 0, 0});
    ASSERT_TRUE(serveUntil(server, [&] { return NetCallbackLog::closes == 2; }));
    EXPECT_TRUE(silent.sawClose());
    EXPECT_TRUE(stopped.sawClose());
    EXPECT_EQ(server.getConnectionCount(), 0);
}

// An idle deadline ends the wait long before the master-activity time-out would, and the
// cycle that closes the connection goes on waiting instead of ending early.
TEST_F(TcpSlave, IdleDeadlineNearerThanTheMasterTimeOutIsKept) {
    ASSERT_EQ(server.setMasterTimeout(20000), RESULT_SUCCESS);
    ASSERT_EQ(server.setIdleTimeout(200), RESULT_SUCCESS);
    start();
    NetTestMaster silent = connectMaster();

    using Clock = std::chrono::steady_clock;
    const Clock::time_point begin = Clock::now();
    std::atomic<long long> closedAfterMs{-1};
    std::thread master([&] {
        if (netHasInput(silent.fd, 5000)) {
            closedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                Clock::now() - begin)
                                .count();
        }
        // A new master wakes the cycle, which would otherwise wait its 20 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        NetTestMaster wakeUp = NetTestMaster::tcp(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    EXPECT_EQ(server.serveOnce(), RESULT_SUCCESS);
    master.join();
    EXPECT_GE(closedAfterMs.load(), 100);
    EXPECT_LT(closedAfterMs.load(), 1500);
    EXPECT_TRUE(silent.sawClose());
    EXPECT_EQ(NetCallbackLog::closes, 1);
    // The one cycle lasted past the close, until the new master arrived.
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(400));
}

// A signal that cuts the wait short is not a failure of the server.
TEST_F(TcpSlave, InterruptedWaitIsAnEmptyCycle) {
    ASSERT_EQ(server.setMasterTimeout(0), RESULT_SUCCESS);
    start();
    NetTestMaster master = connectMaster();
    {
        NetSignalPoker poker;
        EXPECT_EQ(server.serveOnce(), RESULT_SUCCESS);
    }
    EXPECT_EQ(exchange(master, mbapAdu(1, 1, READ_TWO_PDU)), mbapAdu(1, 1, READ_TWO_REPLY_PDU));
}

TEST_F(TcpSlave, RejectedMasterIsClosedBeforeAnythingIsRead) {
    NetCallbackLog::acceptMasters = false;
    start();
    NetTestMaster master = NetTestMaster::tcp(port);
    master.sendBytes(mbapAdu(1, 1, READ_TWO_PDU));
    ASSERT_TRUE(serveUntil(server, [&] { return NetCallbackLog::validations == 1; }));
    EXPECT_TRUE(master.sawClose());
    EXPECT_EQ(server.getConnectionCount(), 0);
    EXPECT_EQ(server.getReceivedRequestCount(), 0U);
    EXPECT_EQ(NetCallbackLog::closes, 0);
}

TEST_F(TcpSlave, SettingsFollowTheOpenState) {
    EXPECT_FALSE(server.isOpen());
    EXPECT_EQ(server.getListenPort(), 502);
    EXPECT_EQ(server.serveOnce(), ERR_ILLEGAL_STATE);
    EXPECT_EQ(server.setIdleTimeout(3600001), ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(server.setIdleTimeout(3600000), RESULT_SUCCESS);

    // An empty interface address means every interface, as no address does.
    port = netStartOnFreePort(server, SOCK_STREAM, "");
    ASSERT_NE(port, 0);
    EXPECT_EQ(server.setListenPort(1), ERR_ILLEGAL_STATE);
    EXPECT_EQ(server.setIdleTimeout(0), ERR_ILLEGAL_STATE);
    EXPECT_EQ(server.getListenPort(), port);

    NetTestMaster master = connectMaster();
    server.closeServer();
    EXPECT_FALSE(server.isOpen());
    EXPECT_TRUE(master.sawClose());
    EXPECT_EQ(NetCallbackLog::closes, 0);
    EXPECT_EQ(server.serveOnce(), ERR_ILLEGAL_STATE);
    server.closeServer();  // harmless when closed

    // Reopened with the settings it kept; a host name is looked up.
    ASSERT_EQ(server.startListening("localhost"), RESULT_SUCCESS);
    NetTestMaster again = connectMaster();
    EXPECT_EQ(exchange(again, mbapAdu(3, 1, READ_TWO_PDU)), mbapAdu(3, 1, READ_TWO_REPLY_PDU));
}

TEST_F(TcpSlave, DestroyingTheServerClosesItsConnections) {
    auto owned = std::make_unique<MbusTcpSlaveProtocol>();
    port = netStartOnFreePort(*owned, SOCK_STREAM);
    ASSERT_NE(port, 0);
    NetTestMaster master = NetTestMaster::tcp(port);
    ASSERT_TRUE(serveUntil(*owned, [&] { return owned->getConnectionCount() == 1; }));
    owned.reset();
    EXPECT_TRUE(master.sawClose());
    // The listening socket went too: the port can be bound again.
    MbusTcpSlaveProtocol next;
    ASSERT_EQ(next.setListenPort(port), RESULT_SUCCESS);
    EXPECT_EQ(next.startListening("127.0.0.1"), RESULT_SUCCESS);
}

TEST_F(TcpSlave, BindFailuresAreMappedAndLeaveTheServerClosed) {
    // A port that another listener holds.
    const std::uint16_t held = netFreePort(SOCK_STREAM);
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(held);
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    struct BindCase {
        const char* interfaceAddress;
        std::uint16_t port;
        ResultCode expected;
    };
    const BindCase cases[] = {
        {"127.0.0.1", held, ERR_PORT_ALREADY_BOUND},
        {nullptr, held, ERR_PORT_ALREADY_BOUND},
        {"192.0.2.1", held, ERR_PORT_NOT_AVAILABLE},  // not an address of this host
        {"no-such-host.invalid", held, ERR_TCPIP_CONNECT},
    };
    for (const BindCase& c : cases) {
        SCOPED_TRACE(c.interfaceAddress != nullptr ? c.interfaceAddress : "(all)");
        ASSERT_EQ(server.setListenPort(c.port), RESULT_SUCCESS);
        EXPECT_EQ(server.startListening(c.interfaceAddress), c.expected);
        EXPECT_FALSE(server.isOpen());
    }
    close(holder);
}

TEST_F(TcpSlave, PrivilegedPortWithoutTheRightIsNoAccess) {
    if (geteuid() == 0) GTEST_SKIP() << "root may bind any port";
    ASSERT_EQ(server.setListenPort(1), RESULT_SUCCESS);
    const ResultCode result = server.startListening("127.0.0.1");
    if (result == RESULT_SUCCESS) GTEST_SKIP() << "this host lets everyone bind low ports";
    EXPECT_EQ(result, ERR_PORT_NO_ACCESS);
    EXPECT_FALSE(server.isOpen());
}
