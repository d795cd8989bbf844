#include "serial/MbusSerialServerBase.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/DeadlineTimer.h"
#include "engine/EarliestDeadline.h"
#include "engine/MbusProtocol.h"

namespace {

// Serial broadcasts reach these addresses; 255 is left out.
constexpr int FIRST_BROADCAST_TARGET = 1;
constexpr int LAST_BROADCAST_TARGET = 254;

}  // namespace

MbusSerialServerBase::MbusSerialServerBase() = default;

MbusSerialServerBase::~MbusSerialServerBase() { serialPort.close(); }

void MbusSerialServerBase::closeServer() { serialPort.close(); }

bool MbusSerialServerBase::isOpen() const { return activeLine->isOpen(); }

void MbusSerialServerBase::useLine(SerialLine* newLine) {
    activeLine = newLine != nullptr ? newLine : &serialPort;
}

ResultCode MbusSerialServerBase::setRs485Delay(std::uint32_t ms) {
    if (ms > MAX_RS485_DELAY_MS) return ERR_ILLEGAL_ARGUMENT;
    if (isOpen()) return ERR_ILLEGAL_STATE;
    rs485Delay = static_cast<std::int32_t>(ms);
    rs485Mode = ms != 0 ? 1 : 0;
    return RESULT_SUCCESS;
}

ResultCode MbusSerialServerBase::openSerial(const char* portName, std::int64_t baudRate,
                                            int dataBits, int stopBits, int parity) {
    requestContext.masterAddress = portName;
    if (isOpen()) return ERR_ILLEGAL_STATE;
    if (noDataTableMapped() && passThrough == nullptr) return ERR_NO_DATA_TABLE;
    // Address 0 is the broadcast address on a serial line; no slave may answer to it.
    if (dataTables[MBUS_BROADCAST_ADDRESS] != nullptr) return ERR_ILLEGAL_SLAVE_ADDRESS;
    if (dataBits != 7 && dataBits != 8) return ERR_ILLEGAL_ARGUMENT;
    if (portName == nullptr) return ERR_OPEN;

    const SerialStatus opened = serialPort.open(portName);
    if (opened == SP_ERR_ACCESS) return ERR_PORT_NO_ACCESS;
    if (opened != SP_OK) {
        serialPort.close();
        return ERR_OPEN;
    }
    if (serialPort.config(baudRate, dataBits, stopBits, parity, SerialPort::FLOW_CONTROL_NONE) !=
        SP_OK) {
        serialPort.close();
        return ERR_ILLEGAL_ARGUMENT;
    }
    // Idle state of RTS: an RS-485 transceiver listens while RTS is low.
    if (rs485Mode != 0) {
        (void)serialPort.lowerRts();
    } else {
        (void)serialPort.raiseRts();
    }
    return RESULT_SUCCESS;
}

void MbusSerialServerBase::serveFrame(std::uint8_t frame[], int length) {
    const int address = frame[0];
    requestContext.slaveAddress = address;

    if (address == MBUS_BROADCAST_ADDRESS) {
        // Broadcasts are never answered: every slave on the line would reply at once.
        if (serviceLock != nullptr) serviceLock->lock();
        for (int target = FIRST_BROADCAST_TARGET; target <= LAST_BROADCAST_TARGET; ++target) {
            if (dataTables[target] != nullptr) {
                std::memcpy(broadcastRequest, frame, static_cast<std::size_t>(length));
                broadcastRequest[0] = static_cast<std::uint8_t>(target);
                (void)processRequest(broadcastRequest, length);
            }
            armActivityTimer(target);
        }
        if (serviceLock != nullptr) serviceLock->unlock();
        // The device hears it too; the wait lets it be sent before the next request.
        if (passesUnit(MBUS_BROADCAST_ADDRESS) &&
            passThrough->submit(++passTicket, frame, static_cast<std::size_t>(length)) == 0)
            (void)awaitPassedReply(passTicket, broadcastRequest, MBUS_BROADCAST_ADDRESS,
                                   FaultAction{});
        // One request, however many tables it reached.
        ++servedRequestCount;
        if (frameObserver != nullptr) reportUnframed(DropReason::BROADCAST, frame, length);
        return;
    }

    // Another slave on the same line: not ours to answer or to count.
    const bool passed = passesUnit(static_cast<std::uint8_t>(address));
    if (!passed && dataTables[address] == nullptr) {
        if (frameObserver != nullptr) reportUnframed(DropReason::UNIT_NOT_SERVED, frame, length);
        return;
    }

    int replyLength = passed ? passRequest(++passTicket, frame, length, replyFault)
                             : serveRequest(frame, length, replyFault);
    reportFault(lineEndpoint(), replyFault);
    // A lost request was never heard: nothing was served.
    if (ReplyShape::isUnheard(replyFault)) return;
    if (replyLength == REQUEST_PASSED)
        replyLength = awaitPassedReply(passTicket, frame, frame[0], replyFault);
    if (replyLength > 0) sendReply(frame, replyLength);
    // The master's activity is timed from the end of the exchange, the reply included.
    requestServed(address);
}

