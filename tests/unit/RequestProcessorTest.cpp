// The request processor, request bytes to reply bytes. Cases run against a fresh storing
// table with known contents; a recording table shows brackets, calling order and the
// request record; a minimal table shows what unimplemented operations lead to.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/MbusSlaveServer.h"
#include "tests/unit/ProcessorTestSupport.h"

namespace {

// Takes a by value and appends b to that copy, so expected replies and requests can be built from
// pieces without changing either operand.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A table that keeps what is written. Initial contents make byte order and bit order
// visible: holding register index i holds 0x1234 + i, input register 0x4321 + i, coil i is
// ON (as 7, not 1) when i is a multiple of 3, discrete input i is ON when i is odd,
// file 4 record n holds 0xF000 + n. References 5001..5100 also hold 32-bit registers.
class StoreTable : public MbusDataTableInterface {
public:
    // References run from 1 to SIZE and the server passes the wire address plus one, so wire
    // address 0xFFFF arrives as 65536 and a count reaching past it is refused.
    static constexpr int SIZE = 65536;
    // Wire address 0x1388 (5000) arrives as reference 5001, the first 32-bit register, so requests
    // there are served from longs rather than holding.
    static constexpr int LONG_FIRST = 5001;
    static constexpr int LONG_COUNT = 100;
    // Only file 4 with reference type 6 is served; any other pair makes the file operations return
    // 0.
    static constexpr int FILE_NUMBER = 4;
    static constexpr int REFERENCE_TYPE = 6;

    StoreTable() : holding(SIZE), input(SIZE), coils(SIZE), discretes(SIZE), file(SIZE) {
        for (int i = 0; i < SIZE; ++i) {
            holding[i] = static_cast<std::int16_t>(0x1234 + i);
            input[i] = static_cast<std::int16_t>(0x4321 + i);
            coils[i] = i % 3 == 0 ? 7 : 0;
            discretes[i] = i % 2;
            file[i] = static_cast<std::int16_t>(0xF000 + i);
        }
        // The first two longs are set apart so a 32-bit read shows byte order (11 22 33 44) and
        // sign (-2 goes out as FF FF FF FE).
        for (int i = 0; i < LONG_COUNT; ++i) longs[i] = i * 0x01010101L;
        longs[0] = 0x11223344L;
        longs[1] = -2;
        // An empty string marks an object as absent; only ids 0, 1, 2 and 128 exist, leaving a gap
        // from 3 to 127.
        objects[0] = "Acme";
        objects[1] = "QX-1";
        objects[2] = "1.0";
        objects[128] = "Custom";
    }

    int readHoldingRegisters(int ref, std::int16_t regs[], int n) override {
        return copyOut(holding, ref, regs, n);
    }
    int writeHoldingRegisters(int ref, const std::int16_t regs[], int n) override {
        return copyIn(holding, ref, regs, n);
    }
    int readInputRegisters(int ref, std::int16_t regs[], int n) override {
        return copyOut(input, ref, regs, n);
    }
    int readCoils(int ref, std::uint8_t bits[], int n) override { return copyOut(coils, ref, bits, n); }
    int writeCoils(int ref, const std::uint8_t bits[], int n) override {
        return copyIn(coils, ref, bits, n);
    }
    int readInputDiscretes(int ref, std::uint8_t bits[], int n) override {
        return copyOut(discretes, ref, bits, n);
    }
    // Refuses unless the whole range lies inside 5001..5100. Wire address 0x13EB with two
    // registers gives reference 5100 and 5100 + 2 > 5101, so it is refused and the server falls
    // back to 16-bit holding registers, which hold 0x1234 + 5099 = 0x261F and 0x2620.
    int readLongRegisters(int ref, long regs[], int n) override {
        if (!inLongRange(ref, n)) return 0;
        std::copy_n(longs.begin() + (ref - LONG_FIRST), n, regs);
        return 1;
    }
    int writeLongRegisters(int ref, const long regs[], int n) override {
        if (!inLongRange(ref, n)) return 0;
        std::copy_n(regs, n, longs.begin() + (ref - LONG_FIRST));
        return 1;
    }
    // Records are counted from 0 while copyOut counts from 1, so record n reads file[n], which
    // holds 0xF000 + n; record 1 reads back as F0 01.
    int readFileRecord(int type, int fileNo, int record, std::int16_t regs[], int n) override {
        if (type != REFERENCE_TYPE || fileNo != FILE_NUMBER) return 0;
        return copyOut(file, record + 1, regs, n);
    }
    int writeFileRecord(int type, int fileNo, int record, const std::int16_t regs[],
                        int n) override {
        if (type != REFERENCE_TYPE || fileNo != FILE_NUMBER) return 0;
        return copyIn(file, record + 1, regs, n);
    }
    int readExceptionStatus() override { return exceptionStatus; }
    // Copies at most capacity bytes and reports that count, unless slaveIdResult is set, in which
    // case that value is reported whatever was copied.
    int reportSlaveId(std::uint8_t buf[], int capacity) override {
        const int n = std::min(static_cast<int>(slaveId.size()), capacity);
        std::memcpy(buf, slaveId.data(), static_cast<std::size_t>(n));
        return slaveIdResult.value_or(n);
    }
    int reportRunIndicatorStatus() override { return running; }
    // A null buffer is a probe: it reports the object's length without copying. With a buffer, at
    // most capacity bytes are copied but the full length is still returned, so a too-long object
    // shows up in the result.
    int readDeviceIdentification(int id, std::uint8_t buf[], int capacity) override {
        const std::string& value = objects[static_cast<std::size_t>(id)];
        if (value.empty()) return 0;
        if (buf != nullptr) {
            std::memcpy(buf, value.data(), std::min(value.size(), static_cast<std::size_t>(capacity)));
        }
        return static_cast<int>(value.size());
    }

