/*
 * Turns one answered request and its reply into what a LearnedMap keeps. apply first checks that
 * the reply answers the request's function; any such reply, an exception too, marks the unit as
 * answered. For a normal reply it decodes the request with RequestSpan, records the written values
 * through recordWrite and the read values through recordPacked, and takes the identification
 * objects or the FC 17 text. Every length, byte count and object count comes from the PDUs and is
 * checked before the bytes it covers are read; when they do not add up, nothing is recorded.
 */
#include "app/learn/ExchangeLearning.h"

#include <string_view>

#include "engine/MbusProtocol.h"
#include "engine/RequestSpan.h"

namespace {

// The FC 5 value that turns a coil on; any other value records the coil as 0.
constexpr std::uint16_t COIL_ON = 0xFF00;
// FC 43/14 reply: fc mei code conformity more next count, then the objects.
constexpr std::size_t OBJECTS_AT = 6;

// NONE falls through to holding registers, like HOLDING_REGISTERS itself.
PointTable pointTable(RequestSpan::Table table) {
    switch (table) {
        case RequestSpan::Table::COILS:
            return PointTable::COILS;
        case RequestSpan::Table::DISCRETE_INPUTS:
            return PointTable::DISCRETE_INPUTS;
        case RequestSpan::Table::INPUT_REGISTERS:
            return PointTable::INPUT_REGISTERS;
        case RequestSpan::Table::HOLDING_REGISTERS:
        case RequestSpan::Table::NONE:
            break;
    }
    return PointTable::HOLDING_REGISTERS;
}

bool isBitTable(PointTable table) {
    return table == PointTable::COILS || table == PointTable::DISCRETE_INPUTS;
}

// quantity values packed as a read reply or a multiple write packs them, from data on:
// bits eight to a byte, least significant first, or registers high byte first. Nothing when
// byteCount is not what the quantity needs or the data is cut short.
void recordPacked(LearnedMap& map, std::uint8_t unit, PointTable table, std::uint16_t start,
                  std::uint32_t quantity, const std::uint8_t data[], std::size_t available,
                  std::size_t byteCount) {
    const bool bits = isBitTable(table);
    // For example, 10 coils need (10 + 7) / 8 = 2 bytes, and 10 registers need 20.
    const std::size_t needed = bits ? (quantity + 7) / 8 : 2 * std::size_t{quantity};
    if (quantity == 0 || byteCount != needed || available < needed) return;
    // A run past address 65535 would wrap to 0, so the whole run is skipped; for example, start
    // 65530 with 10 values.
    if (std::uint32_t{start} + quantity > 65536) return;
    for (std::uint32_t i = 0; i < quantity; ++i) {
        const auto address = static_cast<std::uint16_t>(start + i);
        const auto value =
            bits ? static_cast<std::uint16_t>((data[i / 8] >> (i % 8)) & 1) : getBe16(data + 2 * i);
        map.record(unit, table, address, value);
    }
}

// request is the request PDU from its function code on: the address is at 1-2, a single value or
// the AND mask at 3-4, and the OR mask at 5-6. For FC 15 and 16 the byte count is at 5 and the
// data from 6; for FC 23 the byte count is at 9 and the data from 10. Each length test covers the
// bytes its case reads.
void recordWrite(LearnedMap& map, std::uint8_t unit, const RequestSpan& span,
                 const std::uint8_t request[], std::size_t length) {
    const PointTable table = pointTable(span.table);
    const std::uint16_t address = span.write.start;
    switch (span.function) {
        case MBUS_WRITE_SINGLE_COIL:
            if (length >= 5) map.record(unit, table, address, getBe16(request + 3) == COIL_ON);
            break;
        case MBUS_WRITE_SINGLE_REGISTER:
            if (length >= 5) map.record(unit, table, address, getBe16(request + 3));
            break;
        case MBUS_MASK_WRITE_REGISTER: {
            // The result depends on what was there: known only when it was seen.
            std::uint16_t before = 0;
            if (length < 7 || !map.recorded(unit, table, address, before)) break;
            const std::uint16_t andMask = getBe16(request + 3);
            const std::uint16_t orMask = getBe16(request + 5);
            // For example, before 0x00F0 with AND 0x0F0F and OR 0x1010 gives 0x0000 | 0x1010 =
            // 0x1010.
            map.record(unit, table, address,
                       static_cast<std::uint16_t>((before & andMask) | (orMask & ~andMask)));
            break;
        }
        case MBUS_WRITE_MULTIPLE_COILS:
        case MBUS_WRITE_MULTIPLE_REGISTERS:
            if (length >= 6)
                recordPacked(map, unit, table, address, span.write.quantity, request + 6,
                             length - 6, request[5]);
            break;
        case MBUS_READ_WRITE_MULTIPLE_REGISTERS:
            if (length >= 10)
                recordPacked(map, unit, table, address, span.write.quantity, request + 10,
                             length - 10, request[9]);
            break;
        default:
            break;
    }
}

}  // namespace

