#include "app/learn/FrameUnwrap.h"

#include "engine/MbusProtocol.h"
#include "serial/FrameChecks.h"

namespace {

constexpr std::size_t MBAP_HEADER_LENGTH = 6;
// The slave address and the function code.
constexpr std::size_t SMALLEST_PAYLOAD = 2;

}  // namespace

bool FrameUnwrap::unwrap(const std::uint8_t bytes[], std::size_t size) {
    transaction = NO_TRANSACTION;
    if (transport.hasMbapHeader()) {
        // Only a whole ADU, whose length field counts the unit id and the PDU.
        if (size < MBAP_HEADER_LENGTH + SMALLEST_PAYLOAD ||
            getBe16(bytes + 4) + MBAP_HEADER_LENGTH != size)
            return false;
        transaction = getBe16(bytes);
        frame = bytes + MBAP_HEADER_LENGTH;
        length = size - MBAP_HEADER_LENGTH;
        return true;
    }
    if (transport.framing == Framing::ASCII) {
        // As received: the digits only; as sent: ':' first and CR LF last.
        std::size_t start = size > 0 && bytes[0] == ':' ? 1 : 0;
        std::size_t end = size;
        while (end > start && (bytes[end - 1] == '\r' || bytes[end - 1] == '\n')) --end;
        std::size_t count = 0;
        for (; count < sizeof decoded && start + 2 * count + 1 < end; ++count) {
            const int value = hexPairToByte(static_cast<char>(bytes[start + 2 * count]),
                                            static_cast<char>(bytes[start + 2 * count + 1]));
            if (value < 0) return false;
            decoded[count] = static_cast<std::uint8_t>(value);
        }
        bytes = decoded;
        size = count;
    }
    if (size < transport.checksumLength() + SMALLEST_PAYLOAD) return false;
    frame = bytes;
    length = size - transport.checksumLength();
    return true;
}