int MbusSerialServerBase::awaitPassedReply(std::uint64_t ticket, std::uint8_t into[],
                                           std::uint8_t unit, const FaultAction& action) {
    passInto = into;
    passUnit = unit;
    passFault = action;
    passLength = -1;
    while (passLength < 0) {
        bool forWriting = false;
        const int fd = passThrough->descriptor(forWriting);
        EarliestDeadline wake;
        timespec due{};
        if (passThrough->nextDue(due)) wake.offer(due);
        if (timedWorkDue(due)) wake.offer(due);
        // Nothing could ever finish the request: give it up rather than wait for ever.
        if (fd < 0 && !wake.any()) break;
        pollfd watched{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
        timespec left{};
        if (wake.any()) {
            const timeval until =
                DeadlineTimer::timeUntil(wake.deadline(), DeadlineTimer::readClock());
            left.tv_sec = until.tv_sec;
            left.tv_nsec = until.tv_usec * 1000;
        }
        // A negative descriptor is not watched; the wait then ends at the due time.
        const int ready = ppoll(&watched, 1, wake.any() ? &left : nullptr, nullptr);
        if (ready < 0 && errno != EINTR) break;
        const timespec now = DeadlineTimer::readClock();
        runDueWork(now);
        passThrough->pump(ready > 0 && watched.revents != 0, now, *this);
    }
    if (passLength >= 0) return passLength;
    passThrough->forget(ticket);
    return 0;
}

void MbusSerialServerBase::passedReply(std::uint64_t ticket, const std::uint8_t reply[],
                                       std::size_t length) {
    if (ticket != passTicket || passLength >= 0) return;
    passLength = takePassedReply(passInto, passUnit, reply, length, passFault);
}

bool MbusSerialServerBase::writeReply(const ReplyShape& shape, const std::uint8_t* bytes) {
    std::uint8_t junk[ReplyShape::MAX_JUNK_BYTES];
    if (shape.junkLength() > 0 && faultInjector != nullptr)
        faultInjector->fillJunk(junk, shape.junkLength());
    const std::size_t firstEnd = shape.firstPieceEnd();
    if (!writeWireBytes(shape, junk, bytes, 0, firstEnd)) return false;
    if (firstEnd == shape.wireLength()) return true;
    // A gap inside the reply: the master's receiver sees two pieces.
    (void)line().waitTransmitterEmpty();
    sleepMs(shape.pauseMs());
    return writeWireBytes(shape, junk, bytes, firstEnd, shape.wireLength());
}

bool MbusSerialServerBase::writeWireBytes(const ReplyShape& shape, const std::uint8_t junk[],
                                          const std::uint8_t* bytes, std::size_t from,
                                          std::size_t to) {
    SerialLine& port = line();
    const std::size_t junkEnd = shape.junkLength();
    if (from < junkEnd) {
        const std::size_t end = std::min(to, junkEnd);
        if (port.writeTimed(junk + from, end - from, masterTimeout) != SP_OK) return false;
        from = end;
    }
    if (from == to) return true;
    return port.writeTimed(bytes + (from - junkEnd), to - from, masterTimeout) == SP_OK;
}

FrameEndpoint MbusSerialServerBase::lineEndpoint() const {
    FrameEndpoint endpoint = lineFacts;
    endpoint.device = requestContext.masterAddress;
    return endpoint;
}

void MbusSerialServerBase::reportUnframed(DropReason reason, const std::uint8_t frame[],
                                          int length) {
    FrameEndpoint endpoint = lineEndpoint();
    endpoint.unframed = true;
    frameObserver->frameDropped(endpoint, reason, frame, static_cast<std::size_t>(length));
}

std::int64_t MbusSerialServerBase::lineSilenceUs() const {
    if (frameObserver == nullptr || (lastLineActivity.tv_sec == 0 && lastLineActivity.tv_nsec == 0))
        return -1;
    const timespec now = DeadlineTimer::readClock();
    return (static_cast<std::int64_t>(now.tv_sec) - lastLineActivity.tv_sec) * 1000000 +
           (now.tv_nsec - lastLineActivity.tv_nsec) / 1000;
}

void MbusSerialServerBase::frameArrived(const std::uint8_t bytes[], int length) {
    if (frameObserver != nullptr)
        frameObserver->frameReceived(lineEndpoint(), bytes, static_cast<std::size_t>(length));
}

void MbusSerialServerBase::frameDropped(DropReason reason, const std::uint8_t bytes[], int length) {
    switch (reason) {
        case DropReason::FRAME_TOO_SHORT:
            ++shortFrameCount;
            break;
        case DropReason::FRAME_TOO_LONG:
            ++overlongFrameCount;
            break;
        case DropReason::CHECKSUM_MISMATCH:
        case DropReason::FRAME_CUT_BY_GAP:  // its CRC cannot match: counted as such
            ++checksumErrorCount;
            break;
        case DropReason::INVALID_CHARACTER:
            ++invalidCharCount;
            break;
        case DropReason::MBAP_HEADER_INVALID:
        case DropReason::DATAGRAM_LENGTH_MISMATCH:
        case DropReason::UNIT_NOT_SERVED:
        case DropReason::MASTER_REJECTED:
        case DropReason::BROADCAST:
        case DropReason::HOLD_QUEUE_FULL:
            break;  // no serial counter of their own
    }
    if (frameObserver != nullptr)
        frameObserver->frameDropped(lineEndpoint(), reason, bytes,
                                    static_cast<std::size_t>(length));
}

void MbusSerialServerBase::transmitReply(const std::uint8_t* bytes, std::size_t length,
                                         std::int64_t silenceUs) {
    SerialLine& port = line();
    const ReplyShape shape(replyFault, length);
    if (shape.delayMs() > 0) {
        // A delayed reply: what the master sends meanwhile is input before a reply, which
        // the flush and the wait for silence below take care of, as for any reply.
        if (frameObserver != nullptr) frameObserver->replyHeld(lineEndpoint(), shape.delayMs());
        sleepMs(shape.delayMs());
    }
    (void)port.flush();
    if (silenceUs != NO_SILENCE_WAIT) {
        // The master may still be sending (trailing bytes, another frame): speaking now
        // would collide on a half-duplex line, so wait until it has been quiet.
        std::uint8_t discarded = 0;
        while (port.readByteTimed(&discarded, silenceUs) == SP_OK) noteLineActivity();
    }
    // The line's silence before the reply, where the framing times the line (RTU).
    const std::int64_t silenceBeforeReply = silenceUs != NO_SILENCE_WAIT ? lineSilenceUs() : -1;
    if (rs485Mode != 0) (void)port.raiseRts();
    const bool sent = writeReply(shape, bytes);
    if (frameObserver != nullptr) {
        FrameEndpoint endpoint = lineEndpoint();
        endpoint.silenceUs = silenceBeforeReply;
        endpoint.skippedBytes = 0;
        // The frame as it went: a cut reply shows only the bytes that were sent.
        frameObserver->replySent(endpoint, bytes, shape.frameLength(), sent);
    }
    (void)port.waitTransmitterEmpty();
    // The reply's last character has left: the master's silence is timed from here.
    noteLineActivity();
    if (rs485Mode != 0) {
        // Keeps the transceiver driving until the master's receiver has settled.
        sleepMs(static_cast<std::uint64_t>(rs485Delay));
        (void)port.lowerRts();
    }
}

SerialStatus MbusSerialServerBase::readFirstByte(std::uint8_t* byte, std::int64_t timeoutUs) {
    SerialLine& port = line();
    timespec due{};
    if (!dueBetweenRequests(due)) return port.readByteTimed(byte, timeoutUs);
    const auto microsecondsUntil = [](const timespec& deadline, const timespec& now) {
        const timeval left = DeadlineTimer::timeUntil(deadline, now);
        return static_cast<std::int64_t>(left.tv_sec) * 1'000'000 + left.tv_usec;
    };
    DeadlineTimer end;
    end.armFrom(DeadlineTimer::readClock(), static_cast<std::uint64_t>(timeoutUs / 1000));
    for (;;) {
        const timespec now = DeadlineTimer::readClock();
        std::int64_t waitUs = microsecondsUntil(end.deadline(), now);
        bool forWork = false;
        if (dueBetweenRequests(due) && microsecondsUntil(due, now) < waitUs) {
            waitUs = microsecondsUntil(due, now);
            forWork = true;
        }
        const SerialStatus status = port.readByteTimed(byte, waitUs);
        if (status != SP_ERR_TIMEOUT || !forWork) return status;
        const timespec after = DeadlineTimer::readClock();
        runDueWork(after);
        if (passThrough != nullptr) pumpBetweenRequests(after);
    }
}

bool MbusSerialServerBase::dueBetweenRequests(timespec& due) const {
    EarliestDeadline earliest;
    timespec next{};
    if (timedWorkDue(next)) earliest.offer(next);
    if (passThroughDue(next)) earliest.offer(next);
    if (!earliest.any()) return false;
    due = earliest.deadline();
    return true;
}

void MbusSerialServerBase::pumpBetweenRequests(const timespec& now) {
    bool forWriting = false;
    pollfd watched{passThrough->descriptor(forWriting),
                   static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
    const timespec atOnce{};
    const bool ready = watched.fd >= 0 && ppoll(&watched, 1, &atOnce, nullptr) > 0;
    // No request waits: whatever it hands back is for nobody.
    passThrough->pump(ready, now, *this);
}
