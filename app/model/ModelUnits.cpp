#include "app/model/ModelUnits.h"

#include <utility>

#include "app/model/ModelFile.h"

std::string ModelUnits::load(const std::string& path, std::uint64_t seed) {
    ModelReadResult read = ModelFile::read(path);
    if (!read.ok()) return read.error;
    deviceModel = std::move(read.model);
    const MotionTime start = MotionTime::now();
    for (const UnitModel& unit : deviceModel.units) {
        auto map = std::make_unique<ModelMap>();
        // The reader has checked each point and the points of a unit against each other;
        // what the map finds beyond that names its points and their lines.
        if (std::string error = ModelMap::build(unit, *map); !error.empty())
            return deviceModel.fileName + ": " + error;
        // A device without behaviours serves its fixed values with no motion at all.
        if (!unit.behaviours.empty()) plans.push_back(std::make_unique<MotionPlan>(*map));
        for (int id = 0; id < UnitList::UNIT_COUNT; ++id) {
            if (!unit.units.contains(id)) continue;
            const auto index = static_cast<std::size_t>(id);
            tables[index] = std::make_unique<ModelTable>(*map, id);
            if (!unit.behaviours.empty()) {
                motions[index] = std::make_unique<UnitMotion>(*plans.back(), id, seed, start);
                tables[index]->setMotion(motions[index].get());
            }
            allUnits.insert(id);
        }
        deviceMaps.push_back(std::move(map));
    }
    return {};
}
