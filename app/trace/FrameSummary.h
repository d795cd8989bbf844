#pragma once
// The decoded summary of a request or reply PDU for the frame trace: function code and
// name, first reference and quantity as the log lines count them (PDU address + 1), the
// first few values of writes and reads, and for an exception reply its code and name.
// Reads only the bytes it is given; a PDU too short for its function shows what it has.

#include <cstddef>
#include <cstdint>

#include "app/trace/TraceLine.h"

class FrameSummary {
  public:
    // Values shown before the list is cut ("(N in all)").
    static constexpr std::size_t SHOWN_VALUES = 8;

    static void request(TraceLine& line, const std::uint8_t pdu[], std::size_t length);
    static void reply(TraceLine& line, const std::uint8_t pdu[], std::size_t length);

    // "Read Holding Registers" and so on; null for a code no Modbus function has.
    static const char* functionName(std::uint8_t functionCode);
    // "illegal data address" and so on; "unknown exception" for other codes.
    static const char* exceptionName(std::uint8_t exceptionCode);
};
