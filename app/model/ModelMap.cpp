/*
 * Builds and queries one unit's register map. build resolves each point's declared table through
 * the unit's aliases, checks the point's shape and encodes its start value into words. It files
 * one slot per register, or one shared slot for each register of BIT points. It then sorts each
 * table's slots by address, refuses shared addresses, fills a page index and checks 32-bit
 * registers across the two register tables. The lookups read these sorted vectors afterwards, so
 * build must run first, and the map keeps a pointer to the unit.
 */
#include "app/model/ModelMap.h"

#include <algorithm>
#include <map>
#include <utility>

#include "app/model/PointCodec.h"

// A slot's word is its table's array in a ModelStore.
static_assert(int{ModelMap::COILS} == int{ModelStore::COILS} &&
              int{ModelMap::DISCRETE_INPUTS} == int{ModelStore::DISCRETE_INPUTS} &&
              int{ModelMap::INPUT_REGISTERS} == int{ModelStore::INPUT_REGISTERS} &&
              int{ModelMap::HOLDING_REGISTERS} == int{ModelStore::HOLDING_REGISTERS});

namespace {

constexpr int LAST_ADDRESS = 65535;

// A point with a column is given by its line, one without a column by its row, and one whose line
// is 0 by its name alone.
std::string where(const ModelPoint& point) {
    std::string text = "point \"" + point.name + "\"";
    if (point.line > 0) {
        text += (point.column > 0 ? " (line " : " (row ") + std::to_string(point.line) + ")";
    }
    return text;
}

bool isBitTable(ModelMap::Table table) {
    return table == ModelMap::COILS || table == ModelMap::DISCRETE_INPUTS;
}

// Only numeric 4-byte types count: a string is refused whatever size the codec gives it.
bool is32Bit(PointType type) {
    return PointCodec::valueSize(type) == 4 && type != PointType::STRING;
}

// What is wrong with the point's shape for its table, or empty.
std::string checkShape(const ModelPoint& point, ModelMap::Table table) {
    // Compares two booleans, so both mismatches fail: a bool outside the bit tables, or any other
    // type inside them.
    if (isBitTable(table) != (point.type == PointType::BOOL)) {
        return where(point) +
               ": bool points belong in coils or discrete inputs, others in registers";
    }
    if (point.type == PointType::BIT && point.bit > 15) return where(point) + ": bit past 15";
    if (point.type == PointType::STRING && point.registers == 0) {
        return where(point) + ": a string of no registers";
    }
    if (point.longRegister && !is32Bit(point.type)) {
        return where(point) + ": only u32, i32 and f32 points can be 32-bit registers";
    }
    // The point's last register must stay within the address space. Example: a point of two
    // registers at address 65535 would end at 65536 and is refused.
    if (point.address + PointCodec::registerCount(point) - 1 > LAST_ADDRESS) {
        return where(point) + ": runs past address 65535";
    }
    return {};
}

// Writes the point's start value into its words.
bool encodeStart(const ModelPoint& point, std::uint16_t words[]) {
    if (point.type == PointType::STRING) return PointCodec::encodeText(point, point.text, words);
    return PointCodec::encodeStored(point, point.value, words);
}

bool byAddress(const ModelMap::Slot& a, const ModelMap::Slot& b) { return a.address < b.address; }

// A binary search, which holds only on slots already sorted by address. It returns null unless a
// slot has exactly that address.
const ModelMap::Slot* findSlot(const std::vector<ModelMap::Slot>& slots, std::uint16_t address) {
    ModelMap::Slot key{};
    key.address = address;
    const auto it = std::lower_bound(slots.begin(), slots.end(), key, byAddress);
    return it != slots.end() && it->address == address ? &*it : nullptr;
}

// A unit keeps the low halves of its 32-bit registers in one array for both register
// tables (as image files of separate tables do): one address cannot hold a 32-bit register
// in both. A 16-bit register in the other table at that address is no clash: the request's
// function code says which table a read is for.
std::string checkLongCollisions(const std::vector<ModelMap::Slot>& longs,
                                const std::vector<ModelMap::Slot>& other,
                                const std::vector<ModelPoint>& points) {
    // Skips slots of the first list that lack LONG; a clash needs LONG on both sides, and only the
    // first clash is reported.
    for (const ModelMap::Slot& slot : longs) {
        if ((slot.flags & ModelMap::LONG) == 0) continue;
        const ModelMap::Slot* clash = findSlot(other, slot.address);
        if (clash != nullptr && (clash->flags & ModelMap::LONG) != 0) {
            return where(points[slot.point]) + " and " + where(points[clash->point]) +
                   " are 32-bit registers at one address of the two register tables, which "
                   "keep one 32-bit register per address";
        }
    }
    return {};
}

}  // namespace

