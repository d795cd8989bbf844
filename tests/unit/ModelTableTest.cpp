// The model table behind the real request processor: request bytes to reply bytes for a
// small device built in code, the access rules, two unit ids of one map, the log lines, and
// the models the map refuses to build.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/model/ModelMap.h"
#include "app/model/ModelTable.h"
#include "table/DiagnosticMbusDataTable.h"
#include "tests/unit/ProcessorTestSupport.h"

namespace {

ModelPoint point(const char* name, PointTable table, std::uint16_t address, PointType type,
                 double value, bool writable) {
    ModelPoint p;
    p.name = name;
    p.table = table;
    p.address = address;
    p.type = type;
    p.value = value;
    p.writable = writable;
    p.order.size = 4;  // ABCD
    return p;
}

constexpr auto HR = PointTable::HOLDING_REGISTERS;
constexpr auto IR = PointTable::INPUT_REGISTERS;
constexpr auto CO = PointTable::COILS;
constexpr auto DI = PointTable::DISCRETE_INPUTS;

// Holding: 0 u16 rw, 1 u16 ro, 2-3 u32 rw, 5 bits 0 and 3, 10-12 "ABC", 100 and 101
// 32-bit registers (CDAB rw, ABCD ro). Input 0 i16 at scale 0.1. Coils 0 rw, 1 ro, 2 rw;
// discrete input 0.
UnitModel strictDevice() {
    UnitModel unit;
    unit.points = {
        point("setpoint", HR, 0, PointType::U16, 0x1234, true),
        point("status", HR, 1, PointType::U16, 7, false),
        point("total", HR, 2, PointType::U32, 0x11223344, true),
        point("run", HR, 5, PointType::BIT, 1, true),
        point("alarm", HR, 5, PointType::BIT, 1, true),
        point("tag", HR, 10, PointType::STRING, 0, false),
        point("flow", HR, 100, PointType::U32, 0x11223344, true),
        point("level", HR, 101, PointType::I32, -2, false),
        point("temperature", IR, 0, PointType::I16, -5, false),
        point("pump", CO, 0, PointType::BOOL, 1, true),
        point("interlock", CO, 1, PointType::BOOL, 0, false),
        point("valve", CO, 2, PointType::BOOL, 1, true),
        point("door", DI, 0, PointType::BOOL, 1, false),
    };
    unit.points[4].bit = 3;
    unit.points[5].registers = 3;
    unit.points[5].text = "ABC";
    unit.points[6].longRegister = true;
    unit.points[6].order = {{2, 3, 0, 1}, 4};  // CDAB
    unit.points[7].longRegister = true;
    unit.points[8].scale = 0.1;
    unit.identification = {"Acme", "PX-1", "2.0", "", "", ""};
    unit.slaveIdText = "Acme PX-1";
    return unit;
}

// Zeros in gaps, splits refused, input registers and discrete inputs aliased, refused
// writes answered with exception 04.
UnitModel lenientDevice() {
    UnitModel unit;
    unit.points = {
        point("total", HR, 0, PointType::U32, 0x11223344, true),
        point("count", IR, 2, PointType::U16, 5, false),  // filed with holding registers
        point("pump", CO, 0, PointType::BOOL, 1, true),
    };
    unit.gaps = GapPolicy::ZERO;
    unit.splits = SplitPolicy::REFUSE;
    unit.inputRegistersAreHolding = true;
    unit.discreteInputsAreCoils = true;
    unit.writeException = 4;
    return unit;
}

struct Exchange {
    const char* request;
    const char* reply;
};

// Each case runs in order against one fresh table, so writes show in the reads after them.
void runExchanges(const UnitModel& unit, const std::vector<Exchange>& exchanges) {
    ModelMap map;
    ASSERT_EQ(ModelMap::build(unit, map), "");
    ModelTable table(map, 1);
    ProcessorServer server;
    ASSERT_EQ(server.mapDataTable(-1, &table), RESULT_SUCCESS);
    // The access lines are put aside; so would be a failure's message, hence the replies
    // are compared afterwards.
    std::vector<std::string> replies;
    testing::internal::CaptureStdout();
    for (const Exchange& e : exchanges) replies.push_back(toHex(server.serve(hex(e.request))));
    testing::internal::GetCapturedStdout();
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        EXPECT_EQ(replies[i], toHex(hex(exchanges[i].reply))) << "request " << exchanges[i].request;
    }
}

