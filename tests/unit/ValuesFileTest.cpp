/*
 * Tests ValuesFile, which reads unit/kind/reference/value lines, applies them to per-unit stores
 * and exports stores back to that text, and also tests UnitList's parsing and formatting. TwoUnits
 * gives zeroed stores for units 1 and 200 and captures ValuesFile::write output through an
 * in-memory stream. Each test parses or reads text, applies it, and then checks the cells, the
 * exported text or the reported error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/images/ValuesFile.h"
#include "app/units/UnitList.h"

namespace {

// Two units' stores (1 and 200), zero at first; the others are absent.
struct TwoUnits {
    std::unique_ptr<DiagnosticStore> one = std::make_unique<DiagnosticStore>();
    std::unique_ptr<DiagnosticStore> two = std::make_unique<DiagnosticStore>();
    // Indexed by unit number; every entry except 1 and 200 stays null.
    DiagnosticStore* stores[ValuesFile::UNIT_COUNT] = {};

    TwoUnits() {
        // Zeroing here makes every register and bit start at 0 whatever DiagnosticStore's
        // constructor does.
        std::memset(one.get(), 0, sizeof *one);
        std::memset(two.get(), 0, sizeof *two);
        stores[1] = one.get();
        stores[200] = two.get();
    }
    std::string exported() const {
        char* text = nullptr;
        std::size_t size = 0;
        // open_memstream writes into a malloc'd buffer whose pointer and size are only valid after
        // fclose, so the buffer is freed after being copied.
        std::FILE* out = open_memstream(&text, &size);
        // The array of pointers converts implicitly to the pointer-to-const form that write takes.
        const DiagnosticStore* const* constStores = stores;
        ValuesFile::write(out, constStores);
        std::fclose(out);
        std::string result(text, size);
        std::free(text);
        return result;
    }
};

}  // namespace

TEST(ValuesFile, LinesAreAppliedInOrderWithRangesSignsAndHex) {
    ValuesFile values;
    ASSERT_TRUE(
        values.parse("1 reg 1-4 0x7FFF\n1 reg 2 -1 0X10\t# c\r\n\n200 bit 65536 1\n"
                     "1 bit 3-5 1\n1 bit 4 0"));
    TwoUnits units;
    // References are 1-based and later lines override earlier ones: "1 reg 2 -1 0X10" puts -1 and
    // 16 into registers[1] and [2] over the 0x7FFF of "1-4". "1 bit 3-5 1" then "1 bit 4 0" leaves
    // bits {0,0,1,0,1,0}.
    values.applyTo(units.stores);
    EXPECT_EQ(units.one->registers[0], 0x7FFF);
    EXPECT_EQ(units.one->registers[1], -1);
    EXPECT_EQ(units.one->registers[2], 16);
    EXPECT_EQ(units.one->registers[3], 0x7FFF);
    EXPECT_EQ(units.one->registers[4], 0);
    EXPECT_EQ(units.two->bits[65535], 1);
    const std::uint8_t bits[] = {0, 0, 1, 0, 1, 0};
    EXPECT_EQ(std::memcmp(units.one->bits, bits, sizeof bits), 0);
}

TEST(ValuesFile, ExportWritesRunsOfTenRegistersAndBitRangesAsTheyRead) {
    TwoUnits units;
    // Registers 100..111 are references 101..112, so twelve values split into a run of ten from
    // 101 and a run of two from 111.
    for (int i = 0; i < 12; ++i) units.one->registers[100 + i] = static_cast<std::int16_t>(i + 1);
    // The export writes -2 as its unsigned 16-bit form, 65534.
    units.one->registers[65535] = -2;
    // Any non-zero cell reads as on, so it is written as 1.
    units.two->bits[0] = 0xFF;
    // Indices 9..11 are exported as the 1-based range 10-12.
    units.two->bits[9] = units.two->bits[10] = units.two->bits[11] = 1;
    EXPECT_EQ(units.exported(),
              "# UNIT reg|bit REFERENCE VALUE...  (kelvro values file)\n"
              "1 reg 101 1 2 3 4 5 6 7 8 9 10\n"
              "1 reg 111 11 12\n"
              "1 reg 65536 65534\n"
              "200 bit 1 1\n"
              "200 bit 10-12 1\n");
}

TEST(ValuesFile, ReadNamesTheFileAndLine) {
    ValuesFile values;
    EXPECT_FALSE(values.read("/nonexistent/seed.txt"));
    EXPECT_EQ(values.errorText(), "/nonexistent/seed.txt: No such file or directory");
    EXPECT_FALSE(values.parse("1 reg 1 1\n\n1 reg 1 70000\n"));
    EXPECT_EQ(values.lineNumber(), 3);
    EXPECT_EQ(values.problem(), "value 70000 is out of range -32768 to 65535");
}

// Separate tables: each kind goes to its ModelStore array ("reg" and "bit" to holding
// registers and coils), and the export names them by array.
TEST(ValuesFile, SeparateKindsWriteTheirArraysAndExportByArray) {
    ValuesFile values;
    ASSERT_TRUE(
        values.parse("3 coil 1-2 1\n3 bit 3 1\n3 discrete 65536 1\n3 input 1 -1\n"
                     "3 holding 10 7 8\n3 reg 12 9\n3 long 10 0x1122\n",
                     ValuesFile::Kinds::SEPARATE));
    // One unit held as a flat word array; the callback returns where each run's first reference
    // lives in that array.
    std::vector<std::uint16_t> unit(ModelStore::WORD_COUNT);
    values.applyTo([&unit](const ValuesFile::Run& run) {
        return unit.data() + ModelStore::word(ValuesFile::arrayOf(run.kind), run.firstRef - 1);
    });
    const std::uint16_t* units[ValuesFile::UNIT_COUNT] = {};
    units[3] = unit.data();
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    // "coil 1-2" and "bit 3" share the coil array and export as one "coil 1-3" run. "reg 12"
    // continues "holding 10 7 8". Input -1 reads back as 65535, and 0x1122 reads back as 4386.
    ValuesFile::write(out, units);
    std::fclose(out);
    const std::string exported(text, size);
    std::free(text);
    EXPECT_EQ(exported,
              "# UNIT coil|discrete|input|holding|long REFERENCE VALUE...  (kelvro values file)\n"
              "3 coil 1-3 1\n"
              "3 discrete 65536 1\n"
              "3 input 1 65535\n"
              "3 holding 10 7 8 9\n"
              "3 long 10 4386\n");
}

TEST(ValuesFile, SeparateKindsOnlyWhereAModelServes) {
    struct Case {
        const char* text;
        ValuesFile::Kinds kinds;
        const char* problem;
    };
    // SHARED accepts only reg and bit, so coil and long are refused there but parse under
    // SEPARATE.
    const Case cases[] = {
        {"1 coil 1 1\n", ValuesFile::Kinds::SHARED, "unknown kind coil (reg or bit)"},
        {"1 long 1 1\n", ValuesFile::Kinds::SHARED, "unknown kind long (reg or bit)"},
        {"1 coils 1 1\n", ValuesFile::Kinds::SEPARATE,
         "unknown kind coils (reg, bit, coil, discrete, input, holding or long)"},
        {"1 discrete 1 2\n", ValuesFile::Kinds::SEPARATE, "bit value 2 is not 0 or 1"},
        {"1 coil 1\n", ValuesFile::Kinds::SEPARATE, "expected UNIT KIND REFERENCE VALUE..."},
        {"1 input 1 65536\n", ValuesFile::Kinds::SEPARATE,
         "value 65536 is out of range -32768 to 65535"},
    };
    for (const Case& c : cases) {
        ValuesFile values;
        EXPECT_FALSE(values.parse(c.text, c.kinds)) << c.text;
        EXPECT_EQ(values.problem(), c.problem) << c.text;
    }
}

// check() names the file and line of the first run refused, as a parse error does.
TEST(ValuesFile, CheckNamesTheLineOfTheFirstRefusedRun) {
    char path[] = "/tmp/kelvro-values-XXXXXX";
    // mkstemp rewrites the X's in path, so the expected error text is built from the final name.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "# seed\n1 holding 1 5\n\n2 coil 4-6 1\n2 coil 9 1\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    ValuesFile values;
    const bool read = values.read(path, ValuesFile::Kinds::SEPARATE);
    // Unlinking before the assertion removes the file even when read fails.
    unlink(path);
    ASSERT_TRUE(read);
    EXPECT_FALSE(values.check([](const ValuesFile::Run& run) {
        return run.unit == 2
                   ? "coils " + std::to_string(run.firstRef) + " + " + std::to_string(run.count)
                   : std::string();
    }));
    EXPECT_EQ(values.errorText(), std::string(path) + ":4: coils 4 + 3");
}

TEST(UnitList, FormatsRunsOfThreeOrMoreAsRanges) {
    UnitList units;
    // Entries may be unordered; "007" reads as 7 and extends 4-6 to 4-7, while the pair 1,2 stays
    // listed.
    ASSERT_TRUE(units.parse("9,1,2,4-6,255,253,254,007"));
    EXPECT_EQ(units.format(), "1,2,4-7,9,253-255");
    ASSERT_TRUE(units.parse("0-255"));
    EXPECT_EQ(units.format(), "0-255");
    // A refused parse keeps the previous list, as the next check shows.
    EXPECT_FALSE(units.parse("3-"));
    EXPECT_EQ(units.format(), "0-255");
}