// Holding registers are never aliased; the switch breaks out to the final return for them.
ModelMap::Table ModelMap::aliasOf(PointTable table) const {
    switch (table) {
        case PointTable::COILS:
            return COILS;
        case PointTable::DISCRETE_INPUTS:
            return model->discreteInputsAreCoils ? COILS : DISCRETE_INPUTS;
        case PointTable::INPUT_REGISTERS:
            return model->inputRegistersAreHolding ? HOLDING_REGISTERS : INPUT_REGISTERS;
        case PointTable::HOLDING_REGISTERS:
            break;
    }
    return HOLDING_REGISTERS;
}

// Applied on every lookup, so a request for an aliased table reads the slots of the table it is
// filed with.
ModelMap::Table ModelMap::resolve(Table table) const {
    if (table == DISCRETE_INPUTS && model->discreteInputsAreCoils) return COILS;
    if (table == INPUT_REGISTERS && model->inputRegistersAreHolding) return HOLDING_REGISTERS;
    return table;
}

// equal_range needs bitPoints sorted by word, and build sorts it that way. The comparison ignores
// point, so the span holds every BIT point of the word in bit order, or is empty.
std::span<const ModelMap::BitPoint> ModelMap::bitsAt(std::uint32_t word) const {
    const auto [first, last] =
        std::equal_range(bitPoints.begin(), bitPoints.end(), BitPoint{word, 0},
                         [](const BitPoint& a, const BitPoint& b) { return a.word < b.word; });
    return {first, last};
}

const ModelMap::Slot* ModelMap::firstAtOrAfter(Table table, int address) const {
    const Store& store = stores[resolve(table)];
    const Slot* all = store.slots.data();
    // An empty store gets no pages in build. data() of its empty vector is then both begin and
    // end, which is the answer "none".
    if (store.pages.empty()) return all;
    // address must lie in 0..65535 so that page + 1 stays within the PAGE_COUNT + 1 entries.
    // Example: address 37 is page 2, so the search runs from pages[2] to pages[3]. If no slot of
    // that page is at 37 or later, the result is pages[3], the first slot at 48 or after.
    const auto page = static_cast<std::size_t>(address / PAGE_SIZE);
    return std::partition_point(all + store.pages[page], all + store.pages[page + 1],
                                [address](const Slot& slot) { return slot.address < address; });
}

const ModelMap::Slot* ModelMap::fullRange(Table table, int address, int count,
                                          std::uint8_t flags) const {
    // Ranges that leave the address space, and empty ranges, are refused before any lookup.
    if (address < 0 || count < 1 || std::int64_t{address} + count > ModelStore::ADDRESS_COUNT) {
        return nullptr;
    }
    const std::vector<Slot>& all = slots(table);
    const Slot* first = firstAtOrAfter(table, address);
    // Addresses are unique and sorted: the range is mapped when count slots in a row
    // continue it.
    if (all.data() + all.size() - first < count) return nullptr;
    // Example: address 10, count 3 and WRITABLE pass only with writable slots at 10, 11 and 12 in
    // a row. Flags of 0 check mapping alone.
    for (int i = 0; i < count; ++i) {
        if (first[i].address != address + i || (first[i].flags & flags) != flags) return nullptr;
    }
    return first;
}

void ModelMap::addStart(std::uint32_t word, std::uint16_t value) {
    if (value != 0) start.push_back({word, value});
}

