#include "app/model/UnitMotion.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_map>

#include "app/model/MotionWave.h"
#include "app/model/PointCodec.h"

namespace {

constexpr double NS_PER_SECOND = 1e9;
constexpr double SECONDS_PER_NS = 1e-9;
// About 31 years: a longer period is taken as this, which keeps period arithmetic exact.
constexpr std::int64_t MAX_PERIOD_NS = 1'000'000'000'000'000'000;
// Steps the ends of a type's range are moved inward at most until the codec takes them.
constexpr int LIMIT_NUDGES = 64;
constexpr double BIT_ON = 0.5;

std::int64_t toNs(double seconds) {
    if (!(seconds > 0)) return 0;
    if (seconds * NS_PER_SECOND >= static_cast<double>(MAX_PERIOD_NS)) return MAX_PERIOD_NS;
    return std::llround(seconds * NS_PER_SECOND);
}

// Exact to the nanosecond for any time that fits the clock.
double toSeconds(std::int64_t ns) {
    const std::int64_t whole = ns / MotionTime::NS_PER_SECOND;
    return static_cast<double>(whole) +
           static_cast<double>(ns % MotionTime::NS_PER_SECOND) * SECONDS_PER_NS;
}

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

bool encodes(const ModelPoint& point, double value) {
    std::uint16_t words[4] = {};
    return PointCodec::encodeStored(point, value, words);
}

// The raw type's range, before scale and offset.
std::pair<double, double> rawRange(PointType type) {
    switch (type) {
        case PointType::U16:
            return {0.0, 65535.0};
        case PointType::I16:
            return {-32768.0, 32767.0};
        case PointType::U32:
            return {0.0, 4294967295.0};
        case PointType::I32:
            return {-2147483648.0, 2147483647.0};
        case PointType::U64:
            return {0.0, 18446744073709551615.0};  // rounds up to 2^64: nudged below
        case PointType::I64:
            return {-9223372036854775808.0, 9223372036854775807.0};
        case PointType::F32:
            return {-double{FLT_MAX}, double{FLT_MAX}};
        case PointType::F64:
            return {-DBL_MAX, DBL_MAX};
        case PointType::BOOL:
        case PointType::BIT:
            return {0.0, 1.0};
        case PointType::STRING:
            break;
    }
    return {0.0, 0.0};
}

// The engineering values the point's type holds, as the codec takes them.
std::pair<double, double> typeLimits(const ModelPoint& point) {
    if (point.type == PointType::BOOL || point.type == PointType::BIT) return {0.0, 1.0};
    auto [rawLow, rawHigh] = rawRange(point.type);
    double low = rawLow * point.scale + point.offset;
    double high = rawHigh * point.scale + point.offset;
    if (low > high) std::swap(low, high);
    if (!std::isfinite(low)) low = -DBL_MAX;
    if (!std::isfinite(high)) high = DBL_MAX;
    for (int i = 0; i < LIMIT_NUDGES && !encodes(point, high); ++i)
        high = std::nextafter(high, low);
    for (int i = 0; i < LIMIT_NUDGES && !encodes(point, low); ++i) low = std::nextafter(low, high);
    return {low, high};
}

// Clamped into limits; bools and bits on from one half.
double fitted(const ModelPoint& point, double value, double low, double high) {
    value = std::clamp(value, low, high);
    if (point.type == PointType::BOOL || point.type == PointType::BIT) {
        return value >= BIT_ON ? 1.0 : 0.0;
    }
    return value;
}

// Whether when is the value written, as the point stores them.
bool matches(const ModelPoint& point, double written, double when) {
    std::uint16_t a[4] = {};
    std::uint16_t b[4] = {};
    if (!PointCodec::encodeStored(point, when, a)) return false;
    if (!PointCodec::encodeStored(point, written, b)) return written == when;
    return std::equal(a, a + 4, b);
}

// A 16-bit integer point in one register of its own: the codec's rounding and byte order
// are simple enough to apply here.
bool isPlainWord(const ModelPoint& point) {
    return (point.type == PointType::U16 || point.type == PointType::I16) && !point.longRegister &&
           point.scale != 0;
}

// Whether the codec sends the point's low byte first: learnt from the codec itself.
bool swapsBytes(const ModelPoint& point) {
    constexpr std::uint16_t PROBE = 0x0102;
    ModelPoint raw = point;
    raw.type = PointType::U16;
    raw.scale = 1;
    raw.offset = 0;
    std::uint16_t word = 0;
    (void)PointCodec::encode(raw, PROBE, &word);
    return word != PROBE;
}

// As the codec rounds: half away from zero. x lies within a 16-bit type's range.
std::int64_t roundHalfAway(double x) {
    auto r = static_cast<std::int64_t>(x);  // toward zero, exact here
    const double rest = x - static_cast<double>(r);
    if (rest >= 0.5) ++r;
    if (rest <= -0.5) --r;
    return r;
}

bool isStateful(MotionKind kind) {
    return kind == MotionKind::COUNTER || kind == MotionKind::RANDOM_WALK ||
           kind == MotionKind::INTEGRAL || kind == MotionKind::FOLLOW;
}

bool hasSource(MotionKind kind) {
    return kind == MotionKind::INTEGRAL || kind == MotionKind::FOLLOW || kind == MotionKind::COPY;
}

}  // namespace