// Makes two passes over the id-length pairs: the first only proves that they fit, and the second
// records them. For example, count 1 with one 3-byte object runs at from 7 to 12, so length must
// be exactly 12.
int ExchangeLearning::identificationObjects(LearnedMap& map, std::uint8_t unit,
                                            const std::uint8_t pdu[], std::size_t length,
                                            bool& more, std::uint8_t& next) {
    // At least 7 bytes are needed, so that the count at index 6 can be read.
    if (length < OBJECTS_AT + 1 || pdu[0] != MBUS_ENCAPSULATED_INTERFACE ||
        pdu[1] != MBUS_MEI_READ_DEVICE_ID)
        return -1;
    more = pdu[4] == MBUS_DEVICE_ID_MORE_FOLLOWS;
    next = pdu[5];
    const int count = pdu[6];
    // Checked whole before any object is taken.
    std::size_t at = OBJECTS_AT + 1;
    for (int i = 0; i < count; ++i) {
        // at + 2 is tested first, so that pdu[at + 1] is only read inside the PDU.
        if (at + 2 > length || at + 2 + pdu[at + 1] > length) return -1;
        at += 2 + std::size_t{pdu[at + 1]};
    }
    // Trailing bytes, or objects that run short of the count, reject the whole reply.
    if (at != length) return -1;
    at = OBJECTS_AT + 1;
    for (int i = 0; i < count; ++i) {
        // No bounds tests are needed here: the first pass proved every pair in range.
        const std::size_t valueLength = pdu[at + 1];
        map.identification(
            unit, pdu[at],
            std::string_view(reinterpret_cast<const char*>(pdu + at + 2), valueLength));
        at += 2 + valueLength;
    }
    return count;
}

// The byte count at pdu[1] covers the id bytes and the run indicator. For example, length 6 needs
// byte count 4, and the text is the 3 bytes at 2-4.
bool ExchangeLearning::slaveIdText(const std::uint8_t pdu[], std::size_t length, const char*& text,
                                   std::size_t& textLength) {
    // fc byteCount id... runIndicator
    if (length < 3 || pdu[0] != MBUS_REPORT_SLAVE_ID || pdu[1] + std::size_t{2} != length)
        return false;
    text = reinterpret_cast<const char*>(pdu + 2);
    textLength = length - 3;
    return true;
}

void ExchangeLearning::apply(LearnedMap& map, std::uint8_t unit, const std::uint8_t request[],
                             std::size_t requestLength, const std::uint8_t reply[],
                             std::size_t replyLength) {
    // The reply's function code, with the exception flag cleared, must match the request's.
    // Otherwise the reply is not taken as the answer to this request, and not even the unit is
    // learned.
    if (requestLength == 0 || replyLength == 0 || (reply[0] & ~MBUS_EXCEPTION_FLAG) != request[0])
        return;
    map.answered(unit);
    // Only a normal reply says the request took effect.
    if (reply[0] != request[0]) return;
    const RequestSpan span = RequestSpan::decode(request, requestLength);
    // Writes are recorded before reads, so where an FC 23 write and read overlap, the values the
    // reply read are the ones kept.
    if (span.write.named) recordWrite(map, unit, span, request, requestLength);
    // A read reply is the function code, then the byte count at 1, then the data from 2.
    if (span.read.named && replyLength >= 2)
        recordPacked(map, unit, pointTable(span.table), span.read.start, span.read.quantity,
                     reply + 2, replyLength - 2, reply[1]);
    if (span.function == MBUS_ENCAPSULATED_INTERFACE) {
        bool more = false;
        std::uint8_t next = 0;
        (void)identificationObjects(map, unit, reply, replyLength, more, next);
    } else if (span.function == MBUS_REPORT_SLAVE_ID) {
        const char* text = nullptr;
        std::size_t textLength = 0;
        if (slaveIdText(reply, replyLength, text, textLength))
            map.slaveId(unit, std::string_view(text, textLength));
    }
}
