/*
 * Checks the slave-server core through CoreServer, a subclass that opens up its protected state
 * and cuts a serve cycle down to beginServeCycle(). FakeClock's advanceMs moves the time that the
 * server reads. Mapping a data table to a slave address arms that address's master-timeout timer.
 * Each later serveOnce() then calls onMasterTimeout on every expired, supervised table and re-arms
 * the timer. served() stands in for a transport and pushes one address's deadline out again. Also
 * checked are mapDataTable's address range, setMasterTimeout's limit and the flag behind the
 * exception-reply switch.
 */
#include "engine/MbusSlaveServer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/unit/FakeClock.h"

namespace {

// The core with an open state that the test sets; serving a cycle is just the prologue.
class CoreServer : public MbusSlaveServer {
public:
    // Returns beginServeCycle's result directly, so each call runs only the shared prologue: the
    // open check and timeout supervision, with no transport I/O.
    ResultCode serveOnce() override { return beginServeCycle(); }
    // Only flips the flag that isOpen reports, so a test can reach the closed-server path without
    // a real transport.
    void closeServer() override { open = false; }
    bool isOpen() const override { return open; }

    // What a transport does after serving a request for a slave address.
    void served(int slaveAddr) { armActivityTimer(slaveAddr); }

    using MbusSlaveServer::dataTables;
    using MbusSlaveServer::exceptionRepliesOff;
    using MbusSlaveServer::masterTimeout;
    using MbusSlaveServer::requestContext;

