#pragma once
// What a request PDU touches, read off its bytes without judging them: the function code,
// the data table, the addresses of its read part and of its write part, and the PDU length
// its function code announces. The role rules, the fault plan, the trace's summary and the
// RTU length check all read requests through it, so they agree on what a request names; the
// request processor keeps its own validating parse, which must also choose the exception.
//
//   1, 2, 3, 4  fc start:2 quantity:2                          read range
//   5, 6        fc address:2 value:2                           write of one address
//   15, 16      fc start:2 quantity:2 byteCount data...        write range
//   22          fc address:2 andMask:2 orMask:2                write of one address
//   23          fc readStart:2 readQuantity:2 writeStart:2 writeQuantity:2 byteCount data...
//
// Every other function code touches no data range: 7, 8, 11, 12, 17, 20, 24, 43 and the
// codes no function has answer no part, 21 (write file record) answers writes and no part.
// A part is named once the PDU holds all of its fields: a range needs its start and its
// quantity, the single address of 5, 6 and 22 only its two address bytes (quantity 1). No
// byte past length is read; quantities are passed on as sent, 0 and above 125 or 2000 too.

#include <cstddef>
#include <cstdint>

struct RequestSpan {
    enum class Table : std::uint8_t {
        NONE,
        COILS,
        DISCRETE_INPUTS,
        HOLDING_REGISTERS,
        INPUT_REGISTERS,
    };

    // One part's addresses: the PDU start address (0-based; the references the log lines
    // count are start + 1) and the quantity.
    struct Range {
        bool present = false;     // the function code has this part
        bool startNamed = false;  // the PDU holds its start address
        bool named = false;       // and its quantity: start and quantity are the request's
        std::uint16_t start = 0;
        std::uint16_t quantity = 0;
    };

    // announcedLength while the byte count that tells it is missing.
    static constexpr int LENGTH_NOT_YET = 0;
    // announcedLength of a function code whose length its bytes do not tell.
    static constexpr int LENGTH_UNKNOWN = -1;

    std::uint8_t function = 0;  // 0 for an empty PDU
    Table table = Table::NONE;
    bool writes = false;  // the request changes data: 5, 6, 15, 16, 21, 22, 23
    Range read;
    Range write;
    // The PDU length (function code included) the function code announces: 5 for 1 to 6,
    // 1 for 7, 6 plus the byte count for 15 and 16, 7 for 22, 10 plus the byte count for 23.
    int announcedLength = LENGTH_UNKNOWN;

    [[nodiscard]] static RequestSpan decode(const std::uint8_t pdu[], std::size_t length);
};
