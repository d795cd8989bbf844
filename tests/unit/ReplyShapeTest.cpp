/*
 * Checks how ReplyShape splits one reply into junk bytes, frame bytes and an optional second piece
 * for each FaultAction kind, and how its static predicates sort actions. Each table case builds a
 * shape from an action and a frame length and compares every accessor, so cut lengths, junk limits
 * and split points are checked at and beyond their bounds.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "engine/ReplyShape.h"

namespace {

using Kind = FaultAction::Kind;

// Unset arguments stay zero, so answer(kind) means an action with no parameter and no delay.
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
    // Worked limits: junk of 1000 is held to 256, so the wire carries 256 + 12 = 268 bytes and the
    // first piece covers all of them. A split of 7 bytes ends its first piece at 3, rounding down.
    // A one-byte frame cannot be split, so its pause stays 0 even though the action asks for 50
    // ms.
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
    // The delay is reported apart from the split pause: a cut reply with a 300 ms delay reports
    // delayMs 300 and no pause.
    EXPECT_EQ(ReplyShape(answer(Kind::CUT_REPLY, 5, 300), 12).delayMs(), 300U);
}

TEST(ReplyShape, OnlyAnUntouchedUndelayedReplyGoesAsIs) {
    EXPECT_TRUE(ReplyShape::isUnheard(answer(Kind::LOSE_REQUEST)));
    EXPECT_FALSE(ReplyShape::isUnheard(answer(Kind::LOSE_REPLY)));
    EXPECT_TRUE(ReplyShape::closesConnection(answer(Kind::CLOSE_CONNECTION)));
    EXPECT_TRUE(ReplyShape::goesAsIs(answer(Kind::NONE)));
    // Even an untouched NONE reply stops going as is once it carries a delay of 1 ms.
    EXPECT_FALSE(ReplyShape::goesAsIs(answer(Kind::NONE, 0, 1)));
    EXPECT_FALSE(ReplyShape::goesAsIs(answer(Kind::OTHER_TRANSACTION_ID)));
    EXPECT_FALSE(ReplyShape::goesAsIs(answer(Kind::CUT_REPLY, 3)));
}

}  // namespace
