#include "serial/MbusRtuSlaveProtocol.h"

#include <algorithm>

#include "engine/MbusProtocol.h"
#include "serial/FrameChecks.h"

namespace {

// Bits on the wire per character in the worst case: start, 8 data, parity, stop.
constexpr float BITS_PER_CHARACTER = 11.0f;
// Silence that ends a frame, in character times.
constexpr float CHARACTERS_OF_SILENCE = 4.0f;
// Beyond any real line; keeps the conversion and the added tolerance inside 32 bits for
// baud rates such as 0 that the port refuses afterwards anyway.
constexpr float MAX_FRAME_TIMEOUT_US = 2.0e9f;

static_assert(MBUS_MAX_FRAME_LENGTH + MbusRtuSlaveProtocol::CRC_LENGTH <=
                  MbusRtuSlaveProtocol::FRAME_BUFFER_SIZE,
              "the longest reply and its CRC must fit the frame buffer");

}  // namespace

MbusRtuSlaveProtocol::MbusRtuSlaveProtocol() { requestContext.transportKind = TRANSPORT_RTU; }

MbusRtuSlaveProtocol::~MbusRtuSlaveProtocol() = default;

std::int32_t MbusRtuSlaveProtocol::frameTimeoutForBaudRate(std::int64_t baudRate) {
    // In single precision, which fixes the rounding of the time-outs this slave has always
    // used at each baud rate.
    const float t =
        BITS_PER_CHARACTER * 1000000.0f / static_cast<float>(baudRate) * CHARACTERS_OF_SILENCE +
        0.5f;
    if (!(t > static_cast<float>(MIN_FRAME_TIMEOUT_US))) return MIN_FRAME_TIMEOUT_US;
    if (!(t < MAX_FRAME_TIMEOUT_US)) return static_cast<std::int32_t>(MAX_FRAME_TIMEOUT_US);
    return static_cast<std::int32_t>(t);
}

int MbusRtuSlaveProtocol::predictFrameLength(const std::uint8_t request[], int count) {
    return std::max(predictRtuRequestLength(request, count), 0);
}

ResultCode MbusRtuSlaveProtocol::setGapTolerance(std::uint64_t ms) {
    if (ms > MAX_GAP_TOLERANCE_MS) return ERR_ILLEGAL_ARGUMENT;
    if (isOpen()) return ERR_ILLEGAL_STATE;
    gapTolerance = static_cast<std::int32_t>(ms * 1000);
    return RESULT_SUCCESS;
}

ResultCode MbusRtuSlaveProtocol::openSerial(const char* portName, std::int64_t baudRate,
                                            int dataBits, int stopBits, int parity) {
    frameTimeout = frameTimeoutForBaudRate(baudRate) + gapTolerance;
    // RTU sends every byte as 8 raw bits.
    if (dataBits != 8) return ERR_ILLEGAL_ARGUMENT;
    return MbusSerialServerBase::openSerial(portName, baudRate, dataBits, stopBits, parity);
}

ResultCode MbusRtuSlaveProtocol::serveOnce() {
    const ResultCode cycle = beginServeCycle();
    if (cycle != RESULT_SUCCESS) return cycle;
    SerialLine& port = line();

    if (frameObserver != nullptr) frameObserver->beforeWait();
    SerialStatus status = readFirstByte(&frame[0], static_cast<std::int64_t>(masterTimeout) * 1000);
    if (status == SP_ERR_TIMEOUT) return RESULT_SUCCESS;
    if (status != SP_OK) {
        ++ioErrorCount;
        return ERR_IO;
    }
    lineFacts.silenceUs = lineSilenceUs();
    lineFacts.frameTimeoutUs = frameTimeout;
    noteLineActivity();

    // Only frames for our own slaves may end early; any other frame, a broadcast included,
    // ends by silence so that the whole of it is consumed.
    const bool addressServed = dataTables[frame[0]] != nullptr || passesUnit(frame[0]);
    int count = 1;
    bool overlong = false;
    bool complete = false;
    while (!complete) {
        status = port.readByteTimed(&frame[count], frameTimeout);
        if (status == SP_ERR_TIMEOUT) break;
        if (status != SP_OK) {
            ++ioErrorCount;
            return ERR_IO;
        }
        noteLineActivity();
        // Past the buffer every further byte lands in its last cell until the line is
        // quiet; such a frame is never served.
        if (count == FRAME_BUFFER_SIZE - 1) {
            overlong = true;
        } else {
            ++count;
        }
        complete = addressServed && !overlong && count >= MIN_FRAME_LENGTH &&
                   predictFrameLength(frame, count) == count;
    }

    ++receivedRequestCount;
    frameArrived(frame, count);
    if (!complete) {
        if (overlong) {
            frameDropped(DropReason::FRAME_TOO_LONG, frame, count);
            return RESULT_SUCCESS;
        }
        if (count < MIN_FRAME_LENGTH) {
            frameDropped(DropReason::FRAME_TOO_SHORT, frame, count);
            return RESULT_SUCCESS;
        }
    }

    // The CRC is checked before the address, so damaged frames for other slaves count too.
    if (!rtuCrcMatches(frame, static_cast<std::size_t>(count))) {
        // Shorter than its function code announces: silence cut it before its end.
        const bool cut = predictFrameLength(frame, count) > count;
        frameDropped(cut ? DropReason::FRAME_CUT_BY_GAP : DropReason::CHECKSUM_MISMATCH, frame,
                     count);
        return RESULT_SUCCESS;
    }
    const int length = count - CRC_LENGTH;
    serveFrame(frame, length);
    return RESULT_SUCCESS;
}

void MbusRtuSlaveProtocol::sendReply(std::uint8_t reply[], int replyLength) {
    const std::size_t frameLength = appendRtuCrc(reply, static_cast<std::size_t>(replyLength));
    if (replyFault.kind == FaultAction::Kind::BAD_CHECKSUM) reply[frameLength - 1] ^= 0xFF;
    transmitReply(reply, frameLength, frameTimeout);
}
