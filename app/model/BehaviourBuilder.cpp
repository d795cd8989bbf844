/*
 * Checks a point's behaviour and on_write fields against that point alone, and only when every
 * check passes moves the parsed motion and reactions into the caller's behaviour. build parses
 * into a local PointBehaviour first, so a failure leaves the caller's behaviour untouched and is
 * reported through refuse. The behaviour checks run in this order: the string type, the motion
 * text, writability, then each named level against the point's type, scale and offset. The
 * on_write checks follow, with writability tested before the reaction text.
 */
#include "app/model/BehaviourBuilder.h"

#include <utility>

#include "app/model/ModelNotation.h"
#include "app/model/MotionText.h"
#include "app/model/PointBuilder.h"

namespace {

// Fills the two failure outputs and returns false, so every failing check can be written as a
// single return statement.
bool refuse(TextMark at, std::string text, TextMark& mark, std::string& what) {
    mark = at;
    what = std::move(text);
    return false;
}

// The values a behaviour holds the point at, as its parameters name them.
struct Level {
    const char* name;
    double value;
};

}  // namespace

bool BehaviourBuilder::build(const Fields& fields, const ModelPoint& point,
                             PointBehaviour& behaviour, TextMark& mark, std::string& what) {
    PointBehaviour built;
    MotionText::Fault fault;
    if (const PointField* field = fields.behaviour) {
        if (point.type == PointType::STRING)
            return refuse(field->valueMark, "a string point cannot have a behaviour", mark, what);
        if (!MotionText::parseMotion(field->value, field->valueMark, built.motion, fault))
            return refuse(fault.mark, fault.what, mark, what);
        if (point.writable) {
            return refuse(fields.access->valueMark, "a point with a behaviour is read-only", mark,
                          what);
        }
        const PointMotion& motion = built.motion;
        // There are at most three levels, because a random walk names start, min and max and every
        // other kind names two or fewer.
        Level levels[3] = {};
        std::size_t count = 0;
        switch (motion.kind) {
            case MotionKind::RAMP:
                levels[count++] = {"from", motion.low};
                levels[count++] = {"to", motion.high};
                break;
            case MotionKind::RANDOM_WALK:
                levels[count++] = {"start", motion.start};
                // A random walk also has min and max, so it falls through to add them after start.
                [[fallthrough]];
            case MotionKind::SINE:
            case MotionKind::UNIFORM:
                levels[count++] = {"min", motion.low};
                levels[count++] = {"max", motion.high};
                break;
            case MotionKind::SQUARE:
                levels[count++] = {"low", motion.low};
                levels[count++] = {"high", motion.high};
                break;
            case MotionKind::COUNTER:
                // A wrap of zero counts as not given, so it is neither range-checked nor compared
                // with the start value.
                if (motion.wrap != 0) levels[count++] = {"wrap", motion.wrap};
                break;
            case MotionKind::NONE:
            case MotionKind::CLOCK:
            case MotionKind::INTEGRAL:
            case MotionKind::FOLLOW:
            case MotionKind::COPY:
                break;
        }
        for (std::size_t i = 0; i < count; ++i) {
            // The column is the value's column moved by what MotionText::wordAt gives for the
            // parameter's name, so the message points inside the behaviour text rather than at its
            // start.
            const TextMark at = {field->valueMark.line,
                                 field->valueMark.column + static_cast<int>(MotionText::wordAt(
                                                               field->value, levels[i].name))};
            if (!PointBuilder::fits(point, levels[i].value)) {
                return refuse(at,
                              std::string(levels[i].name) + " is out of range for type " +
                                  ModelNotation::typeName(point.type) + ", scale and offset",
                              mark, what);
            }
            // A counter must be able to climb from its start value before it wraps: with a start
            // value of 5, wrap 5 is refused and wrap 6 is accepted.
            if (motion.kind == MotionKind::COUNTER && motion.wrap <= point.value)
                return refuse(at, "wrap is not above the point's start value", mark, what);
        }
    }
    if (const PointField* field = fields.onWrite) {
        if (!point.writable) {
            // The mark is the on_write key rather than its value, since the reactions themselves
            // are not at fault.
            return refuse(field->keyMark, "on_write needs access: rw, or masters never write it",
                          mark, what);
        }
        if (!MotionText::parseReactions(field->value, field->valueMark, built.reactions, fault))
            return refuse(fault.mark, fault.what, mark, what);
    }
    behaviour = std::move(built);
    return true;
}
