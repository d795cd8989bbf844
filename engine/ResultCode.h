#pragma once
// Result codes of every engine operation that can fail, and their fixed texts.
// 0 is success; codes are grouped by class: general (<64), I/O (64..75),
// fieldbus protocol (128..135) and Modbus exception responses (160..171).

#include <cstdint>

using ResultCode = std::int32_t;

inline constexpr ResultCode RESULT_SUCCESS = 0;

inline constexpr ResultCode ERR_ILLEGAL_ARGUMENT = 1;
inline constexpr ResultCode ERR_ILLEGAL_STATE = 2;
inline constexpr ResultCode ERR_NO_DATA_TABLE = 4;
inline constexpr ResultCode ERR_ILLEGAL_SLAVE_ADDRESS = 5;

inline constexpr ResultCode ERR_IO_CLASS = 64;
inline constexpr ResultCode ERR_IO = 65;
inline constexpr ResultCode ERR_OPEN = 66;
inline constexpr ResultCode ERR_PORT_ALREADY_OPEN = 67;
inline constexpr ResultCode ERR_TCPIP_CONNECT = 68;
inline constexpr ResultCode ERR_CONNECTION_CLOSED = 69;
inline constexpr ResultCode ERR_SOCKET_LIBRARY = 70;
inline constexpr ResultCode ERR_PORT_ALREADY_BOUND = 71;
inline constexpr ResultCode ERR_LISTEN_FAILED = 72;
inline constexpr ResultCode ERR_FILEDES_EXCEEDED = 73;
inline constexpr ResultCode ERR_PORT_NO_ACCESS = 74;
inline constexpr ResultCode ERR_PORT_NOT_AVAILABLE = 75;

inline constexpr ResultCode ERR_BUS_PROTOCOL_CLASS = 128;
inline constexpr ResultCode ERR_CHECKSUM = 129;
inline constexpr ResultCode ERR_INVALID_FRAME = 130;
inline constexpr ResultCode ERR_INVALID_REPLY = 131;
inline constexpr ResultCode ERR_REPLY_TIMEOUT = 132;
inline constexpr ResultCode ERR_SEND_TIMEOUT = 133;
inline constexpr ResultCode ERR_INVALID_MPAB_ID = 134;
inline constexpr ResultCode ERR_SERIAL_LINE = 135;

// Each of these is the class code 160 plus the Modbus exception code of the same name.
inline constexpr ResultCode ERR_EXCEPTION_RESPONSE = 160;
inline constexpr ResultCode ERR_ILLEGAL_FUNCTION_RESPONSE = 161;
inline constexpr ResultCode ERR_ILLEGAL_DATA_ADDRESS_RESPONSE = 162;
inline constexpr ResultCode ERR_ILLEGAL_DATA_VALUE_RESPONSE = 163;
inline constexpr ResultCode ERR_SLAVE_DEVICE_FAILURE_RESPONSE = 164;
inline constexpr ResultCode ERR_GATEWAY_PATH_UNAVAILABLE_RESPONSE = 170;
inline constexpr ResultCode ERR_GATEWAY_TARGET_FAILED_RESPONSE = 171;

// The fixed text of a code; "Unknown error" for any code not listed above.
// Never null; the text is static and must not be modified or freed.
const char* getResultText(ResultCode code);
