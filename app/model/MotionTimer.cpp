#include "app/model/MotionTimer.h"

#include <algorithm>
#include <optional>

#include "app/model/ModelUnits.h"
#include "app/model/MotionTime.h"
#include "app/model/UnitMotion.h"

MotionTimer::MotionTimer(const ModelUnits& units, bool refreshesImage)
    : refreshImage(refreshesImage) {
    for (int unit = 0; unit < UnitList::UNIT_COUNT; ++unit) {
        if (UnitMotion* motion = units.motion(unit); motion != nullptr && motion->moves())
            movingUnits.push_back({motion, units.table(unit)});
    }
}

bool MotionTimer::nextDue(timespec& due) const {
    std::optional<std::int64_t> earliest;
    if (refreshImage && !movingUnits.empty()) earliest = nextRefreshNs;
    for (const MovingUnit& unit : movingUnits) {
        if (const std::optional<std::int64_t> reaction = unit.motion->nextDue())
            earliest = earliest ? std::min(*earliest, *reaction) : *reaction;
    }
    if (!earliest) return false;
    // Reactions are timed on CLOCK_MONOTONIC, which is DeadlineTimer's clock on Linux.
    due = timespec{static_cast<time_t>(*earliest / MotionTime::NS_PER_SECOND),
                   static_cast<long>(*earliest % MotionTime::NS_PER_SECOND)};
    return true;
}

void MotionTimer::runDue(const timespec& /*now*/) {
    // Both clocks, read together: a refresh may serve the clock behaviour.
    const MotionTime now = MotionTime::now();
    for (const MovingUnit& unit : movingUnits) unit.motion->applyDue(now, *unit.table);
    if (!refreshImage || now.monotonic < nextRefreshNs) return;
    for (const MovingUnit& unit : movingUnits) unit.motion->refreshAll(now, *unit.table);
    // Counted from now rather than from the last due time: a late refresh never bunches.
    nextRefreshNs = now.monotonic + IMAGE_REFRESH_MS * 1'000'000;
}
