#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/units/UnitList.h"
#include "app/images/ValuesFile.h"

namespace {

// Two units' stores (1 and 200), zero at first; the others are absent.
struct TwoUnits {
    std::unique_ptr<DiagnosticStore> one = std::make_unique<DiagnosticStore>();
    std::unique_ptr<DiagnosticStore> two = std::make_unique<DiagnosticStore>();
    DiagnosticStore* stores[ValuesFile::UNIT_COUNT] = {};

    TwoUnits() {
        std::memset(one.get(), 0, sizeof *one);
        std::memset(two.get(), 0, sizeof *two);
        stores[1] = one.get();
        stores[200] = two.get();
    }
    std::string exported() const {
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* out = open_memstream(&text, &size);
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
    for (int i = 0; i < 12; ++i) units.one->registers[100 + i] = static_cast<std::int16_t>(i + 1);
    units.one->registers[65535] = -2;
    // Any non-zero cell reads as on, so it is written as 1.
    units.two->bits[0] = 0xFF;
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

TEST(UnitList, FormatsRunsOfThreeOrMoreAsRanges) {
    UnitList units;
    ASSERT_TRUE(units.parse("9,1,2,4-6,255,253,254,007"));
    EXPECT_EQ(units.format(), "1,2,4-7,9,253-255");
    ASSERT_TRUE(units.parse("0-255"));
    EXPECT_EQ(units.format(), "0-255");
    EXPECT_FALSE(units.parse("3-"));
    EXPECT_EQ(units.format(), "0-255");
}
