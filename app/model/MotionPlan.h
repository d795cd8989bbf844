#pragma once
// What the values that move of one ModelMap need that is the same for every unit id that
// plays it: which points move, their periods and type limits, which slots a read or a write
// must tell UnitMotion about, and who follows or integrates whom. Built once per map at
// start-up; each unit id's UnitMotion keeps only the state of its stateful points.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "app/model/ModelMap.h"

class MotionPlan {
  public:
    // A point with a behaviour.
    struct Mover {
        const PointMotion* motion;
        std::uint32_t point;
        // Index in a unit's states (counter, walk, integral, follow), or NO_STATE.
        std::int32_t state;
        std::int64_t periodNs;  // at least 1
        double low;             // what its type holds, engineering units
        double high;
        // A 16-bit integer register or a float in two registers, stored without the codec's
        // general path (which costs more than most behaviours): its first word, the point's
        // scale and offset, whether the bytes of a 16-bit one are swapped, and for a float,
        // the shift in its bits of the byte that each wire byte carries.
        std::uint32_t word;
        bool plainWord;
        bool swapped;
        bool signedWord;  // i16
        bool plainFloat;
        std::array<std::uint8_t, 4> floatShifts;
        double scale;
        double offset;
        bool bit;          // a bit of a register, refreshed with the register's other bits
        bool fixedSource;  // integral, follow: the source has no behaviour
    };
    static constexpr std::int32_t NO_STATE = -1;

    // The state of a stateful point in one unit id.
    struct State {
        double restartValue;      // counter: counted from since periodBase, or since reads 0
        double value;             // walk, integral, follow: the value at lastNs
        double seen;              // integral, follow: the source's value at lastNs
        std::int64_t lastNs;      // since the start
        std::int64_t periodBase;  // counter, walk
        std::uint64_t reads;
        bool primed;  // seen holds a value
    };

    using Link = std::pair<std::uint32_t, std::uint32_t>;

    // The map must outlive the plan.
    explicit MotionPlan(const ModelMap& map);

    [[nodiscard]] const ModelMap& modelMap() const { return map; }
    [[nodiscard]] bool moves() const { return !movers.empty(); }
    // Whether a read of a slot whose point is slotPoint must be refreshed first (a register
    // of bits: one of its bits moves), and whether a write of it must be reported (the
    // point or one of its bits has reactions, or is followed or integrated).
    [[nodiscard]] bool slotMoves(std::uint32_t slotPoint) const {
        return (slotFlags[slotPoint] & MOVES) != 0;
    }
    [[nodiscard]] bool slotReacts(std::uint32_t slotPoint) const {
        return (slotFlags[slotPoint] & REACTS) != 0;
    }
    [[nodiscard]] const Mover* moverOf(std::size_t point) const {
        return point < moverIndex.size() && moverIndex[point] >= 0
                   ? &movers[static_cast<std::size_t>(moverIndex[point])]
                   : nullptr;
    }
    [[nodiscard]] const Mover& moverAt(std::uint32_t index) const { return movers[index]; }
    [[nodiscard]] std::uint32_t moverCount() const {
        return static_cast<std::uint32_t>(movers.size());
    }
    // The states a unit id starts from.
    [[nodiscard]] const std::vector<State>& startStates() const { return states; }
    // The bit points with a behaviour in the register at word: (word, point).
    [[nodiscard]] std::span<const Link> bitsAt(std::uint32_t word) const;
    // The integrals and follows of source: (source, mover index).
    [[nodiscard]] std::span<const Link> dependentsOf(std::uint32_t source) const;

    // The engineering values the point's type holds, as the codec takes them.
    [[nodiscard]] static std::pair<double, double> typeLimits(const ModelPoint& point);

  private:
    static constexpr std::uint8_t MOVES = 1;
    static constexpr std::uint8_t REACTS = 2;

    const ModelMap& map;
    std::vector<Mover> movers;
    std::vector<std::int32_t> moverIndex;  // per point, or -1
    std::vector<std::uint8_t> slotFlags;
    std::vector<State> states;
    std::vector<Link> bitPoints;   // sorted
    std::vector<Link> dependents;  // sorted
};
