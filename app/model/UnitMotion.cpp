/*
 * Computes the values of points that have behaviours only when asked and writes them into the
 * unit's table. refresh, refreshSlots and refreshAll advance movers: each evaluates its motion for
 * the time since start-up and stores the clamped result. Plain 16-bit and float layouts go
 * straight into the table's words; other layouts go through the table's point setter. wrote and
 * wroteSlots run a written point's reactions, either at once through react or later through the
 * bounded queue that applyDue drains. Both paths re-advance the movers that depend on the changed
 * point. Per-mover state lives in states, and one cached period split is shared by all
 * evaluations.
 */
#include "app/model/UnitMotion.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "app/model/MotionWave.h"
#include "app/model/PointCodec.h"

namespace {

constexpr double SECONDS_PER_NS = 1e-9;
constexpr double BIT_ON = 0.5;
constexpr int BITS_PER_BYTE = 8;
constexpr std::uint32_t BYTE_MASK = 0xFF;

// Exact to the nanosecond for any time that fits the clock.
double toSeconds(std::int64_t ns) {
    // Whole seconds and the nanosecond remainder convert separately: -1.5e9 ns gives whole -1 and
    // rest -5e8, so -1.5.
    const std::int64_t whole = ns / MotionTime::NS_PER_SECOND;
    return static_cast<double>(whole) +
           static_cast<double>(ns % MotionTime::NS_PER_SECOND) * SECONDS_PER_NS;
}

// CLOCK uses this to choose whole seconds for integer types and fractional seconds otherwise.
bool isInteger(PointType type) {
    switch (type) {
        case PointType::U16:
        case PointType::I16:
        case PointType::U32:
        case PointType::I32:
        case PointType::U64:
        case PointType::I64:
            return true;
        case PointType::BOOL:
        case PointType::BIT:
        case PointType::F32:
        case PointType::F64:
        case PointType::STRING:
            break;
    }
    return false;
}

// Clamped into limits; bools and bits on from one half.
double fitted(const ModelPoint& point, double value, double low, double high) {
    // The value is clamped first and then thresholded for bools and bits: 0.7 gives 1, and 0.3
    // gives 0.
    value = std::clamp(value, low, high);
    if (point.type == PointType::BOOL || point.type == PointType::BIT) {
        return value >= BIT_ON ? 1.0 : 0.0;
    }
    return value;
}

// As the codec rounds: half away from zero. x lies within a 16-bit type's range.
std::int64_t roundHalfAway(double x) {
    // 2.5 gives 3, -2.5 gives -3, and 2.4 gives 2.
    auto r = static_cast<std::int64_t>(x);  // toward zero, exact here
    const double rest = x - static_cast<double>(r);
    if (rest >= 0.5) ++r;
    if (rest <= -0.5) --r;
    return r;
}

// A register of two wire bytes, each the low byte of its argument.
std::uint16_t wireWord(std::uint32_t high, std::uint32_t low) {
    // wireWord(0x12, 0x34) is 0x1234; higher bits of each argument drop out, so callers can pass
    // shifted values unmasked.
    return static_cast<std::uint16_t>((high & BYTE_MASK) << BITS_PER_BYTE | (low & BYTE_MASK));
}

// Whether when is the value written, as the point stores them.
bool matches(const ModelPoint& point, double written, double when) {
    // Both values go through the point's own encoding and are compared over four words, so a
    // scaled point matches when the stored registers agree. A when that cannot be encoded never
    // matches; an unencodable written value falls back to exact equality.
    std::uint16_t a[4] = {};
    std::uint16_t b[4] = {};
    if (!PointCodec::encodeStored(point, when, a)) return false;
    if (!PointCodec::encodeStored(point, written, b)) return written == when;
    return std::equal(a, a + 4, b);
}

}  // namespace

// startNs becomes time zero for every behaviour; states start as the plan's start states.
UnitMotion::UnitMotion(const MotionPlan& motionPlan, int unitId, std::uint64_t drawSeed,
                       const MotionTime& start)
    : plan(motionPlan),
      map(motionPlan.modelMap()),
      unit(unitId),
      seed(drawSeed),
      startNs(start.monotonic),
      states(motionPlan.startStates()),
      queue(QUEUE_CAPACITY) {}

std::int64_t UnitMotion::sinceStart(std::int64_t monotonic) const {
    // Times before start-up count as 0.
    return std::max<std::int64_t>(monotonic - startNs, 0);
}

