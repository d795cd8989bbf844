/*
 * Fills a RequestSpan from a PDU's bytes. decode takes the layout its function code gives, reads
 * each part that layout has through rangeAt or addressAt, and takes the announced length from the
 * same layout. A part is marked present even when the PDU is too short to name it.
 */
#include "engine/RequestSpan.h"

#include "engine/MbusProtocol.h"

namespace {

// A start and quantity pair at offset.
RequestSpan::Range rangeAt(const std::uint8_t pdu[], std::size_t length, std::size_t offset) {
    RequestSpan::Range range;
    range.present = true;
    // The start needs two bytes past offset and the quantity four: with offset 1 and length 3, the
    // start is read and the quantity stays 0.
    range.startNamed = length >= offset + 2;
    range.named = length >= offset + 4;
    if (range.startNamed) range.start = getBe16(pdu + offset);
    if (range.named) range.quantity = getBe16(pdu + offset + 2);
    return range;
}

// The one address of 5, 6 and 22 at offset.
RequestSpan::Range addressAt(const std::uint8_t pdu[], std::size_t length, std::size_t offset) {
    RequestSpan::Range range;
    range.present = true;
    range.startNamed = range.named = length >= offset + 2;
    if (range.named) {
        range.start = getBe16(pdu + offset);
        range.quantity = 1;
    }
    return range;
}

}  // namespace

RequestSpan RequestSpan::decode(const std::uint8_t pdu[], std::size_t length) {
    RequestSpan span;
    if (length == 0) return span;
    span.function = pdu[0];
    const Layout layout = layoutOf(span.function);
    span.table = layout.table;
    span.writes = layout.writes;
    if (layout.readAt != 0) span.read = rangeAt(pdu, length, layout.readAt);
    if (layout.writeAt != 0)
        span.write = layout.single ? addressAt(pdu, length, layout.writeAt)
                                   : rangeAt(pdu, length, layout.writeAt);
    span.announcedLength = announced(layout, pdu, length);
    return span;
}
