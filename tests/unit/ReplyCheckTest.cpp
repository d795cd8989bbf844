/*
 * Checks ReplyCheck, which tests an upstream device's reply against the request it answers.
 * checkFrame compares the reply's unit and function with the request, and the reply's length or
 * echo with what that function implies. checkRtu, checkMbap and checkAscii check their own framing
 * first: the CRC, the MBAP header fields, and the ASCII text and LRC. expectedLength tells from a
 * reply's first bytes how long it will be. The helpers withCrc, mbap and ascii wrap a bare frame
 * in each framing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/upstream/ReplyCheck.h"
#include "serial/FrameChecks.h"

namespace {

using Frame = std::vector<std::uint8_t>;

// An expected refusal of NONE means the reply is accepted.
struct FrameCase {
    const char* name;
    Frame request;
    Frame reply;
    ReplyRefusal expected;
};

// Unit 0x11 throughout; requests as the engine hands them over (unit id and PDU).
const Frame READ_3_HOLDING = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03};
// Ten coils take two data bytes, since 10 / 8 rounds up to 2.
const Frame READ_10_COILS = {0x11, 0x01, 0x00, 0x13, 0x00, 0x0A};
const Frame WRITE_REGISTER = {0x11, 0x06, 0x00, 0x01, 0x00, 0x03};
// A write of two registers carries a byte count of 4. Its reply echoes only the start and
// quantity.
const Frame WRITE_2_REGISTERS = {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0, 1, 0, 2};
const Frame MASK_WRITE = {0x11, 0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25};
// Reads 2 registers from 3 and writes 1 to 0x0E. The reply's byte count follows the read quantity,
// 2 × 2 = 4, never the written one.
const Frame READ_WRITE = {0x11, 0x17, 0x00, 0x03, 0x00, 0x02, 0x00, 0x0E, 0x00, 0x01, 0x02, 0, 9};
const Frame DIAGNOSTIC_ECHO = {0x11, 0x08, 0x00, 0x00, 0xA5, 0x37};
const Frame REPORT_ID = {0x11, 0x11};
// An MEI 0x0E read asking for code 1 from object 0. Its reply lists objects as id, length and
// bytes after an object count.
const Frame DEVICE_ID = {0x11, 0x2B, 0x0E, 0x01, 0x00};

TEST(ReplyCheck, FrameCases) {
    // Device id replies list two objects: object 0 holds "A" in 1 byte and object 1 holds "BC" in
    // 2 bytes. Dropping the last byte cuts an object, so the reply is SHORT. Declaring one object
    // and leaving a trailing byte makes it LONG. An unknown function has no length rule, so any
    // length passes.
    const FrameCase cases[] = {
        {"registers", READ_3_HOLDING, {0x11, 0x03, 0x06, 0, 1, 0, 2, 0, 3}, ReplyRefusal::NONE},
        {"exception", READ_3_HOLDING, {0x11, 0x83, 0x02}, ReplyRefusal::NONE},
        {"exception long", READ_3_HOLDING, {0x11, 0x83, 0x02, 0x00}, ReplyRefusal::LONG},
        {"exception short", READ_3_HOLDING, {0x11, 0x83}, ReplyRefusal::SHORT},
        {"one byte", READ_3_HOLDING, {0x11}, ReplyRefusal::SHORT},
        {"no byte count", READ_3_HOLDING, {0x11, 0x03}, ReplyRefusal::SHORT},
        {"registers short", READ_3_HOLDING, {0x11, 0x03, 0x06, 0, 1, 0, 2, 0}, ReplyRefusal::SHORT},
        {"registers long",
         READ_3_HOLDING,
         {0x11, 0x03, 0x06, 0, 1, 0, 2, 0, 3, 0},
         ReplyRefusal::LONG},
        {"byte count for 2 registers",
         READ_3_HOLDING,
         {0x11, 0x03, 0x04, 0, 1, 0, 2},
         ReplyRefusal::BYTE_COUNT},
        {"another unit",
         READ_3_HOLDING,
         {0x12, 0x03, 0x06, 0, 1, 0, 2, 0, 3},
         ReplyRefusal::WRONG_UNIT},
        {"another function",
         READ_3_HOLDING,
         {0x11, 0x04, 0x06, 0, 1, 0, 2, 0, 3},
         ReplyRefusal::WRONG_FUNCTION},
        {"another function's exception",
         READ_3_HOLDING,
         {0x11, 0x84, 0x02},
         ReplyRefusal::WRONG_FUNCTION},
        {"10 coils in 2 bytes", READ_10_COILS, {0x11, 0x01, 0x02, 0xCD, 0x01}, ReplyRefusal::NONE},
        {"10 coils in 1 byte", READ_10_COILS, {0x11, 0x01, 0x01, 0xCD}, ReplyRefusal::BYTE_COUNT},
        {"write echo", WRITE_REGISTER, WRITE_REGISTER, ReplyRefusal::NONE},
        {"write echo of another value",
         WRITE_REGISTER,
         {0x11, 0x06, 0x00, 0x01, 0x00, 0x04},
         ReplyRefusal::BAD_ECHO},
        {"write echo short", WRITE_REGISTER, {0x11, 0x06, 0x00, 0x01, 0x00}, ReplyRefusal::SHORT},
        {"multiple write",
         WRITE_2_REGISTERS,
         {0x11, 0x10, 0x00, 0x01, 0x00, 0x02},
         ReplyRefusal::NONE},
        {"multiple write of another quantity",
         WRITE_2_REGISTERS,
         {0x11, 0x10, 0x00, 0x01, 0x00, 0x03},
         ReplyRefusal::BAD_ECHO},
        {"multiple write long",
         WRITE_2_REGISTERS,
         {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04},
         ReplyRefusal::LONG},
        {"mask write", MASK_WRITE, MASK_WRITE, ReplyRefusal::NONE},
        {"read/write", READ_WRITE, {0x11, 0x17, 0x04, 0, 1, 0, 2}, ReplyRefusal::NONE},
        {"read/write counts the write",
         READ_WRITE,
         {0x11, 0x17, 0x02, 0, 1},
         ReplyRefusal::BYTE_COUNT},
        {"diagnostic echo", DIAGNOSTIC_ECHO, DIAGNOSTIC_ECHO, ReplyRefusal::NONE},
        {"diagnostic echo short",
         DIAGNOSTIC_ECHO,
         {0x11, 0x08, 0x00, 0x00, 0xA5},
         ReplyRefusal::SHORT},
        {"report slave id", REPORT_ID, {0x11, 0x11, 0x03, 0x42, 0xFF, 0x00}, ReplyRefusal::NONE},
        {"report slave id short", REPORT_ID, {0x11, 0x11, 0x03, 0x42, 0xFF}, ReplyRefusal::SHORT},
        {"device id",
         DEVICE_ID,
         {0x11, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x01, 0x41, 0x01, 0x02, 0x42, 0x43},
         ReplyRefusal::NONE},
        {"device id with an object cut",
         DEVICE_ID,
         {0x11, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x01, 0x41, 0x01, 0x02, 0x42},
         ReplyRefusal::SHORT},
        {"device id long",
         DEVICE_ID,
         {0x11, 0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x41, 0x00},
         ReplyRefusal::LONG},
        {"unknown function: any length",
         {0x11, 0x41, 0x01},
         {0x11, 0x41, 0x01, 0x02, 0x03},
         ReplyRefusal::NONE},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReplyCheck::checkFrame(c.request.data(), c.request.size(), c.reply.data(),
                                         c.reply.size()),
                  c.expected);
    }
}

// Grows the frame by the CRC length, then writes the CRC of the original bytes into that room.
Frame withCrc(Frame frame) {
    frame.resize(frame.size() + RTU_CRC_LENGTH);
    appendRtuCrc(frame.data(), frame.size() - RTU_CRC_LENGTH);
    return frame;
}

// The length field's high byte is fixed at 0 and its low byte is the unit plus PDU size.
// GOOD_REPLY thus gives 9, and frames over 255 bytes would be misstated.
Frame mbap(std::uint16_t transactionId, const Frame& frame, std::uint16_t protocol = 0) {
    Frame adu = {static_cast<std::uint8_t>(transactionId >> 8),
                 static_cast<std::uint8_t>(transactionId),
                 static_cast<std::uint8_t>(protocol >> 8),
                 static_cast<std::uint8_t>(protocol),
                 0,
                 static_cast<std::uint8_t>(frame.size())};
    adu.insert(adu.end(), frame.begin(), frame.end());
    return adu;
}

// A nonzero lrcChange adds to the computed LRC to spoil it. Each byte becomes two hex characters
// between ':' and CR LF.
Frame ascii(const Frame& frame, std::uint8_t lrcChange = 0) {
    std::string text = ":";
    Frame withLrc = frame;
    withLrc.push_back(static_cast<std::uint8_t>(
        computeLrc(frame.data(), static_cast<unsigned>(frame.size())) + lrcChange));
    for (const std::uint8_t byte : withLrc) {
        text += hexHigh(byte);
        text += hexLow(byte);
    }
    text += "\r\n";
    return Frame(text.begin(), text.end());
}

// Byte count 6 for the three registers READ_3_HOLDING asks for: nine bytes in all.
const Frame GOOD_REPLY = {0x11, 0x03, 0x06, 0, 1, 0, 2, 0, 3};

TEST(ReplyCheck, FramingsCheckTheirOwnFieldsBeforeTheFrame) {
    const Frame& request = READ_3_HOLDING;
    auto rtu = [&](const Frame& adu) {
        return ReplyCheck::checkRtu(request.data(), request.size(), adu.data(), adu.size());
    };
    Frame badCrc = withCrc(GOOD_REPLY);
    badCrc.back() ^= 0x01;
    EXPECT_EQ(rtu(withCrc(GOOD_REPLY)), ReplyRefusal::NONE);
    EXPECT_EQ(rtu(badCrc), ReplyRefusal::BAD_CRC);
    // The CRC is right here, so the frame check is reached and finds the other unit.
    EXPECT_EQ(rtu(withCrc({0x12, 0x03, 0x06, 0, 1, 0, 2, 0, 3})), ReplyRefusal::WRONG_UNIT);
    // Three bytes leave no room for a CRC after the frame.
    EXPECT_EQ(rtu({0x11, 0x03, 0x06}), ReplyRefusal::SHORT);

    auto tcp = [&](const Frame& adu) {
        return ReplyCheck::checkMbap(request.data(), request.size(), 0x0102, adu.data(),
                                     adu.size());
    };
    Frame badLength = mbap(0x0102, GOOD_REPLY);
    // A length field one larger than the bytes that follow is refused as LENGTH_FIELD.
    badLength[5] += 1;
    EXPECT_EQ(tcp(mbap(0x0102, GOOD_REPLY)), ReplyRefusal::NONE);
    EXPECT_EQ(tcp(mbap(0x0103, GOOD_REPLY)), ReplyRefusal::TRANSACTION_ID);
    EXPECT_EQ(tcp(mbap(0x0102, GOOD_REPLY, 1)), ReplyRefusal::PROTOCOL_ID);
    EXPECT_EQ(tcp(badLength), ReplyRefusal::LENGTH_FIELD);
    // Three bytes do not make a whole MBAP header. The next case has a sound header around a frame
    // cut short, and is refused by the frame check.
    EXPECT_EQ(tcp({0x01, 0x02, 0x00}), ReplyRefusal::SHORT);
    EXPECT_EQ(tcp(mbap(0x0102, {0x11, 0x03, 0x06, 0, 1})), ReplyRefusal::SHORT);

    auto asciiCheck = [&](const Frame& text, std::size_t& length) {
        // Receives the decoded binary frame. length reports its size, without the LRC.
        std::uint8_t frame[600];
        return ReplyCheck::checkAscii(request.data(), request.size(), text.data(), text.size(),
                                      frame, length);
    };
    std::size_t length = 0;
    EXPECT_EQ(asciiCheck(ascii(GOOD_REPLY), length), ReplyRefusal::NONE);
    EXPECT_EQ(length, GOOD_REPLY.size());
    EXPECT_EQ(asciiCheck(ascii(GOOD_REPLY, 1), length), ReplyRefusal::BAD_LRC);
    Frame lowerCase = ascii({0x11, 0x83, 0x0A});
    // Index 4 is the second digit of the function byte. The lowercase digit is refused as framing,
    // not as an LRC mismatch.
    lowerCase[4] = 'b';
    EXPECT_EQ(asciiCheck(lowerCase, length), ReplyRefusal::ASCII_FRAMING);
    // Only CR is left at the end, which is also a framing refusal.
    Frame noLineEnd = ascii(GOOD_REPLY);
    noLineEnd.pop_back();
    EXPECT_EQ(asciiCheck(noLineEnd, length), ReplyRefusal::ASCII_FRAMING);
    // Just a unit byte and its LRC, decoded and found too short.
    EXPECT_EQ(asciiCheck(ascii({0x11}), length), ReplyRefusal::SHORT);
}

// Lengths count the unit and PDU with no framing. Two bytes are not enough for a read, since the
// byte count is still to come. 0x11 0x03 0x06 gives 3 + 6 = 9. An exception is always 3 bytes, and
// an unknown function such as 0x45 gives UNKNOWN.
TEST(ReplyCheck, ExpectedLengthNeedsOnlyTheBytesThatTellIt) {
    const Frame& request = READ_3_HOLDING;
    auto expected = [&](const Frame& reply) {
        return ReplyCheck::expectedLength(request.data(), request.size(), reply.data(),
                                          reply.size());
    };
    EXPECT_EQ(expected({0x11}), ReplyCheck::NEED_MORE);
    EXPECT_EQ(expected({0x11, 0x03}), ReplyCheck::NEED_MORE);
    EXPECT_EQ(expected({0x11, 0x03, 0x06}), 9);
    EXPECT_EQ(expected({0x11, 0x83}), 3);
    EXPECT_EQ(expected({0x11, 0x45}), ReplyCheck::UNKNOWN);
    EXPECT_STREQ(ReplyCheck::text(ReplyRefusal::TRANSACTION_ID), "another transaction id");
}

}  // namespace