void UnitMotion::refreshSlots(const ModelMap::Slot* first, int count, const MotionTime& now,
                              ModelTable& table) {
    const std::int64_t t = sinceStart(now.monotonic);
    for (int i = 0; i < count; ++i) {
        const ModelMap::Slot& slot = first[i];
        // Skips points that do not move, and consecutive slots of one point, so a point spread
        // over several registers advances once per call.
        if (!plan.slotMoves(slot.point) || (i > 0 && first[i - 1].point == slot.point)) continue;
        // A whole-point mover advances directly; otherwise the slot's register may hold bit
        // points, and each of them advances.
        if (const Mover* mover = plan.moverOf(slot.point); mover != nullptr && !mover->bit) {
            advance(*mover, t, now.unixTime, table, true, 0);
            continue;
        }
        for (const MotionPlan::Link& bit : plan.bitsAt(slot.word)) {
            if (const Mover* mover = plan.moverOf(bit.second); mover != nullptr) {
                advance(*mover, t, now.unixTime, table, true, 0);
            }
        }
    }
}

bool UnitMotion::refresh(std::size_t point, const MotionTime& now, ModelTable& table) {
    const Mover* mover = plan.moverOf(point);
    if (mover == nullptr) return false;
    // False when the point has no behaviour or when store refuses the value.
    return advance(*mover, sinceStart(now.monotonic), now.unixTime, table, true, 0);
}

void UnitMotion::refreshAll(const MotionTime& now, ModelTable& table) {
    const std::int64_t t = sinceStart(now.monotonic);
    for (std::uint32_t index = 0; index < plan.moverCount(); ++index)
        (void)advance(plan.moverAt(index), t, now.unixTime, table, false, 0);
}

bool UnitMotion::advance(const Mover& mover, std::int64_t t, std::int64_t unixNs, ModelTable& table,
                         bool read, int depth) {
    return store(mover, evaluate(mover, t, unixNs, table, read, depth), table);
}

double UnitMotion::evaluate(const Mover& mover, std::int64_t t, std::int64_t unixNs,
                            ModelTable& table, bool read, int depth) {
    const PointMotion& motion = *mover.motion;
    // period and position are copied out at once because nested evaluations through sourceAt
    // replace the shared split. splitAt divides by mover.periodNs, so every mover evaluated here
    // needs a non-zero period.
    const PeriodSplit& split = splitAt(t, mover.periodNs);
    const std::int64_t period = split.period;
    // A wave's place in its period, counted from start-up or from the epoch (since=unix,
    // never negative even before 1970).
    double position = split.position;
    // The position counts from the epoch: unixNs -1 s with a 4 s period gives remainder -1 s,
    // shifted to 3 s, so 0.75. The period index still counts from start-up.
    if (motion.sinceUnix) {
        std::int64_t into = unixNs % mover.periodNs;
        if (into < 0) into += mover.periodNs;
        position = static_cast<double>(into) / static_cast<double>(mover.periodNs);
    }
    switch (motion.kind) {
        case MotionKind::RAMP:
            return MotionWave::ramp(motion.low, motion.high, position, motion.triangle);
        case MotionKind::SINE:
            return MotionWave::sine(motion.low, motion.high, position, motion.phase);
        case MotionKind::SQUARE:
            return MotionWave::square(motion.low, motion.high, position, motion.duty);
        case MotionKind::CLOCK: {
            const std::int64_t ns = motion.sinceStart ? t : unixNs;
            if (!isInteger(map.unit().points[mover.point].type)) return toSeconds(ns);
            // Whole seconds, rounded down also before 1970.
            std::int64_t whole = ns / MotionTime::NS_PER_SECOND;
            // Floors toward minus infinity: -1.5 s gives -1, then -2.
            if (ns % MotionTime::NS_PER_SECOND < 0) --whole;
            return static_cast<double>(whole);
        }
        case MotionKind::UNIFORM: {
            // The draw is keyed by seed, unit, point and period index, so a value holds through
            // its period and repeats for the same seed.
            const std::uint64_t key = MotionWave::pointKey(seed, unit, mover.point);
            return motion.low + (motion.high - motion.low) * MotionWave::draw(key, period);
        }
        case MotionKind::RANDOM_WALK:
            return walk(mover, stateOf(mover), period);
        case MotionKind::COUNTER: {
            State& state = stateOf(mover);
            if (motion.perRead) {
                // Only reads count; refreshAll and source evaluations pass read as false.
                if (read) ++state.reads;
                return counterValue(mover, state, static_cast<double>(state.reads));
            }
            // Periods are counted from periodBase, which react resets, and never drop below zero.
            const std::int64_t counted = std::max<std::int64_t>(period - state.periodBase, 0);
            return counterValue(mover, state, static_cast<double>(counted));
        }
        case MotionKind::INTEGRAL:
        case MotionKind::FOLLOW:
            return accumulate(mover, stateOf(mover), t, unixNs, table, depth);
        case MotionKind::COPY:
            return sourceAt(motion.sourceIndex, t, unixNs, table, depth) * motion.scale +
                   motion.offset;
        case MotionKind::NONE:
            break;
    }
    // NONE keeps the point's current value, so store writes back what is there.
    return table.pointValue(mover.point);
}