TEST(ModelTable, StrictDevice) {
    runExchanges(strictDevice(),
                 {
                     // Reads, gaps, a value read in part.
                     {"01 03 00 00 00 02", "01 03 04 12 34 00 07"},
                     {"01 03 00 02 00 02", "01 03 04 11 22 33 44"},
                     {"01 03 00 03 00 01", "01 03 02 33 44"},
                     {"01 03 00 04 00 01", "01 83 02"},
                     {"01 03 00 03 00 02", "01 83 02"},
                     {"01 03 00 05 00 01", "01 03 02 00 09"},
                     {"01 03 00 0A 00 03", "01 03 06 41 42 43 00 00 00"},
                     {"01 03 FF FF 00 01", "01 83 02"},
                     {"01 04 00 00 00 01", "01 04 02 FF CE"},
                     {"01 04 00 02 00 01", "01 84 02"},
                     {"01 01 00 00 00 03", "01 01 01 05"},
                     {"01 01 00 00 00 04", "01 81 02"},
                     {"01 02 00 00 00 01", "01 02 01 01"},
                     {"01 02 00 01 00 01", "01 82 02"},
                     // Writes: read-only and unmapped refused, a refused multi-write
                     // changes nothing.
                     {"01 06 00 00 AB CD", "01 06 00 00 AB CD"},
                     {"01 06 00 01 00 01", "01 86 02"},
                     {"01 06 00 04 00 01", "01 86 02"},
                     {"01 10 00 00 00 02 04 11 11 22 22", "01 90 02"},
                     {"01 10 00 02 00 03 06 00 01 00 02 00 03", "01 90 02"},
                     {"01 03 00 00 00 04", "01 03 08 AB CD 00 07 11 22 33 44"},
                     {"01 10 00 02 00 02 04 00 01 00 02", "01 10 00 02 00 02"},
                     {"01 03 00 02 00 02", "01 03 04 00 01 00 02"},
                     {"01 16 00 05 FF FE 00 00", "01 16 00 05 FF FE 00 00"},
                     {"01 03 00 05 00 01", "01 03 02 00 08"},
                     {"01 05 00 01 FF 00", "01 85 02"},
                     {"01 0F 00 00 00 02 01 00", "01 8F 02"},
                     {"01 05 00 00 00 00", "01 05 00 00 00 00"},
                     {"01 01 00 00 00 03", "01 01 01 04"},
                     // 32-bit registers: served whole, not as 16-bit halves.
                     {"01 03 00 64 00 02", "01 03 08 33 44 11 22 FF FF FF FE"},
                     // Holding registers' 32-bit registers are not input registers.
                     {"01 04 00 65 00 01", "01 84 02"},
                     {"01 03 00 64 00 03", "01 83 02"},
                     {"01 06 00 64 00 01", "01 86 02"},
                     {"01 10 00 64 00 01 04 00 00 00 2A", "01 10 00 64 00 01"},
                     {"01 10 00 64 00 02 08 00 00 00 01 00 00 00 02", "01 90 02"},
                     {"01 03 00 64 00 02", "01 03 08 00 00 00 2A FF FF FF FE"},
                     {"01 10 00 02 00 01 04 00 00 00 01", "01 90 02"},
                     // Identification, FC 17 and the functions a model has no data for.
                     {"01 2B 0E 01 00",
                      "01 2B 0E 01 81 00 00 03 00 04 41 63 6D 65 01 04 50 58 2D 31 02 03 32 2E 30"},
                     {"01 2B 0E 04 03", "01 AB 02"},
                     {"01 11", "01 11 0A 41 63 6D 65 20 50 58 2D 31 FF"},
                     {"01 07", "01 07 00"},
                     {"01 14 07 06 00 04 00 00 00 01", "01 94 02"},
                 });
}

// The function code says which table a read is for, so one address may hold a 16-bit
// holding register and a 32-bit input register.
TEST(ModelTable, LongInputRegisterBesideAShortHoldingRegister) {
    UnitModel unit;
    unit.points = {point("h", HR, 100, PointType::U16, 7, true),
                   point("i", IR, 100, PointType::U32, 0x01020304, false)};
    unit.points[1].longRegister = true;
    runExchanges(unit, {
                           {"01 03 00 64 00 01", "01 03 02 00 07"},
                           {"01 04 00 64 00 01", "01 04 04 01 02 03 04"},
                       });
}

TEST(ModelTable, LenientDevice) {
    runExchanges(lenientDevice(), {
                                      {"01 03 00 00 00 04", "01 03 08 11 22 33 44 00 05 00 00"},
                                      {"01 03 00 05 00 02", "01 03 04 00 00 00 00"},
                                      {"01 03 00 01 00 02", "01 83 02"},
                                      {"01 03 00 00 00 01", "01 83 02"},
                                      {"01 04 00 00 00 03", "01 04 06 11 22 33 44 00 05"},
                                      {"01 02 00 00 00 02", "01 02 01 01"},
                                      {"01 06 00 05 00 01", "01 86 04"},
                                      {"01 0F 00 01 00 01 01 01", "01 8F 04"},
                                      {"01 06 00 01 00 01", "01 06 00 01 00 01"},
                                      {"01 04 00 00 00 02", "01 04 04 11 22 00 01"},
                                      {"01 05 00 00 00 00", "01 05 00 00 00 00"},
                                      {"01 02 00 00 00 01", "01 02 01 00"},
                                      {"01 11", "01 91 04"},
                                      {"01 2B 0E 01 00", "01 AB 02"},
                                  });
}

