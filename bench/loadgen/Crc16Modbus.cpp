/*
 * Computes CRC-16/MODBUS a byte at a time from a 256-entry table that makeCrcTable builds at
 * compile time. Each entry is one byte value run through eight reflected shift-and-xor steps with
 * the polynomial.
 */
#include "bench/loadgen/Crc16Modbus.h"

#include <array>

static constexpr std::uint16_t CRC16_MODBUS_POLY = 0xA001;
static constexpr std::uint16_t CRC16_MODBUS_INIT = 0xFFFF;

static constexpr std::array<std::uint16_t, 256> makeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        auto crc = static_cast<std::uint16_t>(byte);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ CRC16_MODBUS_POLY)
                                  : static_cast<std::uint16_t>(crc >> 1);
        }
        table[byte] = crc;
    }
    return table;
}

static constexpr std::array<std::uint16_t, 256> CRC_TABLE = makeCrcTable();

std::uint16_t crc16Modbus(const std::uint8_t* data, std::size_t length) {
    std::uint16_t crc = CRC16_MODBUS_INIT;
    for (std::size_t i = 0; i < length; ++i) {
        // Each byte folds into the low byte of the running CRC to pick a table entry; with length
        // 0 the initial value comes back unchanged.
        crc = static_cast<std::uint16_t>((crc >> 8) ^ CRC_TABLE[(crc ^ data[i]) & 0xFFU]);
    }
    return crc;
}
