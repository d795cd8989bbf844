/*
 * Frames requests for a device in ASCII and reads its replies. wrap() writes ':' and the frame and
 * its LRC as hex pairs, then CR LF. frameEnd() finds the reply's end at its line feed. check()
 * validates and decodes the reply into scratch through ReplyCheck::checkAscii. The transaction id
 * plays no part.
 */
#include "app/upstream/AsciiFraming.h"

#include "serial/FrameChecks.h"

std::size_t AsciiFraming::wrap(const std::uint8_t frame[], std::size_t length,
                               std::uint16_t /*transactionId*/, std::uint8_t wire[]) const {
    std::size_t at = 0;
    wire[at++] = ':';
    const std::uint8_t lrc = computeLrc(frame, static_cast<unsigned>(length));
    // One pass past the frame's end writes the LRC as the last pair: a 6-byte frame takes 1 + 14 +
    // 2 = 17 wire bytes.
    for (std::size_t i = 0; i <= length; ++i) {
        const std::uint8_t value = i < length ? frame[i] : lrc;
        wire[at++] = static_cast<std::uint8_t>(hexHigh(value));
        wire[at++] = static_cast<std::uint8_t>(hexLow(value));
    }
    wire[at++] = '\r';
    wire[at++] = '\n';
    return at;
}

std::size_t AsciiFraming::frameEnd(const std::uint8_t /*request*/[], std::size_t /*requestLength*/,
                                   const std::uint8_t buffer[], std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
        // The reply ends after its first '\n'; 0 means none has arrived yet.
        if (buffer[i] == '\n') return i + 1;
    }
    return 0;
}

ReplyRefusal AsciiFraming::check(const std::uint8_t request[], std::size_t requestLength,
                                 std::uint16_t /*transactionId*/, const std::uint8_t wire[],
                                 std::size_t length, std::uint8_t scratch[],
                                 const std::uint8_t*& frame, std::size_t& frameLength) const {
    const ReplyRefusal refusal =
        ReplyCheck::checkAscii(request, requestLength, wire, length, scratch, frameLength);
    // frame points at scratch only on success; a refused reply leaves it as it was.
    if (refusal == ReplyRefusal::NONE) frame = scratch;
    return refusal;
}
