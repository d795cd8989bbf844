/*
 * Checks ModelFile::parse, which reads a YAML device model into units of points, and the helpers
 * it relies on: ModelNotation's reference and byte-order parsers and PointCsv's reader. CSV files
 * named by points_csv come from memory through a TextLoader, and their paths are resolved against
 * the model file's folder. Good models are checked field by field, including defaults, resolved
 * byte orders and behaviours whose sources and targets become point indexes. Every refused model
 * must give exactly one "file:line:column: message" line and no units. Line and column numbers are
 * 1-based and point at the offending word, or at the point's opening brace when the whole point is
 * at fault.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/model/ModelFile.h"
#include "app/model/ModelNotation.h"
#include "app/model/PointCsv.h"

namespace {

// Serves the CSV files that models name, from memory.
struct Files {
    // Pairs of path and content. A lookup matches the exact path string, so the keys must be the
    // path after it is resolved against the model's folder, such as dev/csv/more.csv.
    std::vector<std::pair<std::string, std::string>> files;
    ModelFile::TextLoader loader() const {
        // The lambda captures this, so the Files object must outlive every call to the loader.
        // That holds here because each parse finishes within the statement that uses Files.
        return [this](const std::string& path, std::string& text, std::string& reason) {
            for (const auto& [name, content] : files) {
                if (name == path) {
                    text = content;
                    return true;
                }
            }
            // This reason becomes the tail of the "cannot read" error in the last bad-model case.
            reason = "No such file or directory";
            return false;
        };
    }
};

// Every model is named dev/model.yaml, so relative CSV paths resolve under dev/ and every message
// starts with "dev/model.yaml:".
ModelReadResult parse(const std::string& text, const Files& files = {}) {
    return ModelFile::parse(text, "dev/model.yaml", files.loader());
}

// Turns each wire index into a letter, so {2,3,0,1} gives "CDAB". An order of size 0, as bit and
// bool points have, gives "".
std::string orderText(const ByteOrder& order) {
    std::string text;
    for (int i = 0; i < order.size; ++i) text += static_cast<char>('A' + order.wire[i]);
    return text;
}

// Points lines (each "      - {...}") under one unit 1 in the given notation.
std::string withPoints(const std::string& notation, const std::string& points) {
    return "addresses: " + notation + "\ndevices:\n  - units: 1\n    points:\n" + points;
}

const char* const EVERY_KEY =
    "addresses: reference\n"
    "devices:\n"
    "  - units: 1-3,9\n"
    "    order: CDAB\n"
    "    gaps: zero\n"
    "    split_reads: refuse\n"
    "    write_exception: 4\n"
    "    input_registers_are_holding: false\n"
    "    discrete_inputs_are_coils: true\n"
    "    identification:\n"
    "      vendor: Halvorn\n"
    "      product_code: FX-200\n"
    "      revision: \"1.4\"\n"
    "      vendor_url: https://www.halvorn.example\n"
    "      product_name: Flow computer\n"
    "      model_name: FX-200/2\n"
    "    slave_id: FX-200 flow computer\n"
    "    points:\n"
    "      - {name: flow, reference: 40001, type: f32, scale: 0.5, offset: -5, access: rw,\n"
    "         value: 12.5}\n"
    "      - {name: energy, reference: 400003, type: f64}\n"
    "      - {name: status, reference: 30001, type: u16, order: BA}\n"
    "      - {name: ready, reference: 30002, type: bit, bit: 15, value: true}\n"
    "      - {name: pump, reference: 00001, type: bool, access: rw, value: 1}\n"
    "      - {name: tag, reference: 40010, type: string, registers: 3, value: FX-200}\n"
    "      - {name: total, reference: 47001, type: i32, long_register: true, order: DCBA}\n"
    "      - {name: count, reference: 40020, type: u64, order: HGFEDCBA, value: 7}\n"
    "      - {name: level, reference: 40030, type: i16, value: -2}\n"
    "    points_csv: csv/more.csv\n"
    "  - units: 4\n";

TEST(ModelFileTest, EveryKeyIsRead) {
    // The CSV uses CRLF line ends. Its path is the model's folder dev/ joined with csv/more.csv.
    Files files{{{"dev/csv/more.csv", "name,reference,type,access\r\nsetpoint,40040,u32,rw\r\n"}}};
    const ModelReadResult result = parse(EVERY_KEY, files);
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_EQ(result.model.units.size(), 2U);
    const UnitModel& unit = result.model.units[0];
    EXPECT_EQ(unit.units.format(), "1-3,9");
    EXPECT_EQ(orderText(unit.defaultOrder), "CDAB");
    EXPECT_EQ(unit.gaps, GapPolicy::ZERO);
    EXPECT_EQ(unit.splits, SplitPolicy::REFUSE);
    EXPECT_EQ(unit.writeException, 4);
    EXPECT_FALSE(unit.inputRegistersAreHolding);
    EXPECT_TRUE(unit.discreteInputsAreCoils);
    EXPECT_EQ(unit.identification,
              (std::array<std::string, 6>{"Halvorn", "FX-200", "1.4", "https://www.halvorn.example",
                                          "Flow computer", "FX-200/2"}));
    EXPECT_EQ(unit.slaveIdText, "FX-200 flow computer");
    ASSERT_EQ(unit.points.size(), 10U);

    struct Expected {
        const char* name;
        PointTable table;
        std::uint16_t address;
        PointType type;
        std::uint16_t registers;
        const char* order;  // resolved
        bool writable;
        double value;
        int line;
    };
    const Expected expected[] = {
        {"flow", PointTable::HOLDING_REGISTERS, 0, PointType::F32, 2, "CDAB", true, 12.5, 19},
        // The unit's CDAB is four letters: an 8-byte value gets the plain order.
        {"energy", PointTable::HOLDING_REGISTERS, 2, PointType::F64, 4, "ABCDEFGH", false, 0, 21},
        {"status", PointTable::INPUT_REGISTERS, 0, PointType::U16, 1, "BA", false, 0, 22},
        {"ready", PointTable::INPUT_REGISTERS, 1, PointType::BIT, 1, "", false, 1, 23},
        {"pump", PointTable::COILS, 0, PointType::BOOL, 1, "", true, 1, 24},
        {"tag", PointTable::HOLDING_REGISTERS, 9, PointType::STRING, 3, "AB", false, 0, 25},
        {"total", PointTable::HOLDING_REGISTERS, 7000, PointType::I32, 1, "DCBA", false, 0, 26},
        {"count", PointTable::HOLDING_REGISTERS, 19, PointType::U64, 4, "HGFEDCBA", false, 7, 27},
        {"level", PointTable::HOLDING_REGISTERS, 29, PointType::I16, 1, "AB", false, -2, 28},
        {"setpoint", PointTable::HOLDING_REGISTERS, 39, PointType::U32, 2, "CDAB", true, 0, 2},
    };
    for (std::size_t i = 0; i < unit.points.size(); ++i) {
        const ModelPoint& point = unit.points[i];
        const Expected& want = expected[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(point.name, want.name);
        EXPECT_EQ(point.table, want.table);
        EXPECT_EQ(point.address, want.address);
        EXPECT_EQ(point.type, want.type);
        EXPECT_EQ(point.registers, want.registers);
        EXPECT_EQ(orderText(point.order), want.order);
        EXPECT_EQ(point.writable, want.writable);
        EXPECT_EQ(point.value, want.value);
        EXPECT_EQ(point.line, want.line);
    }
    EXPECT_EQ(unit.points[0].scale, 0.5);
    EXPECT_EQ(unit.points[0].offset, -5.0);
    // Column 9 is the position of the point's "{" after six spaces and "- ".
    EXPECT_EQ(unit.points[0].column, 9);
    EXPECT_EQ(unit.points[3].bit, 15);
    EXPECT_EQ(unit.points[5].text, "FX-200");
    EXPECT_TRUE(unit.points[6].longRegister);

    const UnitModel& other = result.model.units[1];
    EXPECT_EQ(other.units.format(), "4");
    EXPECT_TRUE(other.points.empty());
    // The defaults of a device that gives no keys: exception on gaps, serve on split reads, write
    // exception 2 and empty identification.
    EXPECT_EQ(other.gaps, GapPolicy::EXCEPTION);
    EXPECT_EQ(other.splits, SplitPolicy::SERVE);
    EXPECT_EQ(other.writeException, 2);
    EXPECT_EQ(other.identification, (std::array<std::string, 6>{}));
}

// In wire notation a point names its table and gives an address from 0 to 65535. Point b is an i32
// at 65534 and ends exactly on 65535, so it is accepted.
TEST(ModelFileTest, WireAddressesNameTheirTable) {
    const ModelReadResult result = parse(
        withPoints("wire",
                   "      - {name: a, address: 65535, table: discrete_inputs, type: bool}\n"
                   "      - {name: b, address: 65534, table: input_registers, type: i32}\n"
                   "      - {name: c, address: 0, table: holding_registers, type: u16, value: 100,"
                   " scale: 0.1}\n"));
    ASSERT_TRUE(result.ok()) << result.error;
    const std::vector<ModelPoint>& points = result.model.units[0].points;
    ASSERT_EQ(points.size(), 3U);
    EXPECT_EQ(points[0].table, PointTable::DISCRETE_INPUTS);
    EXPECT_EQ(points[0].address, 65535);
    EXPECT_EQ(points[1].table, PointTable::INPUT_REGISTERS);
    EXPECT_EQ(points[1].address, 65534);
    // The value is kept as written, 100, and is not divided by the 0.1 scale.
    EXPECT_EQ(points[2].value, 100.0);
}

// Bad models and the one line each gets.
TEST(ModelFileTest, BadModelsGetOneLineNamingWhere) {
    // The brace is left open so that each case can append ", key: ...}". The 45 characters before
    // the comma place the appended key at column 48 and, for "order: " or "value: ", the value at
    // column 55.
    const std::string point = "      - {name: a, reference: 40001, type: u16";
    // Worked examples from the cases: a u32 at 40001 covers 40001 and 40002, so b at 40002
    // overlaps it. The value 6553.6 with scale 0.1 gives 65536 in the register, past u16's 65535.
    // A one-register string holds 2 characters. Long registers at the same address in the holding
    // and input tables are refused, because a unit keeps one 32-bit register per address.
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"addresses: [wire\n",
         "dev/model.yaml:2:1: does not parse: end of sequence flow not found"},
        {"- 1\n", "dev/model.yaml:1:1: the model is not a map of keys"},
        {"", "dev/model.yaml:1:1: the model is empty"},
        // yaml-cpp's LoadAll never returns on this one.
        {" ,", "dev/model.yaml:1:2: the model is not a map of keys"},
        {"addresses: wire\n---\naddresses: wire\n", "dev/model.yaml:2:1: a second YAML document"},
        {"addresses: wire\ndevices:\n  - units:\n", "dev/model.yaml:3:5: units needs a value"},
        {"addresses: wire\ndevices:\n  - units: [1]\n",
         "dev/model.yaml:3:12: units is not a single value"},
        {"addresses: wire\n", "dev/model.yaml:1:1: model has no \"devices\""},
        {"addresses: hex\ndevices: []\n",
         "dev/model.yaml:1:12: addresses \"hex\" is not wire or reference"},
        {"addresses: wire\nunits: 1\n", "dev/model.yaml:2:1: unknown key \"units\""},
        {"addresses: wire\naddresses: wire\n", "dev/model.yaml:2:1: key \"addresses\" given twice"},
        {"addresses: wire\ndevices:\n  - order: ABCD\n",
         "dev/model.yaml:3:5: device has no \"units\""},
        {"addresses: wire\ndevices:\n  - units: 1-300\n",
         "dev/model.yaml:3:12: units \"1-300\" is not a unit list such as 1-3,7"},
        {"addresses: wire\ndevices:\n  - units: 1-3\n  - units: 3\n",
         "dev/model.yaml:4:12: unit 3 is in two devices"},
        {"addresses: wire\ndevices:\n  - units: 1\n    order: swap\n",
         "dev/model.yaml:4:12: unknown order \"swap\""},
        {"addresses: wire\ndevices:\n  - units: 1\n    gaps: none\n",
         "dev/model.yaml:4:11: gaps \"none\" is not exception or zero"},
        {"addresses: wire\ndevices:\n  - units: 1\n    write_exception: 0\n",
         "dev/model.yaml:4:22: write_exception \"0\" is not 1-255"},
        {"addresses: wire\ndevices:\n  - units: 1\n    identification: {vendor: a, serial: b}\n",
         "dev/model.yaml:4:33: unknown key \"serial\""},
        {"addresses: wire\ndevices:\n  - units: 1\n    slave_id: " + std::string(250, 'x') + "\n",
         "dev/model.yaml:4:15: slave_id is not 1-249 characters"},
        {withPoints("reference", point + ", sign: x}\n"),
         "dev/model.yaml:5:48: unknown key \"sign\""},
        {withPoints("reference", "      - {name: a, reference: 40001, type: float}\n"),
         "dev/model.yaml:5:43: unknown type \"float\""},
        {withPoints("reference", "      - {name: a, type: u16}\n"),
         "dev/model.yaml:5:9: point has no \"reference\""},
        {withPoints("reference", "      - {name: a, address: 0, type: u16}\n"),
         "dev/model.yaml:5:19: key \"address\" needs \"addresses: wire\""},
        {withPoints("wire", "      - {name: a, address: 0, table: holding, type: u16}\n"),
         "dev/model.yaml:5:38: unknown table \"holding\""},
        {withPoints("wire", "      - {name: a, address: 65536, table: coils, type: bool}\n"),
         "dev/model.yaml:5:28: address \"65536\" is not a wire address 0-65535"},
        {withPoints("wire",
                    "      - {name: a, address: 65535, table: holding_registers,"
                    " type: u32}\n"),
         "dev/model.yaml:5:28: point runs past address 65535"},
        {withPoints("reference", "      - {name: a, reference: 50001, type: u16}\n"),
         "dev/model.yaml:5:30: reference \"50001\" is in no known range"},
        {withPoints("reference", "      - {name: a, reference: 00001, type: u16}\n"),
         "dev/model.yaml:5:30: a bit table holds only type bool"},
        {withPoints("reference", point + ", bit: 3}\n"),
         "dev/model.yaml:5:48: key \"bit\" applies to type bit, not to type u16"},
        {withPoints("reference", "      - {name: a, reference: 40001, type: bit, bit: 16}\n"),
         "dev/model.yaml:5:53: bit \"16\" is not 0-15"},
        {withPoints("reference", point + ", order: ABCD}\n"),
         "dev/model.yaml:5:55: order \"ABCD\" does not fit 2-byte type u16"},
        {withPoints("reference", point + ", order: little}\n"),
         "dev/model.yaml:5:55: unknown order \"little\""},
        {withPoints("reference", point + ", value: 65536}\n"),
         "dev/model.yaml:5:55: value \"65536\" is out of range for its type, scale and offset"},
        {withPoints("reference", point + ", value: 6553.6, scale: 0.1}\n"),
         "dev/model.yaml:5:55: value \"6553.6\" is out of range for its type, scale and offset"},
        {withPoints("reference", point + ", scale: 0}\n"),
         "dev/model.yaml:5:55: scale \"0\" is not a number other than 0"},
        {withPoints("reference", point + ", access: rw}\n"
                                         "      - {name: a, reference: 40002, type: u16}\n"),
         "dev/model.yaml:6:9: point name \"a\" is used twice"},
        {withPoints("reference",
                    "      - {name: a, reference: 40001, type: u32}\n"
                    "      - {name: b, reference: 40002, type: u16}\n"),
         "dev/model.yaml:6:9: point \"b\" overlaps \"a\""},
        {withPoints("reference",
                    "      - {name: a, reference: 47001, type: u32, long_register: true}\n"
                    "      - {name: b, reference: 37001, type: u16}\n"
                    "      - {name: c, reference: 37001, type: f32, long_register: true}\n"),
         "dev/model.yaml:7:9: point \"c\" overlaps \"b\""},
        {withPoints("reference",
                    "      - {name: a, reference: 47001, type: u32, long_register: true}\n"
                    "      - {name: b, reference: 37001, type: f32, long_register: true}\n"),
         "dev/model.yaml:6:9: point \"b\" is a 32-bit register at the address of 32-bit "
         "register \"a\" of the other register table; a unit keeps one 32-bit register per "
         "address"},
        {withPoints("reference", "      - {name: a, reference: 30001, type: u16, access: rw}\n"),
         "dev/model.yaml:5:56: access \"rw\" on input_registers, which masters cannot write"},
        {withPoints("reference", "      - {name: a, reference: 40001, type: string}\n"),
         "dev/model.yaml:5:9: point has no \"registers\""},
        {withPoints("reference",
                    "      - {name: a, reference: 40001, type: string,"
                    " registers: 1, value: abc}\n"),
         "dev/model.yaml:5:72: value is longer than 2 characters"},
        {withPoints("reference",
                    "      - {name: a, reference: 40001, type: u16,"
                    " long_register: true}\n"),
         "dev/model.yaml:5:48: key \"long_register\" applies to u32, i32 and f32, not to type u16"},
        {"addresses: reference\ndevices:\n  - units: 1\n    input_registers_are_holding: true\n"
         "    points:\n      - {name: a, reference: 30001, type: u16}\n",
         "dev/model.yaml:6:9: point \"a\" is on input_registers, which this device aliases to "
         "another table"},
        {"addresses: wire\ndevices:\n  - units: 1\n    points_csv: missing.csv\n",
         "dev/model.yaml:4:17: cannot read dev/missing.csv: No such file or directory"},
    };
    // Each failing parse must leave result.model.units empty rather than return a partial model.
    for (const auto& c : cases) {
        const ModelReadResult result = parse(c.text);
        EXPECT_EQ(result.error, c.error) << c.text;
        EXPECT_TRUE(result.model.units.empty());
    }
}

// Behaviours and reactions from the points list and from a CSV file, with their sources
// and targets resolved to the unit's points.
TEST(ModelFileTest, BehavioursFromYamlAndCsv) {
    // The CSV's points follow the YAML's four, which gives the indexes power 0, energy 1, start 2,
    // running 3, total 4, volts 5 and reset 6. Five of them carry a behaviour or a reaction, so
    // the behaviour list has five entries.
    Files files{{{"dev/p.csv",
                  "name,address,table,type,behaviour,on_write,access\r\n"
                  "total,10,holding_registers,u32,counter step=1 per=read wrap=1000,,\r\n"
                  "volts,12,input_registers,f32,sine min=228 max=232 period=60,,\r\n"
                  "reset,5,coils,bool,,total=0,rw\r\n"}}};
    const std::string text = withPoints(
        "wire",
        "      - {name: power, address: 0, table: holding_registers, type: f32, value: 1000}\n"
        "      - {name: energy, address: 2, table: holding_registers, type: f64,\n"
        "         behaviour: integral of=power scale=0.0000002778}\n"
        "      - {name: start, address: 0, table: coils, type: bool, access: rw,\n"
        "         on_write: when=1 running=1 after=2; total=0}\n"
        "      - {name: running, address: 1, table: coils, type: bool}\n"
        "    points_csv: p.csv\n");
    const ModelReadResult result = parse(text, files);
    ASSERT_TRUE(result.ok()) << result.error;
    const UnitModel& unit = result.model.units[0];
    ASSERT_EQ(unit.points.size(), 7U);
    ASSERT_EQ(unit.behaviours.size(), 5U);
    // Checks that the point has a behaviour index and fetches it from unit.behaviours. at() throws
    // if the index is out of range.
    const auto behaviourOf = [&](std::size_t point) -> const PointBehaviour& {
        EXPECT_NE(unit.points[point].behaviour, ModelPoint::NO_BEHAVIOUR);
        return unit.behaviours.at(static_cast<std::size_t>(unit.points[point].behaviour));
    };
    EXPECT_EQ(unit.points[0].behaviour, ModelPoint::NO_BEHAVIOUR);
    const PointMotion& energy = behaviourOf(1).motion;
    EXPECT_EQ(energy.kind, MotionKind::INTEGRAL);
    EXPECT_EQ(energy.sourceIndex, 0U);
    EXPECT_EQ(energy.scale, 0.0000002778);
    EXPECT_EQ(energy.mark.line, 7);
    EXPECT_EQ(energy.mark.column, 21);
    const std::vector<PointReaction>& start = behaviourOf(2).reactions;
    ASSERT_EQ(start.size(), 2U);
    EXPECT_EQ(behaviourOf(2).motion.kind, MotionKind::NONE);
    EXPECT_EQ(start[0].targetIndex, 3U);
    EXPECT_EQ(start[0].delay, 2.0);
    EXPECT_EQ(start[1].targetIndex, 4U);
    EXPECT_EQ(start[1].mark.line, 9);
    EXPECT_EQ(start[1].mark.column, 46);
    EXPECT_EQ(behaviourOf(4).motion.kind, MotionKind::COUNTER);
    EXPECT_EQ(behaviourOf(4).motion.wrap, 1000.0);
    EXPECT_EQ(behaviourOf(5).motion.high, 232.0);
    // Reset's CSV reaction total=0 resolves to the same index 4 as the YAML reaction.
    EXPECT_EQ(behaviourOf(6).reactions.at(0).targetIndex, 4U);
}

// Refused behaviours: the message names the word's line and column in the file.
TEST(ModelFileTest, BadBehavioursNameTheirWord) {
    // Prefixes without the closing brace, so that each case can append keys. Each case gives the
    // word its column should point at, instead of a number.
    const std::string head = "      - {name: a, address: 0, table: holding_registers, type: u16";
    const std::string other = "      - {name: b, address: 1, table: holding_registers, type: u16";
    const std::string coil = "      - {name: c, address: 0, table: coils, type: bool, access: rw";
    const struct {
        std::string points;
        int line;
        const char* word;  // where the column points on that line
        const char* what;
    } cases[] = {
        {head + ", behaviour: spiral period=1}\n", 5, "spiral", "unknown behaviour \"spiral\""},
        {head + ", behaviour: ramp from=0 to=1 period=0}\n", 5,
         "period=", "period \"0\" is not a time in seconds above 0 and up to 10 years"},
        {head + ", behaviour: follow of=speed lag=2}\n", 5, "of=", "no point named \"speed\""},
        {head + ", behaviour: copy of=b}\n" + other + ", behaviour: follow of=a rate=1}\n", 6,
         "of=", "of=a closes a loop: a -> b -> a"},
        {head + ", behaviour: copy of=a}\n", 5, "of=", "of=a closes a loop: a -> a"},
        {head + ", access: rw, behaviour: clock}\n", 5, "rw",
         "a point with a behaviour is read-only"},
        {head + ", behaviour: walk start=-1 min=-5 max=5 step=1 period=1}\n", 5,
         "start=", "start is out of range for type u16, scale and offset"},
        {head + ", behaviour: counter step=1 period=1 wrap=70000}\n", 5,
         "wrap=", "wrap is out of range for type u16, scale and offset"},
        {head + ", value: 9, behaviour: counter step=1 period=1 wrap=9}\n", 5,
         "wrap=", "wrap is not above the point's start value"},
        {"      - {name: a, address: 0, table: holding_registers, type: string, registers: 2,"
         " behaviour: clock}\n",
         5, "clock", "a string point cannot have a behaviour"},
        {std::string("      - {name: s, address: 0, table: holding_registers, type: string, "
                     "registers: 2}\n") +
             "      - {name: b, address: 5, table: holding_registers, type: u16, behaviour: copy"
             " of=s}\n",
         6, "of=", "\"s\" is a string, not a number"},
        {head + ", on_write: b=1}\n", 5, "on_write",
         "on_write needs access: rw, or masters never write it"},
        {coil + ", on_write: a=1; b=2}\n" + head + "}\n", 5, "b=2", "no point named \"b\""},
        {coil + ", on_write: a=1}\n" + head + ", behaviour: sine min=0 max=1 period=1}\n", 5, "a=1",
         "\"a\" moves by sine, which no reaction can set"},
        {coil + ", on_write: when=1 a=70000}\n" + head + "}\n", 5, "a=70000",
         "the value for \"a\" is out of range for its type, scale and offset"},
    };
    for (const auto& c : cases) {
        const std::string text = withPoints("wire", c.points);
        std::size_t at = 0;
        // Moves to the start of the case's 1-based line by skipping newlines. The column is then
        // the 1-based offset of the word's first occurrence from that line start, so each word
        // must appear on that line before anywhere later.
        for (int line = 1; line < c.line; ++line) at = text.find('\n', at) + 1;
        const std::size_t column = text.find(c.word, at) - at + 1;
        EXPECT_EQ(parse(text).error, "dev/model.yaml:" + std::to_string(c.line) + ":" +
                                         std::to_string(column) + ": " + c.what)
            << c.points;
    }
    // In a CSV file: the field's column plus the word's offset in it.
    Files files{{{"dev/p.csv",
                  "name,address,table,type,behaviour\nx,0,holding_registers,u16,"
                  "sine min=0 max=10 period=0\n"}}};
    // In a CSV, "x,0,holding_registers,u16," is 26 characters, so the behaviour field starts at
    // column 27. "sine min=0 max=10 " adds 18 more, which puts "period=0" at column 45.
    EXPECT_EQ(
        parse("addresses: wire\ndevices:\n  - units: 1\n    points_csv: p.csv\n", files).error,
        "dev/p.csv:2:45: period \"0\" is not a time in seconds above 0 and up to 10 years");
}

// Bit points share register 40001 as long as their bit numbers differ. A whole u16 on that
// register is refused and named against b, and the same reference in the input table does not
// clash.
TEST(ModelFileTest, BitsShareARegisterButNotABit) {
    const std::string bits =
        "      - {name: a, reference: 40001, type: bit, bit: 0}\n"
        "      - {name: b, reference: 40001, type: bit, bit: 1}\n";
    EXPECT_TRUE(parse(withPoints("reference", bits)).ok());
    EXPECT_EQ(parse(withPoints("reference",
                               bits + "      - {name: c, reference: 40001, type: bit, bit: 0}\n"))
                  .error,
              "dev/model.yaml:7:9: point \"c\" overlaps \"a\"");
    EXPECT_EQ(
        parse(withPoints("reference", bits + "      - {name: c, reference: 40001, type: u16}\n"))
            .error,
        "dev/model.yaml:7:9: point \"c\" overlaps \"b\"");
    // The same address in another table is another register.
    EXPECT_TRUE(
        parse(withPoints("reference", bits + "      - {name: c, reference: 30001, type: u16}\n"))
            .ok());
}

// A float start value is refused only where no float is near: FLT_MAX as it is printed,
// a little past it, is FLT_MAX.
TEST(ModelFileTest, FloatStartValuesUpToTheLargestFloat) {
    const std::string point = "      - {name: a, reference: 40001, type: f32, value: ";
    // 3.4028235e38 is FLT_MAX as printed and passes, with either sign. 3.4028236e38 is refused, a
    // case that fixes where the cut-off lies.
    EXPECT_TRUE(parse(withPoints("reference", point + "3.4028235e38}\n")).ok());
    EXPECT_TRUE(parse(withPoints("reference", point + "-3.4028235e+38}\n")).ok());
    EXPECT_EQ(parse(withPoints("reference", point + "3.4028236e38}\n")).error,
              "dev/model.yaml:5:55: value \"3.4028236e38\" is out of range for its type, scale "
              "and offset");
}

// Five digits: the first digit picks the table (0 coils, 1 discrete inputs, 3 input registers, 4
// holding registers) and the other four, minus 1, give addresses 0 to 9998. Six digits give 0 to
// 65535. A zero address (40000, 400000), 465537, the prefixes 2 and 5, four or seven digits,
// letters and a sign are all refused.
TEST(ModelNotationTest, ReferencesGiveTableAndWireAddress) {
    const struct {
        const char* text;
        bool ok;
        PointTable table;
        std::uint16_t address;
    } cases[] = {
        {"00001", true, PointTable::COILS, 0},
        {"09999", true, PointTable::COILS, 9998},
        {"10001", true, PointTable::DISCRETE_INPUTS, 0},
        {"30001", true, PointTable::INPUT_REGISTERS, 0},
        {"39999", true, PointTable::INPUT_REGISTERS, 9998},
        {"40000", false, {}, 0},
        {"40001", true, PointTable::HOLDING_REGISTERS, 0},
        {"49999", true, PointTable::HOLDING_REGISTERS, 9998},
        {"50000", false, {}, 0},
        {"20001", false, {}, 0},
        {"000001", true, PointTable::COILS, 0},
        {"165536", true, PointTable::DISCRETE_INPUTS, 65535},
        {"300001", true, PointTable::INPUT_REGISTERS, 0},
        {"400001", true, PointTable::HOLDING_REGISTERS, 0},
        {"465536", true, PointTable::HOLDING_REGISTERS, 65535},
        {"465537", false, {}, 0},
        {"400000", false, {}, 0},
        {"4001", false, {}, 0},
        {"4000001", false, {}, 0},
        {"4000a", false, {}, 0},
        {"+40001", false, {}, 0},
    };
    for (const auto& c : cases) {
        // Preset so that both outputs are defined; they are checked only for accepted references.
        PointTable table = PointTable::COILS;
        std::uint16_t address = 0;
        ASSERT_EQ(ModelNotation::parseReference(c.text, table, address), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(table, c.table) << c.text;
        EXPECT_EQ(address, c.address) << c.text;
    }
}

// An accepted order has 2, 4 or 8 letters that use exactly the first n capitals once each, and
// wire[i] is the letter minus 'A'. "ABC" has the wrong length, "ABCE" skips D and "AABC" repeats
// A.
TEST(ModelNotationTest, OrdersArePermutationsOfTheirFirstLetters) {
    const struct {
        const char* text;
        bool ok;
        std::vector<int> wire;
    } cases[] = {
        {"AB", true, {0, 1}},
        {"BA", true, {1, 0}},
        {"ABCD", true, {0, 1, 2, 3}},
        {"CDAB", true, {2, 3, 0, 1}},
        {"BADC", true, {1, 0, 3, 2}},
        {"DCBA", true, {3, 2, 1, 0}},
        {"GHEFCDAB", true, {6, 7, 4, 5, 2, 3, 0, 1}},
        {"A", false, {}},
        {"ABC", false, {}},
        {"ABCE", false, {}},
        {"AABC", false, {}},
        {"abcd", false, {}},
        {"ABCDEFGI", false, {}},
        {"swap", false, {}},
        {"little", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        ByteOrder order;
        ASSERT_EQ(ModelNotation::parseOrder(c.text, order), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(order.size, c.wire.size()) << c.text;
        for (std::size_t i = 0; i < c.wire.size(); ++i)
            EXPECT_EQ(order.wire[i], c.wire[i]) << c.text;
    }
}

// Calls the CSV reader directly, with wire notation and the file name p.csv. The success flag must
// agree with an empty error.
std::string readCsv(const std::string& text, std::vector<ModelPoint>& points) {
    std::string error;
    std::vector<PointBehaviour> behaviours;
    const bool ok = PointCsv::read(text, PointBuilder("p.csv", AddressNotation::WIRE), points,
                                   behaviours, error);
    EXPECT_EQ(ok, error.empty());
    return error;
}

TEST(PointCsvTest, QuotedFieldsAndLineEnds) {
    std::vector<ModelPoint> points;
    ASSERT_EQ(readCsv("\xEF\xBB\xBFname,table,address,type,registers,value\r\n"
                      "\"a, \"\"quoted\"\"\",holding_registers,0,string,5,\"two\nlines\"\r\n"
                      "\n"
                      "b,coils,7,bool,,1\n"
                      "c,input_registers,3,i16,,\n",
                      points),
              "");
    ASSERT_EQ(points.size(), 3U);
    EXPECT_EQ(points[0].name, "a, \"quoted\"");
    EXPECT_EQ(points[0].text, "two\nlines");
    EXPECT_EQ(points[0].line, 2);
    EXPECT_EQ(points[1].table, PointTable::COILS);
    EXPECT_EQ(points[1].address, 7);
    EXPECT_EQ(points[1].line, 5);
    EXPECT_EQ(points[2].type, PointType::I16);
    EXPECT_EQ(points[2].value, 0.0);
}

// Columns count in the physical line: "adress" starts at column 12, the second "name" at 11, and
// the x after "a" at 4. The newline inside the quoted name is shown as ? in the message.
TEST(PointCsvTest, BadRowsNameLineAndColumn) {
    const std::string header = "name,table,address,type\n";
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"name,table,adress,type\n", "p.csv:1:12: unknown column \"adress\""},
        {"name,type,name\n", "p.csv:1:11: column \"name\" named twice"},
        {"", "p.csv:1:1: no header row naming the columns"},
        {header + "a,coils,1\n", "p.csv:2:1: row has 3 fields, the header 4"},
        {header + "a,coils,1,bool,\n", "p.csv:2:1: row has 5 fields, the header 4"},
        {header + "\"a,coils,1,bool\n", "p.csv:2:1: quoted field is not closed"},
        {header + "\"a\"x,coils,1,bool\n", "p.csv:2:4: character after a closing quote"},
        {header + "a\"b,coils,1,bool\n", "p.csv:2:2: quote inside an unquoted field"},
        {header + "a,coils,1,bool\nb,coils,2,float\n", "p.csv:3:11: unknown type \"float\""},
        {header + "a,coils,1,bool\n,coils,2,bool\n", "p.csv:3:1: point has no \"name\""},
        {header + "\"x\ny\",coils,1,bool\n",
         "p.csv:2:1: name \"x?y\" is not 1-64 printable characters without blanks at its ends"},
    };
    for (const auto& c : cases) {
        std::vector<ModelPoint> points;
        EXPECT_EQ(readCsv(c.text, points), c.error) << c.text;
    }
}

// Start-up with a large model: reading 10,000 points must finish; the time is printed for
// the record, not asserted.
TEST(ModelFileTest, TenThousandPoints) {
    // Points are placed at even addresses, so the two-register f32 and u32 points never overlap.
    std::string text = "addresses: wire\ndevices:\n  - units: 1\n    points:\n";
    std::string csv = "name,address,table,type,value\n";
    for (int i = 0; i < 10000; ++i) {
        const std::string n = std::to_string(i);
        text += "      - {name: p" + n + ", address: " + std::to_string(i * 2) +
                ", table: holding_registers, type: f32, value: 1.5}\n";
        csv += "q" + n + "," + std::to_string(i * 2) + ",input_registers,u32,7\n";
    }
    // The model is named m.yaml, with no folder, so points_csv: csv.csv is looked up under the
    // bare name csv.csv.
    Files files{{{"csv.csv", csv}}};
    for (const auto& [what, model] :
         {std::pair<const char*, std::string>{"yaml", text},
          std::pair<const char*, std::string>{
              "csv", "addresses: wire\ndevices:\n  - units: 1\n    points_csv: csv.csv\n"}}) {
        // The timing covers only the parse, for the YAML list and then for the same number of
        // points from CSV.
        const auto start = std::chrono::steady_clock::now();
        const ModelReadResult result = ModelFile::parse(model, "m.yaml", files.loader());
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.model.units[0].points.size(), 10000U);
        std::printf("10000 points from %s: %lld ms\n", what,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
}

}  // namespace
