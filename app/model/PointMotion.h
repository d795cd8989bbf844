#pragma once
// How a point's value moves and what a master's write sets off: the records a model file's
// `behaviour` and `on_write` keys are read into. Values are computed when a master reads
// them, from the time and the point's state; nothing visits the points on a tick.
//
// The one rule for writes: a point with a behaviour is read-only to masters (a model that
// makes one `rw` is refused), so its value changes only by its behaviour and by reactions.
// A reaction that sets a point with a stateful behaviour (counter, walk, integral, follow)
// restarts that behaviour from the value set; time-driven ones (ramp, sine, square, clock,
// uniform, copy) cannot be reaction targets.
//
// Times are seconds (decimal). Values and limits are engineering units.

#include <cstdint>
#include <string>
#include <vector>

#include "app/model/PointFields.h"

enum class MotionKind : std::uint8_t {
    NONE,         // holds its value
    RAMP,         // from `low` to `high` over `period`, again and again (sawtooth, or triangle)
    SINE,         // between `low` and `high`, `period`, `phase` (fraction of a period, 0-1)
    SQUARE,       // `low` then `high`: `high` for `duty` (0-1) of each `period`
    CLOCK,        // Unix time in seconds, or seconds since start (`sinceStart`)
    UNIFORM,      // a new uniform draw in [low, high] every `period`
    RANDOM_WALK,  // from `start`, every `period` a uniform step in [-step, step], kept in [low,
                  // high]
    COUNTER,      // from the start value, `step` every `period` (or every read: `perRead`);
                  // back to the start value on passing `wrap` (0: the type's limit)
    INTEGRAL,     // from the start value, grows by source value * seconds * `scale`
    FOLLOW,       // toward the source's value: first-order `lag` (time constant) or at most
                  // `rate` per second
    COPY,         // source value * `scale` + `offset`
};

struct PointMotion {
    MotionKind kind = MotionKind::NONE;
    double low = 0.0;
    double high = 0.0;
    double period = 0.0;  // > 0 where the kind has one
    double phase = 0.0;
    double duty = 0.5;
    double start = 0.0;
    double step = 0.0;
    double wrap = 0.0;
    double lag = 0.0;  // FOLLOW: lag or rate, one of them > 0
    double rate = 0.0;
    double scale = 1.0;
    double offset = 0.0;
    bool triangle = false;
    bool perRead = false;
    bool sinceStart = false;  // CLOCK: seconds since start-up rather than Unix time
    // RAMP, SINE, SQUARE: periods counted from the Unix epoch rather than from start-up, so
    // that a wave of a day's period follows the time of day (UTC).
    bool sinceUnix = false;
    // INTEGRAL, FOLLOW, COPY: the point whose value is used, by name and, once the reader has
    // checked it, by index in the unit's points.
    std::string source;
    std::uint32_t sourceIndex = 0;
    TextMark mark;        // where the behaviour is written, for messages
    TextMark sourceMark;  // where its of= word stands, for messages about the source
};

// When a master writes the point (any write that touches it, also one of several points),
// set `target` to `value`, `delay` seconds later (0: at once, before the reply leaves).
// With `onlyWhen`, only when the value written equals `when` (for a coil or bit: 1 or 0).
struct PointReaction {
    bool onlyWhen = false;
    double when = 0.0;
    std::string target;
    std::uint32_t targetIndex = 0;
    double value = 0.0;
    double delay = 0.0;
    TextMark mark;  // where its target word stands
};

struct PointBehaviour {
    PointMotion motion;
    std::vector<PointReaction> reactions;
};
