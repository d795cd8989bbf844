// The service lock: the server holds it around each request it serves, with or without a
// fault plan, and around its timed work; without one nothing changes.

#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "engine/FaultInjector.h"
#include "engine/ServiceLock.h"
#include "table/DiagnosticMbusDataTable.h"

namespace {

// Fails the test if the lock is taken twice without an unlock in between. The count lets the test
// check how many times the server locked it.
class CountingLock : public ServiceLock {
  public:
    void lock() override {
        EXPECT_FALSE(held);
        held = true;
        ++locks;
    }
    void unlock() override {
        EXPECT_TRUE(held);
        held = false;
    }
    bool held = false;
    int locks = 0;
};

// A table that notes whether the lock was held each time the processor reached it.
class WatchedTable : public DiagnosticMbusDataTable {
  public:
    explicit WatchedTable(const CountingLock& watched)
        : DiagnosticMbusDataTable(1), lock(watched) {}
    int readHoldingRegisters(int startRef, std::int16_t regArr[], int refCnt) override {
        // The AND means one read made without the lock leaves the flag false for the rest of the
        // test.
        heldOnEveryAccess = heldOnEveryAccess && lock.held;
        return DiagnosticMbusDataTable::readHoldingRegisters(startRef, regArr, refCnt);
    }
    const CountingLock& lock;
    bool heldOnEveryAccess = true;
};

class NoFaults : public FaultInjector {
  public:
    // Returns a default FaultAction. The server takes its fault-plan path, yet the request is
    // still answered normally, as the second serve's 7-byte result shows.
    FaultAction decide(int, const std::uint8_t[], std::size_t) override { return {}; }
    void fillJunk(std::uint8_t[], std::size_t) override {}
    const char* ruleText(std::int32_t) const override { return ""; }
};

class LockedServer : public ProcessorServer {
  public:
    int serveLocked(const Bytes& request) {
        // The request is copied into a zeroed buffer of the maximum frame length. Only the
        // request's own size is passed as its length.
        Bytes frame(MBUS_MAX_FRAME_LENGTH, 0);
        std::copy(request.begin(), request.end(), frame.begin());
        FaultAction action;
        return serveRequest(frame.data(), static_cast<int>(request.size()), action);
    }
    using MbusSlaveServer::runDueWork;
};

class DueNow : public TimedWork {
  public:
    explicit DueNow(const CountingLock& watched) : lock(watched) {}
    bool nextDue(timespec& due) const override {
        // A zeroed timespec is earlier than any clock reading, so runDueWork finds this work due
        // at once.
        due = {};
        return true;
    }
    // Records the lock state at the moment the work runs, which shows whether runDueWork wrapped
    // the work in the lock.
    void runDue(const timespec&) override { ranHeld = lock.held; }
    const CountingLock& lock;
    bool ranHeld = false;
};

TEST(ServiceLock, IsHeldAroundEachRequestAndTheTimedWork) {
    CountingLock lock;
    WatchedTable table(lock);
    NoFaults faults;
    DueNow work(lock);
    LockedServer server;
    ASSERT_EQ(server.mapDataTable(1, &table), RESULT_SUCCESS);
    server.setServiceLock(&lock);
    // 7 bytes is the reply to reading two registers: unit 01, function 03, byte count 04, then
    // four data bytes.
    EXPECT_EQ(server.serveLocked(hex("01 03 00 00 00 02")), 7);
    server.setFaultInjector(&faults);
    EXPECT_EQ(server.serveLocked(hex("01 03 00 00 00 02")), 7);
    server.setTimedWork(&work);
    server.runDueWork(DeadlineTimer::readClock());
    EXPECT_TRUE(table.heldOnEveryAccess);
    EXPECT_TRUE(work.ranHeld);
    // Three locks in all: one per served request and one for the timed work.
    EXPECT_EQ(lock.locks, 3);
    EXPECT_FALSE(lock.held);

    // Without a lock nothing is taken.
    server.setServiceLock(nullptr);
    EXPECT_EQ(server.serveLocked(hex("01 03 00 00 00 02")), 7);
    // The count stays at 3, so no lock was taken for this request.
    EXPECT_EQ(lock.locks, 3);
}

}  // namespace
