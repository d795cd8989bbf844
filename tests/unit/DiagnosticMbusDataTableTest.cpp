/*
 * Checks DiagnosticMbusDataTable, a per-slave data table that logs each access to standard output
 * and keeps its registers and bits in stores of its own. printedBy captures that output, so each
 * test can match the exact log line along with the result and the buffer contents. The
 * table-driven tests run every register and bit access through perform against one shared set of
 * start and count cases, and every file record access against cases of its own. They then check
 * that refused reads leave the caller's buffer alone and that refused writes leave the store
 * alone. Other tests check which accesses share a store, that tables neither share nor inherit
 * data, and the fixed status, slave-id and identification answers.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "table/DiagnosticMbusDataTable.h"

// Runs body with standard output captured and returns what it printed.
template <class Body>
static std::string printedBy(Body&& body) {
    // A failing ASSERT inside body returns from that lambda only, so GetCapturedStdout still runs
    // and the capture is ended.
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// The six register and bit operations that share the reference range rule.
enum class Access { ReadHolding, WriteHolding, ReadInput, ReadCoils, WriteCoils, ReadDiscretes };

struct AccessInfo {
    Access access;
    const char* name;
    bool isWrite;
    bool isRegister;
};

// isWrite chooses whether the test checks the caller's buffer or the store. isRegister chooses
// between the register and bit buffers.
static const AccessInfo ACCESSES[] = {
    {Access::ReadHolding, "readHoldingRegisters", false, true},
    {Access::WriteHolding, "writeHoldingRegisters", true, true},
    {Access::ReadInput, "readInputRegisters", false, true},
    {Access::ReadCoils, "readCoils", false, false},
    {Access::WriteCoils, "writeCoils", true, false},
    {Access::ReadDiscretes, "readInputDiscretes", false, false},
};

// Register accesses use regs and bit accesses use bitCells. The final return is reached only for a
// value outside the enum.
static int perform(DiagnosticMbusDataTable& table, Access access, int startRef, std::int16_t* regs,
                   std::uint8_t* bitCells, int count) {
    switch (access) {
        case Access::ReadHolding:
            return table.readHoldingRegisters(startRef, regs, count);
        case Access::WriteHolding:
            return table.writeHoldingRegisters(startRef, regs, count);
        case Access::ReadInput:
            return table.readInputRegisters(startRef, regs, count);
        case Access::ReadCoils:
            return table.readCoils(startRef, bitCells, count);
        case Access::WriteCoils:
            return table.writeCoils(startRef, bitCells, count);
        case Access::ReadDiscretes:
            return table.readInputDiscretes(startRef, bitCells, count);
    }
    return -1;
}

// Reads one register with its log line swallowed. The -1 preset stays if the read is refused,
// which the EXPECT inside also reports.
static std::int16_t holdingAt(DiagnosticMbusDataTable& table, int ref) {
    std::int16_t value = -1;
    printedBy([&] { EXPECT_NE(table.readHoldingRegisters(ref, &value, 1), 0) << "ref " << ref; });
    return value;
}

// The 0xEE preset stays if the read is refused, since a stored bit reads as 0 or 1.
static std::uint8_t coilAt(DiagnosticMbusDataTable& table, int ref) {
    std::uint8_t value = 0xEE;
    printedBy([&] { EXPECT_NE(table.readCoils(ref, &value, 1), 0) << "ref " << ref; });
    return value;
}

TEST(DiagnosticMbusDataTable, ReferenceRangeOfRegisterAndBitAccesses) {
    struct Case {
        int startRef;
        int count;
        bool ok;
    };
    // References run from 1 to 65536, and the whole span must fit: 65412 + 125 - 1 and 63537 +
    // 2000 - 1 both end on 65536, and one start later goes past. A count of 2000 passes for
    // registers too. Starts or counts at INT_MAX would overflow an int sum and must still be
    // refused, as must a zero or negative start and a negative count.
    const Case cases[] = {
        {1, 125, true},
        {65536, 1, true},
        {65536, 2, false},
        {65412, 125, true},
        {65413, 125, false},
        {1, 2000, true},
        {63537, 2000, true},
        {63538, 2000, false},
        {0, 1, false},
        {-5, 10, false},
        {65537, 1, false},
        {INT_MAX, 2, false},
        {INT_MAX, INT_MAX, false},
        {1, -1, false},
        {1, INT_MIN, false},
    };
    constexpr std::int16_t REG_MARK = 0x5A5A;
    constexpr std::uint8_t BIT_MARK = 1;
    for (const AccessInfo& info : ACCESSES) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(info.name) + " from " + std::to_string(c.startRef) + ", " +
                         std::to_string(c.count));
            // A fresh table per case, so reads see zeros and earlier writes cannot leak in.
            DiagnosticMbusDataTable table(7);
            // Reads must leave the buffer alone when refused; writes store these marks.
            std::vector<std::int16_t> regs(2001, REG_MARK);
            std::vector<std::uint8_t> bitCells(2001, BIT_MARK);
            int result = 0;
            const std::string out = printedBy([&] {
                result =
                    perform(table, info.access, c.startRef, regs.data(), bitCells.data(), c.count);
            });
            // Logged first, whatever the outcome.
            EXPECT_EQ(out, "\rSlave   7: " + std::string(info.name) + " from " +
                               std::to_string(c.startRef) + ", " + std::to_string(c.count) +
                               " references\n");
            // A nonzero return means the access was accepted.
            EXPECT_EQ(result != 0, c.ok);
            if (!info.isWrite) {
                // An accepted read of a fresh store fills exactly count zeros.
                const std::size_t filled = c.ok ? static_cast<std::size_t>(c.count) : 0;
                for (std::size_t i = 0; i < regs.size(); ++i) {
                    if (info.isRegister) {
                        ASSERT_EQ(regs[i], i < filled ? 0 : REG_MARK) << "element " << i;
                    } else {
                        ASSERT_EQ(bitCells[i], i < filled ? 0 : BIT_MARK) << "element " << i;
                    }
                }
            } else {
                // The edges of the store: written exactly when the access covers them.
                for (int ref : {1, 65536}) {
                    const bool covered = c.ok && ref >= c.startRef && ref < c.startRef + c.count;
                    if (info.isRegister) {
                        // Reading back through holdingAt and coilAt also checks that both edges
                        // are readable.
                        EXPECT_EQ(holdingAt(table, ref), covered ? REG_MARK : 0) << "ref " << ref;
                    } else {
                        EXPECT_EQ(coilAt(table, ref), covered ? BIT_MARK : 0) << "ref " << ref;
                    }
                }
            }
        }
    }
}

TEST(DiagnosticMbusDataTable, LogLinePadsTheSlaveAddressToThreeColumns) {
    struct Case {
        int slave;
        const char* expected;
    };
    const Case cases[] = {
        {1, "\rSlave   1: readHoldingRegisters from 1, 10 references\n"},
        {42, "\rSlave  42: readHoldingRegisters from 1, 10 references\n"},
        {255, "\rSlave 255: readHoldingRegisters from 1, 10 references\n"},
    };
    for (const Case& c : cases) {
        DiagnosticMbusDataTable table(c.slave);
        // Left uninitialised, since an accepted read overwrites all ten.
        std::int16_t regs[10];
        EXPECT_EQ(printedBy([&] { EXPECT_NE(table.readHoldingRegisters(1, regs, 10), 0); }),
                  c.expected);
    }
}

TEST(DiagnosticMbusDataTable, RegistersInputsAndFilesShareOneStore) {
    DiagnosticMbusDataTable table(1);
    // requestContext starts null.
    EXPECT_EQ(table.requestContext, nullptr);
    std::int16_t value = 1234;
    std::int16_t readBack[3] = {};
    const std::string out = printedBy([&] {
        ASSERT_NE(table.writeHoldingRegisters(10, &value, 1), 0);
        // Input registers read from the holding store: a write to ref 10 shows at index 1 of a
        // read from 9.
        ASSERT_NE(table.readInputRegisters(9, readBack, 3), 0);
        EXPECT_EQ(readBack[0], 0);
        EXPECT_EQ(readBack[1], 1234);
        EXPECT_EQ(readBack[2], 0);
        // Files 3 and 4 both map onto the same store, with record n at ref n+1, so record 9 is ref
        // 10.
        for (int file : {3, 4}) {
            std::int16_t record = 0;
            ASSERT_NE(table.readFileRecord(6, file, 9, &record, 1), 0);
            EXPECT_EQ(record, 1234) << "file " << file;
        }
        // And back: a file record write shows in the registers, negative values intact.
        std::int16_t records[2] = {-1, INT16_MIN};
        // Records 65534 and 65535 are refs 65535 and 65536, the last two of the store.
        ASSERT_NE(table.writeFileRecord(6, 4, 65534, records, 2), 0);
        std::int16_t top[2] = {};
        ASSERT_NE(table.readHoldingRegisters(65535, top, 2), 0);
        EXPECT_EQ(top[0], -1);
        EXPECT_EQ(top[1], INT16_MIN);
    });
    // One line per call, in call order. File accesses also name their reference type and file.
    EXPECT_EQ(out,
              "\rSlave   1: writeHoldingRegisters from 10, 1 references\n"
              "\rSlave   1: readInputRegisters from 9, 3 references\n"
              "\rSlave   1: readFileRecord type 6, file 3 from 9, 1 references\n"
              "\rSlave   1: readFileRecord type 6, file 4 from 9, 1 references\n"
              "\rSlave   1: writeFileRecord type 6, file 4 from 65534, 2 references\n"
              "\rSlave   1: readHoldingRegisters from 65535, 2 references\n");
}

TEST(DiagnosticMbusDataTable, CoilsAndInputDiscretesShareOneStore) {
    DiagnosticMbusDataTable table(1);
    const std::uint8_t on[] = {1, 0, 1};
    std::uint8_t discretes[5] = {};
    printedBy([&] {
        // Coils 5 to 7 get 1, 0 and 1. Discretes read from 4 cover refs 4 to 8.
        ASSERT_NE(table.writeCoils(5, on, 3), 0);
        ASSERT_NE(table.readInputDiscretes(4, discretes, 5), 0);
    });
    const std::uint8_t expected[] = {0, 1, 0, 1, 0};
    EXPECT_EQ(0, std::memcmp(discretes, expected, sizeof expected));
    EXPECT_EQ(coilAt(table, 7), 1);
}

TEST(DiagnosticMbusDataTable, FileRecordChecks) {
    struct Case {
        int refType;
        int fileNo;
        int recordNo;
        int count;
        bool ok;
    };
    // Only reference type 6 and files 3 and 4 are accepted. Records start at 0, and record + count
    // may reach 65536 but not pass it: 65535 + 1 and 65411 + 125 fit, while 65535 + 2 and 65412 +
    // 125 do not.
    const Case cases[] = {
        {6, 3, 0, 1, true},       {6, 4, 65535, 1, true},    {6, 4, 65535, 2, false},
        {6, 3, 65411, 125, true}, {6, 3, 65412, 125, false}, {5, 3, 0, 1, false},
        {7, 4, 0, 1, false},      {-122, 4, 0, 1, false},    {6, 2, 0, 1, false},
        {6, 5, 0, 1, false},      {6, 0, 0, 1, false},       {6, 65535, 0, 1, false},
        {6, 3, -1, 1, false},     {6, 3, INT_MAX, 1, false}, {6, 3, 0, -1, false},
    };
    for (const Case& c : cases) {
        for (const bool write : {false, true}) {
            SCOPED_TRACE((write ? "write" : "read") + std::string(" type ") +
                         std::to_string(c.refType) + ", file " + std::to_string(c.fileNo) +
                         " from " + std::to_string(c.recordNo) + ", " + std::to_string(c.count));
            DiagnosticMbusDataTable table(12);
            // 126 entries, one past the largest count, each marked -7.
            std::int16_t buf[126];
            std::fill(std::begin(buf), std::end(buf), std::int16_t{-7});
            int result = 0;
            const std::string out = printedBy([&] {
                result = write
                             ? table.writeFileRecord(c.refType, c.fileNo, c.recordNo, buf, c.count)
                             : table.readFileRecord(c.refType, c.fileNo, c.recordNo, buf, c.count);
            });
            EXPECT_EQ(out, std::string("\rSlave  12: ") + (write ? "write" : "read") +
                               "FileRecord type " + std::to_string(c.refType) + ", file " +
                               std::to_string(c.fileNo) + " from " + std::to_string(c.recordNo) +
                               ", " + std::to_string(c.count) + " references\n");
            EXPECT_EQ(result != 0, c.ok);
            if (write) {
                // Refused writes leave the store alone, at the records they named as well.
                const int probe = c.recordNo >= 0 && c.recordNo < 65536 ? c.recordNo + 1 : 1;
                // Accepted writes put -7 there. Refused ones, including {6, 4, 65535, 2} whose
                // first record is in range, leave 0.
                EXPECT_EQ(holdingAt(table, probe), c.ok ? -7 : 0);
                // Ref 65536 is written only when the records end exactly there.
                EXPECT_EQ(holdingAt(table, 65536), c.ok && c.recordNo + c.count == 65536 ? -7 : 0);
            } else {
                // Accepted reads fill count zeros, and refused ones leave every -7.
                const int filled = c.ok ? c.count : 0;
                for (int i = 0; i < 126; ++i)
                    ASSERT_EQ(buf[i], i < filled ? 0 : -7) << "element " << i;
            }
        }
    }
}

TEST(DiagnosticMbusDataTable, TablesOfDifferentSlavesDoNotShareStores) {
    DiagnosticMbusDataTable slave1(1);
    DiagnosticMbusDataTable slave2(2);
    const std::int16_t regs[] = {11, 12, 13};
    const std::uint8_t on[] = {1, 1, 1};
    printedBy([&] {
        ASSERT_NE(slave1.writeHoldingRegisters(1, regs, 3), 0);
        // Coils 65534 to 65536, the top of the bit store.
        ASSERT_NE(slave1.writeCoils(65534, on, 3), 0);
    });
    // slave2 sees none of slave1's writes, which slave1 itself reads back.
    for (int ref : {1, 2, 3}) EXPECT_EQ(holdingAt(slave2, ref), 0);
    for (int ref : {65534, 65535, 65536}) EXPECT_EQ(coilAt(slave2, ref), 0);
    EXPECT_EQ(holdingAt(slave1, 3), 13);
    EXPECT_EQ(coilAt(slave1, 65536), 1);
}

// A table created after others were destroyed starts at zero, whatever they had written:
// its store may be one that an earlier table used.
TEST(DiagnosticMbusDataTable, NewTablesStartAtZeroAfterOthersWereDestroyed) {
    constexpr int TABLES = 300;  // more than one batch of stores
    std::vector<std::unique_ptr<DiagnosticMbusDataTable>> tables;
    for (int i = 0; i < TABLES; ++i)
        tables.push_back(std::make_unique<DiagnosticMbusDataTable>(i % 256));
    std::vector<std::int16_t> ones(125, 1);
    std::vector<std::uint8_t> onBits(2000, 1);
    printedBy([&] {
        for (auto& table : tables) {
            // Both ends of each store are filled: registers 1 to 125 and 65412 to 65536, and bits
            // 1 to 2000 and 63537 to 65536.
            ASSERT_NE(table->writeHoldingRegisters(1, ones.data(), 125), 0);
            ASSERT_NE(table->writeHoldingRegisters(65412, ones.data(), 125), 0);
            ASSERT_NE(table->writeCoils(1, onBits.data(), 2000), 0);
            ASSERT_NE(table->writeCoils(63537, onBits.data(), 2000), 0);
        }
    });
    // Destroys every table before the new ones are made.
    tables.clear();
    for (int i = 0; i < TABLES; ++i)
        tables.push_back(std::make_unique<DiagnosticMbusDataTable>(i % 256));
    std::vector<std::int16_t> regs(125);
    std::vector<std::uint8_t> bitCells(2000);
    printedBy([&] {
        for (auto& table : tables) {
            // The new tables must read zeros at both filled ends.
            for (int start : {1, 65412}) {
                ASSERT_NE(table->readHoldingRegisters(start, regs.data(), 125), 0);
                for (std::int16_t v : regs) ASSERT_EQ(v, 0) << "registers from " << start;
            }
            for (int start : {1, 63537}) {
                ASSERT_NE(table->readCoils(start, bitCells.data(), 2000), 0);
                for (std::uint8_t v : bitCells) ASSERT_EQ(v, 0) << "bits from " << start;
            }
        }
    });
}

TEST(DiagnosticMbusDataTable, ExceptionStatusAndRunIndicator) {
    DiagnosticMbusDataTable table(3);
    const std::string out = printedBy([&] {
        // Two calls return the same 0x55, so reading the status does not change it, and each call
        // still logs.
        EXPECT_EQ(table.readExceptionStatus(), 0x55);
        EXPECT_EQ(table.readExceptionStatus(), 0x55);
        EXPECT_EQ(table.reportRunIndicatorStatus(), 1);
    });
    EXPECT_EQ(out,
              "\rSlave   3: readExceptionStatus\n"
              "\rSlave   3: readExceptionStatus\n"
              "\rSlave   3: reportRunIndicatorStatus\n");
}

TEST(DiagnosticMbusDataTable, ReportSlaveIdIsABoundedCopyWithoutLogLine) {
    struct Case {
        int capacity;
        int expectedResult;
        const char* expectedBytes;  // what lands in the first capacity bytes
    };
    // The value is 7 bytes. Capacities above 7 get the text followed by zeros up to the capacity,
    // and exactly 7 gets no terminating zero. Smaller capacities get a truncated copy and that
    // count back, and zero or negative ones write nothing and return 0.
    const Case cases[] = {
        {250, 7, "Vantrel"},                     // then zeros up to 250
        {8, 7, "Vantrel"},   {7, 7, "Vantrel"},  // no room for a terminating zero: none written
        {3, 3, "Van"},                           // never reports more bytes than it wrote
        {0, 0, ""},          {-1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        DiagnosticMbusDataTable table(4);
        std::uint8_t buf[260];
        std::memset(buf, 0xEE, sizeof buf);
        int result = -1;
        // This call writes no log line, unlike the other accesses.
        EXPECT_EQ(printedBy([&] { result = table.reportSlaveId(buf, c.capacity); }), "");
        EXPECT_EQ(result, c.expectedResult);
        const std::size_t textLen = std::strlen(c.expectedBytes);
        EXPECT_EQ(0, std::memcmp(buf, c.expectedBytes, textLen));
        // Bytes from the end of the text up to the capacity must be zero, and the byte one past
        // the capacity must keep its 0xEE.
        const int written = c.capacity > 0 ? c.capacity : 0;
        for (int i = static_cast<int>(textLen); i < written; ++i)
            ASSERT_EQ(buf[i], 0) << "byte " << i;
        EXPECT_EQ(buf[written], 0xEE) << "wrote beyond its capacity";
    }
}

TEST(DiagnosticMbusDataTable, DeviceIdentificationObjects) {
    struct Case {
        int objId;
        const char* logName;
        const char* value;
    };
    const Case cases[] = {
        {0, "VendorName", "Halvorn"},         {1, "ProductCode", "QX-7A21"},
        {2, "MajorMinorRevision", "2.8.3.0"}, {3, "VendorUrl", "https://www.halvorn.example"},
        {4, "ProductName", "Vantrel"},        {5, "ModelName", "Plexoran"},
        {6, "UserApplicationName", "kelvro"},
    };
    // The four identity strings supply objects 0, 3, 2 and 6, in that order; objects 1, 4 and 5
    // are fixed.
    const DeviceIdentity identity{"Halvorn", "https://www.halvorn.example", "2.8.3.0", "kelvro"};
    DiagnosticMbusDataTable table(9, identity);
    for (const Case& c : cases) {
        SCOPED_TRACE("object " + std::to_string(c.objId));
        const int len = static_cast<int>(std::strlen(c.value));
        // Probe: the length only, no line.
        int result = -1;
        // A null buffer with zero capacity returns the value's length and logs nothing.
        EXPECT_EQ(printedBy([&] { result = table.readDeviceIdentification(c.objId, nullptr, 0); }),
                  "");
        EXPECT_EQ(result, len);

        std::uint8_t buf[250];
        std::memset(buf, 0xEE, sizeof buf);
        // A real fetch logs the object's name and zero-fills the rest of the 245 bytes, but goes
        // no further.
        EXPECT_EQ(printedBy([&] { result = table.readDeviceIdentification(c.objId, buf, 245); }),
                  "\rSlave   9: readDeviceIdentification " + std::string(c.logName) + "\n");
        EXPECT_EQ(result, len);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), len), c.value);
        for (int i = len; i < 245; ++i) ASSERT_EQ(buf[i], 0) << "byte " << i;
        EXPECT_EQ(buf[245], 0xEE);

        // A short buffer gets a bounded copy; the result is still the value's full length.
        std::memset(buf, 0xEE, sizeof buf);
        printedBy([&] { result = table.readDeviceIdentification(c.objId, buf, 4); });
        // Unlike reportSlaveId, the result stays the full length although only 4 bytes were
        // copied.
        EXPECT_EQ(result, len);
        EXPECT_EQ(0, std::memcmp(buf, c.value, 4));
        EXPECT_EQ(buf[4], 0xEE);
    }
}

TEST(DiagnosticMbusDataTable, CustomObjectIsOneHundredBytes) {
    DiagnosticMbusDataTable table(9);
    int result = -1;
    // Object 128 is a 100-byte value: a text followed by zeros.
    EXPECT_EQ(printedBy([&] { result = table.readDeviceIdentification(128, nullptr, 0); }), "");
    EXPECT_EQ(result, 100);

    std::uint8_t buf[250];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(printedBy([&] { result = table.readDeviceIdentification(128, buf, 245); }),
              "\rSlave   9: readDeviceIdentification CustomObject 128\n");
    EXPECT_EQ(result, 100);
    EXPECT_EQ(0, std::memcmp(buf, "Custom data 123", 15));
    for (int i = 15; i < 100; ++i) ASSERT_EQ(buf[i], 0) << "byte " << i;
    // Bytes past 100 keep 0xEE although the buffer holds 245.
    for (int i = 100; i < 250; ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;

    // Never more than the buffer holds.
    std::memset(buf, 0xEE, sizeof buf);
    printedBy([&] { result = table.readDeviceIdentification(128, buf, 10); });
    EXPECT_EQ(result, 100);
    EXPECT_EQ(0, std::memcmp(buf, "Custom dat", 10));
    EXPECT_EQ(buf[10], 0xEE);
}

TEST(DiagnosticMbusDataTable, OtherObjectsDoNotExist) {
    DiagnosticMbusDataTable table(9);
    // Neighbours of the valid ids 0 to 6 and 128, plus -1 and 256; 256 is refused although its low
    // byte would be 0.
    for (int objId : {7, 8, 126, 127, 129, 200, 255, -1, 256}) {
        std::uint8_t buf[245];
        std::memset(buf, 0xEE, sizeof buf);
        int probe = -1;
        int fetch = -1;
        const std::string out = printedBy([&] {
            probe = table.readDeviceIdentification(objId, nullptr, 0);
            fetch = table.readDeviceIdentification(objId, buf, 245);
        });
        // Both the probe and the fetch return 0, print nothing and leave the buffer untouched.
        EXPECT_EQ(probe, 0) << "object " << objId;
        EXPECT_EQ(fetch, 0) << "object " << objId;
        EXPECT_EQ(out, "") << "object " << objId;
        for (std::uint8_t b : buf) ASSERT_EQ(b, 0xEE) << "object " << objId;
    }
}
