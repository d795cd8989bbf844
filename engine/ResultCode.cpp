/*
 * Maps a result code to its fixed text by a linear walk of a table that ends in a sentinel pair;
 * success is answered apart, since code 0 is not in the table.
 */
#include "engine/ResultCode.h"

namespace {

struct ResultText {
    ResultCode code;
    const char* text;
};

// In code order without code 0, closed by a pair whose text is absent.
constexpr ResultText RESULT_TEXTS[] = {
    {ERR_ILLEGAL_ARGUMENT, "Illegal argument error"},
    {ERR_ILLEGAL_STATE, "Illegal state error"},
    {ERR_NO_DATA_TABLE, "No data table configured"},
    {ERR_ILLEGAL_SLAVE_ADDRESS, "Slave address 0 is illegal in this context"},
    {ERR_IO_CLASS, "I/O error class"},
    {ERR_IO, "I/O error"},
    {ERR_OPEN, "Port or socket open error"},
    {ERR_PORT_ALREADY_OPEN, "Serial port already open"},
    {ERR_TCPIP_CONNECT, "TCP/IP connection error"},
    {ERR_CONNECTION_CLOSED, "TCP/IP connection was closed by remote peer"},
    {ERR_SOCKET_LIBRARY, "Socket library error"},
    {ERR_PORT_ALREADY_BOUND, "TCP Port alread bound"},
    {ERR_LISTEN_FAILED, "Listen failed"},
    {ERR_FILEDES_EXCEEDED, "File descriptors exceeded"},
    {ERR_PORT_NO_ACCESS, "No permission to access serial or TCP port"},
    {ERR_PORT_NOT_AVAILABLE, "TCP Port not available"},
    {ERR_BUS_PROTOCOL_CLASS, "Fieldbus protocol error class"},
    {ERR_CHECKSUM, "Checksum error"},
    {ERR_INVALID_FRAME, "Invalid frame error"},
    {ERR_INVALID_REPLY, "Invalid reply error"},
    {ERR_REPLY_TIMEOUT, "Reply time-out"},
    {ERR_SEND_TIMEOUT, "Send time-out"},
    {ERR_INVALID_MPAB_ID, "Invalid MPAB identifier"},
    {ERR_SERIAL_LINE, "Serial line error"},
    {ERR_EXCEPTION_RESPONSE, "Modbus exception response"},
    {ERR_ILLEGAL_FUNCTION_RESPONSE, "Illegal Function exception response"},
    {ERR_ILLEGAL_DATA_ADDRESS_RESPONSE, "Illegal Data Address exception response"},
    {ERR_ILLEGAL_DATA_VALUE_RESPONSE, "Illegal Data Value exception response"},
    {ERR_SLAVE_DEVICE_FAILURE_RESPONSE, "Slave Device Failure exception response"},
    {ERR_GATEWAY_PATH_UNAVAILABLE_RESPONSE, "Gateway Path Unavailable exception response"},
    {ERR_GATEWAY_TARGET_FAILED_RESPONSE, "Gateway Target Device Failed exception response"},
    {0, nullptr},
};

}  // namespace

const char* getResultText(ResultCode code) {
    // Code 0 is answered here because the loop stops at the sentinel {0, nullptr} by its null text
    // and never compares that pair's code; without this line success would read "Unknown error".
    if (code == RESULT_SUCCESS) return "Operation was successful";
    // The walk returns the first pair whose code matches, so order affects only the cost: code 69
    // is found at the tenth pair.
    for (const ResultText* entry = RESULT_TEXTS; entry->text != nullptr; ++entry) {
        if (entry->code == code) return entry->text;
    }
    // Any code between or outside the listed ones, such as 3, 165 or a negative code, ends here.
    return "Unknown error";
}
