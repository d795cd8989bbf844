/*
 * Feeds a TrafficLearner request and reply frames in the form each transport reports them to its
 * observers, then checks what it records in its learned map. framed wraps a unit id plus PDU in
 * the transport's framing: an MBAP header, ASCII hex digits with an LRC, or a trailing CRC. The
 * parameterised fixture runs the same exchanges over all five transports, with two masters told
 * apart by their endpoints. Each request is fed before the reply that answers it. A last test on
 * RTU alone covers writes of several kinds and a mask write.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/learn/TrafficLearner.h"
#include "serial/FrameChecks.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame of unit id + PDU as the transport of protocol reports it to its observers.
Bytes framed(SimulatorProtocol protocol, std::uint16_t transaction, const Bytes& frame,
             bool asSent) {
    // The transport's traits pick one of three framings, and only the MBAP form carries the
    // transaction id.
    const TransportTraits& transport = transportTraits(protocol);
    Bytes out;
    // The length field counts the unit id and PDU, which is the whole frame: {5, 3, 0, 10, 0, 2}
    // gets 6. Its high byte is written as 0, so frames passed in must be shorter than 256 bytes.
    if (transport.hasMbapHeader()) {
        const auto length = static_cast<std::uint8_t>(frame.size());
        out = {std::uint8_t(transaction >> 8), std::uint8_t(transaction), 0, 0, 0, length};
        out.insert(out.end(), frame.begin(), frame.end());
        return out;
    }
    if (transport.framing == Framing::ASCII) {
        // Received: the digits only; sent: ':' digits CR LF.
        std::string text = asSent ? ":" : "";
        // Room for two hex digits plus the terminator that snprintf writes.
        char digits[3];
        for (const std::uint8_t byte : frame) {
            std::snprintf(digits, sizeof digits, "%02X", byte);
            text += digits;
        }
        // The LRC is computed over the binary frame, not over the digits, and is appended as two
        // more digits.
        std::snprintf(digits, sizeof digits, "%02X",
                      computeLrc(frame.data(), static_cast<unsigned>(frame.size())));
        text += digits;
        if (asSent) text += "\r\n";
        return Bytes(text.begin(), text.end());
    }
    // Binary framing: the frame followed by its CRC-16, low byte first.
    out = frame;
    const unsigned crc =
        crc16(frame.data(), static_cast<unsigned>(frame.size()), CRC16_INITIAL_BYTE);
    out.push_back(std::uint8_t(crc));
    out.push_back(std::uint8_t(crc >> 8));
    return out;
}

// A master at a loopback address; the learner tells masters apart by the endpoint's peer and slot.
struct Master {
    sockaddr_in address{};
    FrameEndpoint endpoint;
    explicit Master(int slot, std::uint16_t port) {
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // peer points into this object's own address member, so a copy of a Master would still
        // point at the original's address.
        endpoint.peer = reinterpret_cast<const sockaddr*>(&address);
        endpoint.slot = slot;
    }
};

class LearnerOnEveryTransport : public ::testing::TestWithParam<SimulatorProtocol> {
  protected:
    // One learner per test, built with the traits of the transport under test; the tests only
    // query it through learned().
    TrafficLearner learner{transportTraits(GetParam()), "/nonexistent/learned.yaml"};
    Master first{0, 40001};
    Master second{1, 40002};

    void request(const Master& from, std::uint16_t transaction, const Bytes& frame) {
        const Bytes wire = framed(GetParam(), transaction, frame, false);
        learner.frameReceived(from.endpoint, wire.data(), wire.size());
    }
    // Requests use the received form and replies the sent form, matching what the transport hands
    // to frameReceived and replySent.
    void reply(const Master& to, std::uint16_t transaction, const Bytes& frame) {
        const Bytes wire = framed(GetParam(), transaction, frame, true);
        learner.replySent(to.endpoint, wire.data(), wire.size(), true);
    }
    // Callers check seen, since the returned value is just found as recorded() left it.
    std::uint16_t value(std::uint8_t unit, PointTable table, std::uint16_t address, bool& seen) {
        std::uint16_t found = 0;
        seen = learner.learned().recorded(unit, table, address, found);
        return found;
    }
};

TEST_P(LearnerOnEveryTransport, LearnsWhatNormalRepliesReadAndAnsweredWritesWrote) {
    bool seen = false;
    // A read of two holding registers of unit 5.
    request(first, 1, {5, 3, 0, 10, 0, 2});
    reply(first, 1, {5, 3, 4, 0x12, 0x34, 0xAB, 0xCD});
    EXPECT_EQ(value(5, PointTable::HOLDING_REGISTERS, 10, seen), 0x1234);
    EXPECT_TRUE(seen);
    EXPECT_EQ(value(5, PointTable::HOLDING_REGISTERS, 11, seen), 0xABCD);
    value(5, PointTable::HOLDING_REGISTERS, 12, seen);
    EXPECT_FALSE(seen);
    // Coils 3-12 of unit 5, a written coil, and a refused write that teaches nothing.
    request(first, 2, {5, 1, 0, 3, 0, 10});
    // Coils 3 to 12 come from two bytes, lowest bit first: 0b00000101 sets coils 3 and 5, and bit
    // 1 of 0b10 sets coil 12 while coil 11 is 0.
    reply(first, 2, {5, 1, 2, 0b00000101, 0b10});
    EXPECT_EQ(value(5, PointTable::COILS, 3, seen), 1);
    EXPECT_EQ(value(5, PointTable::COILS, 4, seen), 0);
    EXPECT_EQ(value(5, PointTable::COILS, 12, seen), 1);
    // A single-coil write of 0xFF00 to coil 4 turns the 0 learned above into 1 without adding a
    // point.
    request(first, 3, {5, 5, 0, 4, 0xFF, 0});
    reply(first, 3, {5, 5, 0, 4, 0xFF, 0});
    EXPECT_EQ(value(5, PointTable::COILS, 4, seen), 1);
    request(first, 4, {5, 6, 0, 40, 0, 7});
    // The exception reply (function 6 with its high bit set) carries no values, so register 40
    // stays unknown.
    reply(first, 4, {5, 0x86, 2});
    value(5, PointTable::HOLDING_REGISTERS, 40, seen);
    EXPECT_FALSE(seen);
    // A reply goes with the request of its own master.
    request(first, 5, {7, 4, 0, 0, 0, 1});
    // Both masters use transaction 5 and the replies come in reverse order; the values land at 0
    // and 9 only if each reply is paired with its own master's request.
    request(second, 5, {7, 4, 0, 9, 0, 1});
    reply(second, 5, {7, 4, 2, 0, 99});
    reply(first, 5, {7, 4, 2, 0, 11});
    EXPECT_EQ(value(7, PointTable::INPUT_REGISTERS, 0, seen), 11);
    EXPECT_EQ(value(7, PointTable::INPUT_REGISTERS, 9, seen), 99);
    // A reply to another unit, or one that does not add up, teaches nothing.
    request(first, 6, {8, 4, 0, 0, 0, 1});
    reply(first, 6, {9, 4, 2, 0, 1});
    request(first, 7, {8, 4, 0, 1, 0, 2});
    // Two registers are asked for, but the reply's byte count of 2 carries only one.
    reply(first, 7, {8, 4, 2, 0, 1});
    value(8, PointTable::INPUT_REGISTERS, 0, seen);
    EXPECT_FALSE(seen);
    value(8, PointTable::INPUT_REGISTERS, 1, seen);
    EXPECT_FALSE(seen);
    // Two holding registers (10 and 11), coils 3 to 12, and input registers 0 and 9 of unit 7; the
    // refused write and the rejected replies add none.
    EXPECT_EQ(learner.learned().pointCount(), 2U + 10 + 2);
}

TEST_P(LearnerOnEveryTransport, LearnsIdentificationAndTheSlaveIdText) {
    request(first, 1, {3, 0x2B, 0x0E, 1, 0});
    // The reply holds object 0 of 3 bytes and object 2 of 1 byte, which are stored by object id,
    // hence indexes 0 and 2.
    reply(first, 1, {3, 0x2B, 0x0E, 1, 0x81, 0, 0, 2, 0, 3, 'A', 'c', 'm', 2, 1, '7'});
    request(first, 2, {3, 0x11});
    // Byte count 4: the learned text is the first three bytes, and the trailing 0xFF is not part
    // of slaveIdText.
    reply(first, 2, {3, 0x11, 4, 'X', '-', '1', 0xFF});
    const DeviceModel model = learner.learned().model();
    ASSERT_EQ(model.units.size(), 1U);
    EXPECT_EQ(model.units[0].identification[0], "Acm");
    EXPECT_EQ(model.units[0].identification[2], "7");
    EXPECT_EQ(model.units[0].slaveIdText, "X-1");
}

// Empty prefix; each instance is named by its transport's word.
INSTANTIATE_TEST_SUITE_P(, LearnerOnEveryTransport,
                         ::testing::Values(PROTOCOL_TCP, PROTOCOL_UDP, PROTOCOL_RTU_OVER_TCP,
                                           PROTOCOL_RTU, PROTOCOL_ASCII),
                         [](const auto& info) {
                             return std::string(transportTraits(info.param).word);
                         });

TEST(LearnedMap, WritesOfSeveralKindsAndAMaskOnlyOverAKnownValue) {
    TrafficLearner learner(transportTraits(PROTOCOL_RTU), "/nonexistent/learned.yaml");
    // Slot -1, port 0 and no peer: a master with no network address, as on a serial line.
    Master master(-1, 0);
    master.endpoint.peer = nullptr;
    // Every exchange uses transaction 0, which the RTU framing leaves out anyway.
    const auto exchange = [&](const Bytes& requestFrame, const Bytes& replyFrame) {
        const Bytes in = framed(PROTOCOL_RTU, 0, requestFrame, false);
        learner.frameReceived(master.endpoint, in.data(), in.size());
        const Bytes out = framed(PROTOCOL_RTU, 0, replyFrame, true);
        learner.replySent(master.endpoint, out.data(), out.size(), true);
    };
    // Write of two registers from address 0, with the values 1 and 2.
    exchange({1, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2}, {1, 16, 0, 0, 0, 2});
    // Write of three coils from address 0 with the bits 101: coils 0 and 2 on, coil 1 off.
    exchange({1, 15, 0, 0, 0, 3, 1, 0b101}, {1, 15, 0, 0, 0, 3});
    // Mask write to register 9, which was never learned, so nothing is recorded there.
    exchange({1, 22, 0, 9, 0, 0xF2, 0, 0x25}, {1, 22, 0, 9, 0, 0xF2, 0, 0x25});
    // Mask write to register 0, which holds 1 from the first write, so a new value can be derived.
    exchange({1, 22, 0, 0, 0, 0xF2, 0, 0x25}, {1, 22, 0, 0, 0, 0xF2, 0, 0x25});
    // Read/write: the request writes 0x7777 to register 6, and the reply reads 0x1212 from
    // register 5.
    exchange({1, 23, 0, 5, 0, 1, 0, 6, 0, 1, 2, 0x77, 0x77}, {1, 23, 2, 0x12, 0x12});
    const LearnedMap& map = learner.learned();
    std::uint16_t value = 0;
    ASSERT_TRUE(map.recorded(1, PointTable::HOLDING_REGISTERS, 0, value));
    // (1 & 0xF2) | (0x25 & ~0xF2)
    EXPECT_EQ(value, 0x05);
    ASSERT_TRUE(map.recorded(1, PointTable::HOLDING_REGISTERS, 1, value));
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(map.recorded(1, PointTable::HOLDING_REGISTERS, 9, value));
    ASSERT_TRUE(map.recorded(1, PointTable::COILS, 2, value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(map.recorded(1, PointTable::HOLDING_REGISTERS, 6, value));
    EXPECT_EQ(value, 0x7777);
    ASSERT_TRUE(map.recorded(1, PointTable::HOLDING_REGISTERS, 5, value));
    EXPECT_EQ(value, 0x1212);
}

}  // namespace