    std::vector<std::int16_t> holding, input;
    std::vector<std::uint8_t> coils, discretes;
    std::vector<std::int16_t> file;
    std::array<long, LONG_COUNT> longs{};
    std::array<std::string, 256> objects;
    // 0x155 goes out as 55 in the fc7 reply.
    int exceptionStatus = 0x155;  // only the low 8 bits go on the wire
    std::string slaveId = "KELVRO-SIM";
    // Lets a case report a byte count the server must check, such as 0, -1 or more than the
    // capacity.
    std::optional<int> slaveIdResult;  // reported instead of the count of bytes written
    int running = 1;

private:
    template <typename T, typename U>
    static int copyOut(const std::vector<T>& store, int ref, U* out, int n) {
        // ref + n - 1 is the last reference touched: reference 65536 with two values gives 65537 >
        // SIZE, so the read is refused and the server answers with exception 02.
        if (ref < 1 || ref + n - 1 > SIZE) return 0;
        std::copy_n(store.begin() + (ref - 1), n, out);
        return 1;
    }
    template <typename T, typename U>
    static int copyIn(std::vector<T>& store, int ref, const U* in, int n) {
        if (ref < 1 || ref + n - 1 > SIZE) return 0;
        std::copy_n(in, n, store.begin() + (ref - 1));
        return 1;
    }
    static bool inLongRange(int ref, int n) {
        // The whole range must end by reference 5100: ref + n may reach LONG_FIRST + LONG_COUNT =
        // 5101 but not pass it.
        return ref >= LONG_FIRST && ref + n <= LONG_FIRST + LONG_COUNT;
    }
};

// Supplies only what every table must: input registers and input discretes.
class MinimalTable : public MbusDataTableInterface {
public:
    // The location is ignored: every input register reads 0x0102 and every discrete reads 1, so
    // three inputs pack to 07. Nothing else is overridden.
    int readInputRegisters(int, std::int16_t regs[], int n) override {
        std::fill_n(regs, n, std::int16_t{0x0102});
        return 1;
    }
    int readInputDiscretes(int, std::uint8_t bits[], int n) override {
        std::fill_n(bits, n, std::uint8_t{1});
        return 1;
    }
};

struct Exchange {
    const char* request;
    // Both fields hold hex text; the replies are compared as hex text too, so a failure prints
    // readable bytes.
    const char* reply;  // empty: no reply
};

struct Case {
    const char* name;
    std::vector<Exchange> exchanges;
};

// Each case runs against a fresh StoreTable mapped at every address.
void runCases(const std::vector<Case>& cases) {
    // A fresh table and server per case keep writes from one case out of the next, while the
    // exchanges inside one case share them, so a write can be read back.
    for (const Case& c : cases) {
        StoreTable table;
        ProcessorServer server;
        // Address -1 maps the table at every slave address, so any address byte in a request is
        // served, 0 included.
        ASSERT_EQ(server.mapDataTable(-1, &table), RESULT_SUCCESS);
        for (const Exchange& e : c.exchanges) {
            EXPECT_EQ(toHex(server.serve(hex(e.request))), toHex(hex(e.reply)))
                << c.name << ": request " << e.request;
        }
    }
}

TEST(RequestProcessor, BitReads) {
    // Ten coils from address 0: coils 0, 3, 6 and 9 are ON (a stored 7 counts as ON), giving 0x49
    // in the first byte and bit 1 of the second, 0x02. Range and quantity errors give 02, wrong
    // lengths 03, and quantities of 0x8000 and up are taken as negative. Odd discrete inputs are
    // ON, so nine inputs from index 0 give AA 00.
    runCases({
        {"fc1 one coil", {{"01 01 00 00 00 01", "01 01 01 01"}}},
        {"fc1 ten coils, lsb first, high bits clear", {{"01 01 00 00 00 0A", "01 01 02 49 02"}}},
        {"fc1 last reference", {{"01 01 FF FF 00 01", "01 01 01 01"}}},
        {"fc1 one past last reference", {{"01 01 FF FF 00 02", "01 81 02"}}},
        {"fc1 quantity 0", {{"01 01 00 00 00 00", "01 81 02"}}},
        {"fc1 quantity 2001", {{"01 01 00 00 07 D1", "01 81 02"}}},
        {"fc1 quantity 0x8000 is negative", {{"01 01 00 00 80 00", "01 81 02"}}},
        {"fc1 quantity 0xFFFF is negative", {{"01 01 00 00 FF FF", "01 81 02"}}},
        {"fc1 length 5", {{"01 01 00 00 00", "01 81 03"}}},
        {"fc1 length 7", {{"01 01 00 00 00 01 00", "01 81 03"}}},
        {"fc2 nine inputs", {{"01 02 00 00 00 09", "01 02 02 AA 00"}}},
        {"fc2 last reference", {{"01 02 FF FF 00 01", "01 02 01 01"}}},
        {"fc2 quantity 0", {{"01 02 00 00 00 00", "01 82 02"}}},
        {"fc2 length 2", {{"01 02", "01 82 03"}}},
    });
}

TEST(RequestProcessor, RegisterReads) {
    // Holding register i holds 0x1234 + i, truncated to 16 bits, so the last reference holds
    // 0x1233. More than 125 registers gives 02. Input registers from address 1 start at 0x4322.
    runCases({
        {"fc3 two registers, high byte first", {{"01 03 00 00 00 02", "01 03 04 12 34 12 35"}}},
        {"fc3 last reference", {{"01 03 FF FF 00 01", "01 03 02 12 33"}}},
        {"fc3 one past last reference", {{"01 03 FF FF 00 02", "01 83 02"}}},
        {"fc3 quantity 0", {{"01 03 00 00 00 00", "01 83 02"}}},
        {"fc3 quantity 126", {{"01 03 00 00 00 7E", "01 83 02"}}},
        {"fc3 quantity 0x8000", {{"01 03 00 00 80 00", "01 83 02"}}},
        {"fc3 length 7", {{"01 03 00 00 00 01 00", "01 83 03"}}},
        {"fc3 length 5", {{"01 03 00 00 00", "01 83 03"}}},
        {"fc3 32-bit registers", {{"01 03 13 88 00 02", "01 03 08 11 22 33 44 FF FF FF FE"}}},
        {"fc3 range only partly 32-bit is served as 16-bit",
         {{"01 03 13 EB 00 02", "01 03 04 26 1F 26 20"}}},
        {"fc4 two registers", {{"01 04 00 01 00 02", "01 04 04 43 22 43 23"}}},
        {"fc4 32-bit registers too", {{"01 04 13 88 00 01", "01 04 04 11 22 33 44"}}},
        {"fc4 quantity 126", {{"01 04 00 00 00 7E", "01 84 02"}}},
        {"fc4 length 7", {{"01 04 00 00 00 01 00", "01 84 03"}}},
        {"address 0 is served like any other", {{"00 03 00 00 00 01", "00 03 02 12 34"}}},
    });
}

TEST(RequestProcessor, SingleWrites) {
    // fc5 takes only FF00 or 0000: another high byte gives 03, while FF or 00 with a nonzero low
    // byte gives 02 and writes nothing, as the read-back shows. Mask write: (0x12 AND 0xF2) OR
    // (0x25 AND NOT 0xF2) = 0x12 OR 0x05 = 0x17. fc22 takes exactly eight bytes.
    runCases({
        {"fc5 ON", {{"01 05 00 01 FF 00", "01 05 00 01 FF 00"}, {"01 01 00 01 00 01", "01 01 01 01"}}},
        {"fc5 OFF", {{"01 05 00 00 00 00", "01 05 00 00 00 00"}, {"01 01 00 00 00 01", "01 01 01 00"}}},
        {"fc5 last reference", {{"01 05 FF FF FF 00", "01 05 FF FF FF 00"}}},
        {"fc5 foreign high byte", {{"01 05 00 00 12 34", "01 85 03"}}},
        {"fc5 foreign high byte, zero low byte", {{"01 05 00 00 12 00", "01 85 03"}}},
        {"fc5 ON with low byte", {{"01 05 00 00 FF 01", "01 85 02"}, {"01 01 00 00 00 01", "01 01 01 01"}}},
        {"fc5 OFF with low byte", {{"01 05 00 00 00 01", "01 85 02"}}},
        {"fc5 length 5", {{"01 05 00 00 FF", "01 85 03"}}},
        {"fc6", {{"01 06 00 0A AB CD", "01 06 00 0A AB CD"}, {"01 03 00 0A 00 01", "01 03 02 AB CD"}}},
        {"fc6 last reference", {{"01 06 FF FF 00 07", "01 06 FF FF 00 07"}}},
        {"fc6 length 7", {{"01 06 00 0A AB CD 00", "01 86 03"}}},
        {"fc22 mask write",
         {{"01 06 00 05 00 12", "01 06 00 05 00 12"},
          {"01 16 00 05 00 F2 00 25", "01 16 00 05 00 F2 00 25"},
          {"01 03 00 05 00 01", "01 03 02 00 17"}}},
        {"fc22 length 7", {{"01 16 00 05 00 F2 00", "01 96 03"}}},
        {"fc22 length 9", {{"01 16 00 05 00 F2 00 25 00", "01 96 03"}}},
    });
}

TEST(RequestProcessor, MultipleWrites) {
    // Padding bits are ignored: CD FD writes coils 0..9 as 1011001110, and coils 12 and 15 keep
    // their initial ON state, so 16 coils read back as CD 91. fc16 treats a byte count of 4q as q
    // 32-bit registers and anything but 2q or 4q as 03. A byte count that is short for the
    // quantity gives 02, a byte count that disagrees with the data length gives 03, and a write
    // byte count other than 2w on fc23 gives 02.
    runCases({
        // Only the 10 requested bits are written, whatever the padding bits say.
        {"fc15 ten coils",
         {{"01 0F 00 00 00 0A 02 CD FD", "01 0F 00 00 00 0A"},
          {"01 01 00 00 00 10", "01 01 02 CD 91"}}},
        {"fc15 last reference", {{"01 0F FF FF 00 01 01 01", "01 0F FF FF 00 01"}}},
        {"fc15 one past last reference", {{"01 0F FF FF 00 02 01 03", "01 8F 02"}}},
        {"fc15 byte count too small", {{"01 0F 00 00 00 0A 01 FF", "01 8F 02"}}},
        {"fc15 data byte missing", {{"01 0F 00 00 00 0A 02 CD", "01 8F 03"}}},
        {"fc15 extra data byte", {{"01 0F 00 00 00 0A 02 CD 01 00", "01 8F 03"}}},
        {"fc15 no byte count", {{"01 0F 00 00 00 01", "01 8F 03"}}},
        {"fc15 quantity 0", {{"01 0F 00 00 00 00 00", "01 8F 02"}}},
        {"fc15 quantity 0xFFFF", {{"01 0F 00 00 FF FF 00", "01 8F 02"}}},
        {"fc15 quantity 0x8000", {{"01 0F 00 00 80 00 00", "01 8F 02"}}},
        {"fc16 two registers",
         {{"01 10 00 00 00 02 04 AB CD 00 01", "01 10 00 00 00 02"},
          {"01 03 00 00 00 02", "01 03 04 AB CD 00 01"}}},
        {"fc16 two 32-bit registers",
         {{"01 10 13 88 00 02 08 80 00 00 01 7F FF FF FF", "01 10 13 88 00 02"},
          {"01 03 13 88 00 02", "01 03 08 80 00 00 01 7F FF FF FF"}}},
        {"fc16 32-bit write where the table has none", {{"01 10 00 00 00 01 04 00 00 00 01", "01 90 02"}}},
        {"fc16 byte count neither 2q nor 4q", {{"01 10 00 00 00 03 08 00 00 00 00 00 00 00 00", "01 90 03"}}},
        {"fc16 negative quantity", {{"01 10 00 00 FF FF 02 00 00", "01 90 03"}}},
        {"fc16 quantity 0", {{"01 10 00 00 00 00 00", "01 90 02"}}},
        {"fc16 data byte missing", {{"01 10 00 00 00 01 02 AB", "01 90 03"}}},
        {"fc16 no byte count", {{"01 10 00 00 00 01", "01 90 03"}}},
        {"fc16 one past last reference", {{"01 10 FF FF 00 02 04 00 01 00 02", "01 90 02"}}},
        // The write goes first, so the overlapping read sees the new value.
        {"fc23 overlapping read and write",
         {{"01 17 00 00 00 02 00 01 00 01 02 BE EF", "01 17 04 12 34 BE EF"}}},
        {"fc23 read quantity 0", {{"01 17 00 00 00 00 00 00 00 01 02 BE EF", "01 97 02"}}},
        {"fc23 read quantity 126", {{"01 17 00 00 00 7E 00 00 00 01 02 BE EF", "01 97 02"}}},
        {"fc23 write quantity 0", {{"01 17 00 00 00 01 00 00 00 00 00", "01 97 02"}}},
        {"fc23 write byte count not 2w", {{"01 17 00 00 00 01 00 00 00 01 04 00 01 00 02", "01 97 02"}}},
        {"fc23 data byte missing", {{"01 17 00 00 00 01 00 00 00 01 02 BE", "01 97 03"}}},
        {"fc23 no byte count", {{"01 17 00 00 00 01 00 00 00 01", "01 97 03"}}},
        {"fc23 read past last reference after the write",
         {{"01 17 FF FF 00 02 00 00 00 01 02 BE EF", "01 97 02"},
          {"01 03 00 00 00 01", "01 03 02 BE EF"}}},
    });
}

TEST(RequestProcessor, DiagnosticsAndStatus) {
    // fc7 must be exactly two bytes. Only fc8 sub-function 0 is served, as an echo. fc17 answers
    // with a byte count of 0x0B: ten id bytes plus a run indicator of FF, because running is 1.
    runCases({
        {"fc7 low 8 bits of the status", {{"01 07", "01 07 55"}}},
        {"fc7 length 3", {{"01 07 00", "01 87 03"}}},
        {"fc8 echo with data", {{"01 08 00 00 12 34 56 78", "01 08 00 00 12 34 56 78"}}},
        {"fc8 echo without data", {{"01 08 00 00", "01 08 00 00"}}},
        {"fc8 sub-function 1", {{"01 08 00 01 12 34", "01 88 01"}}},
        {"fc8 sub-function 0x0100", {{"01 08 01 00", "01 88 01"}}},
        {"fc8 incomplete sub-function", {{"01 08 00", "01 88 03"}}},
        {"fc8 no sub-function", {{"01 08", "01 88 03"}}},
        {"fc17", {{"01 11", "01 11 0B 4B 45 4C 56 52 4F 2D 53 49 4D FF"}}},
        {"fc17 length 3", {{"01 11 00", "01 91 03"}}},
    });
}

TEST(RequestProcessor, FileRecords) {
    // Each fc20 sub-request takes seven bytes, so 0x0E means two. Each sub-response is its length
    // (1 + 2 per register), type 6 and the data. A record length of 0 or over 125 gives 04, a
    // refused file gives 02, and a byte count that is not a multiple of 7 or disagrees with the
    // frame gives 03. fc21 echoes its request; a record longer than its data writes nothing, as
    // the unchanged F0 01 shows.
    runCases({
        {"fc20 two sub-requests",
         {{"01 14 0E 06 00 04 00 01 00 02 06 00 04 00 0A 00 02",
           "01 14 0C 05 06 F0 01 F0 02 05 06 F0 0A F0 0B"}}},
        {"fc20 record length 0", {{"01 14 07 06 00 04 00 01 00 00", "01 94 04"}}},
        {"fc20 record length 126", {{"01 14 07 06 00 04 00 01 00 7E", "01 94 04"}}},
        {"fc20 second record length 0",
         {{"01 14 0E 06 00 04 00 01 00 02 06 00 04 00 0A 00 00", "01 94 04"}}},
        {"fc20 refused reference type", {{"01 14 07 05 00 04 00 01 00 01", "01 94 02"}}},
        {"fc20 second sub-request refused",
         {{"01 14 0E 06 00 04 00 01 00 02 06 00 05 00 0A 00 02", "01 94 02"}}},
        {"fc20 byte count 6", {{"01 14 06 06 00 04 00 01 00", "01 94 03"}}},
        {"fc20 byte count not a multiple of 7", {{"01 14 08 06 00 04 00 01 00 01 00", "01 94 03"}}},
        {"fc20 length mismatch", {{"01 14 07 06 00 04 00 01 00", "01 94 03"}}},
        {"fc20 no byte count", {{"01 14", "01 94 03"}}},
        {"fc21 one sub-request",
         {{"01 15 0D 06 00 04 00 01 00 03 AA AA BB BB CC CC",
           "01 15 0D 06 00 04 00 01 00 03 AA AA BB BB CC CC"},
          {"01 14 07 06 00 04 00 01 00 03", "01 14 08 07 06 AA AA BB BB CC CC"}}},
        {"fc21 two sub-requests",
         {{"01 15 12 06 00 04 00 00 00 01 11 11 06 00 04 00 05 00 01 22 22",
           "01 15 12 06 00 04 00 00 00 01 11 11 06 00 04 00 05 00 01 22 22"},
          {"01 14 0E 06 00 04 00 00 00 01 06 00 04 00 05 00 01", "01 14 08 03 06 11 11 03 06 22 22"}}},
        // The record is written before the stray byte is found.
        {"fc21 stray trailing byte",
         {{"01 15 0E 06 00 04 00 02 00 03 AA AA BB BB CC CC 00", "01 95 04"},
          {"01 14 07 06 00 04 00 02 00 01", "01 14 04 03 06 AA AA"}}},
        {"fc21 record length 0", {{"01 15 09 06 00 04 00 01 00 00 00 00", "01 95 04"}}},
        {"fc21 record longer than the data",
         {{"01 15 09 06 00 04 00 01 00 02 AA AA", "01 95 04"},
          {"01 14 07 06 00 04 00 01 00 01", "01 14 04 03 06 F0 01"}}},
        {"fc21 record one byte longer than the data",
         {{"01 15 0A 06 00 04 00 01 00 02 AA AA BB", "01 95 04"},
          {"01 14 07 06 00 04 00 01 00 01", "01 14 04 03 06 F0 01"}}},
        {"fc21 refused file", {{"01 15 09 06 00 05 00 01 00 01 AA AA", "01 95 02"}}},
        {"fc21 byte count 8", {{"01 15 08 06 00 04 00 01 00 01 AA", "01 95 03"}}},
        {"fc21 length mismatch", {{"01 15 09 06 00 04 00 01 00 01 AA", "01 95 03"}}},
        {"fc21 no byte count", {{"01 15", "01 95 03"}}},
    });
}

TEST(RequestProcessor, DeviceIdentification) {
    // Objects: 0 "Acme", 1 "QX-1", 2 "1.0", 128 "Custom".
    const std::string basic = "00 04 41 63 6D 65 01 04 51 58 2D 31 02 03 31 2E 30";
    const std::string custom = "80 06 43 75 73 74 6F 6D";
    // Reply header: MEI type 0E, read code, conformity 83, more-follows 00, next id 00 and the
    // object count, then the objects.
    const std::string basicCode1 = "01 2B 0E 01 83 00 00 03 " + basic;
    const std::string basicCode2 = "01 2B 0E 02 83 00 00 03 " + basic;
    const std::string extended = "01 2B 0E 03 83 00 00 04 " + basic + " " + custom;
    const std::string onlyCustom = "01 2B 0E 03 83 00 00 01 " + custom;
    runCases({
        {"code 1 from 0", {{"01 2B 0E 01 00", basicCode1.c_str()}}},
        {"code 2 stops at 127", {{"01 2B 0E 02 00", basicCode2.c_str()}}},
        {"code 3 jumps the gap to 128", {{"01 2B 0E 03 00", extended.c_str()}}},
        {"code 3 from 128", {{"01 2B 0E 03 80", onlyCustom.c_str()}}},
        {"code 3 from 129", {{"01 2B 0E 03 81", "01 AB 02"}}},
        {"code 3 from a missing 127 does not move on to 128", {{"01 2B 0E 03 7F", "01 AB 02"}}},
        {"code 4 one object", {{"01 2B 0E 04 01", "01 2B 0E 04 83 00 00 01 01 04 51 58 2D 31"}}},
        {"code 4 missing object", {{"01 2B 0E 04 05", "01 AB 02"}}},
        {"code 1 first id above last", {{"01 2B 0E 01 03", "01 AB 02"}}},
        {"code 2 first id above last", {{"01 2B 0E 02 C8", "01 AB 02"}}},
        {"MEI type 13", {{"01 2B 0D 01 00", "01 AB 01"}}},
        {"MEI type 13, length 3", {{"01 2B 0D", "01 AB 01"}}},
        {"length 6", {{"01 2B 0E 01 00 00", "01 AB 03"}}},
        {"length 4", {{"01 2B 0E 01", "01 AB 03"}}},
        {"length 2", {{"01 2B", "01 AB 03"}}},
        {"code 0", {{"01 2B 0E 00 00", "01 AB 03"}}},
        {"code 5", {{"01 2B 0E 05 00", "01 AB 03"}}},
    });
}

TEST(RequestProcessor, UnservedFunctionCodes) {
    // Exception replies set bit 7 on the function code; a code that already has bit 7 set comes
    // back unchanged, as 83 and FF show.
    runCases({
        {"code 0", {{"01 00", "01 80 01"}}},
        {"code 9", {{"01 09 00 00", "01 89 01"}}},
        {"code 11", {{"01 0B", "01 8B 01"}}},
        {"code 18", {{"01 12", "01 92 01"}}},
        {"code 24", {{"01 18 00 00", "01 98 01"}}},
        {"code 42", {{"01 2A", "01 AA 01"}}},
        {"code 44", {{"01 2C", "01 AC 01"}}},
        {"code 127", {{"01 7F", "01 FF 01"}}},
        {"code 128", {{"01 80", "01 80 01"}}},
        {"code with bit 7 set keeps it", {{"01 83 00 00 00 01", "01 83 01"}}},
        {"code 255", {{"01 FF", "01 FF 01"}}},
        // No function code byte: nothing to answer.
        {"address byte only", {{"01", ""}}},
        {"empty frame", {{"", ""}}},
    });
}

// --- Largest transfers, with replies computed from the table's initial contents ---

Bytes be16(int value) {
    // High byte first; the low byte is taken by truncation, so a negative or over-wide value keeps
    // only its low 16 bits.
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Needs at least two fields, because the first two are read without a check.
Bytes request(std::initializer_list<int> fields) {
    // address, function, then 16-bit fields
    Bytes bytes;
    auto it = fields.begin();
    bytes.push_back(static_cast<std::uint8_t>(*it++));
    bytes.push_back(static_cast<std::uint8_t>(*it++));
    for (; it != fields.end(); ++it) bytes = bytes + be16(*it);
    return bytes;
}

class LargestTransfers : public ::testing::Test {
protected:
    // Mapping fails the test before any body runs; the same table and server then serve every
    // request in a test, so writes stay visible to later reads.
    void SetUp() override { ASSERT_EQ(server.mapDataTable(-1, &table), RESULT_SUCCESS); }
    StoreTable table;
    ProcessorServer server;
};

TEST_F(LargestTransfers, ReadCoils2000) {
    // 2000 coils take 250 bytes, making a reply of 253 bytes with address, function and byte
    // count; a bit is set when its coil number is a multiple of 3.
    Bytes expected = {0x01, 0x01, 250};
    for (int byte = 0; byte < 250; ++byte) {
        std::uint8_t packed = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if ((byte * 8 + bit) % 3 == 0) packed = static_cast<std::uint8_t>(packed | (1 << bit));
        }
        expected.push_back(packed);
    }
    EXPECT_EQ(server.serve(request({1, 1, 0, 2000})), expected);
    EXPECT_EQ(expected.size(), 253U);
    // 2001 bits would not fit the reply.
    EXPECT_EQ(server.serve(request({1, 1, 0, 2001})), hex("01 81 02"));
}

TEST_F(LargestTransfers, ReadRegisters125) {
    Bytes expected = {0x01, 0x03, 250};
    // 125 registers from address 100 hold 0x1234 + 100 + i and fill 250 data bytes.
    for (int i = 0; i < 125; ++i) expected = expected + be16(0x1234 + 100 + i);
    EXPECT_EQ(server.serve(request({1, 3, 100, 125})), expected);
}

TEST_F(LargestTransfers, WriteCoils2000) {
    // Every data byte is 0x5A, so coil i takes bit i % 8 of 0x5A.
    Bytes write = request({1, 15, 0, 2000}) + Bytes{250} + Bytes(250, 0x5A);
    EXPECT_EQ(server.serve(write), request({1, 15, 0, 2000}));
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(table.coils[i], (0x5A >> (i % 8)) & 1) << i;
    EXPECT_EQ(table.coils[2000], 0);  // 2000 % 3 != 0, untouched

    // 2001 coils need 251 data bytes and are refused with 02 before any write.
    Bytes tooMany = request({1, 15, 0, 2001}) + Bytes{251} + Bytes(251, 0xFF);
    EXPECT_EQ(server.serve(tooMany), hex("01 8F 02"));
}

TEST_F(LargestTransfers, WriteRegisterLimits) {
    Bytes write125 = request({1, 16, 0, 125}) + Bytes{250};
    for (int i = 0; i < 125; ++i) write125 = write125 + be16(0xA000 + i);
    EXPECT_EQ(server.serve(write125), request({1, 16, 0, 125}));
    EXPECT_EQ(static_cast<std::uint16_t>(table.holding[124]), 0xA000 + 124);

    Bytes write126 = request({1, 16, 0, 126}) + Bytes{252} + Bytes(252, 0);
    EXPECT_EQ(server.serve(write126), hex("01 90 02"));

    // 62 registers at address 5000 take 248 bytes, so the server writes them as 32-bit values from
    // reference 5001. Each value is FFFF in the high half and i in the low half.
    Bytes write62Long = request({1, 16, 5000, 62}) + Bytes{248};
    for (int i = 0; i < 62; ++i) write62Long = write62Long + be16(0xFFFF) + be16(i);
    EXPECT_EQ(server.serve(write62Long), request({1, 16, 5000, 62}));
    EXPECT_EQ(table.longs[61], -65536L + 61);  // 0xFFFF003D, sign-extended

    // 63 four-byte registers: the byte count is 4 x 63 but the quantity is out of range.
    Bytes write63Long = request({1, 16, 5000, 63}) + Bytes{252} + Bytes(252, 0);
    EXPECT_EQ(server.serve(write63Long), hex("01 90 02"));
}

TEST_F(LargestTransfers, ReadWriteRegisterLimits) {
    // Reads 125 registers from address 0 while writing w from address 0. The write comes first, so
    // the first w registers read back as 0xB000 + i and the rest keep 0x1234 + i. With w = 125 the
    // request is 261 bytes long.
    for (int w : {121, 125}) {
        Bytes req = request({1, 23, 0, 125, 0, w}) + Bytes{static_cast<std::uint8_t>(2 * w)};
        for (int i = 0; i < w; ++i) req = req + be16(0xB000 + i);
        Bytes expected = {0x01, 0x17, 250};
        for (int i = 0; i < 125; ++i) expected = expected + be16(i < w ? 0xB000 + i : 0x1234 + i);
        EXPECT_EQ(req.size(), static_cast<std::size_t>(11 + 2 * w));
        EXPECT_EQ(server.serve(req), expected) << "write quantity " << w;
    }
    // 126 write registers are refused with 02 even with a matching byte count of 252.
    Bytes w126 = request({1, 23, 0, 1, 0, 126}) + Bytes{252} + Bytes(252, 0);
    EXPECT_EQ(server.serve(w126), hex("01 97 02"));
}

TEST_F(LargestTransfers, FileRecordLimits) {
    // 124 registers: response data of 250 bytes, reply of 253.
    Bytes expected = {0x01, 0x14, 250, 249, 0x06};
    for (int i = 0; i < 124; ++i) expected = expected + be16(0xF000 + 10 + i);
    EXPECT_EQ(server.serve(hex("01 14 07 06 00 04 00 0A 00 7C")), expected);
    EXPECT_EQ(server.serve(hex("01 14 07 06 00 04 00 0A 00 7D")), hex("01 94 04"));
    // Two sub-requests whose responses together would outgrow the reply.
    EXPECT_EQ(server.serve(hex("01 14 0E 06 00 04 00 00 00 40 06 00 04 00 00 00 40")),
              hex("01 94 04"));

    // One write sub-request filling the largest data length, 251 bytes (122 registers).
    Bytes write = hex("01 15 FB 06 00 04 00 00 00 7A") + Bytes(244, 0x77);
    EXPECT_EQ(server.serve(write), write);
    EXPECT_EQ(table.file[121], 0x7777);
    // 0xFC needs a frame longer than the largest one and is refused with 03.
    Bytes tooLong = hex("01 15 FC 06 00 04 00 00 00 7A") + Bytes(245, 0x77);
    EXPECT_EQ(server.serve(tooLong), hex("01 95 03"));
}

TEST_F(LargestTransfers, DeviceIdentificationThatDoesNotFit) {
    for (int id = 0; id <= 6; ++id) table.objects[static_cast<std::size_t>(id)] = std::string(60, static_cast<char>('a' + id));
    // 8 header bytes + 4 objects of 62 bytes = 256 > 253: objects 0..2 fit, 3 is left out.
    const Bytes reply = server.serve(hex("01 2B 0E 03 00"));
    ASSERT_EQ(reply.size(), 8U + 3 * 62);
    // Header: conformity 83, more-follows FF, next object 03, count 03. Each object is 2 header
    // bytes plus 60 data bytes, so object 2's id sits at 8 + 124.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), hex("01 2B 0E 03 83 FF 03 03"));
    EXPECT_EQ(reply[8 + 2 * 62], 2);
    EXPECT_EQ(reply.back(), 'c');

    // A single object too long for any reply.
    table.objects[1] = std::string(244, 'x');
    // 8 header bytes + 2 + 244 = 254 does not fit 253; 243 bytes fill the reply exactly.
    EXPECT_EQ(server.serve(hex("01 2B 0E 04 01")), hex("01 AB 02"));
    table.objects[1] = std::string(243, 'x');
    EXPECT_EQ(server.serve(hex("01 2B 0E 04 01")).size(), 253U);
}

TEST_F(LargestTransfers, SlaveIdLengths) {
    struct Case {
        int result;
        std::size_t replyLength;  // 3: slave device failure
    };
    // A result of 249 makes a byte count of 250 with the run byte and a 253-byte reply. 250 would
    // need 254 bytes. Zero, negative and oversized counts all give 04.
    const Case cases[] = {{249, 253}, {250, 3}, {1, 5}, {0, 3}, {-1, 3}, {1000, 3}};
    table.slaveId = std::string(250, 'S');
    for (const Case& c : cases) {
        table.slaveIdResult = c.result;
        const Bytes reply = server.serve(hex("01 11"));
        ASSERT_EQ(reply.size(), c.replyLength) << c.result;
        if (c.replyLength == 3) {
            EXPECT_EQ(reply, hex("01 91 04")) << c.result;
        } else {
            EXPECT_EQ(reply[2], c.result + 1) << c.result;
            EXPECT_EQ(reply[3], 'S') << c.result;
            EXPECT_EQ(reply.back(), 0xFF) << c.result;  // run indicator right after the id
        }
    }
    table.slaveIdResult.reset();
    // A two-byte id with the device not running ends in run byte 00.
    table.slaveId = "AB";
    table.running = 0;
    EXPECT_EQ(server.serve(hex("01 11")), hex("01 11 03 41 42 00"));
}

TEST_F(LargestTransfers, DiagnosticsEchoesRequestsOfAnyLength) {
    // The echo is 255 bytes long and comes back unchanged.
    Bytes longEcho = hex("01 08 00 00") + Bytes(251, 0x3C);
    EXPECT_EQ(server.serve(longEcho), longEcho);
}

// --- Exception suppression ---

TEST(RequestProcessor, SuppressedExceptionRepliesSendNothing) {
    // While exception replies are off, every error reply is empty, 01 and a code with bit 7 set
    // included, while normal replies and the fc8 echo still go out. Turning them back on restores
    // 83 02.
    StoreTable table;
    ProcessorServer server;
    ASSERT_EQ(server.mapDataTable(-1, &table), RESULT_SUCCESS);
    server.disableExceptionReplies();
    EXPECT_EQ(server.serve(hex("01 03 00 00 00 00")), Bytes{});
    EXPECT_EQ(server.serve(hex("01 0B")), Bytes{});
    EXPECT_EQ(server.serve(hex("01 83 00 00 00 01")), Bytes{});
    EXPECT_EQ(server.serve(hex("01 03 00 00 00 01")), hex("01 03 02 12 34"));
    EXPECT_EQ(server.serve(hex("01 08 00 00")), hex("01 08 00 00"));
    server.enableExceptionReplies();
    EXPECT_EQ(server.serve(hex("01 03 00 00 00 00")), hex("01 83 02"));
}

// --- A table that implements only what it must ---

TEST(RequestProcessor, UnimplementedOperationsGiveExceptions) {
    // Only input registers and discretes answer; every other data operation ends in 02, fc17 in
    // 04, fc7 reports a status of 0, and the fc8 echo needs no table.
    const std::vector<Exchange> exchanges = {
        {"01 02 00 00 00 03", "01 02 01 07"},
        {"01 04 00 00 00 01", "01 04 02 01 02"},
        {"01 01 00 00 00 01", "01 81 02"},
        {"01 03 00 00 00 01", "01 83 02"},
        {"01 05 00 00 FF 00", "01 85 02"},
        {"01 06 00 00 00 01", "01 86 02"},
        {"01 0F 00 00 00 01 01 01", "01 8F 02"},
        {"01 10 00 00 00 01 02 00 01", "01 90 02"},
        {"01 10 00 00 00 01 04 00 00 00 01", "01 90 02"},
        {"01 16 00 00 00 F2 00 25", "01 96 02"},
        {"01 17 00 00 00 01 00 00 00 01 02 00 01", "01 97 02"},
        {"01 07", "01 07 00"},
        {"01 11", "01 91 04"},
        {"01 14 07 06 00 04 00 00 00 01", "01 94 02"},
        {"01 15 09 06 00 04 00 00 00 01 00 01", "01 95 02"},
        {"01 2B 0E 01 00", "01 AB 02"},
        {"01 08 00 00", "01 08 00 00"},
    };
    MinimalTable table;
    ProcessorServer server;
    // Mapped at address 1 only, which every request here uses.
    ASSERT_EQ(server.mapDataTable(1, &table), RESULT_SUCCESS);
    for (const Exchange& e : exchanges) {
        EXPECT_EQ(toHex(server.serve(hex(e.request))), toHex(hex(e.reply))) << e.request;
    }
}

TEST(RequestProcessor, ConformityLevelFollowsTheObjectsPresent) {
    struct Case {
        std::vector<int> objects;
        std::uint8_t conformity;
    };
    // The level follows the highest object present: basic objects only give 81, any id from 3 to
    // 127 gives 82, and any id of 128 or above gives 83. The reply to code 1 still counts three
    // objects.
    const Case cases[] = {
        {{0, 1, 2}, 0x81},
        {{0, 1, 2, 3}, 0x82},
        {{0, 1, 2, 127}, 0x82},
        {{0, 1, 2, 128}, 0x83},
        {{0, 1, 2, 255}, 0x83},
        {{0, 1, 2, 5, 200}, 0x83},
    };
    for (const Case& c : cases) {
        StoreTable table;
        table.objects = {};
        for (int id : c.objects) table.objects[static_cast<std::size_t>(id)] = "v";
        ProcessorServer server;
        ASSERT_EQ(server.mapDataTable(1, &table), RESULT_SUCCESS);
        const Bytes reply = server.serve(hex("01 2B 0E 01 00"));
        ASSERT_GE(reply.size(), 8U);
        EXPECT_EQ(reply[4], c.conformity) << "objects up to " << c.objects.back();
        EXPECT_EQ(reply[7], 3);
    }
}

// --- Calling order, brackets and the request record ---

// Logs every call; brackets show as [ and ]. Data operations log their arguments and
// whether the request record was handed over. Can be told to refuse all data operations.
class RecordingTable : public StoreTable {
public:
    // expected points to the server's request record; every data operation checks that the table's
    // requestContext member holds this address.
    explicit RecordingTable(const RequestContext* expected) : expected_(expected) {}

