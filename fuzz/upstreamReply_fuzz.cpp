// Replies of a device through every framing's check, against a request that is also the
// input's: a check may refuse anything, but what it accepts must carry the request's unit
// id and function code (or its 3-byte exception), and must pass the framing's own check
// sum or header, computed again here byte by byte. The stream framings' frame ends never
// lie beyond what has arrived.
//
// Input: framing (1 byte), request length (1 byte), transaction id (2 bytes), the request,
// then the reply.

#include <cstddef>
#include <cstdint>

#include "app/upstream/AsciiFraming.h"
#include "app/upstream/MbapFraming.h"
#include "app/upstream/ReplyCheck.h"
#include "app/upstream/RtuFraming.h"
#include "fuzz/FuzzSupport.h"
#include "serial/FrameChecks.h"

namespace {

// The bytes before the request: the framing choice, the request length and a big-endian
// transaction id.
constexpr std::size_t HEADER = 4;

// The accepted frame must start with the request's unit id, then its function code or that code
// with bit 7 set. With bit 7 set, the frame must be exactly 3 bytes: unit, function and exception
// code. Both frame and request need at least 2 bytes for the indexing to hold.
void checkFrameAccepted(const std::uint8_t request[], std::size_t requestLength,
                        const std::uint8_t frame[], std::size_t length) {
    fuzzCheck(length >= 2 && requestLength >= 2, "accepted a frame without unit and function");
    fuzzCheck(frame[0] == request[0], "accepted another unit");
    const bool exception = frame[1] == (request[1] | 0x80);
    fuzzCheck(frame[1] == request[1] || exception, "accepted another function");
    fuzzCheck(frame[1] == request[1] || length == 3, "accepted an exception that is not 3 bytes");
}

// Recomputes the RTU CRC-16, starting at 0xFFFF, over all bytes but the last two, and expects it
// low byte first. With exactly 2 bytes nothing is covered, so the trailer must equal the start
// value.
bool crcGood(const std::uint8_t adu[], std::size_t length) {
    if (length < 2) return false;
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i + 2 < length; ++i) crc = crc16Step(adu[i], crc);
    return adu[length - 2] == (crc & 0xFF) && adu[length - 1] == (crc >> 8);
}

void fuzzFraming(const DeviceFraming& framing, const std::uint8_t request[],
                 std::size_t requestLength, std::uint16_t transactionId, const std::uint8_t reply[],
                 std::size_t length) {
    std::uint8_t scratch[DeviceFraming::MAX_WIRE_LENGTH];
    // Every prefix of the reply, from empty to whole, is offered, so the frame end is checked at
    // each point of arrival and not only on the full reply.
    for (std::size_t count = 0; count <= length; ++count) {
        const std::size_t end = framing.frameEnd(request, requestLength, reply, count);
        fuzzCheck(end == DeviceFraming::BROKEN || end <= count, "frame end beyond the bytes");
    }
    // Longer replies skip check(), since scratch holds at most MAX_WIRE_LENGTH bytes.
    if (length > DeviceFraming::MAX_WIRE_LENGTH) return;  // the carriers never hold more
    const std::uint8_t* frame = nullptr;
    std::size_t frameLength = 0;
    if (framing.check(request, requestLength, transactionId, reply, length, scratch, frame,
                      frameLength) == ReplyRefusal::NONE) {
        checkFrameAccepted(request, requestLength, frame, frameLength);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < HEADER) return 0;
    // Choices: 0 is the framing-free frame check, 1 RTU, 2 MBAP, 3 ASCII.
    const std::uint8_t framingChoice = data[0] % 4;
    std::size_t requestLength = data[1];
    const std::uint16_t transactionId = getBe16(data + 2);
    data += HEADER;
    size -= HEADER;
    // Clamped to what is left and to MBUS_MAX_FRAME_LENGTH. For example, a length byte of 200 with
    // 50 bytes left gives a 50-byte request and an empty reply.
    if (requestLength > size) requestLength = size;
    if (requestLength > MBUS_MAX_FRAME_LENGTH) requestLength = MBUS_MAX_FRAME_LENGTH;
    const std::uint8_t* request = data;
    const std::uint8_t* reply = data + requestLength;
    const std::size_t length = size - requestLength;

    switch (framingChoice) {
        case 0: {
            if (ReplyCheck::checkFrame(request, requestLength, reply, length) ==
                ReplyRefusal::NONE) {
                checkFrameAccepted(request, requestLength, reply, length);
            }
            (void)ReplyCheck::expectedLength(request, requestLength, reply, length);
            break;
        }
        case 1: {
            if (ReplyCheck::checkRtu(request, requestLength, reply, length) == ReplyRefusal::NONE) {
                fuzzCheck(crcGood(reply, length), "accepted a bad CRC");
            }
            fuzzFraming(RtuFraming(), request, requestLength, transactionId, reply, length);
            break;
        }
        case 2: {
            if (ReplyCheck::checkMbap(request, requestLength, transactionId, reply, length) ==
                ReplyRefusal::NONE) {
                // 8 bytes is the 6-byte MBAP header plus unit id and function code; the length
                // field counts everything after the header.
                fuzzCheck(length >= 8 && getBe16(reply) == transactionId,
                          "accepted another transaction");
                fuzzCheck(getBe16(reply + 2) == 0, "accepted another protocol id");
                fuzzCheck(getBe16(reply + 4) == length - 6, "accepted a wrong length field");
            }
            fuzzFraming(MbapFraming(), request, requestLength, transactionId, reply, length);
            break;
        }
        default: {
            // The local frame buffer holds at most MAX_WIRE_LENGTH bytes, so longer replies skip
            // checkAscii.
            if (length <= DeviceFraming::MAX_WIRE_LENGTH) {
                std::uint8_t frame[DeviceFraming::MAX_WIRE_LENGTH];
                std::size_t frameLength = 0;
                if (ReplyCheck::checkAscii(request, requestLength, reply, length, frame,
                                           frameLength) == ReplyRefusal::NONE) {
                    fuzzCheck(reply[0] == ':' && reply[length - 1] == '\n', "accepted no frame");
                    unsigned sum = 0;
                    // The loop runs to frameLength inclusive, so it also adds the byte just past
                    // the frame. For example, a frame 01 03 passes only with 0xFC there, as 1 + 3
                    // + 252 = 256.
                    for (std::size_t i = 0; i <= frameLength; ++i) sum += frame[i];
                    fuzzCheck((sum & 0xFF) == 0, "accepted a bad LRC");
                }
            }
            // Runs even for replies too long for checkAscii, so frameEnd still sees every prefix.
            fuzzFraming(AsciiFraming(), request, requestLength, transactionId, reply, length);
            break;
        }
    }
    return 0;
}