TEST(ModelTable, UnitIdsOfOneMapKeepTheirOwnValues) {
    const UnitModel unit = strictDevice();
    ModelMap map;
    ASSERT_EQ(ModelMap::build(unit, map), "");
    ModelTable first(map, 1);
    ModelTable second(map, 2);
    ProcessorServer server;
    ASSERT_EQ(server.mapDataTable(1, &first), RESULT_SUCCESS);
    ASSERT_EQ(server.mapDataTable(2, &second), RESULT_SUCCESS);
    testing::internal::CaptureStdout();
    const std::string written = toHex(server.serve(hex("01 06 00 00 00 01")));
    const std::string other = toHex(server.serve(hex("02 03 00 00 00 01")));
    const std::string own = toHex(server.serve(hex("01 03 00 00 00 01")));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(written, "01 06 00 00 00 01");
    EXPECT_EQ(other, "02 03 02 12 34");
    EXPECT_EQ(own, "01 03 02 00 01");
}

// Values set from outside (values that move) show on the wire and read back; the words of
// a long register and the other bits of a bit register are kept right.
TEST(ModelTable, PointValuesFromOutside) {
    const UnitModel unit = strictDevice();
    ModelMap map;
    ASSERT_EQ(ModelMap::build(unit, map), "");
    ModelTable table(map, 1);
    EXPECT_EQ(table.pointValue(2), 0x11223344);
    EXPECT_EQ(table.pointValue(6), 0x11223344);
    EXPECT_EQ(table.pointValue(7), -2);
    EXPECT_EQ(table.pointValue(8), -5);
    ASSERT_TRUE(table.setPointValue(2, 0x01020304));
    ASSERT_TRUE(table.setPointValue(6, 0x0A0B0C0D));
    ASSERT_TRUE(table.setPointValue(4, 0));                // bit 3 of register 5
    ASSERT_TRUE(table.setPointValue(8, -0.25));            // -2.5 raw, rounded away from zero
    EXPECT_FALSE(table.setPointValue(1, -1));              // u16
    EXPECT_FALSE(table.setPointValue(5, 1));               // a string
    EXPECT_EQ(table.pointValue(8), -0.30000000000000004);  // -3 * 0.1
    ProcessorServer server;
    ASSERT_EQ(server.mapDataTable(1, &table), RESULT_SUCCESS);
    testing::internal::CaptureStdout();
    const std::string words = toHex(server.serve(hex("01 03 00 02 00 02")));
    const std::string bits = toHex(server.serve(hex("01 03 00 05 00 01")));
    const std::string longs = toHex(server.serve(hex("01 03 00 64 00 01")));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(words, "01 03 04 01 02 03 04");
    EXPECT_EQ(bits, "01 03 02 00 01");
    EXPECT_EQ(longs, "01 03 04 0C 0D 0A 0B");
}

// The words sit where an image file's unit keeps them, so a table can serve one; a table
// given a store serves it as it is until told to write the start values.
TEST(ModelTable, WordsAreLaidOutAsAnImageUnit) {
    const UnitModel unit = strictDevice();
    ModelMap map;
    ASSERT_EQ(ModelMap::build(unit, map), "");
    ModelTable table(map, 1);
    const std::uint16_t* words = table.words();
    constexpr int HOLDING = ModelStore::HOLDING_REGISTERS * ModelStore::ADDRESS_COUNT;
    constexpr int LOW = ModelStore::LONG_LOW_HALVES * ModelStore::ADDRESS_COUNT;
    EXPECT_EQ(words[HOLDING + 0], 0x1234);
    EXPECT_EQ(words[HOLDING + 3], 0x3344);
    EXPECT_EQ(words[HOLDING + 5], 0x0009);
    EXPECT_EQ(words[HOLDING + 100], 0x3344);  // CDAB: the first wire bytes are the high half
    EXPECT_EQ(words[LOW + 100], 0x1122);
    EXPECT_EQ(words[HOLDING + 101], 0xFFFF);
    EXPECT_EQ(words[LOW + 101], 0xFFFE);
    EXPECT_EQ(words[ModelStore::INPUT_REGISTERS * ModelStore::ADDRESS_COUNT], 0xFFCE);  // -50
    EXPECT_EQ(words[ModelStore::COILS * ModelStore::ADDRESS_COUNT + 2], 1);
    EXPECT_EQ(words[ModelStore::DISCRETE_INPUTS * ModelStore::ADDRESS_COUNT], 1);
    EXPECT_EQ(map.startValues().size(), 15U);  // zeros are not kept

    std::vector<std::uint16_t> image(ModelStore::WORD_COUNT);
    image[HOLDING + 1] = 99;
    image[LOW + 101] = 5;
    table.useStore(image.data());
    EXPECT_EQ(table.pointValue(1), 99);
    EXPECT_EQ(table.pointValue(7), 5);
    EXPECT_EQ(table.pointValue(0), 0);
    table.writeStartValues();
    EXPECT_EQ(table.pointValue(0), 0x1234);
    EXPECT_EQ(table.pointValue(7), -2);
}

