#pragma once
// Modbus protocol constants and the big-endian field helpers shared by the engine and
// its transports. A "frame" inside the engine is the slave address byte followed by the
// PDU, without checksum or header.

#include <cstdint>

// Slave addresses: 0 is the serial broadcast address, 255 the highest unit identifier.
inline constexpr int MBUS_SLAVE_ADDRESS_COUNT = 256;
inline constexpr int MBUS_BROADCAST_ADDRESS = 0;
inline constexpr int MBUS_MAX_SLAVE_ADDRESS = 255;

// Every reply built by the request processor fits into this many bytes from the address
// byte on (the echoes of diagnostics and write file record are as long as the request).
inline constexpr int MBUS_MAX_FRAME_LENGTH = 254;

// Transfer limits per request.
inline constexpr int MBUS_MAX_BITS = 2000;
inline constexpr int MBUS_MAX_REGISTERS = 125;
inline constexpr int MBUS_MAX_LONG_REGISTERS = 62;
inline constexpr int MBUS_MAX_FILE_RECORD_REGISTERS = 125;

// Function codes served.
inline constexpr std::uint8_t MBUS_READ_COILS = 1;
inline constexpr std::uint8_t MBUS_READ_DISCRETE_INPUTS = 2;
inline constexpr std::uint8_t MBUS_READ_HOLDING_REGISTERS = 3;
inline constexpr std::uint8_t MBUS_READ_INPUT_REGISTERS = 4;
inline constexpr std::uint8_t MBUS_WRITE_SINGLE_COIL = 5;
inline constexpr std::uint8_t MBUS_WRITE_SINGLE_REGISTER = 6;
inline constexpr std::uint8_t MBUS_READ_EXCEPTION_STATUS = 7;
inline constexpr std::uint8_t MBUS_DIAGNOSTICS = 8;
inline constexpr std::uint8_t MBUS_WRITE_MULTIPLE_COILS = 15;
inline constexpr std::uint8_t MBUS_WRITE_MULTIPLE_REGISTERS = 16;
inline constexpr std::uint8_t MBUS_REPORT_SLAVE_ID = 17;
inline constexpr std::uint8_t MBUS_READ_FILE_RECORD = 20;
inline constexpr std::uint8_t MBUS_WRITE_FILE_RECORD = 21;
inline constexpr std::uint8_t MBUS_MASK_WRITE_REGISTER = 22;
inline constexpr std::uint8_t MBUS_READ_WRITE_MULTIPLE_REGISTERS = 23;
inline constexpr std::uint8_t MBUS_ENCAPSULATED_INTERFACE = 43;

// Read device identification: the MEI type of function 43, its read codes, and the "more
// follows" byte of a reply whose objects go on in the next.
inline constexpr std::uint8_t MBUS_MEI_READ_DEVICE_ID = 0x0E;
inline constexpr std::uint8_t MBUS_READ_DEVICE_ID_BASIC = 1;
inline constexpr std::uint8_t MBUS_READ_DEVICE_ID_REGULAR = 2;
inline constexpr std::uint8_t MBUS_READ_DEVICE_ID_EXTENDED = 3;
inline constexpr std::uint8_t MBUS_READ_DEVICE_ID_INDIVIDUAL = 4;
inline constexpr std::uint8_t MBUS_DEVICE_ID_MORE_FOLLOWS = 0xFF;

// Set in the function code byte of an exception reply.
inline constexpr std::uint8_t MBUS_EXCEPTION_FLAG = 0x80;

// Exception codes.
inline constexpr std::uint8_t MBUS_ILLEGAL_FUNCTION = 1;
inline constexpr std::uint8_t MBUS_ILLEGAL_DATA_ADDRESS = 2;
inline constexpr std::uint8_t MBUS_ILLEGAL_DATA_VALUE = 3;
inline constexpr std::uint8_t MBUS_SLAVE_DEVICE_FAILURE = 4;
// The slave is busy with another request; the master may try again later.
inline constexpr std::uint8_t MBUS_SLAVE_DEVICE_BUSY = 6;
// Sent by a gateway that has no path to the target device.
inline constexpr std::uint8_t MBUS_GATEWAY_PATH_UNAVAILABLE = 0x0A;
// Sent by a gateway for a target device that did not answer.
inline constexpr std::uint8_t MBUS_GATEWAY_TARGET_FAILED = 0x0B;

// Big-endian 16-bit fields, high byte first.
inline std::uint16_t getBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void putBe16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}
// Quantity fields are signed: 0x8000 and above read as negative and fail every range check.
inline int getBe16Signed(const std::uint8_t* p) { return static_cast<std::int16_t>(getBe16(p)); }
// Tables number references from 1: the PDU address plus one, 1..65536.
inline int getStartRef(const std::uint8_t* p) { return getBe16(p) + 1; }
