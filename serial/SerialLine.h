#pragma once
// The line operations a serial slave performs while serving: byte-wise reception with a
// time-out, flushing, timed writes, the transmitter wait and RTS control. SerialPort is
// the one implementation the program uses; the servers reach their port only through
// this interface once it is open, so that a test can record the order of the line
// operations of a reply and a fuzz driver can feed a receiver bytes and silences
// without a device. Every operation returns one of the SP_* status codes below.

#include <cstddef>
#include <cstdint>

// Status codes of the serial layer. They never reach the application: the serial servers
// translate them into ResultCode values.
using SerialStatus = std::int32_t;
inline constexpr SerialStatus SP_OK = 0;
// Unsupported baud rate, data bits, stop bits, parity or flow control, or the device
// rejected the settings.
inline constexpr SerialStatus SP_ERR_PARAM = 0x1101;
// A system call on the device failed.
inline constexpr SerialStatus SP_ERR_IO = 0x1102;
// The device does not exist, or it is not a terminal device.
inline constexpr SerialStatus SP_ERR_NO_PORT = 0x1103;
// The operation needs an open port.
inline constexpr SerialStatus SP_ERR_NOT_OPEN = 0x1105;
// The time-out ran out.
inline constexpr SerialStatus SP_ERR_TIMEOUT = 0x1106;
// RTS control or the transmitter wait was asked for while hardware flow control is on.
inline constexpr SerialStatus SP_ERR_FLOW_CONTROL = 0x1108;
// Permission to open the device was denied.
inline constexpr SerialStatus SP_ERR_ACCESS = 0x1109;

class SerialLine {
  public:
    SerialLine() = default;
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;
    virtual ~SerialLine() = default;

    [[nodiscard]] virtual bool isOpen() const = 0;
    // Discards unread input and unsent output.
    virtual SerialStatus flush() = 0;
    // Writes all length bytes within timeoutMs; the first write is tried before any
    // expiry check, so a time-out of 0 still sends what the driver takes at once.
    virtual SerialStatus writeTimed(const std::uint8_t* buffer, std::size_t length,
                                    std::uint64_t timeoutMs) = 0;
    // One byte, or SP_ERR_TIMEOUT when none arrives within timeoutUs: the RTU receiver
    // measures the silence after every character with it.
    [[nodiscard]] virtual SerialStatus readByteTimed(std::uint8_t* byte,
                                                     std::int64_t timeoutUs) = 0;
    // Returns once the last character has physically left the transmitter.
    virtual SerialStatus waitTransmitterEmpty() = 0;
    virtual SerialStatus raiseRts() = 0;
    virtual SerialStatus lowerRts() = 0;
};
