#include "app/trace/FrameUnwrap.h"

#include <string_view>

#include "engine/MbusProtocol.h"
#include "serial/FrameChecks.h"

namespace {

constexpr std::size_t MBAP_HEADER_LENGTH = 6;

// An ASCII frame as received (digits only) or as sent (':' digits CR LF): the digits.
std::string_view asciiDigits(const std::uint8_t bytes[], std::size_t length) {
    std::string_view text(reinterpret_cast<const char*>(bytes), length);
    if (!text.empty() && text.front() == ':') text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

FrameUnwrap::Unwrapped FrameUnwrap::unwrap(const TransportTraits& framing,
                                           const std::uint8_t bytes[], std::size_t length) {
    Unwrapped unwrapped;
    if (framing.hasMbapHeader()) {
        // Only a whole ADU (not a piece, not junk) has a unit id and PDU to show.
        if (length > MBAP_HEADER_LENGTH && getBe16(bytes + 4) + MBAP_HEADER_LENGTH == length) {
            unwrapped.frame = bytes + MBAP_HEADER_LENGTH;
            unwrapped.length = length - MBAP_HEADER_LENGTH;
            unwrapped.transactionId = getBe16(bytes);
        }
        return unwrapped;
    }
    if (framing.framing == Framing::ASCII) {
        const std::string_view digits = asciiDigits(bytes, length);
        std::size_t count = 0;
        while (count < sizeof decoded && 2 * count + 1 < digits.size()) {
            const int value = hexPairToByte(digits[2 * count], digits[2 * count + 1]);
            if (value < 0) break;
            decoded[count++] = static_cast<std::uint8_t>(value);
        }
        bytes = decoded;
        length = count;
    }
    // The LRC closes an ASCII frame as the CRC closes an RTU one.
    const std::size_t check = framing.checksumLength();
    if (length > check) {
        unwrapped.frame = bytes;
        unwrapped.length = length - check;
    }
    return unwrapped;
}
