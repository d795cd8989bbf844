#include "app/upstream/ReplyCheck.h"

#include <cstring>

#include "engine/MbusProtocol.h"
#include "net/MbapHeader.h"
#include "serial/FrameChecks.h"

namespace {

// Offsets in a frame: unit id, function code, then the PDU's own fields.
constexpr std::size_t UNIT = 0;
constexpr std::size_t FUNCTION = 1;
constexpr std::size_t BYTE_COUNT = 2;
constexpr std::size_t QUANTITY = 4;  // of reads and multiple writes, after the address

// Exception reply: unit id, function code | 0x80, exception code.
constexpr int EXCEPTION_LENGTH = 3;
// Frames of fixed length: unit id and PDU.
constexpr int ECHO_WRITE_LENGTH = 6;  // FC 5, 6, 15, 16: address and value or quantity
constexpr int MASK_WRITE_LENGTH = 8;  // FC 22: address, AND mask, OR mask
constexpr int EXCEPTION_STATUS_LENGTH = 3;
constexpr int EVENT_COUNTER_LENGTH = 6;  // FC 11: status and event count
// Replies of unit id, function code, a byte count and that many bytes.
constexpr int COUNTED_HEADER = 3;
// FC 24: unit id, function code, a 16-bit byte count.
constexpr int FIFO_HEADER = 4;
constexpr std::uint8_t GET_COMM_EVENT_COUNTER = 11;
constexpr std::uint8_t GET_COMM_EVENT_LOG = 12;
constexpr std::uint8_t READ_FIFO_QUEUE = 24;
// FC 43 / 14, read device identification: unit id, function code, MEI type, read code,
// conformity, more follows, next object id, number of objects, then id, length, value each.
constexpr std::size_t DEVICE_ID_HEADER = 8;
constexpr std::size_t DEVICE_ID_OBJECT_COUNT = 7;

// The ASCII frame around the hex pairs.
constexpr std::uint8_t ASCII_START = ':';
constexpr std::uint8_t ASCII_CR = '\r';
constexpr std::uint8_t ASCII_LF = '\n';

int deviceIdLength(const std::uint8_t reply[], std::size_t count) {
    if (count < DEVICE_ID_HEADER) return ReplyCheck::NEED_MORE;
    std::size_t at = DEVICE_ID_HEADER;
    for (unsigned object = 0; object < reply[DEVICE_ID_OBJECT_COUNT]; ++object) {
        if (at + 2 > count) return ReplyCheck::NEED_MORE;
        at += 2 + reply[at + 1];
    }
    return static_cast<int>(at);
}

// The quantity field of a request, -1 when the request is too short to hold one.
int requestQuantity(const std::uint8_t request[], std::size_t requestLength) {
    if (requestLength < QUANTITY + 2) return -1;
    return getBe16(request + QUANTITY);
}

// The byte count a read's reply must carry, -1 when the function has none to compare.
int expectedByteCount(const std::uint8_t request[], std::size_t requestLength) {
    const int quantity = requestQuantity(request, requestLength);
    if (quantity < 0) return -1;
    switch (request[FUNCTION]) {
        case MBUS_READ_COILS:
        case MBUS_READ_DISCRETE_INPUTS:
            return (quantity + 7) / 8;
        case MBUS_READ_HOLDING_REGISTERS:
        case MBUS_READ_INPUT_REGISTERS:
        case MBUS_READ_WRITE_MULTIPLE_REGISTERS:
            return 2 * quantity;
        default:
            return -1;
    }
}

// The fields a write's reply repeats: all of FC 5, 6 and 22, address and quantity of 15, 16.
std::size_t echoedLength(std::uint8_t function) {
    switch (function) {
        case MBUS_WRITE_SINGLE_COIL:
        case MBUS_WRITE_SINGLE_REGISTER:
        case MBUS_WRITE_MULTIPLE_COILS:
        case MBUS_WRITE_MULTIPLE_REGISTERS:
            return ECHO_WRITE_LENGTH;
        case MBUS_MASK_WRITE_REGISTER:
            return MASK_WRITE_LENGTH;
        default:
            return 0;
    }
}

}  // namespace