const UnitMotion::PeriodSplit& UnitMotion::splitAt(std::int64_t t, std::int64_t periodNs) {
    // Recomputes only for a new time or period: t 2.5e9 with period 1e9 gives period 2 and
    // position 0.5.
    if (t != lastSplit.t || periodNs != lastSplit.periodNs) {
        lastSplit.t = t;
        lastSplit.periodNs = periodNs;
        lastSplit.period = t / periodNs;
        lastSplit.position = static_cast<double>(t % periodNs) / static_cast<double>(periodNs);
    }
    return lastSplit;
}

// The steps of the periods since the state's, at most MAX_WALK_STEPS of them.
double UnitMotion::walk(const Mover& mover, State& state, std::int64_t period) const {
    // Nothing to add when no new period has begun since the last call.
    if (period <= state.periodBase) return state.value;
    const PointMotion& motion = *mover.motion;
    const double low = std::min(motion.low, motion.high);
    const double high = std::max(motion.low, motion.high);
    const std::uint64_t key = MotionWave::pointKey(seed, unit, mover.point);
    // Replays at most MAX_WALK_STEPS of the newest periods, each with a draw keyed by its period
    // number. With base 0, period 1000 and a cap of 100, steps 901 to 1000 apply.
    for (std::int64_t k = std::max(state.periodBase + 1, period - MAX_WALK_STEPS + 1); k <= period;
         ++k) {
        const double step = motion.step * (2.0 * MotionWave::draw(key, k) - 1.0);
        state.value = std::clamp(state.value + step, low, high);
    }
    state.periodBase = period;
    return state.value;
}

// Integral and follow: from the state's time to t, never back.
double UnitMotion::accumulate(const Mover& mover, State& state, std::int64_t t, std::int64_t unixNs,
                              ModelTable& table, int depth) {
    const PointMotion& motion = *mover.motion;
    // A time earlier than the last one adds zero seconds rather than undoing growth.
    const std::int64_t at = std::max(t, state.lastNs);
    const double source = sourceAt(motion.sourceIndex, at, unixNs, table, depth);
    // On the first evaluation the previous source equals the current one, so the first interval
    // uses a flat source.
    if (!state.primed) state.seen = source;
    state.primed = true;
    const double seconds = static_cast<double>(at - state.lastNs) * SECONDS_PER_NS;
    if (motion.kind == MotionKind::INTEGRAL) {
        // Trapezoid rule: with seen 2, source 4, 10 s and scale 1, the value grows by 30. A fixed
        // source uses only the earlier value.
        const double mean = mover.fixedSource ? state.seen : (state.seen + source) / 2.0;
        state.value += motion.scale * mean * seconds;
    } else {
        const double target = mover.fixedSource ? state.seen : source;
        if (motion.lag > 0) {
            // After one time constant the gap shrinks to about 0.37 of itself.
            state.value = target + (state.value - target) * std::exp(-seconds / motion.lag);
        } else {
            // With rate 2, 3 s elapsed and a gap of 10, the value moves 6 toward the target; a
            // smaller gap closes exactly.
            const double most = motion.rate * seconds;
            const double gap = target - state.value;
            state.value = std::fabs(gap) <= most ? target : state.value + std::copysign(most, gap);
        }
    }
    state.seen = source;
    state.lastNs = at;
    return state.value;
}