UnitMotion::UnitMotion(const ModelMap& modelMap, int unitId, std::uint64_t seed,
                       const MotionTime& start)
    : map(modelMap), startNs(start.monotonic), queue(QUEUE_CAPACITY) {
    const UnitModel& unit = map.unit();
    const std::size_t count = unit.points.size();
    moverOf.assign(count, -1);
    slotFlags.assign(count, 0);
    std::vector<std::uint8_t> own(count, 0);
    for (std::size_t p = 0; p < count; ++p) {
        const ModelPoint& point = unit.points[p];
        if (point.behaviour < 0 ||
            static_cast<std::size_t>(point.behaviour) >= unit.behaviours.size())
            continue;
        const PointBehaviour& behaviour =
            unit.behaviours[static_cast<std::size_t>(point.behaviour)];
        if (!behaviour.reactions.empty()) own[p] |= REACTS;
        const PointMotion& motion = behaviour.motion;
        if (motion.kind == MotionKind::NONE || point.type == PointType::STRING) continue;
        if (hasSource(motion.kind) && motion.sourceIndex >= count) continue;
        own[p] |= MOVES;
        const auto [low, high] = typeLimits(point);
        const auto index = static_cast<std::uint32_t>(p);
        Mover mover{};
        mover.motion = &motion;
        mover.point = index;
        mover.periodNs = std::max<std::int64_t>(toNs(motion.period), 1);
        mover.key = MotionWave::pointKey(seed, unitId, index);
        mover.low = low;
        mover.high = high;
        mover.restartValue = point.value;
        mover.state = motion.kind == MotionKind::RANDOM_WALK ? motion.start : point.value;
        mover.plainWord = isPlainWord(point);
        mover.swapped = mover.plainWord && swapsBytes(point);
        mover.word = map.wordOf(p);
        moverOf[p] = static_cast<std::int32_t>(movers.size());
        movers.push_back(mover);
    }
    for (std::size_t i = 0; i < movers.size(); ++i) {
        const MotionKind kind = movers[i].motion->kind;
        if (kind != MotionKind::INTEGRAL && kind != MotionKind::FOLLOW) continue;
        const std::uint32_t source = movers[i].motion->sourceIndex;
        dependents.emplace_back(source, static_cast<std::uint32_t>(i));
        own[source] |= REACTS;  // its writes must be reported
        // A fixed source holds its start value until it is written.
        if (moverOf[source] < 0) {
            movers[i].seen = unit.points[source].value;
            movers[i].primed = true;
        }
    }
    std::sort(dependents.begin(), dependents.end());

    // A register of bits has one slot, whose point is its first bit: it carries the flags of
    // all the register's bits.
    std::unordered_map<std::uint32_t, std::uint32_t> firstBit;
    for (std::size_t p = 0; p < count; ++p) {
        const auto index = static_cast<std::uint32_t>(p);
        if (unit.points[p].type != PointType::BIT) {
            slotFlags[p] |= own[p];
            continue;
        }
        const std::uint32_t word = map.wordOf(p);
        const std::uint32_t slotPoint = firstBit.try_emplace(word, index).first->second;
        slotFlags[slotPoint] |= own[p];
        if (own[p] != 0) bitPoints.emplace_back(word, index);
    }
    std::sort(bitPoints.begin(), bitPoints.end());
}

std::int64_t UnitMotion::sinceStart(std::int64_t monotonic) const {
    return std::max<std::int64_t>(monotonic - startNs, 0);
}

void UnitMotion::refreshSlots(const ModelMap::Slot* first, int count, const MotionTime& now,
                              ModelTable& table) {
    const std::vector<ModelPoint>& points = map.unit().points;
    const std::int64_t t = sinceStart(now.monotonic);
    for (int i = 0; i < count; ++i) {
        const ModelMap::Slot& slot = first[i];
        if (!slotMoves(slot.point) || (i > 0 && first[i - 1].point == slot.point)) continue;
        if (points[slot.point].type != PointType::BIT) {
            advance(movers[static_cast<std::size_t>(moverOf[slot.point])], t, now.unixTime, table,
                    true, 0);
            continue;
        }
        auto bit = std::lower_bound(bitPoints.begin(), bitPoints.end(),
                                    std::pair<std::uint32_t, std::uint32_t>{slot.word, 0});
        for (; bit != bitPoints.end() && bit->first == slot.word; ++bit) {
            if (moverOf[bit->second] < 0) continue;
            advance(movers[static_cast<std::size_t>(moverOf[bit->second])], t, now.unixTime, table,
                    true, 0);
        }
    }
}

