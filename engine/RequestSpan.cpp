#include "engine/RequestSpan.h"

#include "engine/MbusProtocol.h"

namespace {

// Offsets in the PDU, function code at 0.
constexpr std::size_t START_OFFSET = 1;
constexpr std::size_t BYTE_COUNT_OFFSET = 5;
constexpr std::size_t WRITE_START_OFFSET = 5;
constexpr std::size_t READ_WRITE_BYTE_COUNT_OFFSET = 9;

// PDU lengths that the function code fixes, or fixes up to the byte count.
constexpr int FIXED_REQUEST_LENGTH = 5;
constexpr int READ_EXCEPTION_STATUS_LENGTH = 1;
constexpr int MASK_WRITE_REGISTER_LENGTH = 7;
constexpr int WRITE_MULTIPLE_FIXED_LENGTH = 6;
constexpr int READ_WRITE_FIXED_LENGTH = 10;

RequestSpan::Table tableOf(std::uint8_t function) {
    switch (function) {
        case MBUS_READ_COILS:
        case MBUS_WRITE_SINGLE_COIL:
        case MBUS_WRITE_MULTIPLE_COILS:
            return RequestSpan::Table::COILS;
        case MBUS_READ_DISCRETE_INPUTS:
            return RequestSpan::Table::DISCRETE_INPUTS;
        case MBUS_READ_HOLDING_REGISTERS:
        case MBUS_WRITE_SINGLE_REGISTER:
        case MBUS_WRITE_MULTIPLE_REGISTERS:
        case MBUS_MASK_WRITE_REGISTER:
        case MBUS_READ_WRITE_MULTIPLE_REGISTERS:
            return RequestSpan::Table::HOLDING_REGISTERS;
        case MBUS_READ_INPUT_REGISTERS:
            return RequestSpan::Table::INPUT_REGISTERS;
        default:
            return RequestSpan::Table::NONE;
    }
}

// A start and quantity pair at offset.
RequestSpan::Range rangeAt(const std::uint8_t pdu[], std::size_t length, std::size_t offset) {
    RequestSpan::Range range;
    range.present = true;
    range.startNamed = length >= offset + 2;
    range.named = length >= offset + 4;
    if (range.startNamed) range.start = getBe16(pdu + offset);
    if (range.named) range.quantity = getBe16(pdu + offset + 2);
    return range;
}

// The one address of 5, 6 and 22.
RequestSpan::Range addressAt(const std::uint8_t pdu[], std::size_t length) {
    RequestSpan::Range range;
    range.present = true;
    range.startNamed = range.named = length >= START_OFFSET + 2;
    if (range.named) {
        range.start = getBe16(pdu + START_OFFSET);
        range.quantity = 1;
    }
    return range;
}

// The fixed length plus the byte count at offset, once that is held.
int withByteCount(const std::uint8_t pdu[], std::size_t length, int fixed, std::size_t offset) {
    return length > offset ? fixed + pdu[offset] : RequestSpan::LENGTH_NOT_YET;
}

}  // namespace

RequestSpan RequestSpan::decode(const std::uint8_t pdu[], std::size_t length) {
    RequestSpan span;
    if (length == 0) return span;
    span.function = pdu[0];
    span.table = tableOf(span.function);
    switch (span.function) {
        case MBUS_READ_COILS:
        case MBUS_READ_DISCRETE_INPUTS:
        case MBUS_READ_HOLDING_REGISTERS:
        case MBUS_READ_INPUT_REGISTERS:
            span.read = rangeAt(pdu, length, START_OFFSET);
            span.announcedLength = FIXED_REQUEST_LENGTH;
            break;
        case MBUS_WRITE_SINGLE_COIL:
        case MBUS_WRITE_SINGLE_REGISTER:
            span.writes = true;
            span.write = addressAt(pdu, length);
            span.announcedLength = FIXED_REQUEST_LENGTH;
            break;
        case MBUS_READ_EXCEPTION_STATUS:
            span.announcedLength = READ_EXCEPTION_STATUS_LENGTH;
            break;
        case MBUS_WRITE_MULTIPLE_COILS:
        case MBUS_WRITE_MULTIPLE_REGISTERS:
            span.writes = true;
            span.write = rangeAt(pdu, length, START_OFFSET);
            span.announcedLength =
                withByteCount(pdu, length, WRITE_MULTIPLE_FIXED_LENGTH, BYTE_COUNT_OFFSET);
            break;
        case MBUS_WRITE_FILE_RECORD:
            span.writes = true;
            break;
        case MBUS_MASK_WRITE_REGISTER:
            span.writes = true;
            span.write = addressAt(pdu, length);
            span.announcedLength = MASK_WRITE_REGISTER_LENGTH;
            break;
        case MBUS_READ_WRITE_MULTIPLE_REGISTERS:
            span.writes = true;
            span.read = rangeAt(pdu, length, START_OFFSET);
            span.write = rangeAt(pdu, length, WRITE_START_OFFSET);
            span.announcedLength =
                withByteCount(pdu, length, READ_WRITE_FIXED_LENGTH, READ_WRITE_BYTE_COUNT_OFFSET);
            break;
        default:
            break;
    }
    return span;
}