int ReplyCheck::expectedLength(const std::uint8_t request[], std::size_t requestLength,
                               const std::uint8_t reply[], std::size_t count) {
    if (count < 2) return NEED_MORE;
    if (requestLength < 2) return UNKNOWN;
    const std::uint8_t function = request[FUNCTION];
    if (reply[FUNCTION] == (function | MBUS_EXCEPTION_FLAG)) return EXCEPTION_LENGTH;
    if (reply[FUNCTION] != function) return UNKNOWN;
    switch (function) {
        case MBUS_READ_COILS:
        case MBUS_READ_DISCRETE_INPUTS:
        case MBUS_READ_HOLDING_REGISTERS:
        case MBUS_READ_INPUT_REGISTERS:
        case GET_COMM_EVENT_LOG:
        case MBUS_REPORT_SLAVE_ID:
        case MBUS_READ_FILE_RECORD:
        case MBUS_READ_WRITE_MULTIPLE_REGISTERS:
            return count <= BYTE_COUNT ? NEED_MORE : COUNTED_HEADER + reply[BYTE_COUNT];
        case MBUS_WRITE_SINGLE_COIL:
        case MBUS_WRITE_SINGLE_REGISTER:
        case MBUS_WRITE_MULTIPLE_COILS:
        case MBUS_WRITE_MULTIPLE_REGISTERS:
            return ECHO_WRITE_LENGTH;
        case GET_COMM_EVENT_COUNTER:
            return EVENT_COUNTER_LENGTH;
        case MBUS_MASK_WRITE_REGISTER:
            return MASK_WRITE_LENGTH;
        case MBUS_READ_EXCEPTION_STATUS:
            return EXCEPTION_STATUS_LENGTH;
        case MBUS_DIAGNOSTICS:
        case MBUS_WRITE_FILE_RECORD:
            // Both echo the request.
            return static_cast<int>(requestLength);
        case READ_FIFO_QUEUE:
            return count < FIFO_HEADER ? NEED_MORE : FIFO_HEADER + getBe16(reply + BYTE_COUNT);
        case MBUS_ENCAPSULATED_INTERFACE:
            if (count < 3) return NEED_MORE;
            return reply[2] == MBUS_MEI_READ_DEVICE_ID ? deviceIdLength(reply, count) : UNKNOWN;
        default:
            return UNKNOWN;
    }
}

ReplyRefusal ReplyCheck::checkFrame(const std::uint8_t request[], std::size_t requestLength,
                                    const std::uint8_t reply[], std::size_t length) {
    if (length < 2 || requestLength < 2) return ReplyRefusal::SHORT;
    if (reply[UNIT] != request[UNIT]) return ReplyRefusal::WRONG_UNIT;
    const std::uint8_t function = request[FUNCTION];
    if (reply[FUNCTION] != function && reply[FUNCTION] != (function | MBUS_EXCEPTION_FLAG)) {
        return ReplyRefusal::WRONG_FUNCTION;
    }
    const int expected = expectedLength(request, requestLength, reply, length);
    if (expected == NEED_MORE) return ReplyRefusal::SHORT;
    if (expected != UNKNOWN) {
        if (length < static_cast<std::size_t>(expected)) return ReplyRefusal::SHORT;
        if (length > static_cast<std::size_t>(expected)) return ReplyRefusal::LONG;
    }
    if (reply[FUNCTION] != function) return ReplyRefusal::NONE;  // an exception, 3 bytes
    const int byteCount = expectedByteCount(request, requestLength);
    if (byteCount >= 0 && reply[BYTE_COUNT] != byteCount) return ReplyRefusal::BYTE_COUNT;
    const std::size_t echoed = echoedLength(function);
    if (echoed > 0 && (requestLength < echoed || std::memcmp(request, reply, echoed) != 0)) {
        return ReplyRefusal::BAD_ECHO;
    }
    return ReplyRefusal::NONE;
}

