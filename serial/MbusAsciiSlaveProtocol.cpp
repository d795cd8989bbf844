#include "serial/MbusAsciiSlaveProtocol.h"

#include "engine/MbusProtocol.h"
#include "serial/FrameChecks.h"

namespace {

constexpr std::uint8_t FRAME_START = ':';
constexpr std::uint8_t CARRIAGE_RETURN = '\r';
constexpr std::uint8_t LINE_FEED = '\n';

bool isFrameDigit(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

static_assert(2 * MBUS_MAX_FRAME_LENGTH + 5 <= MbusAsciiSlaveProtocol::TEXT_BUFFER_SIZE,
              "the longest reply text must fit the text buffer");
static_assert(MbusAsciiSlaveProtocol::MAX_FRAME_CHARS < MbusAsciiSlaveProtocol::TEXT_BUFFER_SIZE,
              "an offending character after the longest frame must fit the text buffer");
static_assert(MbusAsciiSlaveProtocol::MAX_FRAME_CHARS / 2 <=
                  MbusAsciiSlaveProtocol::FRAME_BUFFER_SIZE,
              "the longest decoded frame must fit the frame buffer");

}  // namespace

MbusAsciiSlaveProtocol::MbusAsciiSlaveProtocol() { requestContext.transportKind = TRANSPORT_ASCII; }

MbusAsciiSlaveProtocol::~MbusAsciiSlaveProtocol() = default;

ResultCode MbusAsciiSlaveProtocol::serveOnce() {
    const ResultCode cycle = beginServeCycle();
    if (cycle != RESULT_SUCCESS) return cycle;
    SerialLine& port = line();
    // The time allowed between two characters is the master-activity time-out: ASCII
    // masters may pause inside a frame, by design of the framing.
    const std::int64_t characterTimeoutUs = static_cast<std::int64_t>(masterTimeout) * 1000;

    bool inFrame = false;
    int chars = 0;
    // Characters between frames, reported with the frame that follows them.
    std::size_t skipped = 0;
    if (frameObserver != nullptr) frameObserver->beforeWait();
    for (;;) {
        std::uint8_t c = 0;
        // Between frames the wait is the cycle's, which timed work may interrupt.
        const SerialStatus status = inFrame ? port.readByteTimed(&c, characterTimeoutUs)
                                            : readFirstByte(&c, characterTimeoutUs);
        if (status == SP_ERR_TIMEOUT) {
            if (inFrame) frameDropped(DropReason::FRAME_TOO_SHORT, textBytes(), chars);
            return RESULT_SUCCESS;
        }
        if (status != SP_OK) {
            ++ioErrorCount;
            return ERR_IO;
        }
        if (c == FRAME_START) {
            // A new start cuts off the frame in progress; the master gave up on it.
            if (inFrame) frameDropped(DropReason::FRAME_TOO_SHORT, textBytes(), chars);
            inFrame = true;
            chars = 0;
            lineFacts.skippedBytes = skipped;
            skipped = 0;
            ++receivedRequestCount;
            continue;
        }
        // Between frames anything else is line noise.
        if (!inFrame) {
            ++skipped;
            continue;
        }
        if (isFrameDigit(c)) {
            if (chars == MAX_FRAME_CHARS) {
                frameDropped(DropReason::FRAME_TOO_LONG, textBytes(), chars);
                return RESULT_SUCCESS;
            }
            text[chars++] = static_cast<char>(c);
            continue;
        }
        // CR is neither required before LF nor refused inside a frame.
        if (c == CARRIAGE_RETURN) continue;
        if (c == LINE_FEED) break;
        // Lower-case hex digits are outside the alphabet too. Reported after the digits so
        // far; the text buffer has room for it past the longest frame.
        text[chars] = static_cast<char>(c);
        frameDropped(DropReason::INVALID_CHARACTER, textBytes(), chars + 1);
        return RESULT_SUCCESS;
    }
    // The hex digits as received; the framing characters are not kept.
    frameArrived(textBytes(), chars);

    // An odd last digit is ignored.
    const int byteCount = chars / 2;
    if (byteCount < 2) {
        frameDropped(DropReason::CHECKSUM_MISMATCH, textBytes(), chars);
        return RESULT_SUCCESS;
    }
    const int length = byteCount - 1;
    std::uint8_t sum = 0;
    for (int i = 0; i < byteCount; ++i) {
        // Every stored character is an upper-case hex digit, so every pair converts.
        const int value = hexPairToByte(text[2 * i], text[2 * i + 1]);
        frame[i] = static_cast<std::uint8_t>(value);
        sum = static_cast<std::uint8_t>(sum + frame[i]);
    }
    if (sum != 0) {
        frameDropped(DropReason::CHECKSUM_MISMATCH, textBytes(), chars);
        return RESULT_SUCCESS;
    }

    serveFrame(frame, length);
    return RESULT_SUCCESS;
}

void MbusAsciiSlaveProtocol::sendReply(std::uint8_t reply[], int replyLength) {
    int n = 0;
    text[n++] = static_cast<char>(FRAME_START);
    for (int i = 0; i < replyLength; ++i) {
        text[n++] = hexHigh(reply[i]);
        text[n++] = hexLow(reply[i]);
    }
    std::uint8_t lrc = computeLrc(reply, static_cast<unsigned>(replyLength));
    if (replyFault.kind == FaultAction::Kind::BAD_CHECKSUM)
        lrc = static_cast<std::uint8_t>(lrc + 1);
    text[n++] = hexHigh(lrc);
    text[n++] = hexLow(lrc);
    text[n++] = static_cast<char>(CARRIAGE_RETURN);
    text[n++] = static_cast<char>(LINE_FEED);
    transmitReply(textBytes(), static_cast<std::size_t>(n), NO_SILENCE_WAIT);
}