    // Tests set this to false to make beginServeCycle answer ERR_ILLEGAL_STATE.
    bool open = true;
};

// Answers every read with 0 and only counts timeout hooks. One instance mapped to many addresses
// is called once per expired address, which is how the 254 below is counted.
class TimeoutCountingTable : public MbusDataTableInterface {
public:
    int readInputRegisters(int, std::int16_t[], int) override { return 0; }
    int readInputDiscretes(int, std::uint8_t[], int) override { return 0; }
    void onMasterTimeout() override { ++timeouts; }
    int timeouts = 0;
};

// The server is const here, so every getter and inspected field must be readable on a const
// object. The default master timeout is 1000 ms.
TEST(MbusSlaveServer, StartsEmptyWithOneSecondTimeout) {
    const CoreServer server;
    EXPECT_TRUE(server.noDataTableMapped());
    EXPECT_EQ(server.masterTimeout, 1000U);
    EXPECT_EQ(server.exceptionRepliesOff, 0);
    EXPECT_EQ(server.getReceivedRequestCount(), 0U);
    EXPECT_EQ(server.getServedRequestCount(), 0U);
    EXPECT_EQ(server.requestContext.transportKind, 0);
    EXPECT_EQ(server.requestContext.slaveAddress, 0);
    EXPECT_EQ(server.requestContext.masterAddress, nullptr);
    EXPECT_EQ(server.requestContext.transactionId, 0);
    EXPECT_STREQ(getLibraryVersion(), "2.8.3.0");
}

TEST(MbusSlaveServer, MapDataTableAddressRange) {
    TimeoutCountingTable table;
    CoreServer server;
    // -1 is not in this list because it means every address. Each of these is refused, and a
    // refusal maps nothing.
    for (int bad : {-2, 256, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(server.mapDataTable(bad, &table), ERR_ILLEGAL_ARGUMENT) << bad;
    }
    EXPECT_TRUE(server.noDataTableMapped());

    ASSERT_EQ(server.mapDataTable(255, &table), RESULT_SUCCESS);
    EXPECT_FALSE(server.noDataTableMapped());
    EXPECT_EQ(server.dataTables[255], &table);
    EXPECT_EQ(server.dataTables[254], nullptr);

    // -1 fills all 256 entries, 255 included, with the same table.
    ASSERT_EQ(server.mapDataTable(-1, &table), RESULT_SUCCESS);
    for (int addr = 0; addr < 256; ++addr) EXPECT_EQ(server.dataTables[addr], &table) << addr;

    // Null unmaps one address, or all of them.
    ASSERT_EQ(server.mapDataTable(0, nullptr), RESULT_SUCCESS);
    EXPECT_EQ(server.dataTables[0], nullptr);
    EXPECT_EQ(server.dataTables[1], &table);
    ASSERT_EQ(server.mapDataTable(-1, nullptr), RESULT_SUCCESS);
    EXPECT_TRUE(server.noDataTableMapped());
}

// The limit is inclusive: 100000 ms passes and 100001 fails. A refused value leaves the previous
// timeout in place, and 0 is accepted.
TEST(MbusSlaveServer, SetMasterTimeoutUpTo100Seconds) {
    CoreServer server;
    EXPECT_EQ(server.setMasterTimeout(100000), RESULT_SUCCESS);
    EXPECT_EQ(server.masterTimeout, 100000U);
    EXPECT_EQ(server.setMasterTimeout(100001), ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(server.setMasterTimeout(UINT64_MAX), ERR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(server.masterTimeout, 100000U);
    EXPECT_EQ(server.setMasterTimeout(0), RESULT_SUCCESS);
    EXPECT_EQ(server.masterTimeout, 0U);
}

TEST(MbusSlaveServer, ExceptionReplySwitch) {
    CoreServer server;
    server.disableExceptionReplies();
    EXPECT_EQ(server.exceptionRepliesOff, 1);
    server.enableExceptionReplies();
    EXPECT_EQ(server.exceptionRepliesOff, 0);
}

// A closed server refuses the cycle before supervision runs, so no hook fires even 5000 ms past
// the deadline, whatever the timeout.
TEST(MbusSlaveServer, ClosedServerRefusesTheCycleAndTouchesNoTimer) {
    FakeClock clock;
    TimeoutCountingTable table;
    CoreServer server;
    ASSERT_EQ(server.mapDataTable(7, &table), RESULT_SUCCESS);
    server.open = false;
    clock.advanceMs(5000);
    EXPECT_EQ(server.serveOnce(), ERR_ILLEGAL_STATE);
    ASSERT_EQ(server.setMasterTimeout(0), RESULT_SUCCESS);
    EXPECT_EQ(server.serveOnce(), ERR_ILLEGAL_STATE);
    EXPECT_EQ(table.timeouts, 0);
}

// A silent master times the slave out once per period, at the first cycle after expiry.
TEST(MbusSlaveServer, MasterTimeoutOncePerPeriod) {
    // Mapping at t=0 arms address 7 for t=1000. At 999 nothing fires, at 1000 it fires once, and a
    // second cycle at the same instant does not fire it again.
    FakeClock clock;
    TimeoutCountingTable table;
    CoreServer server;
    ASSERT_EQ(server.mapDataTable(7, &table), RESULT_SUCCESS);

    clock.advanceMs(999);
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(table.timeouts, 0);
    clock.advanceMs(1);
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(table.timeouts, 1);
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(table.timeouts, 1);
    // A late cycle still counts one period: the timer is re-armed from the hook's time.
    clock.advanceMs(3500);
    // This cycle runs at t=4500, well past the re-armed deadline of 2000, and still fires only
    // once. Re-arming from 4500 sets the next deadline at 5500, so t=5499 stays quiet.
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(table.timeouts, 2);
    clock.advanceMs(999);
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(table.timeouts, 2);

    // Each served request pushes the deadline out again.
    server.served(7);
    clock.advanceMs(999);
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(table.timeouts, 2);
    clock.advanceMs(1);
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(table.timeouts, 3);

    // The hook runs outside any access: the table's request record stays unset.
    EXPECT_EQ(table.requestContext, nullptr);
}

// The timer armed at mapping time keeps its 1000 ms deadline. The 5000 ms value applies only when
// the hook re-arms at t=1000, which gives the next expiry at t=6000.
TEST(MbusSlaveServer, NewTimeoutAppliesFromTheNextArming) {
    FakeClock clock;
    TimeoutCountingTable table;
    CoreServer server;
    ASSERT_EQ(server.mapDataTable(3, &table), RESULT_SUCCESS);  // armed with 1000 ms
    ASSERT_EQ(server.setMasterTimeout(5000), RESULT_SUCCESS);

    clock.advanceMs(1000);
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(table.timeouts, 1);
    clock.advanceMs(4999);
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(table.timeouts, 1);
    clock.advanceMs(1);
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(table.timeouts, 2);
}

// Worked count: -1 maps addresses 0 to 255, 255 is then remapped to only255, and 100 is unmapped.
// The shared table is left on 0 to 254 without 100, which makes 254 addresses. Address 255 is
// never supervised.
TEST(MbusSlaveServer, SupervisesMappedAddressesBelow255Only) {
    FakeClock clock;
    TimeoutCountingTable everyAddress;
    TimeoutCountingTable only255;
    CoreServer server;
    ASSERT_EQ(server.mapDataTable(-1, &everyAddress), RESULT_SUCCESS);
    ASSERT_EQ(server.mapDataTable(255, &only255), RESULT_SUCCESS);
    ASSERT_EQ(server.mapDataTable(100, nullptr), RESULT_SUCCESS);
    clock.advanceMs(1000);
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(everyAddress.timeouts, 254);  // 0..254 without the unmapped 100
    EXPECT_EQ(only255.timeouts, 0);
}

// A zero timeout arms nothing, so even 100 s of silence calls no hook.
TEST(MbusSlaveServer, ZeroTimeoutSwitchesSupervisionOff) {
    FakeClock clock;
    TimeoutCountingTable table;
    CoreServer server;
    ASSERT_EQ(server.mapDataTable(-1, &table), RESULT_SUCCESS);
    ASSERT_EQ(server.setMasterTimeout(0), RESULT_SUCCESS);
    clock.advanceMs(100'000);
    EXPECT_EQ(server.serveOnce(), RESULT_SUCCESS);
    EXPECT_EQ(table.timeouts, 0);
}

}  // namespace
