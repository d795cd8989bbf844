/*
 * Keeps, for each unit and each of the four tables, the last value seen at each address, in pages
 * of 256 that are made on the first record into them, along with identification and FC 17 texts
 * cut to a fixed length. Only unitOf creates a unit, so a unit that only answered is a device with
 * no points. model() walks units, tables, pages and slots in order to build one UnitModel per
 * unit.
 */
#include "app/learn/LearnedMap.h"

#include <algorithm>
#include <string>

#include "app/model/ModelWriter.h"

// Only this creates a unit; recorded and hasIdentification read without creating one.
LearnedMap::Unit& LearnedMap::unitOf(std::uint8_t unit) {
    std::unique_ptr<Unit>& slot = units[unit];
    if (!slot) slot = std::make_unique<Unit>();
    return *slot;
}

void LearnedMap::record(std::uint8_t unit, PointTable table, std::uint16_t address,
                        std::uint16_t value) {
    Unit& learned = unitOf(unit);
    // For example, address 0x1234 goes to page 0x12, slot 0x34.
    std::unique_ptr<Page>& page =
        learned.tables[static_cast<std::size_t>(table)][address / PAGE_SIZE];
    if (!page) page = std::make_unique<Page>();
    const std::size_t at = address % PAGE_SIZE;
    // points counts distinct addresses, so a rewrite leaves it unchanged, and unitModel can
    // reserve exactly that many points.
    if (!page->seen.test(at)) ++learned.points;
    page->seen.set(at);
    page->values[at] = value;
}

bool LearnedMap::recorded(std::uint8_t unit, PointTable table, std::uint16_t address,
                          std::uint16_t& value) const {
    const Unit* learned = units[unit].get();
    if (learned == nullptr) return false;
    const Page* page = learned->tables[static_cast<std::size_t>(table)][address / PAGE_SIZE].get();
    if (page == nullptr || !page->seen.test(address % PAGE_SIZE)) return false;
    value = page->values[address % PAGE_SIZE];
    return true;
}

void LearnedMap::keep(Text& text, std::string_view value, std::size_t max) {
    // The length is the smallest of the text, max and the buffer's 249 bytes, so object texts stop
    // at 245.
    text.length = std::min({value.size(), max, text.bytes.size()});
    std::copy_n(value.data(), text.length, text.bytes.data());
}

void LearnedMap::identification(std::uint8_t unit, std::uint8_t object, std::string_view text) {
    // An empty text is ignored, so it never erases a text kept earlier.
    if (object >= OBJECTS || text.empty()) return;
    keep(unitOf(unit).objects[object], text, OBJECT_MAX);
}

void LearnedMap::slaveId(std::uint8_t unit, std::string_view text) {
    if (text.empty()) return;
    keep(unitOf(unit).slaveId, text, SLAVE_ID_MAX);
}

bool LearnedMap::hasIdentification(std::uint8_t unit, std::uint8_t object) const {
    return units[unit] && object < OBJECTS && units[unit]->objects[object].length > 0;
}

UnitModel LearnedMap::unitModel(int id, const Unit& unit) {
    UnitModel made;
    made.units.insert(id);
    // An object never seen gives an empty string.
    for (std::size_t object = 0; object < OBJECTS; ++object)
        made.identification[object] = std::string(unit.objects[object].view());
    made.slaveIdText = std::string(unit.slaveId.view());
    made.points.reserve(unit.points);
    for (std::size_t table = 0; table < TABLES; ++table) {
        for (std::size_t p = 0; p < PAGES; ++p) {
            const Page* page = unit.tables[table][p].get();
            if (page == nullptr) continue;
            for (std::size_t at = 0; at < PAGE_SIZE; ++at) {
                if (!page->seen.test(at)) continue;
                made.points.push_back(ModelWriter::rawPoint(
                    static_cast<PointTable>(table), static_cast<std::uint16_t>(p * PAGE_SIZE + at),
                    page->values[at]));
            }
        }
    }
    return made;
}

DeviceModel LearnedMap::model() const {
    DeviceModel model;
    model.notation = AddressNotation::WIRE;
    for (std::size_t id = 0; id < units.size(); ++id) {
        if (units[id]) model.units.push_back(unitModel(static_cast<int>(id), *units[id]));
    }
    return model;
}

std::size_t LearnedMap::unitCount() const {
    return static_cast<std::size_t>(
        std::count_if(units.begin(), units.end(), [](const auto& unit) { return bool(unit); }));
}

std::size_t LearnedMap::pointCount() const {
    std::size_t count = 0;
    for (const auto& unit : units) count += unit ? unit->points : 0;
    return count;
}
