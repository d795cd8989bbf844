#pragma once
// Abstract base of every slave transport. It holds what all transports share: the data
// table of each of the 256 slave addresses (not owned), the master-activity supervision
// per address, the record of the request being served, the statistics counters and the
// scratch buffers of the request processor. Transports own the port or socket, the framing
// and the waiting; this class owns everything above the PDU. Single-threaded: everything
// runs on the thread that calls serveOnce().

#include <cstdint>

#include "engine/DeadlineTimer.h"
#include "engine/FaultInjector.h"
#include "engine/FrameObserver.h"
#include "engine/MbusProtocol.h"
#include "engine/PassThrough.h"
#include "engine/ResultCode.h"
#include "engine/ServiceLock.h"
#include "engine/TimedWork.h"
#include "table/MbusDataTableInterface.h"
#include "table/RequestContext.h"

// The engine's version text, "2.8.3.0".
const char* getLibraryVersion();

class MbusSlaveServer {
  public:
    MbusSlaveServer(const MbusSlaveServer&) = delete;
    MbusSlaveServer& operator=(const MbusSlaveServer&) = delete;
    // Closes nothing and deletes no table: transports close their port or socket themselves.
    virtual ~MbusSlaveServer();

    // One service cycle of the transport. Returns 0, or the failure that ends serving.
    [[nodiscard]] virtual ResultCode serveOnce() = 0;
    virtual void closeServer() = 0;
    [[nodiscard]] virtual bool isOpen() const = 0;

    // Attaches a table to slave address 0..255, or to every address for -1; null unmaps.
    // Arms the address's activity timer with the current time-out. Allowed in any state.
    [[nodiscard]] ResultCode mapDataTable(int slaveAddr, MbusDataTableInterface* dataTable);
    // Master-activity time-out, 0..100000 ms; 0 switches supervision off. Takes effect at
    // the next arming of each timer.
    [[nodiscard]] ResultCode setMasterTimeout(std::uint64_t ms);
    void enableExceptionReplies() { exceptionRepliesOff = 0; }
    void disableExceptionReplies() { exceptionRepliesOff = 1; }
    // IP transports: a request for a unit id without a table is answered with exception
    // 0x0B (gateway target device failed to respond), as a gateway in front of a silent
    // device answers, instead of being dropped. Off by default; serial lines ignore it.
    void setGatewayExceptions(bool on) { gatewayExceptions = on; }
    // True when no slave address has a table.
    [[nodiscard]] bool noDataTableMapped() const;

    // Watches the frame path of the transport (null: nobody). Allowed at any time.
    void setFrameObserver(FrameObserver* observer) { frameObserver = observer; }
    // Decides faults and delays per request (null: none). Only while closed.
    void setFaultInjector(FaultInjector* injector) { faultInjector = injector; }
    // Work that falls due while the server waits (null: none, the default). The waits of
    // every transport end at its due time too, without ending the cycle.
    void setTimedWork(TimedWork* work) { timedWork = work; }
    // Requests for the units it passes go on to a real device instead of a table (null:
    // none, the default). A unit that passes needs no table. Only while closed; not owned,
    // and in use until the server is closed (closing forgets what still waits).
    void setPassThrough(PassThrough* through) { passThrough = through; }
    // Held around each request served (serveRequest; a serial broadcast once for all its
    // tables) and around the timed work, so that another thread
    // may reach the tables between them (null: nothing is taken, the default). Only while
    // closed.
    void setServiceLock(ServiceLock* held) { serviceLock = held; }

    [[nodiscard]] std::uint64_t getReceivedRequestCount() const { return receivedRequestCount; }
    [[nodiscard]] std::uint64_t getServedRequestCount() const { return servedRequestCount; }

    static constexpr std::uint64_t DEFAULT_MASTER_TIMEOUT_MS = 1000;
    static constexpr std::uint64_t MAX_MASTER_TIMEOUT_MS = 100000;

  protected:
    MbusSlaveServer();

    // The cycle prologue every serveOnce() runs first: ERR_ILLEGAL_STATE when not open;
    // otherwise calls onMasterTimeout() of each supervised table (addresses 0..254) whose
    // master has been silent for masterTimeout, and re-arms its timer. Costs one clock
    // reading while no activity timer is due, however many addresses are mapped.
    [[nodiscard]] ResultCode beginServeCycle();

