/*
 * Wraps the frame into an MBAP ADU with the link's transaction id, and finds where a reply ends in
 * a stream from the header's length field. It leaves all reply checks to ReplyCheck::checkMbap.
 * frameEnd ignores the request and check ignores scratch.
 */
#include "app/upstream/MbapFraming.h"

#include <cstring>

#include "net/MbapHeader.h"

std::size_t MbapFraming::wrap(const std::uint8_t frame[], std::size_t length,
                              std::uint16_t transactionId, std::uint8_t wire[]) const {
    putBe16(wire, transactionId);
    std::memcpy(wire + MbapHeader::LENGTH, frame, length);
    return MbapHeader::packReply(wire, length);
}

std::size_t MbapFraming::frameEnd(const std::uint8_t /*request*/[], std::size_t /*requestLength*/,
                                  const std::uint8_t buffer[], std::size_t count) const {
    // Until the whole header is buffered, the length field cannot be read.
    if (count < MbapHeader::LENGTH) return 0;
    // A reply holds at least a unit id and a function code.
    const std::size_t length = MbapHeader::requestLength(buffer);
    if (length < 2) return BROKEN;
    // Bytes past the reply's end are not counted here; they start the next reply.
    return count >= MbapHeader::LENGTH + length ? MbapHeader::LENGTH + length : 0;
}

ReplyRefusal MbapFraming::check(const std::uint8_t request[], std::size_t requestLength,
                                std::uint16_t transactionId, const std::uint8_t wire[],
                                std::size_t length, std::uint8_t /*scratch*/[],
                                const std::uint8_t*& frame, std::size_t& frameLength) const {
    const ReplyRefusal refusal =
        ReplyCheck::checkMbap(request, requestLength, transactionId, wire, length);
    if (refusal == ReplyRefusal::NONE) {
        // The accepted frame points into wire itself, so it stays valid only as long as wire does.
        frame = wire + MbapHeader::UNIT_ID_OFFSET;
        frameLength = length - MbapHeader::LENGTH;
    }
    return refusal;
}
