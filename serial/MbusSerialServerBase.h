#pragma once
// Common base of the two serial-line slaves (RTU and ASCII). Owns the serial port, keeps
// the RS-485 settings and the serial error counters, opens and closes the line, and fixes
// the two sequences both framings share: serving a frame that passed its checks (with the
// broadcast fan-out) and transmitting a reply with optional RS-485 control of RTS.
// Reception and framing (serveOnce) belong to the subclasses. A request for a unit that a
// pass-through takes is answered with the device's reply: the line is half-duplex and its
// master waits, so the server waits for that reply too.

#include <cstddef>
#include <cstdint>

#include "engine/DeadlineTimer.h"
#include "engine/MbusSlaveServer.h"
#include "engine/ReplyShape.h"
#include "engine/ResultCode.h"
#include "serial/SerialLine.h"
#include "serial/SerialPort.h"

class MbusSerialServerBase : public MbusSlaveServer, private PassedReplies {
  public:
    ~MbusSerialServerBase() override;

    void closeServer() override;
    [[nodiscard]] bool isOpen() const override;

    // Opens the line. In this order: stores portName (not a copy) as the request context's
    // master address, so the text must outlive the server's use of it; ERR_ILLEGAL_STATE
    // when open; ERR_NO_DATA_TABLE without any table; ERR_ILLEGAL_SLAVE_ADDRESS with a table
    // at the broadcast address 0; ERR_ILLEGAL_ARGUMENT for data bits other than 7 or 8;
    // ERR_PORT_NO_ACCESS or ERR_OPEN when the device cannot be opened; ERR_ILLEGAL_ARGUMENT,
    // with the port closed again, when it refuses the line settings. Parity: 0 none,
    // 1 odd, 2 even.
    [[nodiscard]] virtual ResultCode openSerial(const char* portName, std::int64_t baudRate,
                                                int dataBits, int stopBits, int parity);
    // How long RTS stays raised after the last character has left the transmitter,
    // 0..100000 ms; non-zero switches RS-485 control of RTS on, 0 switches it off.
    // Only while closed.
    [[nodiscard]] virtual ResultCode setRs485Delay(std::uint32_t ms);

    [[nodiscard]] std::uint64_t getShortFrameCount() const { return shortFrameCount; }
    [[nodiscard]] std::uint64_t getOverlongFrameCount() const { return overlongFrameCount; }
    [[nodiscard]] std::uint64_t getChecksumErrorCount() const { return checksumErrorCount; }
    [[nodiscard]] std::uint64_t getInvalidCharCount() const { return invalidCharCount; }
    [[nodiscard]] std::uint64_t getIoErrorCount() const { return ioErrorCount; }

    // Serves over another line than the own port (null: back to the own port). Opening
    // and closing always act on the own port; isOpen and every operation of a service
    // cycle act on the line in use. Lets a test record the line operations of a reply and
    // a fuzz driver feed a receiver without a device; the program never calls it.
    void useLine(SerialLine* line);

    static constexpr std::uint32_t MAX_RS485_DELAY_MS = 100000;
    // A received frame (slave address, PDU and check bytes) never exceeds this.
    static constexpr int FRAME_BUFFER_SIZE = 256;

  protected:
    MbusSerialServerBase();

    // Serves a frame (slave address byte and PDU, length bytes, in a buffer of
    // FRAME_BUFFER_SIZE bytes) that passed the framing and check-sum tests, and sends the
    // reply written over it through sendReply; for an address the pass-through takes, the
    // device's reply, waited for. Nothing is sent for a broadcast, an address neither passed
    // nor with a table, or a request that gets no reply.
    void serveFrame(std::uint8_t frame[], int length);
    // The frame path's points on a serial line. frameArrived: a whole frame as received
    // (RTU bytes with the CRC, ASCII characters from ':' to LF). frameDropped: counts the
    // frame in the counter of its reason and reports it.
    void frameArrived(const std::uint8_t bytes[], int length);
    void frameDropped(DropReason reason, const std::uint8_t bytes[], int length);
    // The fault injector's answer for the request being served; the framings spoil their
    // check sum by it (BAD_CHECKSUM), transmitReply applies the rest.
    FaultAction replyFault;
    // What the line showed around the current frame, reported with the points above.
    FrameEndpoint lineFacts;
    // Line timing, measured only while an observer watches (a clock reading per byte):
    // marks the line as active now, and tells how long it has been silent since.
    void noteLineActivity() {
        if (frameObserver != nullptr) lastLineActivity = DeadlineTimer::readClock();
    }
    [[nodiscard]] std::int64_t lineSilenceUs() const;

