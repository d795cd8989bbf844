/*
 * Builds the canned replies on first use and keeps them in function-local statics, so every caller
 * gets the same bytes. The MBAP reply keeps transaction id zero for the server to overwrite per
 * request.
 */
#include "bench/floor/CannedReplies.h"

#include <array>

#include "bench/loadgen/Crc16Modbus.h"

namespace canned {

namespace {

constexpr std::uint8_t READ_HOLDING_REGISTERS = 3;

std::array<std::uint8_t, MBAP_REPLY_SIZE> buildMbapReply() {
    std::array<std::uint8_t, MBAP_REPLY_SIZE> reply{};
    // Transaction id 0, protocol id 0, length of what follows the length field.
    reply[5] = static_cast<std::uint8_t>(MBAP_REPLY_SIZE - 6);
    reply[6] = UNIT;
    reply[7] = READ_HOLDING_REGISTERS;
    reply[8] = static_cast<std::uint8_t>(2 * REGISTERS);
    return reply;
}

std::array<std::uint8_t, RTU_REPLY_SIZE> buildRtuReply() {
    std::array<std::uint8_t, RTU_REPLY_SIZE> reply{};
    reply[0] = UNIT;
    reply[1] = READ_HOLDING_REGISTERS;
    reply[2] = static_cast<std::uint8_t>(2 * REGISTERS);
    // The CRC covers the first 23 bytes and goes out low byte first, as RTU frames carry it.
    const std::uint16_t crc = crc16Modbus(reply.data(), RTU_REPLY_SIZE - 2);
    reply[RTU_REPLY_SIZE - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    reply[RTU_REPLY_SIZE - 1] = static_cast<std::uint8_t>(crc >> 8);
    return reply;
}

}  // namespace

const std::uint8_t* mbapReply() {
    static const auto reply = buildMbapReply();
    return reply.data();
}

const std::uint8_t* rtuReply() {
    static const auto reply = buildRtuReply();
    return reply.data();
}

const std::string& requestLog() {
    static const std::string text = "\rSlave   1: readHoldingRegisters from 1, 10 references\n.";
    return text;
}

std::string validatorLine(const char* address) {
    return std::string("\nvalidateMasterIpAddr: accepting connection from ") + address + "\n";
}

}  // namespace canned