    // Every transport calls this once per request handed to processRequest (a serial
    // broadcast calls it once): counts it and restarts the slave's activity timer from now,
    // a clock reading the caller may already have.
    void requestServed(int slaveAddress, const timespec& now = DeadlineTimer::readClock());
    // Restarts one slave's master-activity timer with masterTimeout from now.
    void armActivityTimer(int slaveAddress, const timespec& now = DeadlineTimer::readClock());

    // The request processor. frame holds the slave address byte and the PDU, length bytes
    // of them, in a caller-owned buffer of at least MBUS_MAX_FRAME_LENGTH bytes (and at least
    // length bytes). The reply, normal or exception, is written over the request, starting
    // with the same address byte; the result is its length, or 0 when nothing is to be sent.
    // Precondition: dataTables[frame[0]] is not null.
    int processRequest(std::uint8_t frame[], int length);

    // Exception replies over a frame that starts with the address byte: set bit 7 of the
    // function code, put the exception code (2, 3, 4) in the third byte, return 3.
    static int replyException(std::uint8_t frame[], std::uint8_t exceptionCode);
    static int replyIllegalDataAddress(std::uint8_t frame[]);
    static int replyIllegalDataValue(std::uint8_t frame[]);
    static int replySlaveDeviceFailure(std::uint8_t frame[]);
    // Exception 1 (illegal function), in the same shape.
    static int replyIllegalFunction(std::uint8_t frame[]);
    // A data operation the table did not do: the exception the table names for it.
    static int replyRefused(std::uint8_t frame[], MbusDataTableInterface* table);
    // True when a request for a unit id without a table is to be answered with
    // replyGatewayTargetFailed rather than dropped.
    [[nodiscard]] bool answersUnservedUnits() const { return gatewayExceptions; }
    // The reply to a request (unit id and PDU, length bytes) for a unit without a table:
    // exception 0x0B written over it, in processRequest's shape and with its result (0
    // when nothing is to be sent: no function code, or exception replies off).
    int replyGatewayTargetFailed(std::uint8_t frame[], int length) const;

    // processRequest under the fault injector, where one is installed: asks it about the
    // request, carries the request out or not as its answer says (an exception reply and a
    // lost request leave the tables alone), and returns the reply length (0: nothing to
    // send) with the answer in action. Changes of the reply that belong to the framing
    // (check sum, transaction id, cut, pieces, junk, closing, delay) are the transport's.
    int serveRequest(std::uint8_t frame[], int length, FaultAction& action) {
        action = FaultAction{};
        if (serviceLock != nullptr) return serveRequestLocked(frame, length, action);
        if (faultInjector == nullptr || length < 2) return processRequest(frame, length);
        return serveRequestWithFaults(frame, length, action);
    }

    // passRequest's result for a request handed to the pass-through: its reply comes later,
    // through PassedReplies, under the ticket it was given.
    static constexpr int REQUEST_PASSED = -1;
    // True when requests for the unit go to the pass-through. One null test without one.
    [[nodiscard]] bool passesUnit(std::uint8_t unit) const {
        return passThrough != nullptr && passThrough->passes(unit);
    }
    // serveRequest for a unit that passesUnit: the fault answer is decided as for a served
    // request, and an exception or a lost request stays here; anything else goes to the
    // device under ticket. Returns the reply length written over frame (the answer's
    // exception, or 0x06 / 0x0A when the pass-through cannot take the request now), 0 when
    // nothing is to be sent, or REQUEST_PASSED.
    int passRequest(std::uint64_t ticket, std::uint8_t frame[], int length, FaultAction& action);
    // Puts the reply of a passed request (slave address and PDU, length bytes; 0 for none)
    // into frame, a buffer as processRequest's, under the request's unit id, and applies
    // what of action changes the reply itself (a lost reply, another unit id). Returns the
    // reply length, 0 when nothing is to be sent (a reply too short or too long included).
    static int takePassedReply(std::uint8_t frame[], std::uint8_t unit, const std::uint8_t reply[],
                               std::size_t length, const FaultAction& action);
    // When the pass-through next needs pump without input; false without one or while
    // nothing waits.
    [[nodiscard]] bool passThroughDue(timespec& due) const {
        return passThrough != nullptr && passThrough->nextDue(due);
    }

