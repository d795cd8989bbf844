/*
 * Writes the fields of a Modbus request or reply PDU onto a TraceLine. request adds the function
 * code and name, then requestFields decodes the PDU once through RequestSpan and adds references,
 * quantities and the first values for each function. reply adds an exception's function, code and
 * name, or the read data, or for the write functions runs requestFields again on at most the first
 * seven bytes, since those replies echo the request. Value lists are cut at a fixed count but
 * report their full total, and each field is added only when the PDU holds all of its bytes.
 */
#include "app/trace/FrameSummary.h"

#include "engine/MbusProtocol.h"
#include "engine/RequestSpan.h"

namespace {

// The echo replies of the writes: function code, then two 16-bit fields, or three for 22.
constexpr std::size_t ECHO_LENGTH = 7;

// "fc" is always added; the name only when functionName knows the code, so an unlisted code shows
// just its number.
void function(TraceLine& line, std::uint8_t code) {
    line.number("fc", code);
    const char* name = FrameSummary::functionName(code);
    if (name != nullptr) line.text("name", name);
}

// A part's first reference (address + 1, as logged) and quantity, as far as the PDU names them.
void range(TraceLine& line, const RequestSpan::Range& part, const char* refKey,
           const char* countKey) {
    // RequestSpan marks the start and the quantity as named separately, so a PDU cut after its
    // address shows "ref" without "count". A start of 0 is logged as ref 1.
    if (part.startNamed) line.number(refKey, part.start + 1);
    if (part.named) line.number(countKey, part.quantity);
}

// The one reference of 5, 6 and 22.
void address(TraceLine& line, const RequestSpan::Range& part) {
    if (part.startNamed) line.number("ref", part.start + 1);
}

// 16-bit register values (signed, as the log's tables see them).
void registers(TraceLine& line, const char* key, const std::uint8_t data[], std::size_t bytes) {
    // total counts whole registers, so an odd trailing byte is ignored: 21 data bytes give total
    // 10, of which 8 are shown, and numbers is told both.
    std::int64_t values[FrameSummary::SHOWN_VALUES];
    const std::size_t total = bytes / 2;
    std::size_t shown = 0;
    while (shown < total && shown < FrameSummary::SHOWN_VALUES) {
        // Read as signed, so 0xFFFF shows as -1.
        values[shown] = static_cast<std::int16_t>(getBe16(data + 2 * shown));
        ++shown;
    }
    line.numbers(key, values, shown, total);
}

// Bits packed eight to a byte, lowest first; count bits of them.
void bits(TraceLine& line, const char* key, const std::uint8_t data[], std::size_t bytes,
          std::size_t count) {
    // Bits are cheaper to show than registers, so twice as many (16) are listed.
    constexpr std::size_t SHOWN_BITS = 2 * FrameSummary::SHOWN_VALUES;
    std::int64_t values[SHOWN_BITS];
    // The count never runs past the bits present: a quantity of 20 over 2 bytes is cut to 16.
    if (count > bytes * 8) count = bytes * 8;
    std::size_t shown = 0;
    while (shown < count && shown < SHOWN_BITS) {
        // Bit number shown is in byte shown / 8 at position shown % 8: bit 10 is bit 2 of the
        // second byte.
        values[shown] = (data[shown / 8] >> (shown % 8)) & 1;
        ++shown;
    }
    line.numbers(key, values, shown, count);
}

}  // namespace

const char* FrameSummary::functionName(std::uint8_t code) {
    switch (code) {
        case 1:
            return "Read Coils";
        case 2:
            return "Read Discrete Inputs";
        case 3:
            return "Read Holding Registers";
        case 4:
            return "Read Input Registers";
        case 5:
            return "Write Single Coil";
        case 6:
            return "Write Single Register";
        case 7:
            return "Read Exception Status";
        case 8:
            return "Diagnostics";
        case 11:
            return "Get Comm Event Counter";
        case 12:
            return "Get Comm Event Log";
        case 15:
            return "Write Multiple Coils";
        case 16:
            return "Write Multiple Registers";
        case 17:
            return "Report Slave ID";
        case 20:
            return "Read File Record";
        case 21:
            return "Write File Record";
        case 22:
            return "Mask Write Register";
        case 23:
            return "Read/Write Multiple Registers";
        case 24:
            return "Read FIFO Queue";
        case 43:
            return "Encapsulated Interface Transport";
        default:
            return nullptr;
    }
}

// Never null, unlike functionName, so reply passes the result to text without a check.
const char* FrameSummary::exceptionName(std::uint8_t code) {
    switch (code) {
        case 1:
            return "illegal function";
        case 2:
            return "illegal data address";
        case 3:
            return "illegal data value";
        case 4:
            return "slave device failure";
        case 5:
            return "acknowledge";
        case 6:
            return "slave device busy";
        case 8:
            return "memory parity error";
        case 10:
            return "gateway path unavailable";
        case 11:
            return "gateway target device failed to respond";
        default:
            return "unknown exception";
    }
}