    // Returns the log and clears it so later calls start fresh, dropping the trailing space that
    // add leaves.
    std::string take() {
        std::string text = log_;
        log_.clear();
        if (!text.empty()) text.pop_back();
        return text;
    }

    void beginAccess() override {
        EXPECT_FALSE(open_) << "nested bracket";
        open_ = true;
        add("[");
    }
    void endAccess() override {
        EXPECT_TRUE(open_) << "bracket closed twice";
        open_ = false;
        add("]");
    }

    int readHoldingRegisters(int ref, std::int16_t regs[], int n) override {
        // data runs first and returns 0 when refusing, so the store is only touched on success and
        // a refusal changes nothing.
        return data("readHolding", ref, n) && StoreTable::readHoldingRegisters(ref, regs, n);
    }
    int writeHoldingRegisters(int ref, const std::int16_t regs[], int n) override {
        return data("writeHolding", ref, n) && StoreTable::writeHoldingRegisters(ref, regs, n);
    }
    int readInputRegisters(int ref, std::int16_t regs[], int n) override {
        return data("readInput", ref, n) && StoreTable::readInputRegisters(ref, regs, n);
    }
    int readLongRegisters(int ref, long regs[], int n) override {
        return data("readLong", ref, n) && StoreTable::readLongRegisters(ref, regs, n);
    }
    int writeLongRegisters(int ref, const long regs[], int n) override {
        std::string values;
        // Logs each value in decimal, so 0x80000001 shows as -2147483647.
        for (int i = 0; i < n; ++i) values += ":" + std::to_string(regs[i]);
        return data("writeLong", ref, n, values) && StoreTable::writeLongRegisters(ref, regs, n);
    }
    int readCoils(int ref, std::uint8_t bits[], int n) override {
        return data("readCoils", ref, n) && StoreTable::readCoils(ref, bits, n);
    }
    int writeCoils(int ref, const std::uint8_t bits[], int n) override {
        std::string values = ":";
        // Logs one digit per coil, in reference order.
        for (int i = 0; i < n; ++i) values += std::to_string(bits[i]);
        return data("writeCoils", ref, n, values) && StoreTable::writeCoils(ref, bits, n);
    }
    int readInputDiscretes(int ref, std::uint8_t bits[], int n) override {
        return data("readDiscretes", ref, n) && StoreTable::readInputDiscretes(ref, bits, n);
    }
    int readFileRecord(int type, int fileNo, int record, std::int16_t regs[], int n) override {
        // The record number stands where the reference does, followed by type/file as the server
        // passed them.
        return data("readFile", record, n, ":" + std::to_string(type) + "/" + std::to_string(fileNo)) &&
               StoreTable::readFileRecord(type, fileNo, record, regs, n);
    }
    int writeFileRecord(int type, int fileNo, int record, const std::int16_t regs[],
                        int n) override {
        return data("writeFile", record, n, ":" + std::to_string(type) + "/" + std::to_string(fileNo)) &&
               StoreTable::writeFileRecord(type, fileNo, record, regs, n);
    }
    int readExceptionStatus() override {
        noArgs("status");
        return StoreTable::readExceptionStatus();
    }
    int reportSlaveId(std::uint8_t buf[], int capacity) override {
        noArgs("slaveId(" + std::to_string(capacity) + ")");
        return StoreTable::reportSlaveId(buf, capacity);
    }
    int reportRunIndicatorStatus() override {
        noArgs("run");
        return StoreTable::reportRunIndicatorStatus();
    }
    int readDeviceIdentification(int id, std::uint8_t buf[], int capacity) override {
        // A null buffer marks a probe; capacity must then be 0.
        if (buf == nullptr) {
            // Existence probes: counted, and they must run outside any bracket.
            EXPECT_FALSE(open_) << "probe inside a bracket";
            EXPECT_EQ(capacity, 0);
            ++probes;
            if (logProbes) add("probe" + std::to_string(id));
        } else {
            noArgs("object" + std::to_string(id) + "(" + std::to_string(capacity) + ")");
        }
        return StoreTable::readDeviceIdentification(id, buf, capacity);
    }

