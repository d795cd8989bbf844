/*
 * CRC-16, LRC and hex helpers for serial frames, plus the expected length of an RTU request. The
 * CRC table is built at compile time from the reflected polynomial and kept as low and high byte
 * halves, which crc16 walks a byte at a time; rtuCrcMatches and appendRtuCrc use it with
 * CRC16_INITIAL_BYTE, low byte first.
 */
#include "serial/FrameChecks.h"

#include <array>

#include "engine/RequestSpan.h"

// The reflected CRC-16/MODBUS polynomial.
static constexpr std::uint16_t CRC16_POLYNOMIAL = 0xA001;

// T(i): eight shift steps of the CRC register starting from the byte i alone.
static constexpr std::uint16_t crcOfIndex(unsigned index) {
    // Index 0 never gains a set bit and stays 0, which is what the asserts expect of both halves'
    // first entry.
    std::uint16_t value = static_cast<std::uint16_t>(index);
    for (int bit = 0; bit < 8; ++bit) {
        value = (value & 1u) ? static_cast<std::uint16_t>((value >> 1) ^ CRC16_POLYNOMIAL)
                             : static_cast<std::uint16_t>(value >> 1);
    }
    return value;
}

// The register is handled as two bytes, so the table is kept as its low and high halves.
static constexpr std::array<std::uint8_t, 256> makeCrcTable(bool highHalf) {
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < table.size(); ++i) {
        const std::uint16_t t = crcOfIndex(i);
        table[i] = static_cast<std::uint8_t>(highHalf ? t >> 8 : t & 0xFFu);
    }
    return table;
}

static constexpr std::array<std::uint8_t, 256> CRC_LOW_TABLE = makeCrcTable(false);
static constexpr std::array<std::uint8_t, 256> CRC_HIGH_TABLE = makeCrcTable(true);

// The first eight entries of each half are pinned, so a change to the polynomial or to the split
// fails to compile.
static_assert(CRC_LOW_TABLE[0] == 0x00 && CRC_LOW_TABLE[1] == 0xC1 && CRC_LOW_TABLE[2] == 0x81 &&
              CRC_LOW_TABLE[3] == 0x40 && CRC_LOW_TABLE[4] == 0x01 && CRC_LOW_TABLE[5] == 0xC0 &&
              CRC_LOW_TABLE[6] == 0x80 && CRC_LOW_TABLE[7] == 0x41);
static_assert(CRC_HIGH_TABLE[0] == 0x00 && CRC_HIGH_TABLE[1] == 0xC0 && CRC_HIGH_TABLE[2] == 0xC1 &&
              CRC_HIGH_TABLE[3] == 0x01 && CRC_HIGH_TABLE[4] == 0xC3 && CRC_HIGH_TABLE[5] == 0x03 &&
              CRC_HIGH_TABLE[6] == 0x02 && CRC_HIGH_TABLE[7] == 0xC2);

static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// initByte fills both halves of the register. Each step is crc >> 8 XOR T(low byte XOR data): the
// old high half moves down into lo and the new hi comes from the table alone. With len 0 both
// bytes stay initByte.
std::uint16_t crc16(const std::uint8_t buf[], unsigned len, std::uint8_t initByte) {
    std::uint8_t lo = initByte;
    std::uint8_t hi = initByte;
    for (unsigned n = 0; n < len; ++n) {
        const std::uint8_t index = lo ^ buf[n];
        lo = hi ^ CRC_LOW_TABLE[index];
        hi = CRC_HIGH_TABLE[index];
    }
    return static_cast<std::uint16_t>(hi << 8 | lo);
}

bool rtuCrcMatches(const std::uint8_t frame[], std::size_t length) {
    // length must cover the two CRC bytes, as the subtraction is unsigned.
    const std::size_t dataLength = length - RTU_CRC_LENGTH;
    const std::uint16_t crc = crc16(frame, static_cast<unsigned>(dataLength), CRC16_INITIAL_BYTE);
    return frame[dataLength] == (crc & 0xFF) && frame[dataLength + 1] == (crc >> 8);
}

// frame needs two bytes of room past dataLength; 6 data bytes return 8.
std::size_t appendRtuCrc(std::uint8_t frame[], std::size_t dataLength) {
    const std::uint16_t crc = crc16(frame, static_cast<unsigned>(dataLength), CRC16_INITIAL_BYTE);
    frame[dataLength] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[dataLength + 1] = static_cast<std::uint8_t>(crc >> 8);
    return dataLength + RTU_CRC_LENGTH;
}

// Bit by bit, data's lowest bit first; one call gives what one crc16 table step gives for the same
// byte.
std::uint16_t crc16Step(std::uint8_t data, std::uint16_t crc) {
    for (int bit = 0; bit < 8; ++bit) {
        const bool carry = ((crc ^ data) & 1u) != 0;
        crc = static_cast<std::uint16_t>(crc >> 1);
        if (carry) crc ^= CRC16_POLYNOMIAL;
        data = static_cast<std::uint8_t>(data >> 1);
    }
    return crc;
}

std::uint8_t computeLrc(const std::uint8_t buf[], unsigned len) {
    std::uint8_t sum = 0;
    for (unsigned n = 0; n < len; ++n) sum = static_cast<std::uint8_t>(sum + buf[n]);
    // The two's complement of the byte sum, so sum and LRC add to 0 mod 256: bytes 0x01 and 0x03
    // sum to 4 and give 0xFC.
    return static_cast<std::uint8_t>(-sum);
}

char hexHigh(std::uint8_t value) { return HEX_DIGITS[value >> 4]; }

char hexLow(std::uint8_t value) { return HEX_DIGITS[value & 0x0Fu]; }

int hexToNibble(char c) {
    // Only uppercase digits are accepted; 'a' gives -1, as does any other character.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int hexPairToByte(char high, char low) {
    const int h = hexToNibble(high);
    const int l = hexToNibble(low);
    if (h < 0 || l < 0) return -1;
    return h * 16 + l;
}

void valueToHex(char buf[], unsigned value, int width) {
    // width counts bytes, so 1, 2 or 4 give 2, 4 or 8 digits plus a terminator; other widths write
    // nothing. Higher digits are dropped: 0x1234 at width 1 gives "34".
    if (buf == nullptr || (width != 1 && width != 2 && width != 4)) return;
    const int digits = 2 * width;
    for (int n = digits - 1; n >= 0; --n) {
        buf[n] = HEX_DIGITS[value & 0x0Fu];
        value >>= 4;
    }
    buf[digits] = '\0';
}

int predictRtuRequestLength(const std::uint8_t request[], int count) {
    // Fewer than two bytes give 0, meaning more must arrive before the length can be known.
    if (count < 2) return 0;
    // The slave address before the PDU, the CRC after it.
    const int announced =
        RequestSpan::announcedLengthOf(request + 1, static_cast<std::size_t>(count - 1));
    switch (announced) {
        case RequestSpan::LENGTH_UNKNOWN:
            return RTU_LENGTH_UNKNOWN;
        case RequestSpan::LENGTH_NOT_YET:
            return 0;
        default:
            // The slave address, the announced PDU length and the two CRC bytes: a 5-byte PDU
            // predicts 8.
            return 1 + announced + static_cast<int>(RTU_CRC_LENGTH);
    }
}
