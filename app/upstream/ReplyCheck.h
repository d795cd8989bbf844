#pragma once
// Whether bytes from a device are the reply to the request that went to it. A request or
// reply "frame" is the unit id and the PDU, as the engine hands them over; the framings
// add their own checks around it (CRC, LRC, MBAP header). A reply that fails any check is
// never passed on to a master: the refusal names the first check that failed.
// Stateless; every input is the device's and may be anything.

#include <cstddef>
#include <cstdint>

enum class ReplyRefusal : std::uint8_t {
    NONE,
    SHORT,           // fewer bytes than the function's reply needs
    LONG,            // more bytes than the function's reply holds
    WRONG_UNIT,      // another unit id than the request's
    WRONG_FUNCTION,  // neither the request's function code nor its exception
    BYTE_COUNT,      // the byte count does not fit the quantity asked for
    BAD_ECHO,        // a write's echo does not repeat the request
    BAD_CRC,         // RTU check sum
    BAD_LRC,         // ASCII check sum
    ASCII_FRAMING,   // no ':' ... CR LF frame of hex pairs
    PROTOCOL_ID,     // MBAP protocol id not 0
    LENGTH_FIELD,    // MBAP length field not what arrived
    TRANSACTION_ID,  // MBAP transaction id not the one sent
    UNASKED,         // came while no request waited for a reply
};

class ReplyCheck {
  public:
    // The reply frame's length as its first count bytes announce it; NEED_MORE while those
    // bytes do not tell it yet, UNKNOWN for a function whose reply length only the framing
    // tells (or a reply that is no answer to the request at all).
    static constexpr int NEED_MORE = 0;
    static constexpr int UNKNOWN = -1;
    [[nodiscard]] static int expectedLength(const std::uint8_t request[], std::size_t requestLength,
                                            const std::uint8_t reply[], std::size_t count);

    // Unit id, function code, length and the fields that repeat the request.
    [[nodiscard]] static ReplyRefusal checkFrame(const std::uint8_t request[],
                                                 std::size_t requestLength,
                                                 const std::uint8_t reply[], std::size_t length);
    // An RTU reply: frame and CRC (low byte first); the frame is its first length - 2 bytes.
    [[nodiscard]] static ReplyRefusal checkRtu(const std::uint8_t request[],
                                               std::size_t requestLength, const std::uint8_t adu[],
                                               std::size_t length);
    // A MODBUS/TCP or UDP reply ADU: MBAP header, then the frame.
    [[nodiscard]] static ReplyRefusal checkMbap(const std::uint8_t request[],
                                                std::size_t requestLength,
                                                std::uint16_t transactionId,
                                                const std::uint8_t adu[], std::size_t length);
    // An ASCII reply, ':' to CR LF: decodes the frame (LRC left off) into frame, which must
    // hold length / 2 bytes, and checks it. frameLength is set only on NONE.
    [[nodiscard]] static ReplyRefusal checkAscii(const std::uint8_t request[],
                                                 std::size_t requestLength,
                                                 const std::uint8_t text[], std::size_t length,
                                                 std::uint8_t frame[], std::size_t& frameLength);

    // The refusal in words, for the trace.
    [[nodiscard]] static const char* text(ReplyRefusal refusal);
};
