#pragma once
// Helpers shared by the serial transport tests: a pseudo-terminal whose master side plays
// the Modbus master, a scripted line that records what a server does with it, and a
// small register table.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "serial/FrameChecks.h"
#include "serial/SerialLine.h"
#include "table/MbusDataTableInterface.h"

using Bytes = std::vector<std::uint8_t>;

// An RTU frame: the bytes with their CRC appended, low byte first.
inline Bytes withCrc(Bytes bytes) {
    const std::uint16_t crc =
        crc16(bytes.data(), static_cast<unsigned>(bytes.size()), CRC16_INITIAL_BYTE);
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

inline Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A pty pair. The slave side's path goes to the code under test; the test talks on the
// master side. The slave descriptor opened here stays open for the pair's lifetime, so
// the master keeps working while the code under test closes and reopens the slave.
class PseudoTerminal {
  public:
    PseudoTerminal() {
        char name[128] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        slavePath = name;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~PseudoTerminal() {
        if (master >= 0) ::close(master);
        ::close(slave);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const char* path() const { return slavePath.c_str(); }
    int slaveFd() const { return slave; }

    void send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pollfd p{master, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }
    void send(const std::string& text) { send(toBytes(text)); }

    // Everything that arrives until the line has been quiet for quietMs.
    Bytes receive(int quietMs = 100) {
        Bytes out;
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, quietMs) <= 0 || (p.revents & POLLIN) == 0) return out;
            std::uint8_t chunk[512];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n <= 0) return out;
            out.insert(out.end(), chunk, chunk + n);
        }
    }
    std::string receiveText(int quietMs = 100) {
        const Bytes b = receive(quietMs);
        return std::string(b.begin(), b.end());
    }

    // Hangs up the line: the slave side then reads an error.
    void closeMaster() {
        ::close(master);
        master = -1;
    }

  private:
    int master = -1;
    int slave = -1;
    std::string slavePath;
};

// A line driven by a script of received bytes, silences and read failures, recording
// every operation the server performs on it, in order.
class ScriptedLine : public SerialLine {
  public:
    static constexpr int SILENCE = -1;
    static constexpr int READ_FAILURE = -2;

    enum class Op { READ, FLUSH, WRITE, WAIT_TRANSMITTER, RTS_UP, RTS_DOWN };
    struct Record {
        Op op;
        std::int64_t timeoutUs;  // READ: the time-out asked for
        bool delivered;          // READ: a byte was delivered
        Bytes written;           // WRITE
        std::chrono::steady_clock::time_point at;
    };

    void feed(const Bytes& bytes) { script.insert(script.end(), bytes.begin(), bytes.end()); }
    void feedSilence() { script.push_back(SILENCE); }

    bool isOpen() const override { return open; }
    SerialStatus flush() override { return note(Op::FLUSH); }
    SerialStatus writeTimed(const std::uint8_t* buffer, std::size_t length,
                            std::uint64_t) override {
        records.push_back({Op::WRITE, 0, false, Bytes(buffer, buffer + length), now()});
        return SP_OK;
    }
    SerialStatus readByteTimed(std::uint8_t* byte, std::int64_t timeoutUs) override {
        // An exhausted script is a quiet line.
        int next = SILENCE;
        if (!script.empty()) {
            next = script.front();
            script.pop_front();
        }
        records.push_back({Op::READ, timeoutUs, next >= 0, {}, now()});
        if (next == SILENCE) return SP_ERR_TIMEOUT;
        if (next == READ_FAILURE) return SP_ERR_IO;
        *byte = static_cast<std::uint8_t>(next);
        return SP_OK;
    }
    SerialStatus waitTransmitterEmpty() override { return note(Op::WAIT_TRANSMITTER); }
    SerialStatus raiseRts() override { return note(Op::RTS_UP); }
    SerialStatus lowerRts() override { return note(Op::RTS_DOWN); }

    // The records from the first flush on: the reply's part.
    std::vector<Record> replyRecords() const {
        std::vector<Record> out;
        bool started = false;
        for (const Record& r : records) {
            started = started || r.op == Op::FLUSH;
            if (started) out.push_back(r);
        }
        return out;
    }
    // Reads the receiver made before the reply began (all reads if there was no reply).
    std::vector<Record> receiveRecords() const {
        std::vector<Record> out;
        for (const Record& r : records) {
            if (r.op == Op::FLUSH) break;
            out.push_back(r);
        }
        return out;
    }

    bool open = true;
    std::deque<int> script;
    std::vector<Record> records;

  private:
    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
    SerialStatus note(Op op) {
        records.push_back({op, 0, false, {}, now()});
        return SP_OK;
    }
};

// Holding registers hold 0x1200 + their 0-based address; writes are recorded, and
// refused when refuseWrites is set.
class RegisterTable : public MbusDataTableInterface {
  public:
    int readHoldingRegisters(int startRef, std::int16_t regArr[], int refCnt) override {
        for (int i = 0; i < refCnt; ++i) {
            regArr[i] = static_cast<std::int16_t>(0x1200 + startRef - 1 + i);
        }
        return 1;
    }
    int writeHoldingRegisters(int startRef, const std::int16_t regArr[], int refCnt) override {
        if (refuseWrites) return 0;
        ++writeCount;
        lastWriteRef = startRef;
        lastWriteValue = static_cast<std::uint16_t>(regArr[refCnt - 1]);
        return 1;
    }
    int readInputRegisters(int, std::int16_t[], int) override { return 0; }
    int readInputDiscretes(int, std::uint8_t[], int) override { return 0; }
    int readExceptionStatus() override { return 0x5A; }

    bool refuseWrites = false;
    int writeCount = 0;
    int lastWriteRef = 0;
    std::uint16_t lastWriteValue = 0;
};
