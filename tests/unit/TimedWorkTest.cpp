#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "SerialTestSupport.h"
#include "engine/DeadlineTimer.h"
#include "engine/TimedWork.h"
#include "net/MbusTcpSlaveProtocol.h"
#include "net/MbusUdpSlaveProtocol.h"
#include "serial/MbusAsciiSlaveProtocol.h"
#include "serial/MbusRtuSlaveProtocol.h"
#include "tests/unit/NetTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CYCLE_MS = 300;
constexpr int EVERY_MS = 40;

// Due every EVERY_MS from its start; records when it ran and whether it ran early.
class EveryFewMilliseconds : public TimedWork {
  public:
    EveryFewMilliseconds() { next.arm(EVERY_MS); }
    bool nextDue(timespec& due) const override {
        due = next.deadline();
        return true;
    }
    void runDue(const timespec& now) override {
        if (!next.isExpiredAt(now)) ++early;
        ++runs;
        next.armFrom(now, EVERY_MS);
    }
    int runs = 0;
    int early = 0;

  private:
    DeadlineTimer next;
};

// One idle cycle of server with the work: the work runs at its times, and the cycle still
// ends only when the master-activity time-out has passed, as it would without the work.
template <class Server>
void expectIdleCycleRunsTheWork(Server& server) {
    EveryFewMilliseconds work;
    server.setTimedWork(&work);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(server.serveOnce(), RESULT_SUCCESS);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(took, CYCLE_MS - 1);
    EXPECT_LT(took, 5 * CYCLE_MS);
    // Bounds, not counts: a loaded machine wakes late, but never runs the work early or
    // in a busy loop.
    EXPECT_GE(work.runs, 2);
    EXPECT_LE(work.runs, CYCLE_MS / EVERY_MS + 1);
    EXPECT_EQ(work.early, 0);
    server.setTimedWork(nullptr);
}

RegisterTable table;

template <class Server>
void expectOnLoopback(int socketType) {
    Server server;
    ASSERT_EQ(server.mapDataTable(1, &table), RESULT_SUCCESS);
    ASSERT_EQ(server.setMasterTimeout(CYCLE_MS), RESULT_SUCCESS);
    ASSERT_NE(netStartOnFreePort(server, socketType), 0);
    expectIdleCycleRunsTheWork(server);
}

template <class Server>
void expectOnPty(int dataBits, int parity) {
    PseudoTerminal pty;
    Server server;
    ASSERT_EQ(server.mapDataTable(1, &table), RESULT_SUCCESS);
    ASSERT_EQ(server.setMasterTimeout(CYCLE_MS), RESULT_SUCCESS);
    ASSERT_EQ(server.openSerial(pty.path(), 19200, dataBits, 1, parity), RESULT_SUCCESS);
    expectIdleCycleRunsTheWork(server);
}

}  // namespace

TEST(TimedWork, EndsTheWaitOfEveryTransportWithoutEndingItsCycle) {
    alarm(20);
    {
        SCOPED_TRACE("MODBUS/TCP");
        expectOnLoopback<MbusTcpSlaveProtocol>(SOCK_STREAM);
    }
    {
        SCOPED_TRACE("MODBUS UDP");
        expectOnLoopback<MbusUdpSlaveProtocol>(SOCK_DGRAM);
    }
    {
        SCOPED_TRACE("RTU");
        expectOnPty<MbusRtuSlaveProtocol>(8, 0);
    }
    {
        SCOPED_TRACE("ASCII");
        expectOnPty<MbusAsciiSlaveProtocol>(7, 2);
    }
    alarm(0);
}