// The fields after the function code of a request; the echo replies of the writes repeat
// the first ones.
static void requestFields(TraceLine& line, const std::uint8_t pdu[], std::size_t length) {
    // length is at least 1 here, since request returns on an empty PDU and reply has read its
    // function code, so n cannot wrap.
    const RequestSpan span = RequestSpan::decode(pdu, length);
    const std::uint8_t* data = pdu + 1;
    const std::size_t n = length - 1;
    switch (span.function) {
        case MBUS_READ_COILS:
        case MBUS_READ_DISCRETE_INPUTS:
        case MBUS_READ_HOLDING_REGISTERS:
        case MBUS_READ_INPUT_REGISTERS:
            range(line, span.read, "ref", "count");
            break;
        case MBUS_WRITE_SINGLE_COIL:
            address(line, span.write);
            // The value follows the 2-byte address; n >= 4 makes sure both are there.
            if (n >= 4) line.hex16("value", getBe16(data + 2));
            break;
        case MBUS_WRITE_SINGLE_REGISTER:
            address(line, span.write);
            if (n >= 4) line.number("value", static_cast<std::int16_t>(getBe16(data + 2)));
            break;
        case MBUS_WRITE_MULTIPLE_COILS:
            range(line, span.write, "ref", "count");
            // Address (2), quantity (2) and byte count (1) come first, so values start at data +
            // 5; the quantity is then cut to the bits the bytes hold.
            if (n >= 5) bits(line, "values", data + 5, n - 5, span.write.quantity);
            break;
        case MBUS_WRITE_MULTIPLE_REGISTERS:
            range(line, span.write, "ref", "count");
            // The register count comes from the bytes present, not from the quantity field.
            if (n >= 5) registers(line, "values", data + 5, n - 5);
            break;
        case MBUS_MASK_WRITE_REGISTER:
            address(line, span.write);
            if (n >= 4) line.hex16("and_mask", getBe16(data + 2));
            if (n >= 6) line.hex16("or_mask", getBe16(data + 4));
            break;
        case MBUS_READ_WRITE_MULTIPLE_REGISTERS:
            range(line, span.read, "ref", "count");
            range(line, span.write, "write_ref", "write_count");
            // Read start, read quantity, write start and write quantity (8 bytes) and the byte
            // count (1) put the values at data + 9.
            if (n >= 9) registers(line, "values", data + 9, n - 9);
            break;
        case MBUS_DIAGNOSTICS:
            if (n >= 2) line.number("subfunction", getBe16(data));
            break;
        case MBUS_ENCAPSULATED_INTERFACE:
            if (n >= 1) line.number("mei_type", data[0]);
            if (n >= 2) line.number("read_code", data[1]);
            if (n >= 3) line.number("object_id", data[2]);
            break;
        default:
            break;
    }
}

void FrameSummary::request(TraceLine& line, const std::uint8_t pdu[], std::size_t length) {
    // An empty PDU adds no field at all, not even "fc".
    if (length == 0) return;
    function(line, pdu[0]);
    requestFields(line, pdu, length);
}

void FrameSummary::reply(TraceLine& line, const std::uint8_t pdu[], std::size_t length) {
    if (length == 0) return;
    const std::uint8_t code = pdu[0];
    // An exception reply is the function code with its high flag set: 0x83 shows as fc 3 plus the
    // exception code and name.
    if ((code & MBUS_EXCEPTION_FLAG) != 0) {
        function(line, static_cast<std::uint8_t>(code & ~MBUS_EXCEPTION_FLAG));
        if (length >= 2) {
            line.number("exception", pdu[1]);
            line.text("exception_name", exceptionName(pdu[1]));
        }
        return;
    }
    function(line, code);
    const std::uint8_t* data = pdu + 1;
    const std::size_t n = length - 1;
    switch (code) {
        case MBUS_READ_COILS:
        case MBUS_READ_DISCRETE_INPUTS:
            if (n >= 1)
                bits(line, "values", data + 1, n - 1, static_cast<std::size_t>(data[0]) * 8);
            break;
        case MBUS_READ_HOLDING_REGISTERS:
        case MBUS_READ_INPUT_REGISTERS:
        case MBUS_READ_WRITE_MULTIPLE_REGISTERS:
            // Function 23's reply has the same byte count and register layout as 3 and 4.
            if (n >= 1) registers(line, "values", data + 1, n - 1);
            break;
        case MBUS_WRITE_SINGLE_COIL:
        case MBUS_WRITE_SINGLE_REGISTER:
        case MBUS_WRITE_MULTIPLE_COILS:
        case MBUS_WRITE_MULTIPLE_REGISTERS:
        case MBUS_MASK_WRITE_REGISTER:
            // Echoes of the request's first fields.
            requestFields(line, pdu, length < ECHO_LENGTH ? length : ECHO_LENGTH);
            break;
        case MBUS_READ_EXCEPTION_STATUS:
            // The one status byte, shown in hex.
            if (n >= 1) line.hex8("status", data[0]);
            break;
        default:
            break;
    }
}
