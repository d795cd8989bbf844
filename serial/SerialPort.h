#pragma once
// One Linux serial device (a terminal device such as a path under /dev), opened
// non-blocking and configured raw for the serial slaves. Every wait is done with select()
// so that each one has an exact time-out; the driver never waits (VMIN = VTIME = 0).
// Owned by a serial server; closing puts back the terminal settings and the driver's
// serial flags that open found. Not copyable.

#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "serial/SerialLine.h"

class SerialPort final : public SerialLine {
  public:
    // Line settings after a successful open: 9600 baud, 8 data bits, 1 stop bit, no parity,
    // no flow control.
    static constexpr std::int64_t DEFAULT_BAUD_RATE = 9600;
    static constexpr int DEFAULT_DATA_BITS = 8;
    static constexpr int DEFAULT_STOP_BITS = 1;

    static constexpr int PARITY_CODE_NONE = 0;
    static constexpr int PARITY_CODE_ODD = 1;
    static constexpr int PARITY_CODE_EVEN = 2;
    static constexpr int FLOW_CONTROL_NONE = 0;
    static constexpr int FLOW_CONTROL_RTS_CTS = 1;

    SerialPort() = default;
    ~SerialPort() override;

    // Opens and configures the device at 9600 8N1 without flow control, closing a port
    // that is already open first. SP_ERR_NO_PORT for a missing path or one that is not a
    // terminal, SP_ERR_ACCESS without permission, SP_ERR_IO for other failures, among
    // them a device that another program holds locked; the port stays closed on any
    // failure except that of the final configuration. An open port holds an exclusive
    // advisory lock (flock) on the device until close.
    [[nodiscard]] SerialStatus open(const char* devicePath);
    // Applies baud rate, data bits (7, 8), stop bits (1, 2), parity (0 none, 1 odd,
    // 2 even) and flow control (0 none, 1 RTS/CTS). A rejected value changes nothing.
    [[nodiscard]] SerialStatus config(std::int64_t baudRate, int dataBits, int stopBits, int parity,
                                      int flowControl);
    // Puts back what open found and closes the descriptor; does nothing when closed.
    void close();
    [[nodiscard]] bool isOpen() const override { return fd != -1; }

    SerialStatus flush() override;
    SerialStatus writeTimed(const std::uint8_t* buffer, std::size_t length,
                            std::uint64_t timeoutMs) override;
    [[nodiscard]] SerialStatus readTimed(std::uint8_t* buffer, std::size_t length,
                                         std::uint64_t timeoutMs);
    [[nodiscard]] SerialStatus readByteTimed(std::uint8_t* byte, std::int64_t timeoutUs) override;
    // SP_ERR_TIMEOUT if the driver still reports a busy transmitter after
    // TRANSMITTER_EMPTY_LIMIT_MS: a wedged UART must not stall the slave for ever.
    SerialStatus waitTransmitterEmpty() override;
    SerialStatus raiseRts() override;
    SerialStatus lowerRts() override;

    // Turns settings read from a device into the raw line settings that config applies.
    // Touches settings only on SP_OK. A separate step so that the flags can be checked
    // without a device: pseudo-terminals keep 8 data bits and no parity whatever is asked.
    [[nodiscard]] static SerialStatus makeLineSettings(termios& settings, std::int64_t baudRate,
                                                       int dataBits, int stopBits, int parity,
                                                       int flowControl);

    [[nodiscard]] std::int32_t getBaudRate() const { return baudRate; }
    [[nodiscard]] std::int32_t getFlowControl() const { return flowControl; }

    static constexpr std::uint64_t TRANSMITTER_EMPTY_LIMIT_MS = 1000;

  private:
    SerialStatus setRts(bool raised);

    std::int32_t baudRate = 0;
    std::int32_t flowControl = FLOW_CONTROL_NONE;
    int fd = -1;
    termios savedTermios{};
    std::int32_t savedSerialFlags = 0;
    // Whether the driver reported its serial flags at open; only then are they put back.
    bool serialFlagsSaved = false;
};