    bool refuse = false;
    int probes = 0;
    bool logProbes = false;

private:
    // Logs the name, reference, count and any values, then reports refusal as 0 or success as 1.
    int data(const std::string& name, int ref, int n, const std::string& values = "") {
        noArgs(name + "(" + std::to_string(ref) + "," + std::to_string(n) + values + ")");
        return refuse ? 0 : 1;
    }
    // Data operations run inside a bracket, with the server's request record handed over;
    // the run indicator is the one call made after its bracket.
    void noArgs(const std::string& entry) {
        // The run indicator is expected outside a bracket and every other call inside one; the
        // record is only checked for calls made inside.
        const bool outsideAllowed = entry == "run";
        EXPECT_EQ(open_, !outsideAllowed) << entry;
        if (!outsideAllowed) {
            EXPECT_EQ(requestContext, expected_) << entry;
        }
        add(entry);
    }
    // Each entry ends in a space, which take strips from the last one.
    void add(const std::string& entry) { log_ += entry + " "; }

    const RequestContext* expected_;
    std::string log_;
    bool open_ = false;
};

struct Recorded {
    const char* request;
    const char* calls;
};

void runRecorded(const std::vector<Recorded>& cases, bool refuse) {
    for (const Recorded& c : cases) {
        // The server is built before the table so the table can keep the address of its request
        // record.
        ProcessorServer server;
        RecordingTable table(&server.requestContext);
        table.refuse = refuse;
        ASSERT_EQ(server.mapDataTable(-1, &table), RESULT_SUCCESS);
        server.serve(hex(c.request));
        EXPECT_EQ(table.take(), c.calls) << c.request;
    }
}

TEST(RequestProcessor, CallingOrder) {
    // References in the log are the wire address plus one. Up to 62 registers the server tries
    // 32-bit registers first in a bracket of its own and falls back to 16-bit when readLong
    // declines; at 63 registers it does not try. fc22 reads and writes inside one bracket, fc23
    // writes then reads inside one. Each object read offers 245 bytes, 253 less the 8-byte header.
    // fc17 offers 250 bytes for the id and asks for the run indicator after its bracket. A
    // 125-register file read is made, and the request ends before the second sub-request.
    runRecorded(
        {
            {"01 01 00 09 00 03", "[ readCoils(10,3) ]"},
            {"01 02 00 00 07 D0", "[ readDiscretes(1,2000) ]"},
            // 16-bit ranges: readLongRegisters declines in a bracket of its own.
            {"01 03 00 00 00 0A", "[ readLong(1,10) ] [ readHolding(1,10) ]"},
            {"01 04 00 00 00 0A", "[ readLong(1,10) ] [ readInput(1,10) ]"},
            {"01 03 00 00 00 3E", "[ readLong(1,62) ] [ readHolding(1,62) ]"},
            {"01 03 00 00 00 3F", "[ readHolding(1,63) ]"},
            {"01 03 13 88 00 02", "[ readLong(5001,2) ]"},
            {"01 03 FF FF 00 01", "[ readLong(65536,1) ] [ readHolding(65536,1) ]"},
            {"01 05 00 02 FF 00", "[ writeCoils(3,1:1) ]"},
            {"01 05 00 02 00 00", "[ writeCoils(3,1:0) ]"},
            {"01 06 00 02 00 07", "[ writeHolding(3,1) ]"},
            {"01 0F 00 00 00 0A 02 CD 01", "[ writeCoils(1,10:1011001110) ]"},
            {"01 10 00 00 00 02 04 00 01 00 02", "[ writeHolding(1,2) ]"},
            {"01 10 13 88 00 02 08 80 00 00 01 7F FF FF FF",
             "[ writeLong(5001,2:-2147483647:2147483647) ]"},
            {"01 16 00 00 00 F2 00 25", "[ readHolding(1,1) writeHolding(1,1) ]"},
            {"01 17 00 00 00 02 00 05 00 01 02 BE EF", "[ writeHolding(6,1) readHolding(1,2) ]"},
            // Empty brackets around the quantity checks of 23, and none for the length check.
            {"01 17 00 00 00 00 00 05 00 01 02 BE EF", "[ ]"},
            {"01 17 00 00 00 01 00 05 00 00 00", "[ ]"},
            {"01 17 00 00 00 01 00 05 00 01 04 00 00 00 00", "[ ]"},
            {"01 17 00 00 00 01 00 05 00 01 02 BE", ""},
            {"01 07", "[ status ]"},
            {"01 11", "[ slaveId(250) ] run"},
            {"01 14 0E 06 00 04 00 01 00 02 06 00 04 00 0A 00 02",
             "[ readFile(1,2:6/4) ] [ readFile(10,2:6/4) ]"},
            // File and record numbers as sent; the reference type widened as a signed byte.
            {"01 14 07 FF FF FF FF FF 00 01", "[ readFile(65535,1:-1/65535) ]"},
            {"01 14 0E 06 00 04 00 00 00 7D 06 00 04 00 00 00 01", "[ readFile(0,125:6/4) ]"},
            {"01 15 12 06 00 04 00 00 00 01 11 11 06 00 04 00 05 00 01 22 22",
             "[ writeFile(0,1:6/4) ] [ writeFile(5,1:6/4) ]"},
            {"01 2B 0E 03 00",
             "[ object0(245) ] [ object1(245) ] [ object2(245) ] [ object3(245) ] "
             "[ object128(245) ] [ object129(245) ]"},
            {"01 2B 0E 02 00", "[ object0(245) ] [ object1(245) ] [ object2(245) ] [ object3(245) ]"},
            {"01 2B 0E 04 02", "[ object2(245) ]"},
            // Requests that need no data, or are refused before any access.
            {"01 08 00 00 00 00", ""},
            {"01 0B", ""},
            {"01 03 00 00 00 00", ""},
            {"01 03 00 00 00 01 00", ""},
            {"01 05 00 00 12 34", ""},
            {"01 0F 00 00 00 0A 01 FF", ""},
            {"01 10 00 00 00 03 08 00 00 00 00 00 00 00 00", ""},
            {"01 14 07 06 00 04 00 01 00 00", ""},
            {"01 2B 0E 01 03", ""},
        },
        false);
}

TEST(RequestProcessor, RefusalsCloseTheirBrackets) {
    // With every data operation refused, each bracket still closes. A refused 32-bit read falls
    // back to 16-bit, but a four-byte-per-register write is not tried again as 16-bit.
    runRecorded(
        {
            {"01 01 00 00 00 01", "[ readCoils(1,1) ]"},
            {"01 03 00 00 00 01", "[ readLong(1,1) ] [ readHolding(1,1) ]"},
            {"01 10 00 00 00 01 04 00 00 00 01", "[ writeLong(1,1:1) ]"},
            // A failed read ends mask write before its write-back.
            {"01 16 00 00 00 F2 00 25", "[ readHolding(1,1) ]"},
            {"01 17 00 00 00 02 00 05 00 01 02 BE EF", "[ writeHolding(6,1) ]"},
            // The first refused sub-request ends the request.
            {"01 14 0E 06 00 04 00 01 00 02 06 00 04 00 0A 00 02", "[ readFile(1,2:6/4) ]"},
            {"01 15 12 06 00 04 00 00 00 01 11 11 06 00 04 00 05 00 01 22 22",
             "[ writeFile(0,1:6/4) ]"},
        },
        true);
}

TEST(RequestProcessor, DeviceIdentificationProbesOutsideAnyBracket) {
    ProcessorServer server;
    RecordingTable table(&server.requestContext);
    ASSERT_EQ(server.mapDataTable(1, &table), RESULT_SUCCESS);
    table.logProbes = true;
    // Code 1 probes objects 0 to 128 before any bracket and stops at 128, the first id above 127,
    // then reads the three basic objects, each in its own bracket.
    server.serve(hex("01 2B 0E 01 00"));
    // The probe stops at the first object above 127.
    EXPECT_EQ(table.probes, 129);
    EXPECT_EQ(table.take(),
              "probe0 probe1 probe2 probe3 probe4 probe5 probe6 probe7 probe8 probe9 probe10 "
              "probe11 probe12 probe13 probe14 probe15 probe16 probe17 probe18 probe19 probe20 "
              "probe21 probe22 probe23 probe24 probe25 probe26 probe27 probe28 probe29 probe30 "
              "probe31 probe32 probe33 probe34 probe35 probe36 probe37 probe38 probe39 probe40 "
              "probe41 probe42 probe43 probe44 probe45 probe46 probe47 probe48 probe49 probe50 "
              "probe51 probe52 probe53 probe54 probe55 probe56 probe57 probe58 probe59 probe60 "
              "probe61 probe62 probe63 probe64 probe65 probe66 probe67 probe68 probe69 probe70 "
              "probe71 probe72 probe73 probe74 probe75 probe76 probe77 probe78 probe79 probe80 "
              "probe81 probe82 probe83 probe84 probe85 probe86 probe87 probe88 probe89 probe90 "
              "probe91 probe92 probe93 probe94 probe95 probe96 probe97 probe98 probe99 probe100 "
              "probe101 probe102 probe103 probe104 probe105 probe106 probe107 probe108 probe109 "
              "probe110 probe111 probe112 probe113 probe114 probe115 probe116 probe117 probe118 "
              "probe119 probe120 probe121 probe122 probe123 probe124 probe125 probe126 probe127 "
              "probe128 [ object0(245) ] [ object1(245) ] [ object2(245) ]");
}

TEST(RequestProcessor, RequestRecordIsHandedOverAndLeftAsFilled) {
    ProcessorServer server;
    RecordingTable table(&server.requestContext);
    ASSERT_EQ(server.mapDataTable(9, &table), RESULT_SUCCESS);
    // The fields set here are left as they are by serving; the test checks they are still there
    // afterwards.
    server.requestContext.transportKind = TRANSPORT_TCP;
    server.requestContext.slaveAddress = 9;
    server.requestContext.masterAddress = "10.0.0.7";
    server.requestContext.transactionId = 4321;

    // No request served yet: the table has no record. Refused requests hand none over.
    EXPECT_EQ(table.requestContext, nullptr);
    server.serve(hex("09 03 00 00 00 00"));
    server.serve(hex("09 08 00 00"));
    server.serve(hex("09 2B 0E 01 03"));  // probes only
    EXPECT_EQ(table.requestContext, nullptr);

    // The first request that reaches a data operation hands the server's record to the table.
    server.serve(hex("09 03 00 00 00 01"));
    EXPECT_EQ(table.requestContext, &server.requestContext);
    EXPECT_EQ(server.requestContext.transportKind, TRANSPORT_TCP);
    EXPECT_EQ(server.requestContext.slaveAddress, 9);
    EXPECT_STREQ(server.requestContext.masterAddress, "10.0.0.7");
    EXPECT_EQ(server.requestContext.transactionId, 4321);
}

}  // namespace
