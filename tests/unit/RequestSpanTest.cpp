/*
 * Checks RequestSpan::decode against a table of request PDUs, each cut at the lengths where
 * another field becomes named. Both overloads of describe turn a decoded span into one line of
 * text, and the test compares that line with the expected one. For every prefix the test also
 * checks that the function is the first byte, or 0 when the PDU is empty. It also checks that
 * announcedLengthOf gives the same announcedLength as decode, so a caller that needs only the
 * length gets the same answer as a full decode.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/RequestSpan.h"

namespace {

// Prints "-" for a part the function code lacks. Otherwise the start and the quantity each print
// as a number only when their flag is set, so a PDU cut after the start bytes prints "19+?".
std::string describe(const RequestSpan::Range& part) {
    if (!part.present) return "-";
    return (part.startNamed ? std::to_string(part.start) : "?") + "+" +
           (part.named ? std::to_string(part.quantity) : "?");
}

// "TABLE read START+QUANTITY write START+QUANTITY [writes] length N", '?' for what the PDU
// does not name yet, '-' for a part the function code does not have.
std::string describe(const RequestSpan& span) {
    // Indexed by the numeric value of span.table, so these names stand for values 0 to 4 in this
    // order.
    const char* tables[] = {"none", "coils", "discrete-inputs", "holding", "input-registers"};
    std::string text = std::string(tables[static_cast<int>(span.table)]) + " read " +
                       describe(span.read) + " write " + describe(span.write);
    // The flag is printed even when no range is named, as for function 21, whose span shows "
    // writes" with both ranges "-".
    if (span.writes) text += " writes";
    // The two sentinels are matched before the default, which prints the full request length.
    // Function 15 with byte count 2 gives 6 header bytes + 2 = 8, function 16 with 0xF6 (246)
    // gives 252, and function 23 with 6 gives 10 + 6 = 16.
    switch (span.announcedLength) {
        case RequestSpan::LENGTH_UNKNOWN:
            return text + " length unknown";
        case RequestSpan::LENGTH_NOT_YET:
            return text + " length not-yet";
        default:
            return text + " length " + std::to_string(span.announcedLength);
    }
}

// One PDU prefix and the exact description its decode must produce.
struct Case {
    std::vector<std::uint8_t> pdu;  // exactly as long as the request: a read past it is caught
    const char* span;
};

// Each function code short by one byte, exact and long, and shorter where another field
// starts to be named.
const Case CASES[] = {
    {{}, "none read - write - length unknown"},
    {{1}, "coils read ?+? write - length 5"},
    {{1, 0x00}, "coils read ?+? write - length 5"},
    {{1, 0x00, 0x13}, "coils read 19+? write - length 5"},
    {{1, 0x00, 0x13, 0x00}, "coils read 19+? write - length 5"},
    {{1, 0x00, 0x13, 0x00, 0x25}, "coils read 19+37 write - length 5"},
    {{1, 0x00, 0x13, 0x00, 0x25, 0xAA}, "coils read 19+37 write - length 5"},
    {{2, 0x00, 0xC4, 0x00}, "discrete-inputs read 196+? write - length 5"},
    {{2, 0x00, 0xC4, 0x00, 0x16}, "discrete-inputs read 196+22 write - length 5"},
    {{2, 0x00, 0xC4, 0x00, 0x16, 0x00}, "discrete-inputs read 196+22 write - length 5"},
    // Quantities pass as sent: 0 and 0xFFFF are the request processor's to refuse.
    {{3, 0xFF, 0xFF, 0x00}, "holding read 65535+? write - length 5"},
    {{3, 0xFF, 0xFF, 0x00, 0x00}, "holding read 65535+0 write - length 5"},
    {{3, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "holding read 65535+65535 write - length 5"},
    {{4, 0x00, 0x08, 0x00}, "input-registers read 8+? write - length 5"},
    {{4, 0x00, 0x08, 0x00, 0x01}, "input-registers read 8+1 write - length 5"},
    {{4, 0x00, 0x08, 0x00, 0x01, 0x00}, "input-registers read 8+1 write - length 5"},
    // The one address of 5, 6 and 22 is named by its two bytes; the value does not matter.
    {{5, 0x00}, "coils read - write ?+? writes length 5"},
    {{5, 0x00, 0xAC}, "coils read - write 172+1 writes length 5"},
    {{5, 0x00, 0xAC, 0xFF}, "coils read - write 172+1 writes length 5"},
    {{5, 0x00, 0xAC, 0xFF, 0x00}, "coils read - write 172+1 writes length 5"},
    {{5, 0x00, 0xAC, 0xFF, 0x00, 0x00}, "coils read - write 172+1 writes length 5"},
    {{6, 0x00}, "holding read - write ?+? writes length 5"},
    {{6, 0x00, 0x01}, "holding read - write 1+1 writes length 5"},
    {{6, 0x00, 0x01, 0x00, 0x03}, "holding read - write 1+1 writes length 5"},
    {{6, 0x00, 0x01, 0x00, 0x03, 0x00}, "holding read - write 1+1 writes length 5"},
    {{7}, "none read - write - length 1"},
    {{7, 0x00}, "none read - write - length 1"},
    // 15 and 16 announce their length with the byte count after the quantity.
    {{15, 0x00, 0x13, 0x00}, "coils read - write 19+? writes length not-yet"},
    {{15, 0x00, 0x13, 0x00, 0x0A}, "coils read - write 19+10 writes length not-yet"},
    {{15, 0x00, 0x13, 0x00, 0x0A, 0x02}, "coils read - write 19+10 writes length 8"},
    {{15, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}, "coils read - write 19+10 writes length 8"},
    {{16, 0x00, 0x01, 0x00}, "holding read - write 1+? writes length not-yet"},
    {{16, 0x00, 0x01, 0x00, 0x7B}, "holding read - write 1+123 writes length not-yet"},
    {{16, 0x00, 0x01, 0x00, 0x7B, 0xF6}, "holding read - write 1+123 writes length 252"},
    {{16, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02, 0x00},
     "holding read - write 1+2 writes length 10"},
    {{22, 0x00}, "holding read - write ?+? writes length 7"},
    {{22, 0x00, 0x04}, "holding read - write 4+1 writes length 7"},
    {{22, 0x00, 0x04, 0x00, 0xF2, 0x00}, "holding read - write 4+1 writes length 7"},
    {{22, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}, "holding read - write 4+1 writes length 7"},
    {{22, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25, 0x00}, "holding read - write 4+1 writes length 7"},
    // 23: the read range, then the write range, then the byte count.
    {{23, 0x00, 0x03, 0x00}, "holding read 3+? write ?+? writes length not-yet"},
    {{23, 0x00, 0x03, 0x00, 0x06}, "holding read 3+6 write ?+? writes length not-yet"},
    {{23, 0x00, 0x03, 0x00, 0x06, 0x00}, "holding read 3+6 write ?+? writes length not-yet"},
    {{23, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E}, "holding read 3+6 write 14+? writes length not-yet"},
    {{23, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00},
     "holding read 3+6 write 14+? writes length not-yet"},
    {{23, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03},
     "holding read 3+6 write 14+3 writes length not-yet"},
    {{23, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03, 0x06},
     "holding read 3+6 write 14+3 writes length 16"},
    {{23, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x03, 0x06, 0, 0xFF, 0, 0xFF, 0, 0xFF},
     "holding read 3+6 write 14+3 writes length 16"},
    // No data range; the length ends by silence (or with what arrived).
    {{8, 0x00, 0x00, 0xA5, 0x37}, "none read - write - length unknown"},
    {{11}, "none read - write - length unknown"},
    {{17}, "none read - write - length unknown"},
    {{20, 0x07, 0x06, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02}, "none read - write - length unknown"},
    {{21, 0x0D, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x03, 0x06, 0xAF, 0x04, 0xBE, 0x10, 0x0D},
     "none read - write - writes length unknown"},
    {{24, 0x04, 0xDE}, "none read - write - length unknown"},
    {{43, 0x0E, 0x01, 0x00}, "none read - write - length unknown"},
    {{0x63, 0x00, 0x01, 0x00, 0x01}, "none read - write - length unknown"},
    {{0x83, 0x02}, "none read - write - length unknown"},
};

// Runs every case in order and labels a failure with the function code and the PDU length. The
// empty case passes size 0, so decode must return the "none" span without reading any byte.
TEST(RequestSpan, NamesWhatTheBytesHoldAndNothingPastThem) {
    for (const Case& c : CASES) {
        const RequestSpan span = RequestSpan::decode(c.pdu.data(), c.pdu.size());
        EXPECT_EQ(describe(span), c.span)
            << "fc " << (c.pdu.empty() ? 0 : int{c.pdu[0]}) << " length " << c.pdu.size();
        // The function is taken from byte 0 even for codes without ranges, such as 0x83 or 0x63.
        EXPECT_EQ(span.function, c.pdu.empty() ? 0 : c.pdu[0]);
        // Both entry points must agree on every prefix, including "not-yet" before a byte count
        // arrives and "unknown" for codes whose end is not announced.
        EXPECT_EQ(RequestSpan::announcedLengthOf(c.pdu.data(), c.pdu.size()), span.announcedLength);
    }
}

}  // namespace
