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
// 22 reads its register back, yet names it as its write only: what the master changes.
// Every other function code has no data range: 7, 8, 11, 12, 17, 20, 24, 43 and codes no
// function has give table NONE, no part and writes false; 21 (write file record) the same
// with writes true.
// A part is named once the PDU holds all of its fields: a range needs its start and its
// quantity, the single address of 5, 6 and 22 only its two address bytes (quantity 1). No
// byte past length is read; quantities are passed on as sent, 0 and above 125 or 2000 too.

#include <cstddef>
#include <cstdint>

#include "engine/MbusProtocol.h"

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
    // decode(pdu, length).announcedLength alone, for the RTU receivers that ask it for every
    // piece of a frame that arrives.
    [[nodiscard]] static constexpr int announcedLengthOf(const std::uint8_t pdu[],
                                                         std::size_t length) {
        if (length == 0) return LENGTH_UNKNOWN;
        return announced(layoutOf(pdu[0]), pdu, length);
    }

  private:
    // Where a function code keeps its fields: offsets in the PDU (function code at 0), 0 for
    // a field it does not have.
    struct Layout {
        Table table = Table::NONE;
        bool writes = false;
        std::uint8_t readAt = 0;       // read start:2 quantity:2
        std::uint8_t writeAt = 0;      // write start:2 quantity:2, or address:2 when single
        bool single = false;           // the write part is one address: quantity 1
        int length = LENGTH_UNKNOWN;   // the whole length, or the part before the data
        std::uint8_t byteCountAt = 0;  // the byte count of the data that follows
    };

    static constexpr Layout layoutOf(std::uint8_t function) {
        constexpr Table COILS = Table::COILS;
        constexpr Table HOLDING = Table::HOLDING_REGISTERS;
        switch (function) {
            case MBUS_READ_COILS:
                return {.table = COILS, .readAt = 1, .length = 5};
            case MBUS_READ_DISCRETE_INPUTS:
                return {.table = Table::DISCRETE_INPUTS, .readAt = 1, .length = 5};
            case MBUS_READ_HOLDING_REGISTERS:
                return {.table = HOLDING, .readAt = 1, .length = 5};
            case MBUS_READ_INPUT_REGISTERS:
                return {.table = Table::INPUT_REGISTERS, .readAt = 1, .length = 5};
            case MBUS_WRITE_SINGLE_COIL:
                return {.table = COILS, .writes = true, .writeAt = 1, .single = true, .length = 5};
            case MBUS_WRITE_SINGLE_REGISTER:
                return {
                    .table = HOLDING, .writes = true, .writeAt = 1, .single = true, .length = 5};
            case MBUS_READ_EXCEPTION_STATUS:
                return {.length = 1};
            case MBUS_WRITE_MULTIPLE_COILS:
                return {
                    .table = COILS, .writes = true, .writeAt = 1, .length = 6, .byteCountAt = 5};
            case MBUS_WRITE_MULTIPLE_REGISTERS:
                return {
                    .table = HOLDING, .writes = true, .writeAt = 1, .length = 6, .byteCountAt = 5};
            case MBUS_WRITE_FILE_RECORD:
                return {.writes = true};
            case MBUS_MASK_WRITE_REGISTER:
                return {
                    .table = HOLDING, .writes = true, .writeAt = 1, .single = true, .length = 7};
            case MBUS_READ_WRITE_MULTIPLE_REGISTERS:
                return {.table = HOLDING,
                        .writes = true,
                        .readAt = 1,
                        .writeAt = 5,
                        .length = 10,
                        .byteCountAt = 9};
            default:
                return {};
        }
    }

    static constexpr int announced(const Layout& layout, const std::uint8_t pdu[],
                                   std::size_t length) {
        if (layout.byteCountAt == 0) return layout.length;
        return length > layout.byteCountAt ? layout.length + pdu[layout.byteCountAt]
                                           : LENGTH_NOT_YET;
    }
};
