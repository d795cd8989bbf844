#include "app/model/MotionPlan.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <unordered_map>

#include "app/model/MotionTime.h"
#include "app/model/PointCodec.h"

namespace {

constexpr int BITS_PER_BYTE = 8;
constexpr int FLOAT_BITS = 32;
constexpr std::uint32_t BYTE_MASK = 0xFF;

// Steps the ends of a type's range are moved inward at most until the codec takes them.
constexpr int LIMIT_NUDGES = 64;

bool encodes(const ModelPoint& point, double value) {
    std::uint16_t words[4] = {};
    return PointCodec::encodeStored(point, value, words);
}

// The raw type's range, before scale and offset, both ends included.
std::pair<double, double> rawRange(PointType type) {
    switch (type) {
        case PointType::F32:
            return {-double{FLT_MAX}, double{FLT_MAX}};
        case PointType::F64:
            return {-DBL_MAX, DBL_MAX};
        case PointType::BOOL:
        case PointType::BIT:
            return {0.0, 1.0};
        case PointType::STRING:
            return {0.0, 0.0};
        case PointType::U16:
        case PointType::I16:
        case PointType::U32:
        case PointType::I32:
        case PointType::U64:
        case PointType::I64:
            break;
    }
    // The last integer below the codec's end; for 64 bits that rounds up to the end itself
    // as a double, and typeLimits nudges it below.
    const PointCodec::RawRange range = PointCodec::integerRange(type);
    return {range.low, range.high - 1.0};
}

// A 16-bit integer point in one register of its own: the codec's rounding and byte order
// are simple enough to apply without it.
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

// A float in two registers of its own: (value - offset) / scale as a float, its bytes placed
// as the codec places them.
bool isPlainFloat(const ModelPoint& point) {
    return point.type == PointType::F32 && !point.longRegister && point.scale != 0;
}

// Where the codec puts each byte of a float's bits: learnt from the codec itself, with a
// value whose four bytes differ. False when they do not come out in some order.
bool floatShifts(const ModelPoint& point, std::array<std::uint8_t, 4>& shifts) {
    constexpr std::uint32_t PROBE = 0x3F808182;  // 1.0039..., exact as a double
    ModelPoint raw = point;
    raw.scale = 1;
    raw.offset = 0;
    std::uint16_t words[2] = {};
    (void)PointCodec::encode(raw, double{std::bit_cast<float>(PROBE)}, words);
    std::uint32_t found = 0;
    for (std::size_t i = 0; i < shifts.size(); ++i) {
        const auto wireByte = static_cast<std::uint8_t>(i % 2 == 0 ? words[i / 2] >> BITS_PER_BYTE
                                                                   : words[i / 2] & BYTE_MASK);
        for (int shift = 0; shift < FLOAT_BITS; shift += BITS_PER_BYTE) {
            if ((PROBE >> shift & BYTE_MASK) == wireByte) {
                shifts[i] = static_cast<std::uint8_t>(shift);
                found |= 1U << (shift / BITS_PER_BYTE);  // the value's byte, once each
            }
        }
    }
    return found == (1U << shifts.size()) - 1;
}

bool isStateful(MotionKind kind) {
    return kind == MotionKind::COUNTER || kind == MotionKind::RANDOM_WALK ||
           kind == MotionKind::INTEGRAL || kind == MotionKind::FOLLOW;
}

bool hasSource(MotionKind kind) {
    return kind == MotionKind::INTEGRAL || kind == MotionKind::FOLLOW || kind == MotionKind::COPY;
}

std::span<const MotionPlan::Link> linksOf(const std::vector<MotionPlan::Link>& links,
                                          std::uint32_t key) {
    const auto [first, last] = std::equal_range(
        links.begin(), links.end(), MotionPlan::Link{key, 0},
        [](const MotionPlan::Link& a, const MotionPlan::Link& b) { return a.first < b.first; });
    return {first, last};
}

}  // namespace

std::pair<double, double> MotionPlan::typeLimits(const ModelPoint& point) {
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

MotionPlan::MotionPlan(const ModelMap& modelMap) : map(modelMap) {
    const UnitModel& unit = map.unit();
    const std::size_t count = unit.points.size();
    moverIndex.assign(count, -1);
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
        Mover mover{};
        mover.motion = &motion;
        mover.point = static_cast<std::uint32_t>(p);
        mover.state = NO_STATE;
        mover.periodNs = std::max<std::int64_t>(MotionTime::nanoseconds(motion.period), 1);
        mover.low = low;
        mover.high = high;
        mover.word = map.wordOf(p);
        mover.plainWord = isPlainWord(point);
        mover.swapped = mover.plainWord && swapsBytes(point);
        mover.signedWord = point.type == PointType::I16;
        mover.plainFloat = isPlainFloat(point) && floatShifts(point, mover.floatShifts);
        mover.scale = point.scale;
        mover.offset = point.offset;
        mover.bit = point.type == PointType::BIT;
        if (isStateful(motion.kind)) {
            mover.state = static_cast<std::int32_t>(states.size());
            State state{};
            state.restartValue = point.value;
            state.value = motion.kind == MotionKind::RANDOM_WALK ? motion.start : point.value;
            states.push_back(state);
        }
        moverIndex[p] = static_cast<std::int32_t>(movers.size());
        movers.push_back(mover);
    }
    for (std::size_t i = 0; i < movers.size(); ++i) {
        Mover& mover = movers[i];
        const MotionKind kind = mover.motion->kind;
        if (kind != MotionKind::INTEGRAL && kind != MotionKind::FOLLOW) continue;
        const std::uint32_t source = mover.motion->sourceIndex;
        dependents.emplace_back(source, static_cast<std::uint32_t>(i));
        own[source] |= REACTS;  // its writes must be reported
        // A fixed source holds its start value until it is written.
        mover.fixedSource = moverIndex[source] < 0;
        if (mover.fixedSource) {
            State& state = states[static_cast<std::size_t>(mover.state)];
            state.seen = unit.points[source].value;
            state.primed = true;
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

std::span<const MotionPlan::Link> MotionPlan::bitsAt(std::uint32_t word) const {
    return linksOf(bitPoints, word);
}

std::span<const MotionPlan::Link> MotionPlan::dependentsOf(std::uint32_t source) const {
    return linksOf(dependents, source);
}
