/*
 * Builds the Read Holding Registers request bytes and checks reply frames against the unit and
 * quantity fixed at construction, in MBAP or RTU framing depending on the mode. A stream reader
 * first asks replyLength how many bytes the frame at hand needs. It then hands the complete frame
 * to checkReply, which strips the framing and leaves the shared PDU checks to checkPdu.
 * Transaction ids are only written and read here; matching them is left to the caller.
 */
#include "bench/loadgen/ReadRequestFraming.h"

#include "bench/loadgen/Crc16Modbus.h"

static constexpr std::uint8_t FC_READ_HOLDING_REGISTERS = 0x03;
static constexpr std::uint8_t EXCEPTION_FLAG = 0x80;
static constexpr std::size_t MBAP_HEADER_SIZE = 6;  // up to, not including, the unit id
static constexpr std::size_t CRC_SIZE = 2;
static constexpr std::size_t EXCEPTION_PDU_SIZE = 2;  // function | 0x80, exception code

// Modbus header and PDU fields are big-endian; only the RTU CRC is stored low byte first.
static std::uint16_t getBigEndian16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

static void putBigEndian16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value & 0xFFU);
}

// The COUNT_OF_STATUSES sentinel and any value outside the enum fall through to "?".
const char* replyStatusName(ReplyStatus status) {
    switch (status) {
        case ReplyStatus::OK:
            return "ok";
        case ReplyStatus::BAD_TRANSACTION:
            return "bad_transaction";
        case ReplyStatus::BAD_HEADER:
            return "bad_header";
        case ReplyStatus::BAD_UNIT:
            return "bad_unit";
        case ReplyStatus::BAD_FUNCTION:
            return "bad_function";
        case ReplyStatus::EXCEPTION:
            return "exception";
        case ReplyStatus::BAD_BYTE_COUNT:
            return "bad_byte_count";
        case ReplyStatus::BAD_CRC:
            return "bad_crc";
        case ReplyStatus::COUNT_OF_STATUSES:
            break;
    }
    return "?";
}

ReadRequestFraming::ReadRequestFraming(LoadMode mode_, std::uint8_t unit_,
                                       std::uint16_t startAddress_, std::uint16_t quantity_)
    : mode(mode_), unit(unit_), startAddress(startAddress_), quantity(quantity_) {}

// With quantity 10 this gives 12 bytes in MBAP framing (6 header bytes, the unit and the 5-byte
// PDU) and 8 bytes in RTU framing (unit, PDU, CRC). Both fit MAX_REQUEST_SIZE.
std::size_t ReadRequestFraming::buildRequest(std::uint16_t transactionId, std::uint8_t* out) const {
    std::uint8_t* frame = out;  // unit id / slave address, then the PDU
    if (mode != LoadMode::RTU_OVER_TCP) {
        putBigEndian16(out, transactionId);
        putBigEndian16(out + 2, 0);  // protocol id
        putBigEndian16(out + 4, 6);  // unit id + 5-byte PDU
        frame = out + MBAP_HEADER_SIZE;
    }
    frame[0] = unit;
    frame[1] = FC_READ_HOLDING_REGISTERS;
    putBigEndian16(frame + 2, startAddress);
    putBigEndian16(frame + 4, quantity);
    if (mode != LoadMode::RTU_OVER_TCP) {
        return MBAP_HEADER_SIZE + 6;
    }
    // The CRC covers the unit byte and the PDU, six bytes in all, and is stored low byte first.
    const std::uint16_t crc = crc16Modbus(frame, 6);
    frame[6] = static_cast<std::uint8_t>(crc & 0xFFU);
    frame[7] = static_cast<std::uint8_t>(crc >> 8);
    return 6 + CRC_SIZE;
}

