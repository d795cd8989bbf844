#pragma once
// A serial line played from a fuzz input, for driving the RTU and ASCII receivers without
// a device and without waiting: every input byte is a received byte, except that 0xFE
// starts a two-byte escape whose second byte (mod 4) means
//   0  a silence: the read times out, whatever time-out was asked for
//   1  a read failure
//   2  the check bytes of what came since the last silence (RTU: the CRC-16, low byte
//      first; ASCII: the two LRC digits of the hex pairs since the last ':'), so that the
//      fuzzer can build frames that pass their check
//   3  the byte 0xFE itself
// A lone 0xFE at the end is a silence; past the end of the script the line is quiet.
// Every operation is recorded, so that a driver can look at what one service cycle did.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "serial/FrameChecks.h"
#include "serial/SerialLine.h"

class FuzzSerialLine : public SerialLine {
  public:
    enum class Check { CRC16, LRC };

    static constexpr std::uint8_t ESCAPE = 0xFE;
    static constexpr int SILENCE = -1;
    static constexpr int READ_FAILURE = -2;

    enum class Op { READ, FLUSH, WRITE, WAIT_TRANSMITTER, RTS_UP, RTS_DOWN };
    struct Record {
        Op op;
        std::int64_t timeoutUs;  // READ: the time-out asked for
        int result;              // READ: the byte, SILENCE or READ_FAILURE
    };

    explicit FuzzSerialLine(Check frameCheck) : check(frameCheck) {}

    void load(const std::uint8_t* data, std::size_t size) {
        script.clear();
        next = 0;
        frameStart = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] != ESCAPE) {
                push(data[i]);
                continue;
            }
            if (++i == size) {
                script.push_back(SILENCE);
                break;
            }
            switch (data[i] % 4) {
                case 0:
                    script.push_back(SILENCE);
                    frameStart = script.size();
                    break;
                case 1:
                    script.push_back(READ_FAILURE);
                    frameStart = script.size();
                    break;
                case 2:
                    appendCheck();
                    break;
                default:
                    push(ESCAPE);
                    break;
            }
        }
    }

    [[nodiscard]] bool exhausted() const { return next == script.size(); }

    // What the last service cycle did; cleared by the driver before each cycle.
    std::vector<Record> records;
    std::vector<std::vector<std::uint8_t>> writes;

    bool isOpen() const override { return true; }
    SerialStatus flush() override { return note(Op::FLUSH); }
    SerialStatus writeTimed(const std::uint8_t* buffer, std::size_t length,
                            std::uint64_t) override {
        writes.emplace_back(buffer, buffer + length);
        return note(Op::WRITE);
    }
    SerialStatus readByteTimed(std::uint8_t* byte, std::int64_t timeoutUs) override {
        const int result = exhausted() ? SILENCE : script[next++];
        records.push_back({Op::READ, timeoutUs, result});
        if (result == SILENCE) return SP_ERR_TIMEOUT;
        if (result == READ_FAILURE) return SP_ERR_IO;
        *byte = static_cast<std::uint8_t>(result);
        return SP_OK;
    }
    SerialStatus waitTransmitterEmpty() override { return note(Op::WAIT_TRANSMITTER); }
    SerialStatus raiseRts() override { return note(Op::RTS_UP); }
    SerialStatus lowerRts() override { return note(Op::RTS_DOWN); }

  private:
    SerialStatus note(Op op) {
        records.push_back({op, 0, 0});
        return SP_OK;
    }

    void push(std::uint8_t byte) {
        script.push_back(byte);
        if (check == Check::LRC && byte == ':') frameStart = script.size();
    }

    void appendCheck() {
        std::vector<std::uint8_t> covered;
        if (check == Check::CRC16) {
            for (std::size_t i = frameStart; i < script.size(); ++i)
                covered.push_back(static_cast<std::uint8_t>(script[i]));
            const std::uint16_t crc =
                crc16(covered.data(), static_cast<unsigned>(covered.size()), CRC16_INITIAL_BYTE);
            script.push_back(crc & 0xFF);
            script.push_back(crc >> 8);
            frameStart = script.size();
            return;
        }
        // The hex digits since the ':', in pairs; anything else is skipped.
        std::vector<char> digits;
        for (std::size_t i = frameStart; i < script.size(); ++i) {
            if (hexToNibble(static_cast<char>(script[i])) >= 0)
                digits.push_back(static_cast<char>(script[i]));
        }
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
            covered.push_back(static_cast<std::uint8_t>(hexPairToByte(digits[i], digits[i + 1])));
        const std::uint8_t lrc = computeLrc(covered.data(), static_cast<unsigned>(covered.size()));
        script.push_back(static_cast<unsigned char>(hexHigh(lrc)));
        script.push_back(static_cast<unsigned char>(hexLow(lrc)));
    }

    Check check;
    std::vector<int> script;
    std::size_t next = 0;
    // Where the bytes covered by the next check begin.
    std::size_t frameStart = 0;
};