std::string ModelMap::build(const UnitModel& unit, ModelMap& out) {
    // Resetting out first means an error return leaves a partly built map, never an earlier one.
    out = ModelMap();
    out.model = &unit;
    // Registers of BIT points, by word: their slot, the bits taken and their start value.
    struct BitRegister {
        std::size_t slot;
        std::uint16_t taken;
        std::uint16_t value;
    };
    std::map<std::uint32_t, BitRegister> bitRegisters;
    std::vector<std::uint16_t> words;  // one point's start words

    for (std::size_t p = 0; p < unit.points.size(); ++p) {
        const ModelPoint& point = unit.points[p];
        const Table table = out.aliasOf(point.table);
        // The shape is checked against the table after aliasing.
        if (std::string error = checkShape(point, table); !error.empty()) return error;
        std::vector<Slot>& filed = out.stores[table].slots;
        const auto flags = static_cast<std::uint8_t>((point.writable ? WRITABLE : 0) |
                                                     (point.longRegister ? LONG : 0));
        // The base word uses the resolved table, so points of an aliased table and of its target
        // share one store and collide by address.
        const std::uint32_t base =
            ModelStore::word(static_cast<ModelStore::Array>(table), point.address);
        // pointWords stays indexed like unit.points because every point, BIT or not, pushes one
        // entry here before any continue.
        out.pointWords.push_back(base);
        out.longRegisters = out.longRegisters || point.longRegister;

        // BIT points share their register, which is keyed by word. The first bit creates the
        // register's slot (offset 0, span 1, point p), later bits only mark theirs, and a second
        // point on one bit is refused.
        if (point.type == PointType::BIT) {
            const auto mask = static_cast<std::uint16_t>(1U << point.bit);
            // The slot is kept by index, because later push_backs can move the vector.
            auto [it, added] = bitRegisters.try_emplace(base, BitRegister{filed.size(), 0, 0});
            BitRegister& bits = it->second;
            if (added) {
                filed.push_back({point.address, 0, 1, flags, base, static_cast<std::uint32_t>(p)});
            } else if ((bits.taken & mask) != 0) {
                return where(point) + ": its bit is taken by another point";
            }
            bits.taken |= mask;
            Slot& slot = filed[bits.slot];
            // A register of bits is writable only when all its bits are.
            slot.flags = static_cast<std::uint8_t>(slot.flags & flags);
            // The bit's start value goes into the register's shared start word. That word is
            // recorded once, after every point is filed.
            if (!PointCodec::encode(point, point.value, &bits.value)) {
                return where(point) + ": start value is not 0 or 1";
            }
            continue;
        }

        const int span = PointCodec::registerCount(point);
        // A long register encodes to two words. words[0], the high half, is filed at base in the
        // loop, and words[1] goes to the low half below.
        words.assign(point.longRegister ? 2 : std::size_t(span), 0);
        if (!encodeStart(point, words.data())) {
            return where(point) + ": start value out of range for its type";
        }
        // Each register gets its own slot, holding its offset within the point and the point's
        // span, so a reader can tell where a value begins.
        for (int i = 0; i < span; ++i) {
            const std::uint32_t word = base + static_cast<std::uint32_t>(i);
            filed.push_back({static_cast<std::uint16_t>(point.address + i),
                             static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(span), flags,
                             word, static_cast<std::uint32_t>(p)});
            out.addStart(word, words[static_cast<std::size_t>(i)]);
        }
        if (point.longRegister) out.addStart(ModelStore::lowHalf(base), words[1]);
    }
    // A register whose bits all start at 0 adds no start value.
    for (const auto& [word, bits] : bitRegisters) out.addStart(word, bits.value);
    for (std::size_t p = 0; p < unit.points.size(); ++p) {
        if (unit.points[p].type == PointType::BIT)
            out.bitPoints.push_back({out.pointWords[p], static_cast<std::uint32_t>(p)});
    }
    // Sorted by word, then by bit, as bitsAt's search and its ordered result need.
    std::sort(out.bitPoints.begin(), out.bitPoints.end(),
              [&unit](const BitPoint& a, const BitPoint& b) {
                  return a.word != b.word ? a.word < b.word
                                          : unit.points[a.point].bit < unit.points[b.point].bit;
              });

    for (Store& store : out.stores) {
        std::vector<Slot>& sorted = store.slots;
        // stable_sort keeps filing order among equal addresses, so the message names the
        // earlier-filed point first.
        std::stable_sort(sorted.begin(), sorted.end(), byAddress);
        for (std::size_t i = 1; i < sorted.size(); ++i) {
            if (sorted[i].address == sorted[i - 1].address) {
                return where(unit.points[sorted[i - 1].point]) + " and " +
                       where(unit.points[sorted[i].point]) + " share address " +
                       std::to_string(sorted[i].address);
            }
        }
        // A store without slots gets no pages, which firstAtOrAfter reads as empty.
        if (sorted.empty()) continue;
        store.pages.resize(PAGE_COUNT + 1);
        std::size_t next = 0;
        // pages[page] is the index of the first slot at address page * 16 or later; the final
        // entry equals the slot count. Example: slots at 3, 20 and 40 give pages 0, 1 and 2, then
        // 3 from page 3 onward.
        for (int page = 0; page <= PAGE_COUNT; ++page) {
            while (next < sorted.size() && sorted[next].address < page * PAGE_SIZE) ++next;
            store.pages[static_cast<std::size_t>(page)] = static_cast<std::uint32_t>(next);
        }
    }
    // When input registers are aliased to holding, both sit in one store and the duplicate check
    // above already refuses a shared address.
    if (!unit.inputRegistersAreHolding) {
        const std::vector<Slot>& input = out.stores[INPUT_REGISTERS].slots;
        const std::vector<Slot>& holding = out.stores[HOLDING_REGISTERS].slots;
        if (std::string error = checkLongCollisions(input, holding, unit.points); !error.empty())
            return error;
    }
    return {};
}
