// Values that move, evaluated over a small unit built in code with the time driven by the
// test: the waveforms' shapes, counters, draws, integrals, follows, copies and reactions.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "app/model/ModelMap.h"
#include "app/model/ModelTable.h"
#include "app/model/MotionWave.h"
#include "app/model/PointCodec.h"
#include "app/model/UnitMotion.h"

namespace {

constexpr std::int64_t START_NS = 5'000'000'000;                   // the monotonic clock at start
constexpr std::int64_t UNIX_START_NS = 1'700'000'000'250'000'000;  // and the Unix time
// The default seed of every Device; the walk test also replays it and compares it with SEED + 1.
constexpr std::uint64_t SEED = 42;

// Both clocks advanced by seconds, rounded to whole nanoseconds: at(2.9) adds 2,900,000,000 ns to
// the start.
MotionTime at(double seconds) {
    return MotionTime{START_NS, UNIX_START_NS}.plus(std::llround(seconds * 1e9));
}

// A motion of the given kind; any field not passed keeps PointMotion's default.
PointMotion motion(MotionKind kind, double low = 0, double high = 0, double period = 0) {
    PointMotion m;
    m.kind = kind;
    m.low = low;
    m.high = high;
    m.period = period;
    return m;
}

// A unit built point by point, then served by one table and one UnitMotion.
class Device {
  public:
    // Adds a point at the next free address, four registers after the last one, so even a 64-bit
    // point never overlaps the next: the third point added sits at address 8. The point is named p
    // followed by its index, gets 4, 2 or 1 registers by type, and gets a behaviour only when m
    // moves. Its index is returned.
    std::uint32_t add(PointType type, double value, const PointMotion& m = {},
                      PointTable where = PointTable::HOLDING_REGISTERS) {
        ModelPoint p;
        p.name = "p" + std::to_string(unit.points.size());
        p.table = where;
        p.type = type;
        p.value = value;
        p.address = nextAddress;
        p.order.size = 4;
        p.registers =
            static_cast<std::uint16_t>(type == PointType::U64 || type == PointType::F64   ? 4
                                       : type == PointType::U32 || type == PointType::F32 ? 2
                                                                                          : 1);
        nextAddress = static_cast<std::uint16_t>(nextAddress + 4);
        if (m.kind != MotionKind::NONE) {
            p.behaviour = static_cast<std::int32_t>(unit.behaviours.size());
            unit.behaviours.push_back({m, {}});
        }
        unit.points.push_back(p);
        return static_cast<std::uint32_t>(unit.points.size() - 1);
    }
    // Attaches a reaction to writes of the written point, first giving the point an empty
    // behaviour if it had none.
    void react(std::uint32_t written, const PointReaction& reaction) {
        ModelPoint& p = unit.points[written];
        if (p.behaviour < 0) {
            p.behaviour = static_cast<std::int32_t>(unit.behaviours.size());
            unit.behaviours.emplace_back();
        }
        unit.behaviours[static_cast<std::size_t>(p.behaviour)].reactions.push_back(reaction);
    }
    // Builds the map from unit, so every edit of unit.points must come before start. The plan is
    // built from the map, and UnitMotion from the plan, in that order.
    void start(std::uint64_t seed = SEED) {
        ASSERT_EQ(ModelMap::build(unit, map), "");
        table = std::make_unique<ModelTable>(map, 1);
        plan = std::make_unique<MotionPlan>(map);
        motion = std::make_unique<UnitMotion>(*plan, 1, seed, at(0));
    }
    // Refreshes the point at the given time before reading it, as a master's read would.
    double read(std::uint32_t point, double seconds) {
        motion->refresh(point, at(seconds), *table);
        return table->pointValue(point);
    }
    // A master's write: into the table, then reported.
    void write(std::uint32_t point, double value, double seconds) {
        ASSERT_TRUE(table->setPointValue(point, value));
        motion->wrote(point, value, at(seconds), *table);
    }

    // Public, so that tests can edit points after add and before start, and can reach table and
    // motion afterwards.
    UnitModel unit;
    ModelMap map;
    std::unique_ptr<ModelTable> table;
    std::unique_ptr<MotionPlan> plan;
    std::unique_ptr<UnitMotion> motion;

