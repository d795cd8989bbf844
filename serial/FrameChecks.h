#pragma once
// Check sums and character conversions of the serial framings: the CRC-16 that closes
// every RTU frame (also RTU carried over TCP), the LRC that closes every ASCII frame,
// and the upper-case hex pairs that ASCII sends for each byte. Stateless free functions.

#include <cstddef>
#include <cstdint>

// Every frame check starts from this byte in both halves of the register (0xFFFF).
inline constexpr std::uint8_t CRC16_INITIAL_BYTE = 0xFF;

// CRC-16/MODBUS (reflected polynomial 0xA001, no final exclusive-or) over len bytes,
// with both register bytes starting at initByte. On the wire the low byte goes first.
// A length of 0 gives the initial register.
[[nodiscard]] std::uint16_t crc16(const std::uint8_t buf[], unsigned len, std::uint8_t initByte);

// An RTU frame's CRC: RTU_CRC_LENGTH bytes after the slave address and PDU, low byte first.
inline constexpr std::size_t RTU_CRC_LENGTH = 2;
// True when the last two of length bytes (length >= 2) are the CRC of the bytes before them.
[[nodiscard]] bool rtuCrcMatches(const std::uint8_t frame[], std::size_t length);
// Appends the CRC of dataLength bytes behind them; returns the frame's length with it.
std::size_t appendRtuCrc(std::uint8_t frame[], std::size_t dataLength);

// The same CRC one byte at a time, computed bit by bit: feeding every byte of a buffer
// from 0xFFFF gives what crc16 gives with CRC16_INITIAL_BYTE.
[[nodiscard]] std::uint16_t crc16Step(std::uint8_t data, std::uint16_t crc);

// LRC of an ASCII frame: two's complement of the 8-bit sum of the covered bytes.
// A received frame is intact when its covered bytes and its LRC byte sum to 0 (mod 256),
// which is the same as computeLrc(covered bytes) == received LRC.
[[nodiscard]] std::uint8_t computeLrc(const std::uint8_t buf[], unsigned len);

// The upper-case hex digit of the upper and of the lower four bits of a byte.
[[nodiscard]] char hexHigh(std::uint8_t value);
[[nodiscard]] char hexLow(std::uint8_t value);

// '0'..'9' give 0..9, 'A'..'F' give 10..15; everything else, lower case included, -1.
[[nodiscard]] int hexToNibble(char c);

// Two upper-case hex digits, high first, as a byte 0..255; -1 if either is not one.
[[nodiscard]] int hexPairToByte(char high, char low);

// Writes 2 * width upper-case hex digits of value (most significant first) and a
// terminating zero, so buf must hold 2 * width + 1 chars. Width must be 1, 2 or 4;
// any other width, or a null buffer, writes nothing.
void valueToHex(char buf[], unsigned value, int width);

// The length, CRC included, of an RTU request as its function code fixes it (function
// codes 1 to 6: 8 bytes; 7: 4; 15 and 16: 9 plus the byte count in the seventh byte; 22: 10;
// 23: 13 plus the byte count in the eleventh byte). count bytes of the frame are held.
// 0 while those bytes do not tell the length yet; RTU_LENGTH_UNKNOWN for any other function
// code, whose frames end only by silence (serial line) or with what has arrived (TCP).
inline constexpr int RTU_LENGTH_UNKNOWN = -1;
[[nodiscard]] int predictRtuRequestLength(const std::uint8_t frame[], int count);