bool UnitMotion::refresh(std::size_t point, const MotionTime& now, ModelTable& table) {
    if (point >= moverOf.size() || moverOf[point] < 0) return false;
    return advance(movers[static_cast<std::size_t>(moverOf[point])], sinceStart(now.monotonic),
                   now.unixTime, table, true, 0);
}

bool UnitMotion::advance(Mover& mover, std::int64_t t, std::int64_t unixNs, ModelTable& table,
                         bool read, int depth) {
    if (mover.busy) return false;
    mover.busy = true;
    const double value = evaluate(mover, t, unixNs, table, read, depth);
    mover.busy = false;
    return store(mover, value, table);
}

double UnitMotion::evaluate(Mover& mover, std::int64_t t, std::int64_t unixNs, ModelTable& table,
                            bool read, int depth) {
    const PointMotion& motion = *mover.motion;
    const std::int64_t period = t / mover.periodNs;
    const double position =
        static_cast<double>(t % mover.periodNs) / static_cast<double>(mover.periodNs);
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
            if (ns % MotionTime::NS_PER_SECOND < 0) --whole;
            return static_cast<double>(whole);
        }
        case MotionKind::UNIFORM:
            return motion.low + (motion.high - motion.low) * MotionWave::draw(mover.key, period);
        case MotionKind::RANDOM_WALK: {
            if (period <= mover.periodBase) return mover.state;
            const double low = std::min(motion.low, motion.high);
            const double high = std::max(motion.low, motion.high);
            for (std::int64_t k = std::max(mover.periodBase + 1, period - MAX_WALK_STEPS + 1);
                 k <= period; ++k) {
                const double step = motion.step * (2.0 * MotionWave::draw(mover.key, k) - 1.0);
                mover.state = std::clamp(mover.state + step, low, high);
            }
            mover.periodBase = period;
            return mover.state;
        }
        case MotionKind::COUNTER:
            if (motion.perRead) {
                if (read) ++mover.reads;
                return counterValue(mover, static_cast<double>(mover.reads));
            }
            return counterValue(
                mover, static_cast<double>(std::max<std::int64_t>(period - mover.periodBase, 0)));
        case MotionKind::INTEGRAL:
        case MotionKind::FOLLOW: {
            const std::int64_t at = std::max(t, mover.lastNs);
            const bool fixedSource = moverOf[motion.sourceIndex] < 0;
            const double source = sourceAt(motion.sourceIndex, at, unixNs, table, depth);
            if (!mover.primed) mover.seen = source;
            mover.primed = true;
            const double seconds = static_cast<double>(at - mover.lastNs) * SECONDS_PER_NS;
            if (motion.kind == MotionKind::INTEGRAL) {
                const double mean = fixedSource ? mover.seen : (mover.seen + source) / 2.0;
                mover.state += motion.scale * mean * seconds;
            } else {
                const double target = fixedSource ? mover.seen : source;
                if (motion.lag > 0) {
                    mover.state = target + (mover.state - target) * std::exp(-seconds / motion.lag);
                } else {
                    const double most = motion.rate * seconds;
                    const double gap = target - mover.state;
                    mover.state =
                        std::fabs(gap) <= most ? target : mover.state + std::copysign(most, gap);
                }
            }
            mover.seen = source;
            mover.lastNs = at;
            return mover.state;
        }
        case MotionKind::COPY:
            return sourceAt(motion.sourceIndex, t, unixNs, table, depth) * motion.scale +
                   motion.offset;
        case MotionKind::NONE:
            break;
    }
    return table.pointValue(mover.point);
}

double UnitMotion::sourceAt(std::uint32_t source, std::int64_t t, std::int64_t unixNs,
                            ModelTable& table, int depth) {
    if (moverOf[source] >= 0 && depth < MAX_SOURCE_DEPTH) {
        advance(movers[static_cast<std::size_t>(moverOf[source])], t, unixNs, table, false,
                depth + 1);
    }
    return table.pointValue(source);
}