// The same calls print the same lines on both tables.
TEST(ModelTable, LogsAsTheDiagnosticTableDoes) {
    const UnitModel unit = strictDevice();
    ModelMap map;
    ASSERT_EQ(ModelMap::build(unit, map), "");
    auto printed = [](MbusDataTableInterface& table) {
        std::int16_t regs[4];
        std::uint8_t bits[4];
        std::uint8_t text[16];
        testing::internal::CaptureStdout();
        (void)table.readHoldingRegisters(1, regs, 2);
        (void)table.writeHoldingRegisters(2, regs, 1);
        (void)table.readInputRegisters(70000, regs, 4);
        (void)table.readCoils(1, bits, 3);
        (void)table.writeCoils(3, bits, 1);
        (void)table.readInputDiscretes(1, bits, 1);
        (void)table.readFileRecord(6, 4, 0, regs, 2);
        (void)table.readExceptionStatus();
        (void)table.reportSlaveId(text, sizeof text);
        (void)table.reportRunIndicatorStatus();
        (void)table.readDeviceIdentification(0, nullptr, 0);
        (void)table.readDeviceIdentification(1, text, sizeof text);
        return testing::internal::GetCapturedStdout();
    };
    ModelTable model(map, 17);
    DiagnosticMbusDataTable diagnostic(17);
    const std::string lines = printed(model);
    EXPECT_EQ(lines, printed(diagnostic));
    EXPECT_NE(lines.find("\rSlave  17: readHoldingRegisters from 1, 2 references\n"),
              std::string::npos);
}

TEST(ModelMap, RefusesWhatCannotBeServed) {
    struct Case {
        const char* what;
        std::vector<ModelPoint> points;
        const char* error;  // a part of the message
    };
    ModelPoint wide = point("wide", HR, 11, PointType::U32, 0, true);
    ModelPoint bitAgain = point("again", HR, 5, PointType::BIT, 0, true);
    ModelPoint longInput = point("longInput", IR, 100, PointType::U32, 0, false);
    longInput.longRegister = true;
    ModelPoint longU16 = point("short", HR, 200, PointType::U16, 0, false);
    longU16.longRegister = true;
    const std::vector<Case> cases = {
        {"two points on one register",
         {point("a", HR, 10, PointType::U32, 0, true), wide},
         "\"a\" and point \"wide\" share address 11"},
        {"one bit twice",
         {point("run", HR, 5, PointType::BIT, 0, true), bitAgain},
         "\"again\": its bit is taken"},
        {"a bit where a number is",
         {point("n", HR, 5, PointType::U16, 0, true), bitAgain},
         "share address 5"},
        {"start value out of range",
         {point("big", HR, 0, PointType::I16, 40000, true)},
         "\"big\": start value out of range"},
        {"string too long",
         {[] {
             ModelPoint p = point("tag", HR, 0, PointType::STRING, 0, false);
             p.text = "ABC";
             return p;
         }()},
         "\"tag\": start value"},
        {"a bool in registers", {point("b", HR, 0, PointType::BOOL, 0, true)}, "\"b\": bool"},
        {"a number in coils", {point("c", CO, 0, PointType::U16, 0, true)}, "\"c\": bool"},
        {"past the last address",
         {point("end", HR, 65535, PointType::U32, 0, true)},
         "runs past address 65535"},
        {"a long register in both register tables",
         {[] {
              ModelPoint p = point("h", HR, 100, PointType::U32, 0, true);
              p.longRegister = true;
              return p;
          }(),
          longInput},
         "\"longInput\" and point \"h\" are 32-bit registers at one address"},
        {"a 16-bit long register", {longU16}, "only u32, i32 and f32"},
    };
    for (const Case& c : cases) {
        UnitModel unit;
        unit.points = c.points;
        ModelMap map;
        const std::string error = ModelMap::build(unit, map);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