    // When the timed work is next due; false without work or while nothing waits.
    [[nodiscard]] bool timedWorkDue(timespec& due) const {
        return timedWork != nullptr && timedWork->nextDue(due);
    }
    // Runs the timed work when it is due at now; a transport calls it after each wait that
    // timedWorkDue bounded.
    void runDueWork(const timespec& now) {
        timespec due{};
        if (!timedWorkDue(due) || DeadlineTimer::isBefore(now, due)) return;
        if (serviceLock == nullptr) {
            timedWork->runDue(now);
            return;
        }
        serviceLock->lock();
        timedWork->runDue(now);
        serviceLock->unlock();
    }

    // Shows the observer the answer serveRequest gave, when a rule decided or a delay applies.
    void reportFault(const FrameEndpoint& endpoint, const FaultAction& action) const {
        if (frameObserver != nullptr &&
            (action.kind != FaultAction::Kind::NONE || action.rule >= 0))
            frameObserver->faultInjected(endpoint, action);
    }

    // Messages taken in by the transport, counted before validation.
    std::uint64_t receivedRequestCount = 0;
    // Requests handed to processRequest (a serial broadcast counts once).
    std::uint64_t servedRequestCount = 0;
    // Master-activity time-out in ms; 0 switches supervision off. Transports also bound their
    // wait for a request by it.
    std::uint64_t masterTimeout = DEFAULT_MASTER_TIMEOUT_MS;
    // The table serving each slave address, or null. Not owned.
    MbusDataTableInterface* dataTables[MBUS_SLAVE_ADDRESS_COUNT] = {};
    // The request being served, filled by the transport before each processRequest.
    RequestContext requestContext;
    // Per-slave master-activity deadlines; expired after construction.
    DeadlineTimer slaveActivityTimers[MBUS_SLAVE_ADDRESS_COUNT];
    // Scratch arrays between the request processor and the tables; hold the current request only.
    std::int16_t registerBuffer[MBUS_MAX_REGISTERS];
    std::uint8_t bitBuffer[MBUS_MAX_BITS];
    long longRegisterBuffer[MBUS_MAX_LONG_REGISTERS];
    // The clock reading of the current cycle's prologue, for transports that time their wait.
    timespec cycleStart{};
    // Told about every point of the frame path; null while nobody watches.
    FrameObserver* frameObserver = nullptr;
    FaultInjector* faultInjector = nullptr;
    TimedWork* timedWork = nullptr;
    ServiceLock* serviceLock = nullptr;
    PassThrough* passThrough = nullptr;
    // Non-zero: exception replies are not sent (processRequest returns 0 for them).
    std::int32_t exceptionRepliesOff = 0;
    bool gatewayExceptions = false;

  private:
    int serveRequestWithFaults(std::uint8_t frame[], int length, FaultAction& action);
    // serveRequest with serviceLock held.
    int serveRequestLocked(std::uint8_t frame[], int length, FaultAction& action);

    // No activity timer of a mapped, supervised address expires before this: a lower
    // bound that arming keeps (a re-armed timer only moves later, a shorter time-out
    // lowers it) and that a walk over the timers makes exact again.
    timespec earliestActivityDeadline{};

    // Request processor, one operation per function family; each returns the reply length.
    int readBits(std::uint8_t frame[], int length, MbusDataTableInterface* table);
    int readRegisters(std::uint8_t frame[], int length, MbusDataTableInterface* table);
    int writeSingleCoil(std::uint8_t frame[], int length, MbusDataTableInterface* table);
    int writeSingleRegister(std::uint8_t frame[], int length, MbusDataTableInterface* table);
    int writeMultipleCoils(std::uint8_t frame[], int length, MbusDataTableInterface* table);
    int writeMultipleRegisters(std::uint8_t frame[], int length, MbusDataTableInterface* table);
    int maskWriteRegister(std::uint8_t frame[], int length, MbusDataTableInterface* table);
    int readWriteMultipleRegisters(std::uint8_t frame[], int length, MbusDataTableInterface* table);
    int readExceptionStatus(std::uint8_t frame[], int length, MbusDataTableInterface* table);
    int diagnostics(std::uint8_t frame[], int length);
    int reportSlaveId(std::uint8_t frame[], int length, MbusDataTableInterface* table);
    int readFileRecord(std::uint8_t frame[], int length, MbusDataTableInterface* table);
    int writeFileRecord(std::uint8_t frame[], int length, MbusDataTableInterface* table);
    int encapsulatedInterface(std::uint8_t frame[], int length, MbusDataTableInterface* table);
    int readDeviceIdentification(std::uint8_t frame[], MbusDataTableInterface* table);
};
