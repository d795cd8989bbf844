// Request PDUs through RequestSpan::decode. The input is the PDU; the decoder gets it in a
// buffer of exactly its length, so a read past it is a finding. Checked: the function code
// is the first byte; a part is named only with its start; every prefix of the PDU names a
// subset of what the whole names, with the same values; a PDU as long as its function code
// announces names every part it has; and the announced length, from decode and from
// announcedLengthOf, agrees with the RTU length table written out in FuzzSupport.h.

#include <cstdint>
#include <vector>

#include "engine/RequestSpan.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr std::size_t MAX_PDU = 16;

bool partAgrees(const RequestSpan::Range& prefix, const RequestSpan::Range& whole) {
    return prefix.present == whole.present && (!prefix.named || prefix.startNamed) &&
           (!prefix.startNamed || (whole.startNamed && prefix.start == whole.start)) &&
           (!prefix.named || (whole.named && prefix.quantity == whole.quantity));
}

// The RTU frame length (address and CRC around the PDU) for the table in FuzzSupport.h.
long rtuLength(int announced) {
    switch (announced) {
        case RequestSpan::LENGTH_UNKNOWN:
            return FUZZ_RTU_NONE;
        case RequestSpan::LENGTH_NOT_YET:
            return FUZZ_RTU_NOT_YET;
        default:
            return 1 + long{announced} + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > MAX_PDU) size = MAX_PDU;
    const RequestSpan whole = RequestSpan::decode(data, size);
    std::vector<std::uint8_t> frame(1 + size, 0x01);
    for (std::size_t length = 0; length <= size; ++length) {
        const std::vector<std::uint8_t> pdu(data, data + length);
        const RequestSpan span = RequestSpan::decode(pdu.data(), length);
        fuzzCheck(span.function == (length == 0 ? 0 : pdu[0]), "function code not the first byte");
        if (length == 0) continue;
        fuzzCheck(span.table == whole.table && span.writes == whole.writes,
                  "table or access changed with the length");
        fuzzCheck(partAgrees(span.read, whole.read) && partAgrees(span.write, whole.write),
                  "a prefix named what the whole PDU does not, or named it otherwise");
        if (span.announcedLength > 0 && length >= static_cast<std::size_t>(span.announcedLength))
            fuzzCheck((!span.read.present || span.read.named) &&
                          (!span.write.present || span.write.named),
                      "a PDU of its announced length leaves a part unnamed");
        fuzzCheck(RequestSpan::announcedLengthOf(pdu.data(), length) == span.announcedLength,
                  "announcedLengthOf differs from decode");
        frame[length] = pdu[length - 1];
        fuzzCheck(
            rtuLength(span.announcedLength) == fuzzAnnouncedRtuLength(frame.data(), 1 + length),
            "announced length differs from the RTU length table");
    }
    return 0;
}
