#pragma once
// The MBAP header that starts every MODBUS/TCP and MODBUS UDP request and reply:
//
//   | transaction id (2) | protocol id (2) | length (2) | unit id (1) | PDU |
//
// Big-endian fields. The length counts the unit id and the PDU (1..254), so an ADU is at
// most 260 bytes. A reply keeps the request's transaction id and unit id.

#include <cstddef>
#include <cstdint>

#include "engine/MbusProtocol.h"

struct MbapHeader {
    static constexpr std::size_t LENGTH = 6;
    static constexpr std::size_t MAX_LENGTH_FIELD = 254;
    static constexpr std::size_t MAX_ADU_LENGTH = LENGTH + MAX_LENGTH_FIELD;
    // Where the unit id, and with it the request processor's frame, starts.
    static constexpr std::size_t UNIT_ID_OFFSET = LENGTH;

    // The length field of a request header that can be served (protocol id 0, length
    // 1..254); 0 for any other header. Reads LENGTH bytes.
    [[nodiscard]] static std::size_t requestLength(const std::uint8_t header[]) {
        const std::size_t length = getBe16(header + 4);
        if (getBe16(header + 2) != 0 || length > MAX_LENGTH_FIELD) return 0;
        return length;
    }

    [[nodiscard]] static std::uint16_t transactionId(const std::uint8_t header[]) {
        return getBe16(header);
    }

    // Gives a reply another transaction id than its request's (a fault on demand).
    static void changeTransactionId(std::uint8_t adu[]) {
        putBe16(adu, static_cast<std::uint16_t>(getBe16(adu) + 1));
    }

    // Turns the request's header in front of a reply of replyLength bytes (unit id and
    // PDU, at most 254) into the reply's header; returns the length of the whole reply ADU.
    static std::size_t packReply(std::uint8_t adu[], std::size_t replyLength) {
        putBe16(adu + 2, 0);
        putBe16(adu + 4, static_cast<std::uint16_t>(replyLength));
        return LENGTH + replyLength;
    }
};
