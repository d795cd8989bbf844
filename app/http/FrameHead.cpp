#include "app/http/FrameHead.h"

#include "engine/MbusProtocol.h"
#include "serial/FrameChecks.h"

namespace {

constexpr std::size_t MBAP_HEADER_LENGTH = 6;
// The slave address, the function code and the exception code, at most.
constexpr std::size_t HEAD_BYTES = 3;

}  // namespace

FrameHead FrameHead::read(const TransportTraits& transport, const std::uint8_t bytes[],
                          std::size_t length, bool unframed) {
    std::uint8_t head[HEAD_BYTES] = {};
    std::size_t pdu = 0;  // bytes of unit id and PDU found
    if (unframed) {
        pdu = length;
        for (std::size_t i = 0; i < HEAD_BYTES && i < length; ++i) head[i] = bytes[i];
    } else if (transport.hasMbapHeader()) {
        // Only a whole ADU: its length field counts the unit id and the PDU.
        if (length > MBAP_HEADER_LENGTH && getBe16(bytes + 4) + MBAP_HEADER_LENGTH == length) {
            pdu = length - MBAP_HEADER_LENGTH;
            for (std::size_t i = 0; i < HEAD_BYTES && i < pdu; ++i)
                head[i] = bytes[MBAP_HEADER_LENGTH + i];
        }
    } else if (transport.framing == Framing::ASCII) {
        // As received: the digits only; as sent: ':' first and CR LF last.
        std::size_t start = length > 0 && bytes[0] == ':' ? 1 : 0;
        std::size_t digits = length - start;
        while (digits > 0 &&
               (bytes[start + digits - 1] == '\r' || bytes[start + digits - 1] == '\n'))
            --digits;
        const std::size_t frameBytes = digits / 2;
        if (frameBytes > transport.checksumLength()) pdu = frameBytes - transport.checksumLength();
        for (std::size_t i = 0; i < HEAD_BYTES && i < pdu; ++i) {
            const int value = hexPairToByte(static_cast<char>(bytes[start + 2 * i]),
                                            static_cast<char>(bytes[start + 2 * i + 1]));
            if (value < 0) return {};
            head[i] = static_cast<std::uint8_t>(value);
        }
    } else if (length > transport.checksumLength()) {
        pdu = length - transport.checksumLength();
        for (std::size_t i = 0; i < HEAD_BYTES && i < pdu; ++i) head[i] = bytes[i];
    }
    FrameHead result;
    if (pdu < 2) return result;
    result.valid = true;
    result.unit = head[0];
    result.function = head[1];
    if ((head[1] & MBUS_EXCEPTION_FLAG) != 0 && pdu >= HEAD_BYTES) result.exception = head[2];
    return result;
}