ReplyRefusal ReplyCheck::checkRtu(const std::uint8_t request[], std::size_t requestLength,
                                  const std::uint8_t adu[], std::size_t length) {
    if (length < 2 + RTU_CRC_LENGTH) return ReplyRefusal::SHORT;
    if (!rtuCrcMatches(adu, length)) return ReplyRefusal::BAD_CRC;
    return checkFrame(request, requestLength, adu, length - RTU_CRC_LENGTH);
}

ReplyRefusal ReplyCheck::checkMbap(const std::uint8_t request[], std::size_t requestLength,
                                   std::uint16_t transactionId, const std::uint8_t adu[],
                                   std::size_t length) {
    if (length < MbapHeader::LENGTH) return ReplyRefusal::SHORT;
    if (getBe16(adu + 2) != 0) return ReplyRefusal::PROTOCOL_ID;
    if (getBe16(adu + 4) != length - MbapHeader::LENGTH) return ReplyRefusal::LENGTH_FIELD;
    if (MbapHeader::transactionId(adu) != transactionId) return ReplyRefusal::TRANSACTION_ID;
    return checkFrame(request, requestLength, adu + MbapHeader::UNIT_ID_OFFSET,
                      length - MbapHeader::LENGTH);
}

ReplyRefusal ReplyCheck::checkAscii(const std::uint8_t request[], std::size_t requestLength,
                                    const std::uint8_t text[], std::size_t length,
                                    std::uint8_t frame[], std::size_t& frameLength) {
    // ':' and CR LF around an even number of hex digits: at least unit, function and LRC.
    if (length < 3 || text[0] != ASCII_START || text[length - 2] != ASCII_CR ||
        text[length - 1] != ASCII_LF || (length - 3) % 2 != 0) {
        return ReplyRefusal::ASCII_FRAMING;
    }
    const std::size_t decoded = (length - 3) / 2;
    for (std::size_t i = 0; i < decoded; ++i) {
        const int value =
            hexPairToByte(static_cast<char>(text[1 + 2 * i]), static_cast<char>(text[2 + 2 * i]));
        if (value < 0) return ReplyRefusal::ASCII_FRAMING;
        frame[i] = static_cast<std::uint8_t>(value);
    }
    if (decoded < 3) return ReplyRefusal::SHORT;
    if (computeLrc(frame, static_cast<unsigned>(decoded - 1)) != frame[decoded - 1]) {
        return ReplyRefusal::BAD_LRC;
    }
    const ReplyRefusal refusal = checkFrame(request, requestLength, frame, decoded - 1);
    if (refusal == ReplyRefusal::NONE) frameLength = decoded - 1;
    return refusal;
}

const char* ReplyCheck::text(ReplyRefusal refusal) {
    switch (refusal) {
        case ReplyRefusal::NONE:
            return "reply accepted";
        case ReplyRefusal::SHORT:
            return "reply too short";
        case ReplyRefusal::LONG:
            return "reply too long";
        case ReplyRefusal::WRONG_UNIT:
            return "reply from another unit";
        case ReplyRefusal::WRONG_FUNCTION:
            return "reply to another function";
        case ReplyRefusal::BYTE_COUNT:
            return "byte count does not fit the request";
        case ReplyRefusal::BAD_ECHO:
            return "echo does not repeat the request";
        case ReplyRefusal::BAD_CRC:
            return "CRC error";
        case ReplyRefusal::BAD_LRC:
            return "LRC error";
        case ReplyRefusal::ASCII_FRAMING:
            return "not an ASCII frame";
        case ReplyRefusal::PROTOCOL_ID:
            return "protocol id is not 0";
        case ReplyRefusal::LENGTH_FIELD:
            return "length field does not match";
        case ReplyRefusal::TRANSACTION_ID:
            return "another transaction id";
        case ReplyRefusal::UNASKED:
            return "no request waiting";
    }
    return "reply refused";
}
