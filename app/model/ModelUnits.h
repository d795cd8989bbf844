#pragma once
// The device model being served: the file read and checked, one map per device it
// describes, and one table per unit id that plays a device. Built once at start-up, before
// the server exists; the tables then live as long as the process.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/model/DeviceModel.h"
#include "app/model/ModelMap.h"
#include "app/model/ModelTable.h"
#include "app/model/MotionPlan.h"
#include "app/model/UnitMotion.h"
#include "app/units/UnitList.h"

class ModelUnits {
  public:
    // Reads and checks the model at path and builds its tables. Empty when it can be
    // served, else one line "FILE:LINE:COLUMN: what is wrong" (or "FILE: what"). The
    // units of a device with behaviours get their values that move, drawn from seed, with
    // period 0 starting now.
    [[nodiscard]] std::string load(const std::string& path, std::uint64_t seed = 0);

    [[nodiscard]] const DeviceModel& model() const { return deviceModel; }
    // One map per device of the model, in its order.
    [[nodiscard]] const std::vector<std::unique_ptr<ModelMap>>& maps() const { return deviceMaps; }
    // The table of a unit id, or null when no device of the model plays it.
    [[nodiscard]] ModelTable* table(int unit) const {
        return unit >= 0 && unit < UnitList::UNIT_COUNT
                   ? tables[static_cast<std::size_t>(unit)].get()
                   : nullptr;
    }
    // The values that move of a unit id, or null when none of its points moves.
    [[nodiscard]] UnitMotion* motion(int unit) const {
        return unit >= 0 && unit < UnitList::UNIT_COUNT
                   ? motions[static_cast<std::size_t>(unit)].get()
                   : nullptr;
    }
    // Every unit id the model plays.
    [[nodiscard]] const UnitList& units() const { return allUnits; }

  private:
    DeviceModel deviceModel;
    // Behind pointers: a map keeps the address of its UnitModel, and the tables theirs.
    // Declared in the order they depend on each other: a plan keeps its map, a unit's
    // motion its plan, and a table its motion.
    std::vector<std::unique_ptr<ModelMap>> deviceMaps;
    std::vector<std::unique_ptr<MotionPlan>> plans;
    std::array<std::unique_ptr<UnitMotion>, UnitList::UNIT_COUNT> motions;
    std::array<std::unique_ptr<ModelTable>, UnitList::UNIT_COUNT> tables;
    UnitList allUnits;
};
