// A read of 100 registers of a device model: 100 fixed points, against 100 points that
// move, refreshed before the read as a read of them will be.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "app/model/ModelMap.h"
#include "app/model/ModelTable.h"
#include "app/model/UnitMotion.h"

namespace {

constexpr int POINT_COUNT = 100;
constexpr std::int64_t READ_INTERVAL_NS = 1'000'000;  // a master polling every millisecond

// The table's access log goes to standard output: away from the benchmark's report while
// the reads run.
class QuietStdout {
  public:
    QuietStdout() : saved(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved;
};

// 100 u16 holding registers at 0..99; kinds: none, or cycling through ramp, sine,
// square, uniform, counter and walk. With movingElsewhere, 100 more at 100..199 move.
UnitModel device(bool moving, bool sineOnly, bool movingElsewhere = false) {
    constexpr MotionKind KINDS[] = {MotionKind::RAMP,    MotionKind::SINE,
                                    MotionKind::SQUARE,  MotionKind::UNIFORM,
                                    MotionKind::COUNTER, MotionKind::RANDOM_WALK};
    UnitModel unit;
    for (int i = 0; i < (movingElsewhere ? 2 * POINT_COUNT : POINT_COUNT); ++i) {
        ModelPoint point;
        point.name = "p" + std::to_string(i);
        point.address = static_cast<std::uint16_t>(i);
        point.value = 100;
        if (moving || i >= POINT_COUNT) {
            PointMotion motion;
            motion.kind = sineOnly ? MotionKind::SINE : KINDS[i % std::size(KINDS)];
            motion.low = 0;
            motion.high = 1000;
            motion.period = 10;
            motion.start = 500;
            motion.step = 5;
            point.behaviour = static_cast<std::int32_t>(unit.behaviours.size());
            unit.behaviours.push_back({motion, {}});
        }
        unit.points.push_back(point);
    }
    return unit;
}

void readHundred(benchmark::State& state, bool moving, bool sineOnly,
                 bool movingElsewhere = false) {
    const UnitModel unit = device(moving, sineOnly, movingElsewhere);
    ModelMap map;
    if (!ModelMap::build(unit, map).empty()) {
        state.SkipWithError("model refused");
        return;
    }
    ModelTable table(map, 1);
    const MotionPlan plan(map);
    UnitMotion motion(plan, 1, 42, MotionTime{});
    const ModelMap::Slot* slots = map.fullRange(ModelMap::HOLDING_REGISTERS, 0, POINT_COUNT, 0);
    std::int16_t registers[POINT_COUNT];
    MotionTime now;
    const QuietStdout quiet;
    for (auto _ : state) {
        now = now.plus(READ_INTERVAL_NS);
        if (motion.moves()) motion.refreshSlots(slots, POINT_COUNT, now, table);
        benchmark::DoNotOptimize(table.readHoldingRegisters(1, registers, POINT_COUNT));
        benchmark::ClobberMemory();
    }
}

void BM_ModelRead100FixedPoints(benchmark::State& state) { readHundred(state, false, false); }
BENCHMARK(BM_ModelRead100FixedPoints);

// Fixed points of a unit that has moving ones: what the per-slot check costs.
void BM_ModelRead100FixedPointsOfAMovingUnit(benchmark::State& state) {
    readHundred(state, false, false, true);
}
BENCHMARK(BM_ModelRead100FixedPointsOfAMovingUnit);

void BM_ModelRead100MovingPoints(benchmark::State& state) { readHundred(state, true, false); }
BENCHMARK(BM_ModelRead100MovingPoints);

void BM_ModelRead100SinePoints(benchmark::State& state) { readHundred(state, true, true); }
BENCHMARK(BM_ModelRead100SinePoints);

}  // namespace
