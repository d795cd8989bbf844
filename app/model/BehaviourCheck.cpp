/*
 * Resolves the point names that a unit's behaviours refer to and checks them against the whole
 * unit, stopping at the first failure. Checker binds to the caller's index, mark and failure text,
 * so fail writes straight into them. run first builds a name-to-index map and the owning point of
 * each behaviour. It then resolves each of= source and reaction target, writing the found index
 * into the motion or reaction, and checks that each reaction can set its target. Last it walks the
 * of= chains looking for loops, which needs every sourceIndex already filled in.
 */
#include "app/model/BehaviourCheck.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/model/MotionText.h"
#include "app/model/PointBuilder.h"

namespace {

// These are the kinds that take their value from another point through of=, so only they have a
// source to resolve or follow.
bool hasSource(MotionKind kind) {
    return kind == MotionKind::INTEGRAL || kind == MotionKind::FOLLOW || kind == MotionKind::COPY;
}

class Checker {
  public:
    Checker(UnitModel& checked, std::size_t& failedPoint, TextMark& failedMark,
            std::string& failure)
        : unit(checked), index(failedPoint), mark(failedMark), what(failure) {}

    bool run() {
        owner.resize(unit.behaviours.size());
        names.reserve(unit.points.size());
        for (std::size_t i = 0; i < unit.points.size(); ++i) {
            const ModelPoint& point = unit.points[i];
            // The keys are string_views into the points' own names, so the points must stay
            // unchanged while the map is in use. When a name is repeated it keeps its first index,
            // because emplace does not overwrite.
            names.emplace(point.name, static_cast<std::uint32_t>(i));
            if (point.behaviour != ModelPoint::NO_BEHAVIOUR)
                owner[static_cast<std::size_t>(point.behaviour)] = i;
        }
        for (std::size_t b = 0; b < unit.behaviours.size(); ++b) {
            PointBehaviour& behaviour = unit.behaviours[b];
            PointMotion& motion = behaviour.motion;
            if (hasSource(motion.kind) &&
                !resolve(owner[b], motion.source, motion.sourceMark, motion.sourceIndex))
                return false;
            for (PointReaction& reaction : behaviour.reactions) {
                if (!resolve(owner[b], reaction.target, reaction.mark, reaction.targetIndex) ||
                    !settable(owner[b], reaction))
                    return false;
            }
        }
        return noLoops();
    }

  private:
    bool fail(std::size_t point, TextMark at, std::string text) {
        index = point;
        mark = at;
        what = std::move(text);
        return false;
    }

    // Returns null when the point has no behaviour, and both settable and noLoops treat that as a
    // point that does not move.
    const PointMotion* motionOf(std::size_t point) const {
        const std::int32_t behaviour = unit.points[point].behaviour;
        if (behaviour == ModelPoint::NO_BEHAVIOUR) return nullptr;
        return &unit.behaviours[static_cast<std::size_t>(behaviour)].motion;
    }

    bool resolve(std::size_t point, const std::string& name, TextMark at, std::uint32_t& found) {
        const auto named = names.find(name);
        if (named == names.end()) return fail(point, at, "no point named \"" + name + "\"");
        // Sources and targets must be numbers, so a string point is refused even though the name
        // exists.
        if (unit.points[named->second].type == PointType::STRING)
            return fail(point, at, "\"" + name + "\" is a string, not a number");
        found = named->second;
        return true;
    }

    bool settable(std::size_t point, const PointReaction& reaction) {
        const ModelPoint& target = unit.points[reaction.targetIndex];
        const PointMotion* moves = motionOf(reaction.targetIndex);
        // The refusal depends on MotionText::timeDriven; a target with no behaviour, or with a
        // kind that timeDriven does not flag, may be set.
        if (moves != nullptr && MotionText::timeDriven(moves->kind)) {
            return fail(point, reaction.mark,
                        "\"" + target.name + "\" moves by " + MotionText::kindName(moves->kind) +
                            ", which no reaction can set");
        }
        if (!PointBuilder::fits(target, reaction.value)) {
            return fail(point, reaction.mark,
                        "the value for \"" + target.name +
                            "\" is out of range for its type, scale and offset");
        }
        return true;
    }

    // Each point takes its value from at most one other, so following of= from every
    // point in turn, a walk that comes back to a point of its own path has found a loop.
    bool noLoops() {
        // UNSEEN points have not been walked yet and ON_PATH points are on the current walk. DONE
        // points were walked from an earlier start and ended without a loop.
        enum : std::uint8_t { UNSEEN, ON_PATH, DONE };
        std::vector<std::uint8_t> state(unit.points.size(), UNSEEN);
        std::vector<std::size_t> path;
        for (std::size_t first = 0; first < unit.points.size(); ++first) {
            path.clear();
            std::size_t at = first;
            const PointMotion* motion = motionOf(at);
            // The walk stops at a point without an of= kind, at a DONE point, or at an ON_PATH
            // point, and only the last of these is a loop. Example: if a follows b and b follows
            // a, starting at a marks a and then b as ON_PATH and comes back to a.
            while (state[at] == UNSEEN && motion != nullptr && hasSource(motion->kind)) {
                state[at] = ON_PATH;
                path.push_back(at);
                at = motion->sourceIndex;
                motion = motionOf(at);
            }
            if (state[at] == ON_PATH) {
                std::string loop;
                std::size_t from = 0;
                while (path[from] != at) ++from;
                for (std::size_t i = from; i < path.size(); ++i)
                    loop += unit.points[path[i]].name + " -> ";
                loop += unit.points[at].name;
                // The error is placed on the last point walked, because its of= is the one that
                // led back into the path.
                const std::size_t closes = path.back();
                return fail(closes, motionOf(closes)->sourceMark,
                            "of=" + unit.points[at].name + " closes a loop: " + loop);
            }
            // Marking the path DONE means each point is walked once over all starts, so the whole
            // check is linear in the number of points.
            for (const std::size_t seen : path) state[seen] = DONE;
        }
        return true;
    }

    UnitModel& unit;
    std::size_t& index;
    TextMark& mark;
    std::string& what;
    std::vector<std::size_t> owner;  // the point of each behaviour
    std::unordered_map<std::string_view, std::uint32_t> names;
};

}  // namespace

bool BehaviourCheck::check(UnitModel& unit, std::size_t& index, TextMark& mark, std::string& what) {
    // A unit without behaviours has nothing to resolve and no loop to find, so neither the Checker
    // nor its name map is built.
    if (unit.behaviours.empty()) return true;
    return Checker(unit, index, mark, what).run();
}