double UnitMotion::sourceAt(std::uint32_t source, std::int64_t t, std::int64_t unixNs,
                            ModelTable& table, int depth) {
    const Mover* mover = plan.moverOf(source);
    // A moving source is advanced first, up to MAX_SOURCE_DEPTH levels, which bounds chains and
    // loops of sources. The value is then read back from the table, so it is the clamped, rounded
    // value that was stored.
    if (mover != nullptr && depth < MAX_SOURCE_DEPTH) {
        advance(*mover, t, unixNs, table, false, depth + 1);
    }
    return mover != nullptr ? storedValue(*mover, table) : table.pointValue(source);
}

double UnitMotion::storedValue(const Mover& mover, const ModelTable& table) const {
    const std::uint16_t* words = table.words() + mover.word;
    // Decodes the plain layouts from raw words; swapped words exchange their bytes, so 0x3412
    // reads as 0x1234, and signed ones read as int16.
    if (mover.plainWord) {
        const std::uint16_t raw =
            mover.swapped
                ? static_cast<std::uint16_t>(words[0] << BITS_PER_BYTE | words[0] >> BITS_PER_BYTE)
                : words[0];
        const double x = mover.signedWord ? static_cast<double>(static_cast<std::int16_t>(raw))
                                          : static_cast<double>(raw);
        return x * mover.scale + mover.offset;
    }
    if (mover.plainFloat) {
        // The four wire bytes are placed into the float's 32 bits by the mover's shifts, the
        // inverse of what store writes.
        const std::array<std::uint8_t, 4>& shifts = mover.floatShifts;
        const std::uint32_t high0 = words[0] >> BITS_PER_BYTE;
        const std::uint32_t low0 = words[0] & BYTE_MASK;
        const std::uint32_t high1 = words[1] >> BITS_PER_BYTE;
        const std::uint32_t low1 = words[1] & BYTE_MASK;
        const float value = std::bit_cast<float>(high0 << shifts[0] | low0 << shifts[1] |
                                                 high1 << shifts[2] | low1 << shifts[3]);
        return static_cast<double>(value) * mover.scale + mover.offset;
    }
    return table.pointValue(mover.point);
}

// From restartValue, `step` per count up to the limit; past it the count goes on from the
// point's start value, in cycles.
double UnitMotion::counterValue(const Mover& mover, const State& state, double counted) const {
    const PointMotion& motion = *mover.motion;
    const double step = motion.step;
    // A zero step keeps the counter at its restart value.
    if (step == 0) return state.restartValue;
    const double start = map.unit().points[mover.point].value;
    // Without wrap, the limit is the type's bound in the step's direction.
    const double limit = motion.wrap != 0 ? motion.wrap : (step > 0 ? mover.high : mover.low);
    // first counts values from the restart up to the limit: restart 0, step 1, limit 9 gives 10,
    // so counts 0 to 9 give 0 to 9 and count 10 goes back to start. The negated test also catches
    // NaN.
    double first = std::floor((limit - state.restartValue) / step) + 1;
    if (!(first >= 1)) first = 1;
    if (counted < first) return state.restartValue + step * counted;
    double cycle = std::floor((limit - start) / step) + 1;
    if (!(cycle >= 1)) cycle = 1;
    return start + step * std::fmod(counted - first, cycle);
}

bool UnitMotion::store(const Mover& mover, double value, ModelTable& table) const {
    // NaN is never stored, and the call reports false.
    if (std::isnan(value)) return false;
    if (!mover.plainWord && !mover.plainFloat) {
        const ModelPoint& point = map.unit().points[mover.point];
        return table.setPointValue(mover.point, fitted(point, value, mover.low, mover.high));
    }
    // A number: fitted() comes down to the clamp.
    double x = std::clamp(value, mover.low, mover.high) - mover.offset;
    if (mover.scale != 1) x /= mover.scale;  // the common scale costs no division
    if (mover.plainFloat) {
        // Finite values too large for a float are refused; infinities pass through.
        if (std::isfinite(x) && std::fabs(x) >= PointCodec::FLOAT_OVERFLOW) return false;
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(x));
        const std::array<std::uint8_t, 4>& shifts = mover.floatShifts;
        std::uint16_t* words = table.words() + mover.word;
        words[0] = wireWord(bits >> shifts[0], bits >> shifts[1]);
        words[1] = wireWord(bits >> shifts[2], bits >> shifts[3]);
        return true;
    }
    // Negative raw values wrap into two's complement: -1 becomes 0xFFFF.
    const auto raw = static_cast<std::uint16_t>(roundHalfAway(x));
    table.words()[mover.word] =
        mover.swapped ? static_cast<std::uint16_t>(raw << BITS_PER_BYTE | raw >> BITS_PER_BYTE)
                      : raw;
    return true;
}

