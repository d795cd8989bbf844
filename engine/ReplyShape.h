#pragma once
// What a fault injector's answer does to a served request's reply, the same on every
// transport: whether anything goes at all, and how the reply frame lies on the wire (junk
// before it, cut short, or in two pieces with a pause between them, after a delay). The
// transports keep their framing (MBAP or check sum, line silence) and send what this
// measures out: the IP slaves through a HeldReply, the serial slaves as they write.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/FaultInjector.h"

class ReplyShape {
  public:
    // The most junk that goes before one reply.
    static constexpr std::size_t MAX_JUNK_BYTES = 256;

    // What becomes of the reply, asked in this order (each a plain test: the service path
    // asks them for every request under a fault injector):
    // the request was lost: nothing was served, and nothing goes;
    [[nodiscard]] static bool isUnheard(const FaultAction& action) {
        return action.kind == FaultAction::Kind::LOSE_REQUEST;
    }
    // the connection is closed instead of a reply;
    [[nodiscard]] static bool closesConnection(const FaultAction& action) {
        return action.kind == FaultAction::Kind::CLOSE_CONNECTION;
    }
    // the reply goes whole and at once; otherwise it goes as measured here (a spoilt
    // reply included).
    [[nodiscard]] static bool goesAsIs(const FaultAction& action) {
        return action.kind == FaultAction::Kind::NONE && action.delayMs == 0;
    }

    // Measures a reply frame of frameLength bytes as action shapes it.
    ReplyShape(const FaultAction& action, std::size_t frameLength) {
        const auto value = static_cast<std::size_t>(std::max(action.value, 0));
        using Kind = FaultAction::Kind;
        if (action.kind == Kind::JUNK_BEFORE) junk = std::min(value, MAX_JUNK_BYTES);
        if (action.kind == Kind::CUT_REPLY) frameLength = std::min(frameLength, value);
        // A reply of one byte cannot be split.
        if (action.kind == Kind::SPLIT_REPLY && frameLength > 1) {
            firstEnd = frameLength / 2;
            pause = static_cast<std::uint32_t>(value);
        }
        frameSent = frameLength;
        if (firstEnd == 0) firstEnd = junk + frameSent;
        delay = action.delayMs;
    }

    // Junk bytes that go before the frame.
    [[nodiscard]] std::size_t junkLength() const { return junk; }
    // Bytes of the frame that go: all of them, or the first ones of a cut.
    [[nodiscard]] std::size_t frameLength() const { return frameSent; }
    // Everything that goes: the junk, then the frame.
    [[nodiscard]] std::size_t wireLength() const { return junk + frameSent; }
    // Where the first piece ends among the wire bytes: wireLength() for a reply in one piece.
    [[nodiscard]] std::size_t firstPieceEnd() const { return firstEnd; }
    // The pause before the second piece.
    [[nodiscard]] std::uint32_t pauseMs() const { return pause; }
    // The wait before the first piece.
    [[nodiscard]] std::uint32_t delayMs() const { return delay; }

  private:
    std::size_t junk = 0;
    std::size_t frameSent = 0;
    std::size_t firstEnd = 0;
    std::uint32_t pause = 0;
    std::uint32_t delay = 0;
};
