#pragma once
// The timed side of a model's values that move, run by the server between requests: the
// reactions a write delayed take effect at their time (not at the unit's next access), and
// with an image file every moving point is written into the image once per
// IMAGE_REFRESH_MS, so that other processes that map it see the values move. Without a
// delayed reaction waiting and without an image it is never due: moving values then cost
// only what masters read.

#include <cstdint>
#include <ctime>
#include <vector>

#include "engine/TimedWork.h"

class ModelTable;
class ModelUnits;
class UnitMotion;

class MotionTimer : public TimedWork {
  public:
    static constexpr std::int64_t IMAGE_REFRESH_MS = 1000;

    // The units of the model that move; refreshImage: write their moving points into the
    // store every IMAGE_REFRESH_MS, the first time at once. The units must outlive this.
    MotionTimer(const ModelUnits& units, bool refreshImage);

    // Whether there is anything to time: a unit moves.
    [[nodiscard]] bool empty() const { return movingUnits.empty(); }

    [[nodiscard]] bool nextDue(timespec& due) const override;
    void runDue(const timespec& now) override;

  private:
    struct MovingUnit {
        UnitMotion* motion;
        ModelTable* table;
    };

    std::vector<MovingUnit> movingUnits;
    bool refreshImage;
    // Monotonic nanoseconds of the next refresh of the image.
    std::int64_t nextRefreshNs = 0;
};