void UnitMotion::wrote(std::size_t point, double value, const MotionTime& now, ModelTable& table) {
    const UnitModel& model = map.unit();
    if (point >= model.points.size()) return;
    const std::int64_t t = sinceStart(now.monotonic);
    // Dependents see the written value before any reaction runs.
    touchDependents(static_cast<std::uint32_t>(point), t, now.unixTime, table);
    const ModelPoint& written = model.points[point];
    if (written.behaviour < 0 ||
        static_cast<std::size_t>(written.behaviour) >= model.behaviours.size())
        return;
    for (const PointReaction& reaction :
         model.behaviours[static_cast<std::size_t>(written.behaviour)].reactions) {
        if (reaction.onlyWhen && !matches(written, value, reaction.when)) continue;
        if (reaction.targetIndex >= model.points.size()) continue;
        // A delay that converts to 0 ns acts before returning; others are queued by monotonic due
        // time, and a full queue only counts the loss in dropped.
        const std::int64_t delay = MotionTime::nanoseconds(reaction.delay);
        if (delay == 0) {
            react(reaction.targetIndex, reaction.value, t, now.unixTime, table);
        } else if (!queue.push(now.monotonic + delay, reaction.targetIndex, reaction.value)) {
            ++dropped;
        }
    }
}

void UnitMotion::set(std::size_t point, double value, const MotionTime& now, ModelTable& table) {
    if (point >= map.unit().points.size()) return;
    // Unlike wrote, this sets the point without running its own reactions.
    react(static_cast<std::uint32_t>(point), value, sinceStart(now.monotonic), now.unixTime, table);
}

void UnitMotion::wroteSlots(const ModelMap::Slot* first, int count, const MotionTime& now,
                            ModelTable& table) {
    for (int i = 0; i < count; ++i) {
        const ModelMap::Slot& slot = first[i];
        if (!plan.slotReacts(slot.point) || (i > 0 && first[i - 1].point == slot.point)) continue;
        if (map.unit().points[slot.point].type != PointType::BIT) {
            wrote(slot.point, table.pointValue(slot.point), now, table);
            continue;
        }
        // A write to a bit register may change every bit on it, so each bit point there gets its
        // reactions.
        for (const MotionPlan::Link& bit : plan.bitsAt(slot.word)) {
            wrote(bit.second, table.pointValue(bit.second), now, table);
        }
    }
}

void UnitMotion::applyDue(const MotionTime& now, ModelTable& table) {
    while (const std::optional<ReactionQueue::Entry> entry = queue.popDue(now.monotonic)) {
        const std::int64_t late = now.monotonic - entry->due;
        // Each reaction runs at its due time, with Unix time moved back by the lateness, so
        // behaviours see the moment it was due.
        react(entry->target, entry->value, sinceStart(entry->due), now.unixTime - late, table);
    }
}

void UnitMotion::react(std::uint32_t target, double value, std::int64_t t, std::int64_t unixNs,
                       ModelTable& table) {
    const Mover* mover = plan.moverOf(target);
    if (mover == nullptr) {
        const ModelPoint& point = map.unit().points[target];
        // A point without a behaviour is clamped to its type's limits before it is set.
        const auto [low, high] = MotionPlan::typeLimits(point);
        if (!std::isnan(value)) (void)table.setPointValue(target, fitted(point, value, low, high));
    } else {
        // A stateful behaviour restarts from the value set: counters count again from it, from the
        // current period, and integrals and follows from now.
        if (mover->state != MotionPlan::NO_STATE) {
            State& state = stateOf(*mover);
            state.restartValue = value;
            state.value = value;
            state.periodBase = t / mover->periodNs;
            state.reads = 0;
            state.lastNs = t;
        }
        (void)store(*mover, value, table);
    }
    // Then everything derived from the target catches up.
    touchDependents(target, t, unixNs, table);
}

void UnitMotion::touchDependents(std::uint32_t source, std::int64_t t, std::int64_t unixNs,
                                 ModelTable& table) {
    for (const MotionPlan::Link& dependent : plan.dependentsOf(source)) {
        // Each dependent starts a fresh depth and does not count as a read.
        advance(plan.moverAt(dependent.second), t, unixNs, table, false, 0);
    }
}
