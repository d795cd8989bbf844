#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "engine/ReplyShape.h"

namespace {

using Kind = FaultAction::Kind;
using Fate = ReplyShape::Fate;

FaultAction answer(Kind kind, std::int32_t value = 0, std::uint32_t delayMs = 0) {
    FaultAction action;
    action.kind = kind;
    action.value = value;
    action.delayMs = delayMs;
    return action;
}

TEST(ReplyShape, LaysOutJunkCutAndPiecesAtTheirBounds) {
    struct Case {
        const char* name;
        FaultAction action;
        std::size_t frameLength;
        std::size_t junk;
        std::size_t sent;  // bytes of the frame that go
        std::size_t firstEnd;
        std::uint32_t pauseMs;
    };
    const Case cases[] = {
        {"plain", answer(Kind::NONE), 12, 0, 12, 12, 0},
        {"spoilt but whole", answer(Kind::BAD_CHECKSUM), 8, 0, 8, 8, 0},
        {"cut inside", answer(Kind::CUT_REPLY, 5), 12, 0, 5, 5, 0},
        {"cut at the end", answer(Kind::CUT_REPLY, 12), 12, 0, 12, 12, 0},
        {"cut beyond the end", answer(Kind::CUT_REPLY, 1024), 12, 0, 12, 12, 0},
        {"junk", answer(Kind::JUNK_BEFORE, 7), 12, 7, 12, 19, 0},
        {"junk at its limit", answer(Kind::JUNK_BEFORE, 256), 12, 256, 12, 268, 0},
        {"junk beyond its limit", answer(Kind::JUNK_BEFORE, 1000), 12, 256, 12, 268, 0},
        {"split even", answer(Kind::SPLIT_REPLY, 300), 12, 0, 12, 6, 300},
        {"split odd", answer(Kind::SPLIT_REPLY, 0), 7, 0, 7, 3, 0},
        {"split of two", answer(Kind::SPLIT_REPLY, 50), 2, 0, 2, 1, 50},
        {"one byte is not split", answer(Kind::SPLIT_REPLY, 50), 1, 0, 1, 1, 0},
    };
    for (const Case& c : cases) {
        const ReplyShape shape(c.action, c.frameLength);
        EXPECT_EQ(shape.junkLength(), c.junk) << c.name;
        EXPECT_EQ(shape.frameLength(), c.sent) << c.name;
        EXPECT_EQ(shape.wireLength(), c.junk + c.sent) << c.name;
        EXPECT_EQ(shape.firstPieceEnd(), c.firstEnd) << c.name;
        EXPECT_EQ(shape.pauseMs(), c.pauseMs) << c.name;
    }
    EXPECT_EQ(ReplyShape(answer(Kind::CUT_REPLY, 5, 300), 12).delayMs(), 300U);
}

TEST(ReplyShape, FateSendsOnlyAnUntouchedUndelayedReplyAtOnce) {
    EXPECT_EQ(ReplyShape::fateOf(answer(Kind::LOSE_REQUEST)), Fate::UNHEARD);
    EXPECT_EQ(ReplyShape::fateOf(answer(Kind::CLOSE_CONNECTION)), Fate::CLOSE);
    EXPECT_EQ(ReplyShape::fateOf(answer(Kind::NONE)), Fate::SEND_NOW);
    EXPECT_EQ(ReplyShape::fateOf(answer(Kind::NONE, 0, 1)), Fate::SHAPE);
    EXPECT_EQ(ReplyShape::fateOf(answer(Kind::OTHER_TRANSACTION_ID)), Fate::SHAPE);
    EXPECT_EQ(ReplyShape::fateOf(answer(Kind::CUT_REPLY, 3)), Fate::SHAPE);
}

}  // namespace