// From restartValue, `step` per count up to the limit; past it the count goes on from the
// point's start value, in cycles.
double UnitMotion::counterValue(const Mover& mover, double counted) const {
    const PointMotion& motion = *mover.motion;
    const double step = motion.step;
    if (step == 0) return mover.restartValue;
    const double start = map.unit().points[mover.point].value;
    const double limit = motion.wrap != 0 ? motion.wrap : (step > 0 ? mover.high : mover.low);
    double first = std::floor((limit - mover.restartValue) / step) + 1;
    if (!(first >= 1)) first = 1;
    if (counted < first) return mover.restartValue + step * counted;
    double cycle = std::floor((limit - start) / step) + 1;
    if (!(cycle >= 1)) cycle = 1;
    return start + step * std::fmod(counted - first, cycle);
}

bool UnitMotion::store(const Mover& mover, double value, ModelTable& table) const {
    if (std::isnan(value)) return false;
    const ModelPoint& point = map.unit().points[mover.point];
    value = fitted(point, value, mover.low, mover.high);
    if (!mover.plainWord) return table.setPointValue(mover.point, value);
    double x = value - point.offset;
    if (point.scale != 1) x /= point.scale;  // the common scale costs no division
    const auto raw = static_cast<std::uint16_t>(roundHalfAway(x));
    table.words()[mover.word] =
        mover.swapped ? static_cast<std::uint16_t>(raw << 8 | raw >> 8) : raw;
    return true;
}

void UnitMotion::wrote(std::size_t point, double value, const MotionTime& now, ModelTable& table) {
    const UnitModel& unit = map.unit();
    if (point >= unit.points.size()) return;
    const auto index = static_cast<std::uint32_t>(point);
    const std::int64_t t = sinceStart(now.monotonic);
    touchDependents(index, t, now.unixTime, table);
    const ModelPoint& written = unit.points[point];
    if (written.behaviour < 0 ||
        static_cast<std::size_t>(written.behaviour) >= unit.behaviours.size())
        return;
    for (const PointReaction& reaction :
         unit.behaviours[static_cast<std::size_t>(written.behaviour)].reactions) {
        if (reaction.onlyWhen && !matches(written, value, reaction.when)) continue;
        if (reaction.targetIndex >= unit.points.size()) continue;
        const std::int64_t delay = toNs(reaction.delay);
        if (delay == 0) {
            react(reaction.targetIndex, reaction.value, t, now.unixTime, table);
        } else if (!queue.push(now.monotonic + delay, reaction.targetIndex, reaction.value)) {
            ++dropped;
        }
    }
}

void UnitMotion::wroteSlots(const ModelMap::Slot* first, int count, const MotionTime& now,
                            ModelTable& table) {
    const std::vector<ModelPoint>& points = map.unit().points;
    for (int i = 0; i < count; ++i) {
        const ModelMap::Slot& slot = first[i];
        if (!slotReacts(slot.point) || (i > 0 && first[i - 1].point == slot.point)) continue;
        if (points[slot.point].type != PointType::BIT) {
            wrote(slot.point, table.pointValue(slot.point), now, table);
            continue;
        }
        auto bit = std::lower_bound(bitPoints.begin(), bitPoints.end(),
                                    std::pair<std::uint32_t, std::uint32_t>{slot.word, 0});
        for (; bit != bitPoints.end() && bit->first == slot.word; ++bit) {
            wrote(bit->second, table.pointValue(bit->second), now, table);
        }
    }
}

void UnitMotion::applyDue(const MotionTime& now, ModelTable& table) {
    while (const std::optional<ReactionQueue::Entry> entry = queue.popDue(now.monotonic)) {
        const std::int64_t late = now.monotonic - entry->due;
        react(entry->target, entry->value, sinceStart(entry->due), now.unixTime - late, table);
    }
}

void UnitMotion::react(std::uint32_t target, double value, std::int64_t t, std::int64_t unixNs,
                       ModelTable& table) {
    const ModelPoint& point = map.unit().points[target];
    if (moverOf[target] < 0) {
        const auto [low, high] = typeLimits(point);
        if (!std::isnan(value)) (void)table.setPointValue(target, fitted(point, value, low, high));
    } else {
        Mover& mover = movers[static_cast<std::size_t>(moverOf[target])];
        if (isStateful(mover.motion->kind)) {
            mover.restartValue = value;
            mover.state = value;
            mover.periodBase = t / mover.periodNs;
            mover.reads = 0;
            mover.lastNs = t;
        }
        (void)store(mover, value, table);
    }
    touchDependents(target, t, unixNs, table);
}

void UnitMotion::touchDependents(std::uint32_t source, std::int64_t t, std::int64_t unixNs,
                                 ModelTable& table) {
    auto it = std::lower_bound(dependents.begin(), dependents.end(),
                               std::pair<std::uint32_t, std::uint32_t>{source, 0});
    for (; it != dependents.end() && it->first == source; ++it) {
        advance(movers[it->second], t, unixNs, table, false, 0);
    }
}
