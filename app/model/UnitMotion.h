#pragma once
// The values that move of one unit id that plays a device model: the state of its points
// with a stateful behaviour and its reactions waiting for their time, over the MotionPlan
// that all unit ids of the model share. Nothing visits the points on a tick: the caller
// applies the reactions that fell due (applyDue), then refreshes the points a read touches
// just before serving it, and reports the points a master wrote. No clock is read here (the
// caller passes the time) and nothing is allocated after construction.
//
// Values are stored through ModelTable::setPointValue, so the table's reads serve them. A
// value that the point's type cannot hold is clamped to the type's range (a bool or bit is
// on from 0.5); a value that is not a number is not stored. Integer types get the codec's
// rounding, except the clock, which counts whole seconds in them.
//
// Time: periods are counted from the start time given at construction, on the monotonic
// clock, in whole nanoseconds (a period is at least 1 ns). Period k is [k, k + 1) periods
// after the start. Counters, walks and uniform draws change at the period boundaries; after
// a restart the first change comes at the next boundary.
//
// Behaviours:
// - ramp, sine, square, clock, uniform: functions of the time alone.
// - counter per period: the start value in period 0, one `step` more each period; per read:
//   one `step` more at each refresh for a read, the first read seeing start + step. Past
//   `wrap` (0: the type's limit in the step's direction) it goes back to the start value.
// - walk: `start` in period 0, then each period a uniform step in [-step, step), kept in
//   [low, high]. The steps since the last refresh are evaluated one by one; a point left
//   unread for more than MAX_WALK_STEPS periods takes only the last MAX_WALK_STEPS of them
//   (a walk kept in limits forgets its past quickly), so from then on its value depends on
//   the times of the reads as well as the seed.
// - integral: from the start value, += scale * source * seconds between refreshes. A source
//   without a behaviour changes only by writes and reactions, which this class is told of:
//   it is integrated exactly as a step function. A moving source is sampled at each refresh
//   and taken as a straight line in between (the trapezoid rule), so read such a point a
//   few times per period of its source for accuracy.
// - follow: from the start value toward the source's value: lag, the exact exponential
//   target + (y - target) * exp(-dt / lag); rate, at most rate * dt closer. The target is
//   the source's value since the last refresh (a fixed source) or its value now (a moving
//   one).
// - copy: source * scale + offset.
// Sources are refreshed before their points (not counting as a read of a per-read counter).
// The reader refuses loops; one that got through anyway, like any chain deeper than
// MAX_SOURCE_DEPTH, uses the stored value of the source at that depth.
//
// Reactions: a write queues the reactions of the written point whose `when` matches the
// value written as the point stores it; those with no delay are applied at once. A due
// reaction is applied as of its due time T, also when applied later: it stores its value,
// and a stateful target (counter, walk, integral, follow) restarts from that value at T.
// A point that follows or integrates the target and was refreshed after T accounts from
// that refresh: its time never runs back.
// The queue holds QUEUE_CAPACITY reactions per unit id; a reaction that finds it full is
// dropped and counted (droppedReactions).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/model/ModelMap.h"
#include "app/model/ModelTable.h"
#include "app/model/MotionPlan.h"
#include "app/model/MotionTime.h"
#include "app/model/ReactionQueue.h"

class UnitMotion {
  public:
    static constexpr std::size_t QUEUE_CAPACITY = 1024;
    static constexpr std::int64_t MAX_WALK_STEPS = 1024;
    static constexpr int MAX_SOURCE_DEPTH = 32;

    // The plan (and its map and UnitModel) must outlive this. unitId and seed choose the
    // draws; start is when period 0 begins.
    UnitMotion(const MotionPlan& plan, int unitId, std::uint64_t seed, const MotionTime& start);

    // Whether any point of the unit moves, and the slot questions (MotionPlan).
    [[nodiscard]] bool moves() const { return plan.moves(); }
    [[nodiscard]] bool slotMoves(std::uint32_t slotPoint) const {
        return plan.slotMoves(slotPoint);
    }
    [[nodiscard]] bool slotReacts(std::uint32_t slotPoint) const {
        return plan.slotReacts(slotPoint);
    }