  private:
    std::uint16_t nextAddress = 0;
};

// delay is in seconds: the Machine's 2 s delay, written at 10 s, comes due at 12 s.
PointReaction reaction(std::uint32_t target, double value, double delay) {
    PointReaction r;
    r.targetIndex = target;
    r.value = value;
    r.delay = delay;
    return r;
}

TEST(UnitMotion, WaveformsAtChosenTimes) {
    PointMotion triangle = motion(MotionKind::RAMP, 0, 100, 4);
    // A triangle rises over the first half of the period and falls over the second: 0, 50, 100 and
    // 50 at 0, 1, 2 and 3 s. 401 s is 100 whole periods plus 1 s, so the value is 50 again.
    triangle.triangle = true;
    PointMotion shifted = motion(MotionKind::SINE, -1, 1, 4);
    // A phase of 0.25 shifts the sine a quarter period, so it starts at its top.
    shifted.phase = 0.25;
    PointMotion square = motion(MotionKind::SQUARE, 2, 7, 4);
    // With duty 0.25, the cases show the low value for the first three seconds of each 4 s period
    // and the high value in the last one.
    square.duty = 0.25;
    // Unix time 1,700,000,000.25 s at start: a quarter second into a period of 4 s.
    PointMotion byEpoch = motion(MotionKind::RAMP, 0, 100, 4);
    // 1,700,000,000 is a whole number of 4 s periods, so at 0 s the ramp is 0.25/4 of the way up,
    // which is 6.25. At 1 s it is 31.25, and at 3.75 s a new period begins at 0.
    byEpoch.sinceUnix = true;
    const struct {
        PointMotion motion;
        double seconds;
        double expected;
    } cases[] = {
        {motion(MotionKind::RAMP, 0, 100, 4), 0, 0},
        {motion(MotionKind::RAMP, 0, 100, 4), 1, 25},
        {motion(MotionKind::RAMP, 0, 100, 4), 3, 75},
        {motion(MotionKind::RAMP, 0, 100, 4), 4, 0},  // a new period
        {motion(MotionKind::RAMP, 100, 0, 4), 2, 50},
        {triangle, 0, 0},
        {triangle, 1, 50},
        {triangle, 2, 100},
        {triangle, 3, 50},
        {triangle, 401, 50},
        {motion(MotionKind::SINE, -1, 1, 4), 0, 0},
        {motion(MotionKind::SINE, -1, 1, 4), 1, 1},
        {motion(MotionKind::SINE, -1, 1, 4), 3, -1},
        {shifted, 0, 1},
        {shifted, 2, -1},
        {square, 0, 2},
        {square, 2.9, 2},
        {square, 3, 7},
        {square, 3.9, 7},
        {square, 4, 2},
        {byEpoch, 0, 6.25},
        {byEpoch, 1, 31.25},
        {byEpoch, 3.75, 0},
    };
    // A fresh Device per case, so no earlier read can move a later one.
    for (const auto& c : cases) {
        Device device;
        const std::uint32_t p = device.add(PointType::F64, 0, c.motion);
        device.start();
        EXPECT_NEAR(device.read(p, c.seconds), c.expected, 1e-12)
            << "kind " << int(c.motion.kind) << " at " << c.seconds;
    }
}

TEST(UnitMotion, ValuesAreClampedToTheType) {
    Device device;
    // A ramp from -1000 to 99000 over 10 s: 49000 at 5 s fits, while -1000 at 0 s and 98000 at 9.9
    // s are clamped to the U16 limits 0 and 65535.
    const std::uint32_t u16 =
        device.add(PointType::U16, 0, motion(MotionKind::RAMP, -1000, 99000, 10));
    const std::uint32_t bit =
        device.add(PointType::BOOL, 0, motion(MotionKind::SINE, 0, 1, 4), PointTable::COILS);
    device.start();
    EXPECT_EQ(device.read(u16, 0), 0);
    EXPECT_EQ(device.read(u16, 9.9), 65535);
    EXPECT_EQ(device.read(u16, 5), 49000);
    EXPECT_EQ(device.read(bit, 1), 1);  // the upper half of the sine is on
    EXPECT_EQ(device.read(bit, 3), 0);
}

// 16-bit registers are stored without the codec: the words must be the codec's.
TEST(UnitMotion, SixteenBitWordsAreTheCodecs) {
    Device device;
    const std::uint32_t swapped =
        device.add(PointType::I16, 0, motion(MotionKind::RAMP, -3276.8, 3276.7, 8));
    device.unit.points[swapped].scale = 0.1;
    device.unit.points[swapped].order = {{1, 0}, 2};  // BA
    const std::uint32_t shifted =
        device.add(PointType::U16, 0, motion(MotionKind::RAMP, 0, 100, 8));
    device.unit.points[shifted].scale = 0.25;
    device.unit.points[shifted].offset = -20;
    device.start();
    // Every 10 ms over one 8 s period, the stored word must equal what PointCodec::encode makes of
    // the ramp at the same fraction of the period, with scale, offset and byte order included.
    for (std::uint32_t p : {swapped, shifted}) {
        const ModelPoint& point = device.unit.points[p];
        const PointMotion& m =
            device.unit.behaviours[static_cast<std::size_t>(point.behaviour)].motion;
        for (std::int64_t ms = 0; ms < 8000; ms += 10) {
            device.motion->refresh(p, at(0).plus(ms * 1'000'000), *device.table);
            const double position = static_cast<double>(ms) / 8000;
            std::uint16_t expected = 0;
            ASSERT_TRUE(PointCodec::encode(point, MotionWave::ramp(m.low, m.high, position, false),
                                           &expected));
            // wordOf gives the index of the point's first word in the table.
            ASSERT_EQ(device.table->words()[device.map.wordOf(p)], expected) << p << " at " << ms;
        }
    }
}

// Floats in two registers are stored without the codec too, in each byte order.
TEST(UnitMotion, FloatWordsAreTheCodecs) {
    Device device;
    // Four orders of four bytes for two registers, and one order of two bytes; each point gets one
    // of them.
    const ByteOrder orders[] = {
        {{0, 1, 2, 3}, 4}, {{2, 3, 0, 1}, 4}, {{1, 0, 3, 2}, 4}, {{3, 2, 1, 0}, 4}, {{1, 0}, 2}};
    std::vector<std::uint32_t> points;
    for (const ByteOrder& order : orders) {
        const std::uint32_t p =
            device.add(PointType::F32, 0, motion(MotionKind::SINE, 228, 232, 8));
        device.unit.points[p].order = order;
        device.unit.points[p].scale = 0.1;
        device.unit.points[p].offset = -3;
        points.push_back(p);
    }
    device.start();
    for (std::uint32_t p : points) {
        const ModelPoint& point = device.unit.points[p];
        for (std::int64_t ms = 0; ms < 8000; ms += 10) {
            device.motion->refresh(p, at(0).plus(ms * 1'000'000), *device.table);
            const double position = static_cast<double>(ms) / 8000;
            std::uint16_t expected[2] = {};
            ASSERT_TRUE(
                PointCodec::encode(point, MotionWave::sine(228, 232, position, 0), expected));
            // Both registers of the float are compared word by word.
            const std::uint16_t* words = device.table->words() + device.map.wordOf(p);
            ASSERT_EQ(words[0], expected[0]) << p << " at " << ms;
            ASSERT_EQ(words[1], expected[1]) << p << " at " << ms;
        }
    }
}

TEST(UnitMotion, ClockCountsWholeSecondsInIntegers) {
    Device device;
    // A CLOCK point counts Unix seconds unless sinceStart makes it count from the start time.
    const std::uint32_t unixClock = device.add(PointType::U32, 0, motion(MotionKind::CLOCK));
    PointMotion since = motion(MotionKind::CLOCK);
    since.sinceStart = true;
    const std::uint32_t uptime = device.add(PointType::F64, 0, since);
    const std::uint32_t uptimeWhole = device.add(PointType::U16, 0, since);
    device.start();
    EXPECT_EQ(device.read(unixClock, 0.7), 1'700'000'000);  // .25 + .7 s
    // 0.25 + 0.75 reaches the next whole second, 1,700,000,001.
    EXPECT_EQ(device.read(unixClock, 0.75), 1'700'000'001);
    EXPECT_DOUBLE_EQ(device.read(uptime, 2.5), 2.5);
    // The integer point truncates 2.999 s to 2, while the F64 point above keeps the fraction.
    EXPECT_EQ(device.read(uptimeWhole, 2.999), 2);
}

TEST(UnitMotion, CounterPerPeriodWrapsToItsStart) {
    PointMotion counter = motion(MotionKind::COUNTER, 0, 0, 1);
    counter.step = 2;
    counter.wrap = 14;
    Device device;
    // Starting at 10 and stepping 2 each second gives 10, 12, 14; the next step past wrap 14 goes
    // back to the start value 10, not to 0.
    const std::uint32_t p = device.add(PointType::U16, 10, counter);
    PointMotion down = motion(MotionKind::COUNTER, 0, 0, 1);
    down.step = -1;
    const std::uint32_t toLimit = device.add(PointType::I16, -32767, down);  // wrap 0: the type's
    device.start();
    const double expected[] = {10, 12, 14, 10, 12, 14, 10};
    for (int s = 0; s < 7; ++s) EXPECT_EQ(device.read(p, s + 0.5), expected[s]) << s;
    // 3000 is a multiple of the three-value cycle, so the value is 10 again.
    EXPECT_EQ(device.read(p, 3000.5), 10);  // 3000 periods later, read or not
    // Stepping down from -32767 reaches the I16 lower limit -32768 at 1 s, then wraps back to its
    // start -32767 at 2 s.
    EXPECT_EQ(device.read(toLimit, 1), -32768);
    EXPECT_EQ(device.read(toLimit, 2), -32767);
}

TEST(UnitMotion, CounterPerReadCountsEachReadOnce) {
    PointMotion counter = motion(MotionKind::COUNTER);
    counter.step = 1;
    counter.perRead = true;
    counter.wrap = 2;
    Device device;
    const std::uint32_t p = device.add(PointType::U32, 0, counter);
    device.start();
    const double expected[] = {1, 2, 0, 1, 2, 0};
    // All six reads happen at the same 1 s, so only reads advance the counter: 1, 2, then past
    // wrap 2 back to the start 0.
    for (double e : expected) EXPECT_EQ(device.read(p, 1), e);
    // A read of both registers of the point is one read.
    const ModelMap::Slot* slots = device.map.fullRange(ModelMap::HOLDING_REGISTERS, 0, 2, 0);
    ASSERT_NE(slots, nullptr);
    // refreshSlots over the two slots of the U32 point steps it once, from 0 to 1.
    device.motion->refreshSlots(slots, 2, at(1), *device.table);
    EXPECT_EQ(device.table->pointValue(p), 1);
}

TEST(UnitMotion, ReadOfARegisterOfBitsRefreshesItsMovingBits) {
    Device device;
    const std::uint32_t fixed = device.add(PointType::BIT, 1);
    const std::uint32_t blinking =
        device.add(PointType::BIT, 0, motion(MotionKind::SQUARE, 0, 1, 2));
    // Both bits share the fixed point's register, with blinking at bit 4.
    device.unit.points[blinking].address = device.unit.points[fixed].address;
    device.unit.points[blinking].bit = 4;
    device.start();
    EXPECT_FALSE(device.motion->slotMoves(blinking));  // not a slot's point
    ASSERT_TRUE(device.motion->slotMoves(fixed));      // the register's slot names the first bit
    const ModelMap::Slot* slot = device.map.fullRange(ModelMap::HOLDING_REGISTERS, 0, 1, 0);
    ASSERT_NE(slot, nullptr);
    device.motion->refreshSlots(slot, 1, at(1.5), *device.table);
    // At 1.5 s the square is high, so bit 4 and the fixed bit give 0x11; at 2.5 s it is low and
    // only 0x01 remains.
    EXPECT_EQ(device.table->words()[slot->word], 0x11);
    device.motion->refreshSlots(slot, 1, at(2.5), *device.table);
    EXPECT_EQ(device.table->words()[slot->word], 0x01);
}

// A random walk between -5 and 5 that starts at 1 and moves by at most step in each half-second
// period.
PointMotion walk(double step) {
    PointMotion m = motion(MotionKind::RANDOM_WALK, -5, 5, 0.5);
    m.start = 1;
    m.step = step;
    return m;
}

// The walk's values at the given times, read with seed.
std::vector<double> walkValues(std::uint64_t seed, const std::vector<double>& times) {
    Device device;
    const std::uint32_t p = device.add(PointType::F64, 0, walk(1.5));
    device.start(seed);
    std::vector<double> values;
    for (double t : times) values.push_back(device.read(p, t));
    return values;
}

TEST(UnitMotion, WalkStaysInLimitsAndReplaysItsSeed) {
    std::vector<double> often;
    // Two reads per 0.5 s period, so consecutive values are at most one step apart.
    for (int i = 0; i < 4000; ++i) often.push_back(i * 0.25);
    const std::vector<double> values = walkValues(SEED, often);
    EXPECT_EQ(values[0], 1);  // start, in period 0
    EXPECT_EQ(values[1], 1);
    double largest = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_GE(values[i], -5);
        EXPECT_LE(values[i], 5);
        if (i > 0) largest = std::max(largest, std::fabs(values[i] - values[i - 1]));
    }
    // No move exceeds 1.5, and some move exceeds 0.5, so the walk does move.
    EXPECT_LE(largest, 1.5);
    EXPECT_GT(largest, 0.5);
    EXPECT_EQ(walkValues(SEED, often), values);
    // Another seed gives another walk.
    EXPECT_NE(walkValues(SEED + 1, often), values);
    // Read seldom (but within MAX_WALK_STEPS periods), the walk passes through the same values.
    const std::vector<double> seldom = walkValues(SEED, {0, 333.25, 799.75});
    EXPECT_EQ(seldom[1], values[1333]);
    EXPECT_EQ(seldom[2], values[3199]);
}

TEST(UnitMotion, UniformDrawsOncePerPeriodWithinLimits) {
    Device device;
    const std::uint32_t p = device.add(PointType::F64, 0, motion(MotionKind::UNIFORM, 10, 20, 1));
    const std::uint32_t q = device.add(PointType::F64, 0, motion(MotionKind::UNIFORM, 10, 20, 1));
    device.start();
    double low = 20;
    double high = 10;
    for (int s = 0; s < 500; ++s) {
        const double v = device.read(p, s + 0.1);
        // Two reads in the same second return the same draw.
        EXPECT_EQ(device.read(p, s + 0.9), v);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    EXPECT_GE(low, 10);
    EXPECT_LT(high, 20);
    // Over 500 draws the extremes come within 1 of both limits, so the draws spread across the
    // whole range while staying below 20.
    EXPECT_LT(low, 11);
    EXPECT_GT(high, 19);
    EXPECT_NE(device.read(q, 0.5), device.read(p, 0.5));  // each point draws its own
}

TEST(UnitMotion, IntegralOfAWrittenSourceIsExact) {
    Device device;
    const std::uint32_t power = device.add(PointType::F64, 2000);  // W
    PointMotion energy = motion(MotionKind::INTEGRAL);
    // The source is given both by the name p0, which is how add names the first point, and by its
    // index.
    energy.source = "p0";
    energy.sourceIndex = power;
    energy.scale = 1.0 / 3600000;  // kWh
    const std::uint32_t kwh = device.add(PointType::F64, 10, energy);
    device.start();
    // 2000 W for 900 s is 1,800,000 J, which is 0.5 kWh on top of the starting 10.
    EXPECT_NEAR(device.read(kwh, 900), 10.5, 1e-9);
    EXPECT_NEAR(device.read(kwh, 1800), 11, 1e-9);
    // The write must first account for 2000 W from 1800 s to 2700 s (0.5 kWh, reaching 11.5); then
    // 6000 W over the last 900 s adds 1.5 kWh.
    device.write(power, 6000, 2700);  // unread since 1800 s
    EXPECT_NEAR(device.read(kwh, 3600), 11.5 + 1.5, 1e-9);
}

TEST(UnitMotion, IntegralOfAMovingSourceFollowsItsLine) {
    Device device;
    const std::uint32_t ramp =
        device.add(PointType::F64, 0, motion(MotionKind::RAMP, 0, 100, 1000));
    PointMotion area = motion(MotionKind::INTEGRAL);
    area.sourceIndex = ramp;
    const std::uint32_t p = device.add(PointType::F64, 0, area);
    device.start();
    // The ramp rises 0.1 per second, so its area is 0.05 t²: 5 at 10 s and 20 at 20 s.
    device.read(p, 0);
    EXPECT_NEAR(device.read(p, 10), 5, 1e-9);  // a straight source: the trapezoid is exact
    EXPECT_NEAR(device.read(p, 20), 20, 1e-9);
    EXPECT_NEAR(device.table->pointValue(ramp), 2, 1e-12);  // refreshed first
}

TEST(UnitMotion, FollowLagsOrIsRateLimited) {
    Device device;
    const std::uint32_t setpoint = device.add(PointType::F64, 100);
    PointMotion lag = motion(MotionKind::FOLLOW);
    lag.sourceIndex = setpoint;
    // lag acts as a 2 s time constant: 100 (1 - e^(-t/2)).
    lag.lag = 2;
    PointMotion rate = lag;
    rate.lag = 0;
    // rate limits the change to 10 per second: 30 at 3 s and 60 at 6 s.
    rate.rate = 10;
    const std::uint32_t lagging = device.add(PointType::F64, 0, lag);
    const std::uint32_t limited = device.add(PointType::F64, 0, rate);
    device.start();
    EXPECT_NEAR(device.read(lagging, 1), 100 * (1 - std::exp(-0.5)), 1e-9);
    EXPECT_NEAR(device.read(lagging, 2), 100 * (1 - std::exp(-1.0)), 1e-9);  // 63 %
    EXPECT_NEAR(device.read(limited, 3), 30, 1e-9);
    EXPECT_NEAR(device.read(limited, 6), 60, 1e-9);
    // The limited point reaches 70 at 7 s, then falls 10 per second: 60 at 8 s, and 0 from 14 s
    // on.
    device.write(setpoint, 0, 7);  // on its way up until 7 s, then back down
    EXPECT_NEAR(device.read(limited, 8), 60, 1e-9);
    EXPECT_NEAR(device.read(limited, 20), 0, 1e-9);
    // The lagging point, unread since 2 s, is brought up to 7 s by the write under the old set
    // point 100, so the read at 7 s shows 1 - e^(-3.5).
    EXPECT_NEAR(device.read(lagging, 7), 100 * (1 - std::exp(-3.5)), 1e-9);
}

TEST(UnitMotion, CopyScalesItsSourceAndLoopsEndQuietly) {
    Device device;
    const std::uint32_t ramp = device.add(PointType::F64, 0, motion(MotionKind::RAMP, 0, 10, 10));
    PointMotion copy = motion(MotionKind::COPY);
    copy.sourceIndex = ramp;
    copy.scale = 2;
    copy.offset = 1;
    const std::uint32_t p = device.add(PointType::F64, 0, copy);
    // Two points that copy each other, which the reader refuses: no endless recursion.
    PointMotion a = motion(MotionKind::COPY);
    // Index 3 is the second looping point, added two lines below: the points are ramp 0, p 1,
    // first 2, and that one 3.
    a.sourceIndex = 3;
    const std::uint32_t first = device.add(PointType::F64, 5, a);
    a.sourceIndex = first;
    device.add(PointType::F64, 6, a);
    device.start();
    // At 3 s the ramp is 3, so the copy is 2 * 3 + 1 = 7.
    EXPECT_NEAR(device.read(p, 3), 7, 1e-12);
    const double looped = device.read(first, 2);
    // The loop leaves first either at its own value or at its partner's.
    EXPECT_TRUE(looped == 5 || looped == 6) << looped;
}

// A moving source is read back from its words without the codec where they are plain: a
// signed swapped scaled register, a float in CDAB, and a u32 through the codec.
TEST(UnitMotion, SourcesAreReadAsTheTableHoldsThem) {
    Device device;
    const std::uint32_t word =
        device.add(PointType::I16, 0, motion(MotionKind::SINE, -3000, 3000, 7));
    device.unit.points[word].scale = 0.1;
    device.unit.points[word].order = {{1, 0}, 2};
    const std::uint32_t real = device.add(PointType::F32, 0, motion(MotionKind::SINE, -5, 5, 3));
    device.unit.points[real].order = {{2, 3, 0, 1}, 4};
    device.unit.points[real].scale = 2;
    device.unit.points[real].offset = 1;
    const std::uint32_t general =
        device.add(PointType::U32, 0, motion(MotionKind::RAMP, 0, 70000, 5));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> copies;
    for (std::uint32_t source : {word, real, general}) {
        PointMotion copy = motion(MotionKind::COPY);
        copy.sourceIndex = source;
        copies.emplace_back(source, device.add(PointType::F64, 0, copy));
    }
    device.start();
    // Every 0.37 s, across the sines' and the ramp's periods, each copy must equal its source
    // exactly.
    for (double seconds = 0; seconds < 7; seconds += 0.37) {
        for (const auto& [source, copy] : copies) {
            const double copied = device.read(copy, seconds);
            EXPECT_EQ(copied, device.table->pointValue(source)) << source << " at " << seconds;
        }
    }
}

// A start coil that sets the running bit 2 s later when written 1, and a reset command
// that restarts a counter at once.
struct Machine : Device {
    Machine() {
        // The points in order are startCoil 0, running 1, reset 2 and counter 3, each four
        // addresses apart.
        startCoil = add(PointType::BOOL, 0, {}, PointTable::COILS);
        running = add(PointType::BOOL, 0, {}, PointTable::COILS);
        reset = add(PointType::U16, 0);
        // ::motion names the free helper, since Device's member motion hides it inside this class.
        PointMotion counting = ::motion(MotionKind::COUNTER, 0, 0, 1);
        counting.step = 1;
        counter = add(PointType::U16, 0, counting);
        // Writing 1 to startCoil sets running to 1 two seconds later; the copy made below answers
        // 0 by clearing running at once.
        PointReaction on = reaction(running, 1, 2);
        on.onlyWhen = true;
        on.when = 1;
        react(startCoil, on);
        PointReaction off = on;
        off.when = 0;
        off.value = 0;
        off.delay = 0;
        react(startCoil, off);
        // A write to reset sets counter to 0 at once.
        react(reset, reaction(counter, 0, 0));
        // start ends the constructor, so a Machine is ready to use as soon as it is built.
        start();
    }
    std::uint32_t startCoil = 0;
    std::uint32_t running = 0;
    std::uint32_t reset = 0;
    std::uint32_t counter = 0;
};

TEST(UnitMotion, DelayedReactionComesDueAndAtOnceOneIsApplied) {
    Machine m;
    // No reaction is queued before any write.
    EXPECT_FALSE(m.motion->nextDue().has_value());
    m.write(m.startCoil, 1, 10);
    EXPECT_EQ(m.table->pointValue(m.running), 0);
    ASSERT_TRUE(m.motion->nextDue().has_value());
    // Written at 10 s with a 2 s delay, the reaction is due at the monotonic time of 12 s.
    EXPECT_EQ(*m.motion->nextDue(), at(12).monotonic);
    // One millisecond early leaves running at 0.
    m.motion->applyDue(at(11.999), *m.table);
    EXPECT_EQ(m.table->pointValue(m.running), 0);
    m.motion->applyDue(at(12.5), *m.table);
    EXPECT_EQ(m.table->pointValue(m.running), 1);
    EXPECT_FALSE(m.motion->nextDue().has_value());
    m.write(m.startCoil, 0, 13);  // matches only the reaction to 0, which has no delay
    EXPECT_EQ(m.table->pointValue(m.running), 0);
    EXPECT_FALSE(m.motion->nextDue().has_value());
}

TEST(UnitMotion, ReactionRestartsACounter) {
    Machine m;
    EXPECT_EQ(m.read(m.counter, 5.5), 5);
    // After the reset at 5.5 s the counter keeps stepping on whole seconds: 1 at 6.0 s and 3 at
    // 8.2 s.
    m.write(m.reset, 1, 5.5);
    EXPECT_EQ(m.read(m.counter, 5.5), 0);
    EXPECT_EQ(m.read(m.counter, 6.0), 1);
    EXPECT_EQ(m.read(m.counter, 8.2), 3);
}

TEST(UnitMotion, LateReactionRestartsAsOfItsDueTime) {
    Device device;
    const std::uint32_t power = device.add(PointType::F64, 3);
    PointMotion area = motion(MotionKind::INTEGRAL);
    area.sourceIndex = power;
    const std::uint32_t total = device.add(PointType::F64, 0, area);
    const std::uint32_t clear = device.add(PointType::U16, 0);
    device.react(clear, reaction(total, 100, 1));
    device.start();
    // Written at 1 s with a 1 s delay, the reaction is due at 2 s but is applied only at 4 s.
    device.write(clear, 1, 1);
    device.motion->applyDue(at(4), *device.table);  // due at 2 s
    // The integral restarts at 100 as of 2 s, so 3 per second from 2 s to 5 s adds 9; counting
    // from 4 s would give 103 instead.
    EXPECT_NEAR(device.read(total, 5), 100 + 3 * 3, 1e-9);
}

TEST(UnitMotion, FullQueueDropsAndCounts) {
    Machine m;
    // QUEUE_CAPACITY + 1 writes of 1 each queue a delayed reaction, and the last one finds the
    // queue full.
    for (std::size_t i = 0; i <= UnitMotion::QUEUE_CAPACITY; ++i) m.write(m.startCoil, 1, 1);
    EXPECT_EQ(m.motion->droppedReactions(), 1U);
    // Every queued reaction is due at 3 s, so applying at 10 s empties the queue.
    m.motion->applyDue(at(10), *m.table);
    EXPECT_FALSE(m.motion->nextDue().has_value());
}

TEST(UnitMotion, FixedUnitDoesNotMove) {
    Device device;
    const std::uint32_t p = device.add(PointType::U16, 7);
    device.start();
    EXPECT_FALSE(device.motion->moves());
    EXPECT_FALSE(device.motion->slotMoves(p));
    // refresh returns false and leaves the fixed value 7 as it is.
    EXPECT_FALSE(device.motion->refresh(p, at(1), *device.table));
    EXPECT_EQ(device.table->pointValue(p), 7);
}

}  // namespace

namespace {

// A master's write of a whole register of bits reports each bit; a write of a set point
// brings its follower up to the time of the write.
TEST(UnitMotion, WriteOfSlotsReportsBitsAndSetPoints) {
    Device device;
    const std::uint32_t first = device.add(PointType::BIT, 0);
    const std::uint32_t command = device.add(PointType::BIT, 0);
    // command shares first's register at bit 2; setpoint is the third point, at address 8, which
    // fullRange uses below.
    device.unit.points[command].address = device.unit.points[first].address;
    device.unit.points[command].bit = 2;
    const std::uint32_t setpoint = device.add(PointType::U16, 0);
    PointMotion follow = motion(MotionKind::FOLLOW);
    follow.sourceIndex = setpoint;
    follow.rate = 1;
    const std::uint32_t speed = device.add(PointType::F64, 0, follow);
    const std::uint32_t lamp = device.add(PointType::U16, 0);
    PointReaction light = reaction(lamp, 9, 0);
    light.onlyWhen = true;
    light.when = 1;
    device.react(command, light);
    device.start();
    // first's slot reacts through command's bit, and setpoint's through its follower; lamp has
    // neither.
    ASSERT_TRUE(device.motion->slotReacts(first));
    ASSERT_TRUE(device.motion->slotReacts(setpoint));
    EXPECT_FALSE(device.motion->slotReacts(lamp));

    std::uint16_t* words = device.table->words();
    const ModelMap::Slot* bits = device.map.fullRange(ModelMap::HOLDING_REGISTERS, 0, 1, 0);
    ASSERT_NE(bits, nullptr);
    // The value is written straight into the table, as a master would, and then reported: bit 2
    // set writes 1 to command, and its reaction lights lamp with 9.
    words[bits->word] = 0x0004;
    device.motion->wroteSlots(bits, 1, at(1), *device.table);
    EXPECT_EQ(device.table->pointValue(lamp), 9);

    const ModelMap::Slot* set = device.map.fullRange(ModelMap::HOLDING_REGISTERS, 8, 1, 0);
    ASSERT_NE(set, nullptr);
    words[set->word] = 10;
    device.motion->wroteSlots(set, 1, at(5), *device.table);  // 0 until 5 s, then 10
    // speed, following at 1 per second, stays 0 until the write at 5 s, then reaches 3 at 8 s.
    EXPECT_NEAR(device.read(speed, 8), 3, 1e-9);
}

}  // namespace
