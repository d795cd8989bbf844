/*
 * Prints a model as a readable report: one header line for the whole model, then, for each device
 * map, a line with its units and rules, its identification strings, and per table the mapped
 * address ranges followed by one line per point. Addresses pass through ModelNotation, so they
 * appear in the notation the model file uses. A point's motion and reactions are looked up by
 * index in the unit's behaviours and printed under its line. A table aliased to another is printed
 * as a single "the same as" line and is not listed.
 */
#include "app/model/ModelReport.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "app/model/ModelNotation.h"
#include "app/model/MotionText.h"
#include "app/model/PointCodec.h"

namespace {

// Fixes the order in which the tables are reported.
constexpr std::array<PointTable, 4> TABLES = {PointTable::COILS, PointTable::DISCRETE_INPUTS,
                                              PointTable::INPUT_REGISTERS,
                                              PointTable::HOLDING_REGISTERS};
// Position i names unit.identification[i], which is how printDevice pairs them.
constexpr std::array<const char*, 6> IDENTIFICATION_NAMES = {
    "vendor", "product code", "revision", "vendor URL", "product name", "model name"};

const char* plural(std::size_t count) { return count == 1 ? "" : "s"; }

// %.10g drops trailing zeros and switches to an exponent for large values: 0.5 prints "0.5", 1e12
// prints "1e+12".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// "40001-40002, 40010", each run of mapped addresses once.
std::string ranges(const std::vector<ModelMap::Slot>& slots, AddressNotation notation,
                   PointTable table) {
    std::string text;
    // Relies on the slots being sorted by address. A run grows while each next address is one more
    // than the last, so addresses 0, 1 and 9 in reference notation print "40001-40002, 40010".
    for (std::size_t i = 0; i < slots.size();) {
        std::size_t last = i;
        while (last + 1 < slots.size() && slots[last + 1].address == slots[last].address + 1)
            ++last;
        if (!text.empty()) text += ", ";
        text += ModelNotation::addressText(notation, table, slots[i].address);
        if (last != i)
            text += "-" + ModelNotation::addressText(notation, table, slots[last].address);
        i = last + 1;
    }
    return text;
}

// What a point is: its type with the details that go with it.
std::string shape(const ModelPoint& point) {
    std::string text = ModelNotation::typeName(point.type);
    if (point.type == PointType::BIT) text += " " + std::to_string(point.bit);
    if (point.type == PointType::STRING) text += "[" + std::to_string(point.registers) + "]";
    if (point.order.size != 0) text += " " + ModelNotation::orderText(point.order);
    if (point.longRegister) text += " long";
    return text;
}

// nameWidth: the column of names, as wide as the longest name of the device. A point that
// moves or reacts gets its behaviour and reactions below its line, as the file writes them.
void printPoint(std::FILE* out, const UnitModel& unit, const ModelPoint& point,
                AddressNotation notation, int nameWidth) {
    std::string where = ModelNotation::addressText(notation, point.table, point.address);
    // A value spanning several registers shows its first and last address, so a u32 at 40001 shows
    // "40001-40002". The sum is computed in uint32, so the last address is not cut to 16 bits.
    const int span = PointCodec::registerCount(point);
    if (span > 1)
        where += "-" + ModelNotation::addressText(notation, point.table,
                                                  point.address + std::uint32_t(span) - 1);
    std::string details = point.writable ? "rw" : "ro";
    if (point.scale != 1.0) details += "  scale " + number(point.scale);
    if (point.offset != 0.0) details += "  offset " + number(point.offset);
    details += "  value " +
               (point.type == PointType::STRING ? "\"" + point.text + "\"" : number(point.value));
    std::fprintf(out, "    %-13s %-*s %-14s %s\n", where.c_str(), nameWidth, point.name.c_str(),
                 shape(point).c_str(), details.c_str());
    // NO_BEHAVIOUR marks a point with no entry in unit.behaviours, so the index is taken only past
    // this check.
    if (point.behaviour == ModelPoint::NO_BEHAVIOUR) return;
    const PointBehaviour& behaviour = unit.behaviours[static_cast<std::size_t>(point.behaviour)];
    if (behaviour.motion.kind != MotionKind::NONE)
        std::fprintf(out, "      moves: %s\n", MotionText::format(behaviour.motion).c_str());
    if (!behaviour.reactions.empty())
        std::fprintf(out, "      on write: %s\n", MotionText::format(behaviour.reactions).c_str());
}

void printDevice(std::FILE* out, const ModelMap& map, AddressNotation notation) {
    const UnitModel& unit = map.unit();
    // Any writeException value other than REFUSE counts as served in this line.
    std::fprintf(out, "Units %s: %zu point%s, gaps %s, split reads %s, write exception %u\n",
                 unit.units.format().c_str(), unit.points.size(), plural(unit.points.size()),
                 unit.gaps == GapPolicy::ZERO ? "read as zero" : "refused",
                 unit.splits == SplitPolicy::REFUSE ? "refused" : "served", unit.writeException);
    for (std::size_t i = 0; i < IDENTIFICATION_NAMES.size(); ++i) {
        if (!unit.identification[i].empty())
            std::fprintf(out, "  %s: %s\n", IDENTIFICATION_NAMES[i],
                         unit.identification[i].c_str());
    }
    if (!unit.slaveIdText.empty()) std::fprintf(out, "  slave id: %s\n", unit.slaveIdText.c_str());
    // Never narrower than 20, so short names still line up under one another.
    std::size_t longest = 20;
    for (const ModelPoint& point : unit.points) longest = std::max(longest, point.name.size());
    const int nameWidth = static_cast<int>(longest);
    for (const PointTable table : TABLES) {
        const char* name = ModelNotation::tableName(table);
        // These flags replace the table's listing with a single line, because its points live in
        // the aliased table.
        if ((table == PointTable::INPUT_REGISTERS && unit.inputRegistersAreHolding) ||
            (table == PointTable::DISCRETE_INPUTS && unit.discreteInputsAreCoils)) {
            std::fprintf(out, "  %s: the same as %s\n", name,
                         table == PointTable::INPUT_REGISTERS ? "holding_registers" : "coils");
            continue;
        }
        // The cast assumes ModelMap::Table and PointTable number the four tables alike.
        const auto& slots = map.slots(static_cast<ModelMap::Table>(table));
        if (slots.empty()) {
            std::fprintf(out, "  %s: none\n", name);
            continue;
        }
        std::fprintf(out, "  %s: %s\n", name, ranges(slots, notation, table).c_str());
        // In address order, whatever order the file and its CSV files gave them in (bits
        // of one register by bit).
        std::vector<const ModelPoint*> listed;
        for (const ModelPoint& point : unit.points) {
            if (point.table == table) listed.push_back(&point);
        }
        // Sorts by address, then by bit for BIT points sharing a register. Being stable, it keeps
        // file order for points that compare equal.
        std::stable_sort(
            listed.begin(), listed.end(), [](const ModelPoint* a, const ModelPoint* b) {
                return a->address != b->address ? a->address < b->address : a->bit < b->bit;
            });
        for (const ModelPoint* point : listed) printPoint(out, unit, *point, notation, nameWidth);
    }
}

}  // namespace

void ModelReport::print(std::FILE* out, const ModelUnits& units) {
    const DeviceModel& model = units.model();
    std::size_t points = 0;
    // Points are summed over every unit, so the header counts the whole model, not just one
    // device.
    for (const UnitModel& unit : model.units) points += unit.points.size();
    std::fprintf(out, "Model %s: %zu device%s, %zu point%s, units %s, addresses %s\n",
                 model.fileName.c_str(), model.units.size(), plural(model.units.size()), points,
                 plural(points), units.units().format().c_str(),
                 model.notation == AddressNotation::WIRE ? "on the wire (0-based)"
                                                         : "as references (40001)");
    for (const auto& map : units.maps()) printDevice(out, *map, model.notation);
}
