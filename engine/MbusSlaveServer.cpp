/*
 * Implements the part of every slave transport that sits above the PDU: mapping tables to slave
 * addresses, per-address master-activity supervision, the optional fault injector and service lock
 * around each request, and the dispatcher that turns a request frame into its reply in place.
 * Arming a timer only ever lowers the cached earliestActivityDeadline, while beginServeCycle walks
 * the timers to fire expired ones and make that bound exact again. Serving goes serveRequest, then
 * serveRequestLocked or serveRequestWithFaults, then processRequest, then one handler per function
 * family, with replyException giving every refusal the same three-byte shape.
 */
#include "engine/MbusSlaveServer.h"

#include <limits>

namespace {

constexpr const char* LIBRARY_VERSION = "2.8.3.0";

}  // namespace

const char* getLibraryVersion() { return LIBRARY_VERSION; }

// The shape of every exception reply: address unchanged, function code with bit 7 set,
// exception code in the third byte.
int MbusSlaveServer::replyException(std::uint8_t frame[], std::uint8_t exceptionCode) {
    // Example: a refused read holding registers request (function 0x03) gets function byte 0x83,
    // so the reply is address, 0x83, code.
    frame[1] |= MBUS_EXCEPTION_FLAG;
    frame[2] = exceptionCode;
    return 3;
}

MbusSlaveServer::MbusSlaveServer() = default;

MbusSlaveServer::~MbusSlaveServer() = default;

ResultCode MbusSlaveServer::mapDataTable(int slaveAddr, MbusDataTableInterface* dataTable) {
    // -1 stands for every address: the loop then runs 0..255 and sets all 256 entries, arming each
    // timer. Unmapping with null arms the timer too.
    if (slaveAddr < -1 || slaveAddr > MBUS_MAX_SLAVE_ADDRESS) return ERR_ILLEGAL_ARGUMENT;
    const int first = slaveAddr == -1 ? 0 : slaveAddr;
    const int last = slaveAddr == -1 ? MBUS_MAX_SLAVE_ADDRESS : slaveAddr;
    for (int addr = first; addr <= last; ++addr) {
        dataTables[addr] = dataTable;
        armActivityTimer(addr);
    }
    return RESULT_SUCCESS;
}

ResultCode MbusSlaveServer::setMasterTimeout(std::uint64_t ms) {
    // 0 is accepted and turns supervision off in beginServeCycle. Timers already armed keep their
    // old deadlines until they are next armed.
    if (ms > MAX_MASTER_TIMEOUT_MS) return ERR_ILLEGAL_ARGUMENT;
    masterTimeout = ms;
    return RESULT_SUCCESS;
}

bool MbusSlaveServer::noDataTableMapped() const {
    for (const MbusDataTableInterface* table : dataTables) {
        if (table != nullptr) return false;
    }
    return true;
}

void MbusSlaveServer::armActivityTimer(int slaveAddress, const timespec& now) {
    DeadlineTimer& timer = slaveActivityTimers[slaveAddress];
    timer.armFrom(now, masterTimeout);
    // This can only lower the cached bound, never raise it. Only the walk in beginServeCycle moves
    // it later, so the bound may be early but is never late.
    if (DeadlineTimer::isBefore(timer.deadline(), earliestActivityDeadline))
        earliestActivityDeadline = timer.deadline();
}

void MbusSlaveServer::requestServed(int slaveAddress, const timespec& now) {
    ++servedRequestCount;
    armActivityTimer(slaveAddress, now);
}

ResultCode MbusSlaveServer::beginServeCycle() {
    if (!isOpen()) return ERR_ILLEGAL_STATE;
    const timespec now = DeadlineTimer::readClock();
    cycleStart = now;
    // With supervision off, or before the earliest possible deadline, no timer can be due, so the
    // prologue costs this one clock reading.
    if (masterTimeout == 0 || DeadlineTimer::isBefore(now, earliestActivityDeadline))
        return RESULT_SUCCESS;

    // Something may be due: one walk fires what is and finds the next earliest deadline.
    // Address 255 is not supervised.
    timespec earliest{std::numeric_limits<time_t>::max(), 0};
    for (int addr = 0; addr < MBUS_MAX_SLAVE_ADDRESS; ++addr) {
        MbusDataTableInterface* table = dataTables[addr];
        if (table == nullptr) continue;
        DeadlineTimer& timer = slaveActivityTimers[addr];
        if (timer.isExpiredAt(now)) {
            // Outside any access bracket; requestContext keeps describing the last request.
            table->onMasterTimeout();
            // Re-arming makes the callback fire once per full time-out of silence instead of on
            // every cycle while the master stays away.
            timer.arm(masterTimeout);
        }
        if (DeadlineTimer::isBefore(timer.deadline(), earliest)) earliest = timer.deadline();
    }
    earliestActivityDeadline = earliest;
    return RESULT_SUCCESS;
}

int MbusSlaveServer::replyIllegalFunction(std::uint8_t frame[]) {
    return replyException(frame, MBUS_ILLEGAL_FUNCTION);
}

int MbusSlaveServer::replyRefused(std::uint8_t frame[], MbusDataTableInterface* table) {
    // The table chooses the exception code. Example: 0 or 300 falls back to exception 2 (illegal
    // data address), because 0 is not an exception and 300 does not fit the code byte.
    const int code = table->refusalException();
    // 0 would not read as an exception; a code that does not fit a byte is no code.
    if (code < 1 || code > std::numeric_limits<std::uint8_t>::max())
        return replyIllegalDataAddress(frame);
    return replyException(frame, static_cast<std::uint8_t>(code));
}

