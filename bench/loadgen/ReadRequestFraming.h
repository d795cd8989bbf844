#pragma once
// Builds the Read Holding Registers (function 3) request of a load run and judges the
// replies, in MBAP framing (MODBUS/TCP and MODBUS UDP) or RTU framing (RTU over TCP).
//
//   MBAP: | transaction id (2) | protocol id = 0 (2) | length (2) | unit (1) | PDU |
//   RTU:  | slave address (1) | PDU | CRC-16, low byte first (2) |
//
// Request PDU: 03 | start address (2) | quantity (2); reply PDU: 03 | byte count | data.

#include <cstddef>
#include <cstdint>

#include "bench/loadgen/LoadConfig.h"

// Outcome of the reply checks; the transaction id is checked by the caller, which knows
// which ids it has in flight.
enum class ReplyStatus {
    OK,
    BAD_TRANSACTION,  // an id that was never sent or has already been answered
    BAD_HEADER,       // MBAP protocol id not 0, or length field not matching the frame
    BAD_UNIT,
    BAD_FUNCTION,
    EXCEPTION,  // a well-formed Modbus exception reply
    BAD_BYTE_COUNT,
    BAD_CRC,
    COUNT_OF_STATUSES
};

const char* replyStatusName(ReplyStatus status);

class ReadRequestFraming {
  public:
    static constexpr std::size_t MAX_REQUEST_SIZE = 12;  // MBAP header + 5-byte PDU
    static constexpr std::size_t MAX_REPLY_SIZE = 260;   // the largest Modbus ADU

    ReadRequestFraming(LoadMode mode, std::uint8_t unit, std::uint16_t startAddress,
                       std::uint16_t quantity);

    // Writes the request into `out` (MAX_REQUEST_SIZE bytes) and returns its length.
    // RTU framing carries no transaction id and ignores `transactionId`.
    std::size_t buildRequest(std::uint16_t transactionId, std::uint8_t* out) const;

    // For replies read from a byte stream: the full length of the reply that starts with the
    // `have` bytes at `data`, or 0 while more bytes are needed to tell. A frame that cannot be
    // a reply to this request yields the bytes at hand (or more than MAX_REPLY_SIZE), so the
    // caller rejects it at once instead of waiting for bytes that will never come.
    std::size_t replyLength(const std::uint8_t* data, std::size_t have) const;

    // Checks a complete reply of `length` bytes, everything but the transaction id.
    ReplyStatus checkReply(const std::uint8_t* data, std::size_t length) const;

    // MBAP framing only.
    static std::uint16_t transactionIdOf(const std::uint8_t* data);

  private:
    ReplyStatus checkPdu(const std::uint8_t* pdu, std::size_t pduLength) const;

    LoadMode mode;
    std::uint8_t unit;
    std::uint16_t startAddress;
    std::uint16_t quantity;
};
