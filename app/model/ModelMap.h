#pragma once
// The register map of one UnitModel, built once and shared by the tables of all the unit
// ids that play that device: which references hold a point, where each one's value lives
// in a unit's words (a ModelStore), and the start values. Memory follows the points: one
// slot per mapped register or bit, kept sorted by address, none for the gaps.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/model/DeviceModel.h"
#include "app/model/ModelStore.h"

class ModelMap {
  public:
    // One mapped register (or coil, or discrete input).
    struct Slot {
        std::uint16_t address;  // 0-based, as on the wire
        std::uint16_t offset;   // register within its point, 0 for the first
        std::uint16_t span;     // registers of its point
        std::uint8_t flags;
        std::uint32_t word;   // index of its value in a ModelStore (LONG: of the high half)
        std::uint32_t point;  // index in the unit's points (BIT registers: the first bit)
    };
    static constexpr std::uint8_t WRITABLE = 1;
    // A 32-bit register: high half at word, low half at ModelStore::lowHalf(word).
    static constexpr std::uint8_t LONG = 2;

    // A word that a fresh unit's store does not start at zero.
    struct StartValue {
        std::uint32_t word;
        std::uint16_t value;
    };

    // The tables of PointTable. An aliased table shares the slots of the table it is
    // aliased to, and the points declared in it are filed there.
    // Numbered as the arrays of a ModelStore.
    enum Table : std::uint8_t { COILS, DISCRETE_INPUTS, INPUT_REGISTERS, HOLDING_REGISTERS };

    // Builds the map of unit into out. The result is empty when it can be served, else what
    // is wrong, naming the point: two points on one register or bit, a start value that its
    // type cannot hold, a point of the wrong kind for its table, 32-bit registers at one
    // address of both register tables (a unit keeps one low half per address).
    [[nodiscard]] static std::string build(const UnitModel& unit, ModelMap& out);

    // Sorted by address.
    [[nodiscard]] const std::vector<Slot>& slots(Table table) const {
        return stores[resolve(table)].slots;
    }
    // The first slot of table at address or after it (the end of slots() when none is).
    [[nodiscard]] const Slot* firstAtOrAfter(Table table, int address) const;
    // The slots of addresses address .. address + count - 1 of table when all of them lie
    // in 0..65535, are mapped and have all flags; else null.
    [[nodiscard]] const Slot* fullRange(Table table, int address, int count,
                                        std::uint8_t flags) const;
    // Whether any point is a 32-bit register: without one, no 32-bit read is served.
    [[nodiscard]] bool hasLongRegisters() const { return longRegisters; }
    // The UnitModel passed to build, which must outlive the map.
    [[nodiscard]] const UnitModel& unit() const { return *model; }
    // Every unit id starts from a zero store with these words written into it.
    [[nodiscard]] const std::vector<StartValue>& startValues() const { return start; }
    // Where the words of the unit's point number `point` begin (BIT: its register's word;
    // LONG: its high half).
    [[nodiscard]] std::uint32_t wordOf(std::size_t point) const { return pointWords[point]; }
    // A BIT point and the word of its register.
    struct BitPoint {
        std::uint32_t word;
        std::uint32_t point;
    };
    // The BIT points of the register at word, by bit.
    [[nodiscard]] std::span<const BitPoint> bitsAt(std::uint32_t word) const;

  private:
    // Lookups cost a few steps instead of a search through all slots: pages[p] is the
    // index of the first slot at address p * PAGE_SIZE or after it.
    static constexpr int PAGE_SIZE = 16;
    static constexpr int PAGE_COUNT = 65536 / PAGE_SIZE;
    struct Store {
        std::vector<Slot> slots;
        std::vector<std::uint32_t> pages;  // PAGE_COUNT + 1 entries once built
    };

    [[nodiscard]] Table aliasOf(PointTable table) const;
    // An aliased table's points are filed with the table it is aliased to.
    [[nodiscard]] Table resolve(Table table) const;
    // Records a start value; zeros are what a fresh store holds already.
    void addStart(std::uint32_t word, std::uint16_t value);

    const UnitModel* model = nullptr;
    bool longRegisters = false;
    Store stores[4];
    std::vector<StartValue> start;
    std::vector<std::uint32_t> pointWords;
    std::vector<BitPoint> bitPoints;  // by word, then bit
};