int MbusSlaveServer::replyIllegalDataAddress(std::uint8_t frame[]) {
    return replyException(frame, MBUS_ILLEGAL_DATA_ADDRESS);
}

int MbusSlaveServer::replyIllegalDataValue(std::uint8_t frame[]) {
    return replyException(frame, MBUS_ILLEGAL_DATA_VALUE);
}

int MbusSlaveServer::replySlaveDeviceFailure(std::uint8_t frame[]) {
    return replyException(frame, MBUS_SLAVE_DEVICE_FAILURE);
}

int MbusSlaveServer::replyGatewayTargetFailed(std::uint8_t frame[], int length) const {
    // Without a function code byte there is nothing to mark as an exception. With exception
    // replies off, the request goes unanswered just as processRequest would leave it.
    if (length < 2 || exceptionRepliesOff != 0) return 0;
    return replyException(frame, MBUS_GATEWAY_TARGET_FAILED);
}

int MbusSlaveServer::serveRequestLocked(std::uint8_t frame[], int length, FaultAction& action) {
    // The lock covers the fault decision as well as the table access, so another thread never sees
    // a table half-way through a request.
    serviceLock->lock();
    const int replyLength = faultInjector == nullptr || length < 2
                                ? processRequest(frame, length)
                                : serveRequestWithFaults(frame, length, action);
    serviceLock->unlock();
    return replyLength;
}

int MbusSlaveServer::serveRequestWithFaults(std::uint8_t frame[], int length, FaultAction& action) {
    // The injector sees the unit and the PDU without its address byte, that is length - 1 bytes.
    action = faultInjector->decide(frame[0], frame + 1, static_cast<std::size_t>(length - 1));
    switch (action.kind) {
        case FaultAction::Kind::EXCEPTION:
            // Refused before it reached the table, as a slave that would not carry it out.
            return replyException(frame, static_cast<std::uint8_t>(action.value));
        case FaultAction::Kind::LOSE_REQUEST:
            return 0;
        case FaultAction::Kind::LOSE_REPLY:
            (void)processRequest(frame, length);
            return 0;
        case FaultAction::Kind::OTHER_UNIT_ID: {
            const int replyLength = processRequest(frame, length);
            // The reply goes out under the next unit id. The byte cast wraps 255 to 0.
            frame[0] = static_cast<std::uint8_t>(frame[0] + 1);
            return replyLength;
        }
        case FaultAction::Kind::NONE:
        case FaultAction::Kind::BAD_CHECKSUM:
        case FaultAction::Kind::OTHER_TRANSACTION_ID:
        case FaultAction::Kind::CUT_REPLY:
        case FaultAction::Kind::SPLIT_REPLY:
        case FaultAction::Kind::JUNK_BEFORE:
        case FaultAction::Kind::CLOSE_CONNECTION:
            // These kinds change only the framing or the timing, so the request is served normally
            // and the transport applies the rest.
            break;
    }
    return processRequest(frame, length);
}

int MbusSlaveServer::processRequest(std::uint8_t frame[], int length) {
    // A frame without a function code byte cannot be answered: whatever sits in byte 1 of
    // the buffer is left over from an earlier request.
    if (length < 2) return 0;
    // The address byte indexes the 256-entry table directly. The function code is recorded before
    // dispatch so that the table can read it during the access.
    MbusDataTableInterface* table = dataTables[frame[0]];
    requestContext.functionCode = frame[1];

    int replyLength;
    switch (frame[1]) {
        case MBUS_READ_COILS:
        case MBUS_READ_DISCRETE_INPUTS:
            replyLength = readBits(frame, length, table);
            break;
        case MBUS_READ_HOLDING_REGISTERS:
        case MBUS_READ_INPUT_REGISTERS:
            replyLength = readRegisters(frame, length, table);
            break;
        case MBUS_WRITE_SINGLE_COIL:
            replyLength = writeSingleCoil(frame, length, table);
            break;
        case MBUS_WRITE_SINGLE_REGISTER:
            replyLength = writeSingleRegister(frame, length, table);
            break;
        case MBUS_READ_EXCEPTION_STATUS:
            replyLength = readExceptionStatus(frame, length, table);
            break;
        case MBUS_DIAGNOSTICS:
            // Diagnostics is answered without any table.
            replyLength = diagnostics(frame, length);
            break;
        case MBUS_WRITE_MULTIPLE_COILS:
            replyLength = writeMultipleCoils(frame, length, table);
            break;
        case MBUS_WRITE_MULTIPLE_REGISTERS:
            replyLength = writeMultipleRegisters(frame, length, table);
            break;
        case MBUS_REPORT_SLAVE_ID:
            replyLength = reportSlaveId(frame, length, table);
            break;
        case MBUS_READ_FILE_RECORD:
            replyLength = readFileRecord(frame, length, table);
            break;
        case MBUS_WRITE_FILE_RECORD:
            replyLength = writeFileRecord(frame, length, table);
            break;
        case MBUS_MASK_WRITE_REGISTER:
            replyLength = maskWriteRegister(frame, length, table);
            break;
        case MBUS_READ_WRITE_MULTIPLE_REGISTERS:
            replyLength = readWriteMultipleRegisters(frame, length, table);
            break;
        case MBUS_ENCAPSULATED_INTERFACE:
            replyLength = encapsulatedInterface(frame, length, table);
            break;
        default:
            // Function code 0, unserved codes and codes that already carry bit 7.
            replyLength = replyIllegalFunction(frame);
            break;
    }

    // No served function code has bit 7 set, so it marks exactly the exception replies.
    if (exceptionRepliesOff != 0 && (frame[1] & MBUS_EXCEPTION_FLAG) != 0) return 0;
    return replyLength;
}
