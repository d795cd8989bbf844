#include "app/model/ModelUnits.h"

#include <utility>

#include "app/model/ModelFile.h"

std::string ModelUnits::load(const std::string& path) {
    ModelReadResult read = ModelFile::read(path);
    if (!read.ok()) return read.error;
    deviceModel = std::move(read.model);
    for (const UnitModel& unit : deviceModel.units) {
        auto map = std::make_unique<ModelMap>();
        // The reader has checked each point and the points of a unit against each other;
        // what the map finds beyond that names its points and their lines.
        if (std::string error = ModelMap::build(unit, *map); !error.empty())
            return deviceModel.fileName + ": " + error;
        for (int id = 0; id < UnitList::UNIT_COUNT; ++id) {
            if (!unit.units.contains(id)) continue;
            tables[static_cast<std::size_t>(id)] = std::make_unique<ModelTable>(*map, id);
            allUnits.insert(id);
        }
        deviceMaps.push_back(std::move(map));
    }
    return {};
}