std::size_t ReadRequestFraming::replyLength(const std::uint8_t* data, std::size_t have) const {
    if (mode != LoadMode::RTU_OVER_TCP) {
        if (have < MBAP_HEADER_SIZE) {
            return 0;
        }
        // The MBAP length field counts the unit and the PDU, so the frame is six bytes longer. A
        // reply for 10 registers has length 23 and is 29 bytes in all.
        return MBAP_HEADER_SIZE + getBigEndian16(data + 4);
    }
    // RTU frames carry no length: it follows from the function code and the byte count.
    if (have < 2) {
        return 0;
    }
    // An exception reply is always unit, function, code and CRC: 5 bytes.
    if (data[1] == (FC_READ_HOLDING_REGISTERS | EXCEPTION_FLAG)) {
        return 1 + EXCEPTION_PDU_SIZE + CRC_SIZE;
    }
    // Returning `have` makes the frame count as complete at once, so checkReply rejects it now.
    if (data[1] != FC_READ_HOLDING_REGISTERS) {
        return have;
    }
    if (have < 3) {
        return 0;
    }
    // Unit, function and byte count, then the data and the CRC; for 10 registers the byte count is
    // 20 and the frame 25 bytes.
    return 3 + std::size_t{data[2]} + CRC_SIZE;
}

ReplyStatus ReadRequestFraming::checkReply(const std::uint8_t* data, std::size_t length) const {
    if (mode != LoadMode::RTU_OVER_TCP) {
        // The minimum of 8 bytes covers header, unit and function code, so checkPdu always has at
        // least one byte to read.
        if (length < MBAP_HEADER_SIZE + 2 || getBigEndian16(data + 2) != 0 ||
            MBAP_HEADER_SIZE + getBigEndian16(data + 4) != length) {
            return ReplyStatus::BAD_HEADER;
        }
        if (data[MBAP_HEADER_SIZE] != unit) {
            return ReplyStatus::BAD_UNIT;
        }
        return checkPdu(data + MBAP_HEADER_SIZE + 1, length - MBAP_HEADER_SIZE - 1);
    }
    // Five bytes is the shortest RTU reply, an exception frame. This also leaves checkPdu at least
    // two bytes.
    if (length < 1 + EXCEPTION_PDU_SIZE + CRC_SIZE) {
        return ReplyStatus::BAD_HEADER;
    }
    // The CRC is checked before the unit, so a corrupted frame counts as BAD_CRC rather than as a
    // wrong unit or function.
    const std::uint16_t crc = crc16Modbus(data, length - CRC_SIZE);
    if (data[length - 2] != (crc & 0xFFU) || data[length - 1] != (crc >> 8)) {
        return ReplyStatus::BAD_CRC;
    }
    if (data[0] != unit) {
        return ReplyStatus::BAD_UNIT;
    }
    return checkPdu(data + 1, length - 1 - CRC_SIZE);
}

ReplyStatus ReadRequestFraming::checkPdu(const std::uint8_t* pdu, std::size_t pduLength) const {
    // An exception is recognised only in its exact two-byte form; a longer frame with the
    // exception function code falls through and counts as BAD_FUNCTION.
    if (pdu[0] == (FC_READ_HOLDING_REGISTERS | EXCEPTION_FLAG) && pduLength == EXCEPTION_PDU_SIZE) {
        return ReplyStatus::EXCEPTION;
    }
    if (pdu[0] != FC_READ_HOLDING_REGISTERS) {
        return ReplyStatus::BAD_FUNCTION;
    }
    // The byte count must equal twice the requested quantity and also match the bytes actually
    // present. For quantity 10 the PDU must be 03, 20 and 20 data bytes, 22 bytes in all.
    const std::size_t dataBytes = std::size_t{quantity} * 2;
    if (pduLength < 2 || pdu[1] != dataBytes || pduLength != 2 + dataBytes) {
        return ReplyStatus::BAD_BYTE_COUNT;
    }
    return ReplyStatus::OK;
}

// Reads the first two bytes, which hold the transaction id only in MBAP frames; RTU frames start
// with the slave address.
std::uint16_t ReadRequestFraming::transactionIdOf(const std::uint8_t* data) {
    return getBigEndian16(data);
}
