#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "serial/FrameChecks.h"

static std::uint16_t crcByteByByte(const std::uint8_t* buf, unsigned len) {
    std::uint16_t crc = 0xFFFF;
    for (unsigned n = 0; n < len; ++n) crc = crc16Step(buf[n], crc);
    return crc;
}

TEST(FrameChecks, Crc16KnownFrames) {
    const auto* check = reinterpret_cast<const std::uint8_t*>("123456789");
    EXPECT_EQ(crc16(check, 9, CRC16_INITIAL_BYTE), 0x4B37);
    EXPECT_EQ(crcByteByByte(check, 9), 0x4B37);

    // Read one holding register from slave 1; on the wire the CRC follows as 84 0A.
    const std::uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(crc16(request, sizeof request, CRC16_INITIAL_BYTE), 0x0A84);

    // Nothing covered: the initial register comes back as it went in.
    EXPECT_EQ(crc16(nullptr, 0, CRC16_INITIAL_BYTE), 0xFFFF);
    EXPECT_EQ(crc16(nullptr, 0, 0x12), 0x1212);
}

// Every table entry is reached by some single byte, so this pins both tables completely.
TEST(FrameChecks, Crc16TablesAgreeWithBitwiseStepForEveryByte) {
    for (unsigned b = 0; b < 256; ++b) {
        const std::uint8_t byte = static_cast<std::uint8_t>(b);
        EXPECT_EQ(crc16(&byte, 1, CRC16_INITIAL_BYTE), crc16Step(byte, 0xFFFF)) << "byte " << b;
    }
}

TEST(FrameChecks, Crc16AndStepAgreeOnRandomBuffers) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byteDist(0, 255);
    std::uniform_int_distribution<unsigned> lenDist(1, 300);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> buf(lenDist(rng));
        for (auto& b : buf) b = static_cast<std::uint8_t>(byteDist(rng));
        const unsigned len = static_cast<unsigned>(buf.size());
        ASSERT_EQ(crc16(buf.data(), len, CRC16_INITIAL_BYTE), crcByteByByte(buf.data(), len))
            << "round " << round << ", length " << len;
    }
}

// Appending the CRC low byte first makes the CRC over the whole frame 0: how a receiver
// that checks the whole frame sees an intact one.
TEST(FrameChecks, Crc16OverFrameWithItsCrcIsZero) {
    std::uint8_t frame[8] = {0x11, 0x10, 0x00, 0x01, 0x00, 0x02};
    const std::uint16_t crc = crc16(frame, 6, CRC16_INITIAL_BYTE);
    frame[6] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[7] = static_cast<std::uint8_t>(crc >> 8);
    EXPECT_EQ(crc16(frame, 8, CRC16_INITIAL_BYTE), 0);
    frame[3] ^= 0x40;
    EXPECT_NE(crc16(frame, 8, CRC16_INITIAL_BYTE), 0);
}

TEST(FrameChecks, LrcOfKnownFrameAndReceiverCheck) {
    const std::uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    const std::uint8_t lrc = computeLrc(request, sizeof request);
    EXPECT_EQ(lrc, 0xFB);
    // The receiver's rule: covered bytes plus the LRC sum to 0 in 8 bits.
    unsigned sum = lrc;
    for (std::uint8_t b : request) sum += b;
    EXPECT_EQ(sum, 0x100u);

    // Carries beyond 8 bits are dropped: 0xFF + 0x02 = 0x01 -> 0xFF.
    const std::uint8_t carries[] = {0xFF, 0x02};
    EXPECT_EQ(computeLrc(carries, 2), 0xFF);
    // A sum of 0 mod 256 has LRC 0, not 0x100.
    const std::uint8_t wraps[] = {0x80, 0x80};
    EXPECT_EQ(computeLrc(wraps, 2), 0x00);
    EXPECT_EQ(computeLrc(nullptr, 0), 0x00);
}

TEST(FrameChecks, HexDigitsOfBytes) {
    struct Case {
        std::uint8_t value;
        char high, low;
    };
    const Case cases[] = {{0x00, '0', '0'}, {0x09, '0', '9'}, {0x0A, '0', 'A'},
                          {0x9F, '9', 'F'}, {0xA5, 'A', '5'}, {0xFF, 'F', 'F'}};
    for (const Case& c : cases) {
        EXPECT_EQ(hexHigh(c.value), c.high) << int(c.value);
        EXPECT_EQ(hexLow(c.value), c.low) << int(c.value);
    }
}

TEST(FrameChecks, HexToNibbleAcceptsOnlyUpperCaseDigits) {
    for (int c = -128; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        int expected = -1;
        if (ch >= '0' && ch <= '9') expected = ch - '0';
        if (ch >= 'A' && ch <= 'F') expected = ch - 'A' + 10;
        EXPECT_EQ(hexToNibble(ch), expected) << "char " << c;
    }
}

TEST(FrameChecks, HexPairToByte) {
    struct Case {
        char high, low;
        int expected;
    };
    const Case cases[] = {{'0', '0', 0},  {'F', 'F', 255}, {'7', 'E', 0x7E}, {'0', 'a', -1},
                          {'a', '0', -1}, {'f', 'f', -1},  {'G', '0', -1},   {'0', ':', -1},
                          {'/', '0', -1}, {'@', '1', -1},  {'\0', '0', -1},  {'0', '\r', -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(hexPairToByte(c.high, c.low), c.expected) << c.high << c.low;
    }
    // Every byte survives the round trip through its two digits.
    for (unsigned b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        EXPECT_EQ(hexPairToByte(hexHigh(byte), hexLow(byte)), static_cast<int>(b));
    }
}

TEST(FrameChecks, ValueToHexWidths) {
    struct Case {
        unsigned value;
        int width;
        const char* expected;  // null: nothing may be written
    };
    const Case cases[] = {
        {0x1A2B, 2, "1A2B"},         {0x5, 1, "05"},        {0x1A2B, 1, "2B"},  // only the low byte
        {0xDEADBEEF, 4, "DEADBEEF"}, {0x0, 4, "00000000"},  {0x1A2B, 3, nullptr},
        {0x1A2B, 0, nullptr},        {0x1A2B, -1, nullptr}, {0x1A2B, 8, nullptr},
    };
    for (const Case& c : cases) {
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        valueToHex(buf, c.value, c.width);
        if (c.expected == nullptr) {
            for (char ch : buf) EXPECT_EQ(ch, '#') << "width " << c.width;
        } else {
            const std::size_t n = std::strlen(c.expected);
            EXPECT_EQ(std::string(buf, n), c.expected) << "width " << c.width;
            EXPECT_EQ(buf[n], '\0');
            EXPECT_EQ(buf[n + 1], '#') << "wrote past the terminator";
        }
    }
    valueToHex(nullptr, 0x12, 1);  // must not crash
}