    // Refreshes the points under count slots of one read: each point once, however many of
    // its registers are read; every moving bit of a register of bits.
    void refreshSlots(const ModelMap::Slot* first, int count, const MotionTime& now,
                      ModelTable& table);
    // Computes the point's value at now for a read and stores it. False when the point does
    // not move or its value could not be stored (not a number).
    bool refresh(std::size_t point, const MotionTime& now, ModelTable& table);

    // Refreshes every moving point of the unit, as a read would without being one (a
    // per-read counter does not count): for an image that other processes read.
    void refreshAll(const MotionTime& now, ModelTable& table);

    // A master wrote the point, value as written in engineering units (already in the
    // table): its matching reactions are queued or applied, and the points that follow or
    // integrate it account for its old value up to now.
    void wrote(std::size_t point, double value, const MotionTime& now, ModelTable& table);
    // The same for every point under count slots of one write, values read from the table.
    void wroteSlots(const ModelMap::Slot* first, int count, const MotionTime& now,
                    ModelTable& table);

    // Sets the point to value at now as a reaction does (stored, a stateful behaviour
    // restarts from it, its followers account up to now), without reactions of its own:
    // a value set from outside, not written by a master.
    void set(std::size_t point, double value, const MotionTime& now, ModelTable& table);

    // Applies the reactions due at or before now, each as of its due time.
    void applyDue(const MotionTime& now, ModelTable& table);
    // When the nearest waiting reaction is due (MotionTime::monotonic), or none.
    [[nodiscard]] std::optional<std::int64_t> nextDue() const { return queue.nextDue(); }
    [[nodiscard]] std::uint64_t droppedReactions() const { return dropped; }

  private:
    using Mover = MotionPlan::Mover;
    using State = MotionPlan::State;

    // A time split by a period: the period it falls in and how far into it (0-1).
    struct PeriodSplit {
        std::int64_t t = -1;
        std::int64_t periodNs = 0;
        std::int64_t period = 0;
        double position = 0.0;
    };

    [[nodiscard]] std::int64_t sinceStart(std::int64_t monotonic) const;
    // The split of t by periodNs. The last one is kept: the points of one read are
    // evaluated at one time and mostly share their period, and a division costs more than
    // many a behaviour.
    const PeriodSplit& splitAt(std::int64_t t, std::int64_t periodNs);
    // Brings the mover up to t (since the start) and stores its value; read: a per-read
    // counter counts.
    bool advance(const Mover& mover, std::int64_t t, std::int64_t unixNs, ModelTable& table,
                 bool read, int depth);
    [[nodiscard]] double evaluate(const Mover& mover, std::int64_t t, std::int64_t unixNs,
                                  ModelTable& table, bool read, int depth);
    [[nodiscard]] double walk(const Mover& mover, State& state, std::int64_t period) const;
    [[nodiscard]] double accumulate(const Mover& mover, State& state, std::int64_t t,
                                    std::int64_t unixNs, ModelTable& table, int depth);
    // The source's value at t, refreshing a moving source first.
    double sourceAt(std::uint32_t source, std::int64_t t, std::int64_t unixNs, ModelTable& table,
                    int depth);
    // The mover's value as the table holds it: ModelTable::pointValue's, read from the words
    // of a plain register or float without the point's record (a cache miss per point when
    // all of them are refreshed for an image).
    [[nodiscard]] double storedValue(const Mover& mover, const ModelTable& table) const;
    [[nodiscard]] double counterValue(const Mover& mover, const State& state, double counted) const;
    bool store(const Mover& mover, double value, ModelTable& table) const;
    // Sets target to value as of t (since the start): stores it, restarts its state, and
    // brings the points that follow or integrate it up to t.
    void react(std::uint32_t target, double value, std::int64_t t, std::int64_t unixNs,
               ModelTable& table);
    void touchDependents(std::uint32_t source, std::int64_t t, std::int64_t unixNs,
                         ModelTable& table);
    [[nodiscard]] State& stateOf(const Mover& mover) {
        return states[static_cast<std::size_t>(mover.state)];
    }

    const MotionPlan& plan;
    const ModelMap& map;
    int unit;
    std::uint64_t seed;
    std::int64_t startNs;
    std::vector<State> states;
    ReactionQueue queue;
    std::uint64_t dropped = 0;
    PeriodSplit lastSplit;
};
