/*
 * Checks FrameReassembler, which collects received bytes for MBAP or RTU framing and reports
 * whether what it holds is a complete, incomplete or invalid frame. Each test copies bytes
 * straight into freeSpace() and commits them, then reads state(). A COMPLETE frame is read through
 * frame() and frameLength(), announced once by takeNewFrame() and released by consumeFrame(),
 * after which bytes already held behind it are judged next. Delimited frames are delivered whole,
 * in halves, byte by byte and as three back-to-back copies in varied chunks, and invalid starts
 * must be rejected at exactly the byte that decides them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/FrameReassembler.h"
#include "tests/unit/NetTestSupport.h"

using Framing = FrameReassembler::Framing;
using State = FrameReassembler::State;

// One frame the reassembler can delimit on its own; name becomes the suffix of the generated test
// name.
struct ReassemblyCase {
    const char* name;
    Framing framing;
    NetBytes frame;
};

// Pads head with 0xA5 up to totalLength, so a frame reaches the size its header announces without
// every byte being written out, e.g. MbapLargest grows from 8 given bytes to 260.
static NetBytes filled(NetBytes head, std::size_t totalLength) {
    head.resize(totalLength, 0xA5);
    return head;
}

// Frames whose end the reassembler must find from their own header or function code.
static const std::vector<ReassemblyCase>& delimitedFrames() {
    // A function-local static keeps the cases alive for ValuesIn. MBAP sizes are the 6 header
    // bytes plus the length field, e.g. 6 + 254 = 260; the longest RTU cases are 7 head bytes +
    // 246 + 2 trailing bytes = 255 and 11 + 243 + 2 = 256.
    static const std::vector<ReassemblyCase> cases = {
        {"MbapReadHolding", Framing::MBAP, mbapAdu(0x1234, 1, {0x03, 0x00, 0x00, 0x00, 0x02})},
        {"MbapWriteMultiple", Framing::MBAP,
         mbapAdu(7, 2, {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02})},
        {"MbapUnitIdOnly", Framing::MBAP, {0, 1, 0, 0, 0, 1, 9}},
        {"MbapLargest", Framing::MBAP, filled({0, 1, 0, 0, 0, 254, 1, 0x10}, 260)},
        {"RtuReadHolding", Framing::RTU, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        {"RtuReadExceptionStatus", Framing::RTU, {0x01, 0x07, 0x41, 0xE2}},
        {"RtuWriteSingleRegister", Framing::RTU, {0x01, 0x06, 0x00, 0x05, 0x12, 0x34, 0x94, 0xBC}},
        {"RtuWriteCoils",
         Framing::RTU,
         {0x01, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01, 0x72, 0xCB}},
        {"RtuWriteRegisters", Framing::RTU, filled({0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04}, 13)},
        {"RtuMaskWrite", Framing::RTU, filled({0x01, 0x16}, 10)},
        {"RtuReadWrite", Framing::RTU, filled({0x01, 0x17, 0, 0, 0, 1, 0, 0, 0, 2, 0x04}, 17)},
        // Largest byte counts whose frames still fit into 256 bytes.
        {"RtuWriteRegistersLongest", Framing::RTU, filled({0x01, 0x10, 0, 0, 0, 123, 246}, 255)},
        {"RtuReadWriteLongest", Framing::RTU,
         filled({0x01, 0x17, 0, 0, 0, 1, 0, 0, 0, 121, 243}, 256)},
    };
    return cases;
}

enum class Delivery { WHOLE, HALVES, BYTE_BY_BYTE };

// HALVES gives the odd byte to the second half, e.g. 11 bytes become 5 + 6; BYTE_BY_BYTE leaves
// the switch and reaches the loop below, which makes one single-byte piece per byte.
static std::vector<NetBytes> split(const NetBytes& bytes, Delivery delivery) {
    switch (delivery) {
        case Delivery::WHOLE:
            return {bytes};
        case Delivery::HALVES: {
            const auto middle = bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2);
            return {NetBytes(bytes.begin(), middle), NetBytes(middle, bytes.end())};
        }
        case Delivery::BYTE_BY_BYTE:
            break;
    }
    std::vector<NetBytes> pieces;
    for (std::uint8_t byte : bytes) pieces.push_back({byte});
    return pieces;
}

// Hands bytes over the way the servers do: received straight into the free space.
static void deliver(FrameReassembler& frames, const NetBytes& bytes) {
    // The size check keeps memcpy inside the buffer; a fatal ASSERT in a void helper only returns
    // from deliver, so the calling test goes on with the bytes not delivered.
    ASSERT_LE(bytes.size(), frames.freeSpaceSize());
    std::memcpy(frames.freeSpace(), bytes.data(), bytes.size());
    frames.commit(bytes.size());
}

// Copies only the current frame's bytes, not anything held behind it.
static NetBytes heldFrame(const FrameReassembler& frames) {
    return NetBytes(frames.frame(), frames.frame() + frames.frameLength());
}

class DelimitedFrame : public ::testing::TestWithParam<ReassemblyCase> {};

TEST_P(DelimitedFrame, IsCompleteExactlyWhenItsLastByteArrives) {
    const ReassemblyCase& c = GetParam();
    // Each delivery style uses a fresh reassembler: the state is INCOMPLETE before every piece and
    // COMPLETE after the last, and takeNewFrame, called after each piece, reports the frame
    // exactly once.
    for (Delivery delivery : {Delivery::WHOLE, Delivery::HALVES, Delivery::BYTE_BY_BYTE}) {
        SCOPED_TRACE(static_cast<int>(delivery));
        FrameReassembler frames(c.framing);
        const std::vector<NetBytes> pieces = split(c.frame, delivery);
        int announced = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(frames.state(), State::INCOMPLETE) << "before piece " << i;
            deliver(frames, pieces[i]);
            announced += frames.takeNewFrame() ? 1 : 0;
        }
        ASSERT_EQ(frames.state(), State::COMPLETE);
        EXPECT_EQ(heldFrame(frames), c.frame);
        EXPECT_EQ(announced, 1);
        // Consuming the only frame leaves zero bytes held and the state back at INCOMPLETE.
        frames.consumeFrame();
        EXPECT_EQ(frames.state(), State::INCOMPLETE);
        EXPECT_EQ(frames.heldBytes(), 0U);
    }
}

// Three copies back to back, received in chunks that cut across frame boundaries (the
// largest chunk being whatever fits, as a server receives): each frame comes out whole and
// in order, and one that is already held in full needs no further input.
TEST_P(DelimitedFrame, BackToBackFramesComeOutInOrderWhateverTheChunks) {
    const ReassemblyCase& c = GetParam();
    NetBytes stream;
    std::vector<NetBytes> expected;
    for (std::uint8_t copy = 0; copy < 3; ++copy) {
        NetBytes frame = c.frame;
        // Adding copy to the first byte makes the three frames differ, so a repeated or reordered
        // frame fails the comparison.
        frame[0] = static_cast<std::uint8_t>(frame[0] + copy);  // tells the copies apart
        expected.push_back(frame);
        stream = concatBytes(stream, frame);
    }
    // Chunk 1000 exceeds the free space, so n is capped by freeSpaceSize() as a server's receive
    // is; 5 cuts across frame boundaries; 1 sends byte by byte.
    for (std::size_t chunk : {std::size_t{1000}, std::size_t{5}, std::size_t{1}}) {
        SCOPED_TRACE(chunk);
        FrameReassembler frames(c.framing);
        std::size_t sent = 0;
        std::size_t taken = 0;
        while (sent < stream.size()) {
            const std::size_t n = std::min({chunk, frames.freeSpaceSize(), stream.size() - sent});
            ASSERT_GT(n, 0U);
            deliver(frames, NetBytes(stream.begin() + static_cast<std::ptrdiff_t>(sent),
                                     stream.begin() + static_cast<std::ptrdiff_t>(sent + n)));
            sent += n;
            // Drains every frame already held in full before receiving more, since the frame
            // behind a consumed one can be complete without new input.
            while (frames.state() == State::COMPLETE) {
                ASSERT_LT(taken, expected.size());
                EXPECT_TRUE(frames.takeNewFrame());
                EXPECT_EQ(heldFrame(frames), expected[taken]);
                frames.consumeFrame();
                ++taken;
            }
            // After draining, a partial frame may remain, but the stream never yields INVALID.
            ASSERT_EQ(frames.state(), State::INCOMPLETE);
        }
        EXPECT_EQ(taken, expected.size());
        EXPECT_EQ(frames.heldBytes(), 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, DelimitedFrame, ::testing::ValuesIn(delimitedFrames()),
                         [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
    const char* name;
    Framing framing;
    NetBytes bytes;
    // Bytes after which the verdict must be in (earlier it is still INCOMPLETE).
    std::size_t decisiveLength;
};

class InvalidStart : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidStart, IsRejectedAsSoonAsItCanBeJudged) {
    const InvalidCase& c = GetParam();
    FrameReassembler frames(c.framing);
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        deliver(frames, {c.bytes[i]});
        // E.g. decisiveLength 6 for MBAP: after bytes 1 to 5 the state must be INCOMPLETE, from
        // the sixth byte, the low length byte, on it must be INVALID.
        const State expected = i + 1 < c.decisiveLength ? State::INCOMPLETE : State::INVALID;
        ASSERT_EQ(frames.state(), expected) << "after " << i + 1 << " bytes";
        // An incomplete or invalid start is never announced as a frame.
        EXPECT_FALSE(frames.takeNewFrame());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, InvalidStart,
    ::testing::Values(
        InvalidCase{"MbapProtocolIdOne", Framing::MBAP, {0, 1, 0, 1, 0, 6, 1}, 6},
        InvalidCase{"MbapLengthZero", Framing::MBAP, {0, 1, 0, 0, 0, 0, 1}, 6},
        InvalidCase{"MbapLength255", Framing::MBAP, {0, 1, 0, 0, 0, 255, 1}, 6},
        InvalidCase{"MbapLengthHighByte", Framing::MBAP, {0, 1, 0, 0, 1, 0, 1}, 6},
        // 9 + 248 and 13 + 244 bytes exceed the 256 an RTU frame may have.
        InvalidCase{"RtuWriteRegistersTooLong", Framing::RTU, {1, 0x10, 0, 0, 0, 124, 248}, 7},
        InvalidCase{
            "RtuReadWriteTooLong", Framing::RTU, {1, 0x17, 0, 0, 0, 1, 0, 0, 0, 122, 244}, 11}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a length to predict, an RTU frame is whatever one receive brought, at least 4 bytes.
TEST(FrameReassembler, RtuFrameOfUnknownLengthIsWhatHasArrived) {
    FrameReassembler frames(Framing::RTU);
    deliver(frames, {0x01});
    EXPECT_EQ(frames.state(), State::INCOMPLETE);  // no function code yet
    // With no predictable length for function 0x11, the four bytes held after this receive become
    // the frame.
    deliver(frames, {0x11, 0xC0, 0x2C});
    ASSERT_EQ(frames.state(), State::COMPLETE);
    EXPECT_EQ(frames.frameLength(), 4U);

    FrameReassembler twoAtOnce(Framing::RTU);
    const NetBytes diagnostics{0x01, 0x08, 0x00, 0x00, 0x12, 0x34, 0xED, 0x7C};
    // Both copies arrive in one receive, so the frame is all 16 bytes, not two frames of 8.
    deliver(twoAtOnce, concatBytes(diagnostics, diagnostics));
    ASSERT_EQ(twoAtOnce.state(), State::COMPLETE);
    EXPECT_EQ(twoAtOnce.frameLength(), 16U);

    FrameReassembler tooShort(Framing::RTU);
    // Three bytes, below the four-byte minimum, are judged INVALID.
    deliver(tooShort, {0x01, 0x11, 0xC0});
    EXPECT_EQ(tooShort.state(), State::INVALID);
}

TEST(FrameReassembler, ClearDropsHeldBytes) {
    FrameReassembler frames(Framing::MBAP);
    deliver(frames, {0, 1, 0, 0, 0, 6, 1, 3});
    frames.clear();
    EXPECT_EQ(frames.heldBytes(), 0U);
    EXPECT_EQ(frames.state(), State::INCOMPLETE);
    // After clear the whole buffer is free again, MBAP_MAX_ADU_LENGTH bytes.
    EXPECT_EQ(frames.freeSpaceSize(), FrameReassembler::MBAP_MAX_ADU_LENGTH);
}