    // Frames and transmits a reply of replyLength bytes (slave address and PDU) that lies
    // at the start of frame, whose buffer holds FRAME_BUFFER_SIZE bytes.
    virtual void sendReply(std::uint8_t frame[], int replyLength) = 0;

    // The reply sequence: flush; optionally wait until the line has been silent for
    // silenceUs (NO_SILENCE_WAIT skips it); raise RTS in RS-485 mode; write within
    // masterTimeout; wait for the transmitter; in RS-485 mode hold rs485Delay, lower RTS.
    // Failures are not reported: a reply that cannot be sent is lost like one the master
    // did not hear.
    static constexpr std::int64_t NO_SILENCE_WAIT = -1;
    void transmitReply(const std::uint8_t* bytes, std::size_t length, std::int64_t silenceUs);

    SerialLine& line() { return *activeLine; }

    // The wait for the first byte of a frame: line().readByteTimed with timeoutUs (whole
    // milliseconds), except that due timed work, or a pass-through's due time (a device's
    // reconnection, say), ends the wait early, runs, and the wait goes on for the rest of
    // timeoutUs.
    [[nodiscard]] SerialStatus readFirstByte(std::uint8_t* byte, std::int64_t timeoutUs);

    SerialPort serialPort;
    std::int32_t rs485Mode = 0;
    std::int32_t rs485Delay = 0;
    std::uint64_t shortFrameCount = 0;
    std::uint64_t overlongFrameCount = 0;
    std::uint64_t checksumErrorCount = 0;
    std::uint64_t invalidCharCount = 0;
    std::uint64_t ioErrorCount = 0;

  private:
    [[nodiscard]] FrameEndpoint lineEndpoint() const;
    // Writes a reply within masterTimeout, laid out as shape says: after junk, cut, or in
    // two pieces with a line gap between them.
    bool writeReply(const ReplyShape& shape, const std::uint8_t* bytes);
    // Writes the wire bytes [from, to) of a shaped reply: junk first, then the frame's bytes.
    bool writeWireBytes(const ReplyShape& shape, const std::uint8_t junk[],
                        const std::uint8_t* bytes, std::size_t from, std::size_t to);
    // Waits for the reply of the passed request under ticket (pumping the pass-through and
    // running due timed work meanwhile) and takes it into into, a frame buffer, for unit
    // as action says. Returns its length, 0 when nothing is to be sent.
    int awaitPassedReply(std::uint64_t ticket, std::uint8_t into[], std::uint8_t unit,
                         const FaultAction& action);
    void passedReply(std::uint64_t ticket, const std::uint8_t reply[], std::size_t length) override;
    // The earliest of the timed work's and the pass-through's due times; false for none.
    [[nodiscard]] bool dueBetweenRequests(timespec& due) const;
    // Lets the pass-through do its due work while no request waits for it.
    void pumpBetweenRequests(const timespec& now);
    // A frame that passed its checks but gets no reply: address and PDU, no check bytes.
    void reportUnframed(DropReason reason, const std::uint8_t frame[], int length);

    SerialLine* activeLine = &serialPort;
    timespec lastLineActivity{};
    // processRequest writes its reply over the buffer it gets, so each address of a
    // broadcast is handed its own copy of the request as received.
    std::uint8_t broadcastRequest[FRAME_BUFFER_SIZE];
    // The passed request being waited for: its ticket (one per request), where its reply
    // goes and how, and the reply's length once it came (-1 while it is awaited).
    std::uint64_t passTicket = 0;
    std::uint8_t* passInto = nullptr;
    std::uint8_t passUnit = 0;
    FaultAction passFault;
    int passLength = 0;
};
