// Arbitrary frames through the request processor to the tables of a device model with a
// point of every kind, one unit strict (gaps and splits refused) and one lenient (zeros in
// gaps, tables aliased); an odd address byte picks the lenient one. Checked after each
// request: read-only points still hold their start words, a refused write changed nothing,
// and a 16-bit holding register read returns the unit's words (zeros in gaps).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/model/ModelMap.h"
#include "app/model/ModelTable.h"
#include "fuzz/FuzzSupport.h"

namespace {

class FuzzServer : public MbusSlaveServer {
  public:
    explicit FuzzServer(MbusDataTableInterface* table) {
        if (mapDataTable(-1, table) != RESULT_SUCCESS) std::abort();
    }
    ResultCode serveOnce() override { return RESULT_SUCCESS; }
    void closeServer() override {}
    bool isOpen() const override { return true; }
    using MbusSlaveServer::processRequest;
};

ModelPoint point(PointTable table, std::uint16_t address, PointType type, bool writable) {
    ModelPoint p;
    p.name = "p";
    p.table = table;
    p.address = address;
    p.type = type;
    p.writable = writable;
    p.order = {{1, 0, 3, 2, 5, 4, 7, 6}, 8};  // BADCFEHG
    return p;
}

UnitModel device(bool lenient) {
    constexpr auto HR = PointTable::HOLDING_REGISTERS;
    UnitModel unit;
    unit.points = {
        point(HR, 0, PointType::U16, true),
        point(HR, 1, PointType::I16, false),
        point(HR, 2, PointType::U32, true),
        point(HR, 4, PointType::F64, false),
        point(HR, 8, PointType::I64, true),
        point(HR, 13, PointType::BIT, true),
        point(HR, 13, PointType::BIT, false),
        point(HR, 20, PointType::STRING, false),
        point(HR, 100, PointType::U32, true),
        point(HR, 101, PointType::F32, false),
        point(PointTable::INPUT_REGISTERS, 30, PointType::U16, false),
        point(PointTable::COILS, 0, PointType::BOOL, true),
        point(PointTable::COILS, 1, PointType::BOOL, false),
        point(PointTable::DISCRETE_INPUTS, 5, PointType::BOOL, false),
    };
    unit.points[6].bit = 7;
    unit.points[7].registers = 4;
    unit.points[7].text = "fuzz";
    unit.points[8].longRegister = true;
    unit.points[9].longRegister = true;
    unit.points[9].value = 1.5;
    unit.identification = {"Acme", "PX-1", "2.0", "", "Pump", ""};
    unit.slaveIdText = "PX-1";
    if (lenient) {
        unit.gaps = GapPolicy::ZERO;
        unit.inputRegistersAreHolding = true;
        unit.discreteInputsAreCoils = true;
    } else {
        unit.splits = SplitPolicy::REFUSE;
    }
    return unit;
}

struct Device {
    explicit Device(bool lenient)
        : unit(device(lenient)), table(built(), 1), start(map, 1), server(&table) {}
    const ModelMap& built() {
        fuzzCheck(ModelMap::build(unit, map).empty(), "the model does not build");
        return map;
    }
    UnitModel unit;
    ModelMap map;
    ModelTable table;
    ModelTable start;  // never served: the start values
    FuzzServer server;
};

// Calls visit(word) for every word of the store that a slot of the map holds.
template <typename Visit>
void forEachMappedWord(const ModelMap& map, bool writable, Visit visit) {
    for (const auto table : {ModelMap::COILS, ModelMap::DISCRETE_INPUTS, ModelMap::INPUT_REGISTERS,
                             ModelMap::HOLDING_REGISTERS}) {
        for (const ModelMap::Slot& slot : map.slots(table)) {
            if (((slot.flags & ModelMap::WRITABLE) != 0) != writable) continue;
            visit(slot.word);
            if ((slot.flags & ModelMap::LONG) != 0) visit(ModelStore::lowHalf(slot.word));
        }
    }
}

bool isWrite(std::uint8_t function) {
    return function == MBUS_WRITE_SINGLE_COIL || function == MBUS_WRITE_SINGLE_REGISTER ||
           function == MBUS_WRITE_MULTIPLE_COILS || function == MBUS_WRITE_MULTIPLE_REGISTERS;
}

void checkReadOnlyPoints(const Device& device) {
    forEachMappedWord(device.map, false, [&device](std::uint32_t word) {
        fuzzCheck(device.table.words()[word] == device.start.words()[word],
                  "a read-only point changed");
    });
}

std::vector<std::uint16_t> writableWords(const Device& device) {
    std::vector<std::uint16_t> words;
    forEachMappedWord(device.map, true,
                      [&](std::uint32_t word) { words.push_back(device.table.words()[word]); });
    return words;
}

// A served 16-bit read of holding registers: each register is the unit's word, 0 in a gap.
void checkHoldingRead(const Device& device, const std::uint8_t frame[],
                      const std::uint8_t* request) {
    const int first = request[2] << 8 | request[3];
    const int quantity = request[4] << 8 | request[5];
    if (frame[2] != 2 * quantity) return;  // served as 32-bit registers
    const std::vector<ModelMap::Slot>& slots = device.map.slots(ModelMap::HOLDING_REGISTERS);
    for (int i = 0; i < quantity; ++i) {
        const int address = first + i;
        const auto slot =
            std::find_if(slots.begin(), slots.end(),
                         [address](const ModelMap::Slot& s) { return s.address == address; });
        const int expected = slot == slots.end() ? 0 : device.table.words()[slot->word];
        fuzzCheck((frame[3 + 2 * i] << 8 | frame[4 + 2 * i]) == expected, "holding register read");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzSilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Device strict(false);
    static Device lenient(true);
    static std::vector<std::uint8_t> frame;
    if (size < 2) return 0;

    Device& device = (data[0] & 1) != 0 ? lenient : strict;
    const std::vector<std::uint16_t> before = writableWords(device);
    frame.assign(std::max<std::size_t>(size, MBUS_MAX_FRAME_LENGTH), 0);
    std::memcpy(frame.data(), data, size);
    const int reply = device.server.processRequest(frame.data(), static_cast<int>(size));
    // Diagnostics echo a request of any length.
    fuzzCheck(reply >= 3 && static_cast<std::size_t>(reply) <= frame.size(), "reply length");

    checkReadOnlyPoints(device);
    const bool exception = (frame[1] & MBUS_EXCEPTION_FLAG) != 0;
    if (exception && isWrite(data[1])) {
        fuzzCheck(writableWords(device) == before, "a refused write changed a value");
    }
    if (!exception && data[1] == MBUS_READ_HOLDING_REGISTERS)
        checkHoldingRead(device, frame.data(), data);
    return 0;
}
