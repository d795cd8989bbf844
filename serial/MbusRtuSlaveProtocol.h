#pragma once
// Modbus RTU slave on a serial line. Frames are raw bytes delimited by silence:
//
//   +---------+----------------------------+---------+---------+
//   | address | PDU (function code, data)  | CRC low | CRC high|
//   +---------+----------------------------+---------+---------+
//
// One frame is received per service cycle, byte by byte, so that every gap between
// characters is measured. A frame ends after frameTimeout of silence or, for the common
// function codes, as soon as it has the length its header announces.

#include <cstdint>

#include "engine/ResultCode.h"
#include "serial/MbusSerialServerBase.h"

class MbusRtuSlaveProtocol : public MbusSerialServerBase {
  public:
    MbusRtuSlaveProtocol();
    ~MbusRtuSlaveProtocol() override;

    // Idle wait (no first byte within masterTimeout) or one frame: 0. ERR_IO when the port
    // cannot be read; ERR_ILLEGAL_STATE when closed. Damaged frames are counted and dropped.
    [[nodiscard]] ResultCode serveOnce() override;
    // As the base, with 8 data bits only; computes frameTimeout from the baud rate first.
    [[nodiscard]] ResultCode openSerial(const char* portName, std::int64_t baudRate, int dataBits,
                                        int stopBits, int parity) override;
    // Extra silence in ms (0..20) added to the end-of-frame time-out for masters that pause
    // inside a frame; takes effect at the next openSerial. Only while closed.
    [[nodiscard]] ResultCode setGapTolerance(std::uint64_t ms);

    // The silence that ends a frame, in microseconds, as the last openSerial computed it.
    [[nodiscard]] std::int32_t getFrameTimeout() const { return frameTimeout; }

    // Four character times of 11 bits at the baud rate, rounded, at least
    // MIN_FRAME_TIMEOUT_US; without the gap tolerance.
    [[nodiscard]] static std::int32_t frameTimeoutForBaudRate(std::int64_t baudRate);
    // Total frame length, CRC included, that the header of a request announces, or 0 when
    // it cannot be told (yet): such frames end by silence. count bytes are held.
    [[nodiscard]] static int predictFrameLength(const std::uint8_t frame[], int count);

    static constexpr std::int32_t MIN_FRAME_TIMEOUT_US = 2000;
    static constexpr std::uint64_t MAX_GAP_TOLERANCE_MS = 20;
    // Address, function code and the two CRC bytes.
    static constexpr int MIN_FRAME_LENGTH = 4;
    static constexpr int CRC_LENGTH = 2;

  protected:
    void sendReply(std::uint8_t reply[], int replyLength) override;

  private:
    std::int32_t frameTimeout = MIN_FRAME_TIMEOUT_US;
    std::int32_t gapTolerance = 0;
    // The request (address, PDU, CRC), then the reply with its CRC.
    std::uint8_t frame[FRAME_BUFFER_SIZE];
};
