/*
 * Frames RTU traffic towards a device and cuts and checks the replies. wrap copies the unit id and
 * PDU into the wire buffer and appends the CRC. frameEnd tells a stream reader how many buffered
 * bytes form one reply. check validates a received reply and points frame into the wire buffer,
 * without the CRC.
 */
#include "app/upstream/RtuFraming.h"

#include <cstring>

#include "serial/FrameChecks.h"

std::size_t RtuFraming::wrap(const std::uint8_t frame[], std::size_t length,
                             std::uint16_t /*transactionId*/, std::uint8_t wire[]) const {
    std::memcpy(wire, frame, length);
    return appendRtuCrc(wire, length);
}

std::size_t RtuFraming::frameEnd(const std::uint8_t request[], std::size_t requestLength,
                                 const std::uint8_t buffer[], std::size_t count) const {
    const int expected = ReplyCheck::expectedLength(request, requestLength, buffer, count);
    // The reply's length cannot be known from its start, so everything buffered so far counts as
    // the reply.
    if (expected == ReplyCheck::UNKNOWN) return count;
    if (expected == ReplyCheck::NEED_MORE) return 0;
    // For example, expected 5 needs 7 bytes with the CRC: 6 buffered bytes give 0, and 9 give 7,
    // which leaves 2 for the next reply.
    const std::size_t whole = static_cast<std::size_t>(expected) + RTU_CRC_LENGTH;
    return count >= whole ? whole : 0;
}

ReplyRefusal RtuFraming::check(const std::uint8_t request[], std::size_t requestLength,
                               std::uint16_t /*transactionId*/, const std::uint8_t wire[],
                               std::size_t length, std::uint8_t /*scratch*/[],
                               const std::uint8_t*& frame, std::size_t& frameLength) const {
    const ReplyRefusal refusal = ReplyCheck::checkRtu(request, requestLength, wire, length);
    if (refusal == ReplyRefusal::NONE) {
        frame = wire;
        // Only the trailing CRC is dropped, so the frame stays inside wire and scratch goes
        // unused.
        frameLength = length - RTU_CRC_LENGTH;
    }
    return refusal;
}
