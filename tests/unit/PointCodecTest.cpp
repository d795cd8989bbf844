// The point codec: engineering values to wire bytes and back. The expected bytes were worked
// out apart from this code, with Python's struct module (struct.pack('>I', ...) and the
// bytes reordered by their letters), and pasted here as literals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "app/model/PointCodec.h"

namespace {

// Maps each letter to its offset from 'A', so "CDAB" gives wire {2, 3, 0, 1} and size 4. The
// letters must fit the wire array.
ByteOrder orderOf(const std::string& letters) {
    ByteOrder order;
    order.size = static_cast<std::uint8_t>(letters.size());
    for (std::size_t i = 0; i < letters.size(); ++i) {
        order.wire[i] = static_cast<std::uint8_t>(letters[i] - 'A');
    }
    return order;
}

// Scale 1 and offset 0 leave the raw value unchanged. Every other field keeps its ModelPoint
// default.
ModelPoint pointOf(PointType type, const std::string& order, double scale = 1.0,
                   double offset = 0.0) {
    ModelPoint point;
    point.type = type;
    point.order = orderOf(order);
    point.scale = scale;
    point.offset = offset;
    return point;
}

// Prints each word high byte first, so 0x1234 gives "12 34". The text therefore lists the bytes in
// register order. The trailing space is dropped, and a count of 0 gives "".
std::string wireHex(const std::uint16_t words[], int count) {
    std::string text;
    char buf[8];
    for (int i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, "%02X %02X ", words[i] >> 8, words[i] & 0xFF);
        text += buf;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

// 53 significant bits: exact as a double, every byte different.
constexpr double U64_VALUE = 0x0011223344556677;

// A null wire means encode must refuse the value and leave the words alone.
struct NumberCase {
    PointType type;
    const char* order;
    double value;
    const char* wire;  // nullptr: refused
    double scale = 1.0;
    double offset = 0.0;
};

TEST(PointCodec, NumbersToWireAndBack) {
    using enum PointType;
    // Orders of the other width are applied by their traits. CDAB swaps words, so it has no effect
    // on one U16 word and reverses the four words of a U64, like GHEFCDAB. BADC swaps bytes within
    // each word, so U16 0x1234 becomes 34 12, and U32 "BA" acts as BADC. Scale and offset divide
    // out before rounding. For example, (15 − 10) / 2 = 2.5 rounds to 3 (00 03), and (5 − 10) / 2
    // = −2.5 rounds to −3 (FF FD). (10 − 11) / 2 = −0.5 is refused for U16, just as a plain −0.5
    // is.
    const NumberCase cases[] = {
        {U16, "AB", 0x1234, "12 34"},
        {U16, "BA", 0x1234, "34 12"},
        {I16, "AB", -2, "FF FE"},
        {U32, "ABCD", 0x11223344, "11 22 33 44"},
        {U32, "CDAB", 0x11223344, "33 44 11 22"},
        {U32, "BADC", 0x11223344, "22 11 44 33"},
        {U32, "DCBA", 0x11223344, "44 33 22 11"},
        {I32, "ABCD", -123456789, "F8 A4 32 EB"},
        {I32, "CDAB", -123456789, "32 EB F8 A4"},
        {F32, "ABCD", 1.5, "3F C0 00 00"},
        {F32, "CDAB", 1.5, "00 00 3F C0"},
        {F32, "DCBA", 1.5, "00 00 C0 3F"},
        {U64, "ABCDEFGH", U64_VALUE, "00 11 22 33 44 55 66 77"},
        {U64, "GHEFCDAB", U64_VALUE, "66 77 44 55 22 33 00 11"},
        {U64, "BADCFEHG", U64_VALUE, "11 00 33 22 55 44 77 66"},
        {U64, "HGFEDCBA", U64_VALUE, "77 66 55 44 33 22 11 00"},
        {I64, "ABCDEFGH", -2, "FF FF FF FF FF FF FF FE"},
        {F64, "ABCDEFGH", -2.5, "C0 04 00 00 00 00 00 00"},
        {F64, "HGFEDCBA", -2.5, "00 00 00 00 00 00 04 C0"},
        // A 32-bit unit default on 16- and 64-bit points: by its traits.
        {U16, "ABCD", 0x1234, "12 34"},
        {U16, "CDAB", 0x1234, "12 34"},
        {U16, "BADC", 0x1234, "34 12"},
        {U16, "DCBA", 0x1234, "34 12"},
        {U64, "CDAB", U64_VALUE, "66 77 44 55 22 33 00 11"},
        {U64, "BADC", U64_VALUE, "11 00 33 22 55 44 77 66"},
        {U64, "DCBA", U64_VALUE, "77 66 55 44 33 22 11 00"},
        {U32, "BA", 0x11223344, "22 11 44 33"},
        // Limits of each type, and one past them.
        {U16, "AB", 65535, "FF FF"},
        {U16, "AB", 65536, nullptr},
        {U16, "AB", -1, nullptr},
        {U16, "AB", -0.5, nullptr},
        {I16, "AB", -32768, "80 00"},
        {I16, "AB", -32769, nullptr},
        {I16, "AB", 32767, "7F FF"},
        {I16, "AB", 32767.5, nullptr},
        {U32, "ABCD", 4294967295.0, "FF FF FF FF"},
        {U32, "ABCD", 4294967296.0, nullptr},
        {I32, "ABCD", -2147483648.0, "80 00 00 00"},
        {I32, "ABCD", -2147483649.0, nullptr},
        {I32, "ABCD", 2147483648.0, nullptr},
        {U64, "ABCDEFGH", 18446744073709549568.0, "FF FF FF FF FF FF F8 00"},
        {U64, "ABCDEFGH", 18446744073709551616.0, nullptr},
        {I64, "ABCDEFGH", -9223372036854775808.0, "80 00 00 00 00 00 00 00"},
        {I64, "ABCDEFGH", 9223372036854775808.0, nullptr},
        {F32, "ABCD", 3.4e38, "7F 7F C9 9E"},
        {F32, "ABCD", 3.5e38, nullptr},
        // FLT_MAX as printed is a little past it, and rounds to it; from half a step past
        // it, values round to infinity.
        {F32, "ABCD", 3.4028235e38, "7F 7F FF FF"},
        {F32, "ABCD", -3.4028235e38, "FF 7F FF FF"},
        {F32, "ABCD", 0x1.fffffefffffffp127, "7F 7F FF FF"},
        {F32, "ABCD", 0x1.ffffffp127, nullptr},
        {U16, "AB", std::nan(""), nullptr},
        // Scale and offset, halves rounded away from zero.
        {U16, "AB", 1.25, "00 03", 0.5},
        {I16, "AB", -1.25, "FF FD", 0.5},
        {U16, "AB", 15, "00 03", 2, 10},
        {I16, "AB", 5, "FF FD", 2, 10},
        {U16, "AB", 1.2, "00 02", 0.5},
        {U16, "AB", 10, nullptr, 2, 11},
        {F32, "ABCD", 13, "3F C0 00 00", 10, -2},
    };
    for (const NumberCase& c : cases) {
        const ModelPoint point = pointOf(c.type, c.order, c.scale, c.offset);
        // The 0xEEEE fill shows that a refused encode left words[0] untouched.
        std::uint16_t words[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
        // The register count sets how many words wireHex prints: 1, 2 or 4 here.
        const int count = PointCodec::registerCount(point);
        SCOPED_TRACE(std::string(c.order) + " " + std::to_string(c.value));
        const bool encoded = PointCodec::encode(point, c.value, words);
        if (c.wire == nullptr) {
            EXPECT_FALSE(encoded);
            EXPECT_EQ(words[0], 0xEEEE);
            continue;
        }
        ASSERT_TRUE(encoded);
        EXPECT_EQ(wireHex(words, count), c.wire);
        // Back as the raw value the type keeps: rounded for integers, nearest float for f32.
        double raw = (c.value - c.offset) / c.scale;
        if (c.type == PointType::F32) {
            raw = static_cast<float>(raw);
        } else if (c.type != PointType::F64) {
            raw = std::round(raw);
        }
        // For example, 1.2 at scale 0.5 gives a raw 2.4, kept as 2, so decode must return 1.0. F32
        // 13 at scale 10 and offset −2 gives a raw 1.5, which is exact in float, so decode gives
        // back 13. std::round also rounds halves away from zero, matching the codec.
        const double expected = raw * c.scale + c.offset;
        // The exact compare relies on every case being exactly representable after the raw value
        // round-trips.
        EXPECT_EQ(PointCodec::decode(point, words), expected);
    }
}

// Bit 5 is mask 0x0020. Encode sets or clears only that bit in the word already present, so
// clearing it in 0xFFFF gives 0xFFDF. A value other than 0 or 1 is refused.
TEST(PointCodec, BitsKeepTheOtherBits) {
    ModelPoint bit = pointOf(PointType::BIT, "AB");
    bit.bit = 5;
    std::uint16_t word = 0x0000;
    ASSERT_TRUE(PointCodec::encode(bit, 1, &word));
    EXPECT_EQ(word, 0x0020);
    EXPECT_EQ(PointCodec::decode(bit, &word), 1.0);
    word = 0xFFFF;
    ASSERT_TRUE(PointCodec::encode(bit, 0, &word));
    EXPECT_EQ(word, 0xFFDF);
    EXPECT_EQ(PointCodec::decode(bit, &word), 0.0);
    EXPECT_FALSE(PointCodec::encode(bit, 2, &word));

    // A BOOL point writes the whole word as 1, and a fractional value such as 0.5 is refused.
    const ModelPoint coil = pointOf(PointType::BOOL, "AB");
    ASSERT_TRUE(PointCodec::encode(coil, 1, &word));
    EXPECT_EQ(word, 1);
    EXPECT_FALSE(PointCodec::encode(coil, 0.5, &word));
}

// Three registers hold six characters. "AB" puts the first character of each pair in the high
// byte, and short text is padded with NULs. decodeText returns the number of characters written to
// out.
TEST(PointCodec, StringsPadAndTrim) {
    ModelPoint text = pointOf(PointType::STRING, "AB");
    text.registers = 3;
    std::uint16_t words[3];
    ASSERT_TRUE(PointCodec::encodeText(text, "ABC", words));
    EXPECT_EQ(wireHex(words, 3), "41 42 43 00 00 00");
    char out[8];
    EXPECT_EQ(std::string(out, PointCodec::decodeText(text, words, out, sizeof out)), "ABC");

    // "BA" swaps the bytes within each word, so "ABC" becomes 42 41 00 43 00 00 on the wire.
    // Decoding undoes the swap.
    text.order = orderOf("BA");
    ASSERT_TRUE(PointCodec::encodeText(text, "ABC", words));
    EXPECT_EQ(wireHex(words, 3), "42 41 00 43 00 00");
    EXPECT_EQ(std::string(out, PointCodec::decodeText(text, words, out, sizeof out)), "ABC");

    // Seven characters do not fit in three registers and are refused. Exactly six fit with no
    // padding.
    EXPECT_FALSE(PointCodec::encodeText(text, "ABCDEFG", words));
    ASSERT_TRUE(PointCodec::encodeText(text, "ABCDEF", words));
    EXPECT_EQ(wireHex(words, 3), "42 41 44 43 46 45");

    // Trailing spaces and NULs go, inner ones stay.
    text.order = orderOf("AB");
    const std::uint16_t spaced[3] = {0x4120, 0x4220, 0x0020};  // "A B " NUL " "
    EXPECT_EQ(std::string(out, PointCodec::decodeText(text, spaced, out, sizeof out)), "A B");
}

// A long register is one element holding all four wire bytes, with the first wire byte most
// significant. CDAB of 0x11223344 gives 33 44 11 22, so the element is 0x33441122.
TEST(PointCodec, LongRegistersCarryTheWholeValue) {
    ModelPoint point = pointOf(PointType::U32, "CDAB");
    point.longRegister = true;
    EXPECT_EQ(PointCodec::registerCount(point), 1);
    long element = 0;
    ASSERT_TRUE(PointCodec::encodeLong(point, 0x11223344, &element));
    EXPECT_EQ(element, 0x33441122L);  // 33 44 11 22 on the wire
    EXPECT_EQ(PointCodec::decodeLong(point, element), 0x11223344);

    // −2 is 0xFFFFFFFE. CDAB gives FF FE FF FF, stored as the signed 32-bit value.
    point = pointOf(PointType::I32, "CDAB");
    ASSERT_TRUE(PointCodec::encodeLong(point, -2, &element));
    EXPECT_EQ(element, static_cast<std::int32_t>(0xFFFEFFFF));  // FF FE FF FF, sign-extended
    EXPECT_EQ(PointCodec::decodeLong(point, element), -2);

    // −1.5 as a float is BF C0 00 00, and DCBA reverses it to 00 00 C0 BF.
    point = pointOf(PointType::F32, "DCBA");
    ASSERT_TRUE(PointCodec::encodeLong(point, -1.5, &element));
    EXPECT_EQ(element, 0x0000C0BFL);  // 00 00 C0 BF
    EXPECT_EQ(PointCodec::decodeLong(point, element), -1.5);

    // A 16-bit point cannot be a long register. A value beyond the I32 range is refused as in
    // encode.
    EXPECT_FALSE(PointCodec::encodeLong(pointOf(PointType::U16, "AB"), 1, &element));
    EXPECT_FALSE(PointCodec::encodeLong(pointOf(PointType::I32, "ABCD"), 2147483648.0, &element));
}

}  // namespace
