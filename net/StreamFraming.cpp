/*
 * Fills the two StreamFraming records with their choices and hooks: for MBAP the unwrap only
 * subtracts the header length and the wrap lets MbapHeader pack the reply, while for RTU the
 * unwrap checks the CRC and the wrap appends one.
 */
#include "net/StreamFraming.h"

#include "net/MbapHeader.h"
#include "serial/FrameChecks.h"

namespace {

// The reassembler has checked the header and the length already.
std::size_t unwrapMbap(const std::uint8_t[], std::size_t length) {
    return length - MbapHeader::LENGTH;
}

std::size_t wrapMbap(std::uint8_t frame[], std::size_t replyLength) {
    return MbapHeader::packReply(frame, replyLength);
}

std::size_t unwrapRtu(const std::uint8_t frame[], std::size_t length) {
    // A frame whose two trailing CRC bytes do not match gives 0, which refuses it; a matching
    // 8-byte frame gives 6.
    return rtuCrcMatches(frame, length) ? length - RTU_CRC_LENGTH : 0;
}

std::size_t wrapRtu(std::uint8_t frame[], std::size_t replyLength) {
    return appendRtuCrc(frame, replyLength);
}

}  // namespace

const StreamFraming StreamFraming::MBAP{
    FrameReassembler::Framing::MBAP,
    MbapHeader::UNIT_ID_OFFSET,
    /*hasTransactionId=*/true,
    /*countsAtValidHeader=*/true,
    /*countsLostConnection=*/false,
    /*closesOnFailedSend=*/false,
    /*receiveBufferSize=*/4160,
    unwrapMbap,
    wrapMbap,
};

const StreamFraming StreamFraming::RTU{
    FrameReassembler::Framing::RTU,
    /*unitOffset=*/0,
    /*hasTransactionId=*/false,
    /*countsAtValidHeader=*/false,
    /*countsLostConnection=*/true,
    /*closesOnFailedSend=*/true,
    /*receiveBufferSize=*/4096,
    unwrapRtu,
    wrapRtu,
};
