#pragma once
// The text of a point's `behaviour` and `on_write` keys, the same in a model file's YAML and
// in a CSV column: words separated by blanks, no commas, so a behaviour stays one plain
// value inside a flow map {...}. Parsed here alone; what needs the other points (names,
// types, loops) the model reader checks once the unit is whole.
//
// behaviour: a kind, then name=value parameters in any order, each at most once:
//
//   ramp from=0 to=100 period=10 [shape=sawtooth|triangle]   from may be above to (a fall)
//   sine min=228 max=232 period=60 [phase=0]                 min < max; phase 0-1
//   square low=0 high=1 period=2 [duty=0.5]                  duty 0-1 (the share at high)
//   clock [since=unix|start]                                 Unix time, or since start-up
// ramp, sine and square also take [since=start|unix]: periods counted from start-up, or
// from the Unix epoch (a period of 86400 then follows the time of day, UTC).
//   uniform min=49.9 max=50.1 period=1                       min < max
//   walk start=230 min=225 max=235 step=0.5 period=1         min < max, start in [min, max]
//   counter step=1 period=1 [wrap=1000]                      or per=read in place of period
//   integral of=power [scale=1]                              grows by of * seconds * scale
//   follow of=speed_setpoint lag=2                           or rate=100 (per second)
//   copy of=temperature [scale=1] [offset=0]                 of * scale + offset
//
// Numbers are decimal as ModelNotation::parseNumber reads them ("-12.5", "1e3"). Times
// (period, lag, after) are seconds above 0 and at most 10 years (after may be 0); step,
// rate and wrap are above 0; scale is not 0. A counter takes period= or per=read, a follow
// lag= or rate=, exactly one of each pair; without wrap= a counter wraps at its type's
// limit. Optional parameters not given keep the defaults shown in brackets. ramp from/to,
// sine, uniform and walk min/max and square low/high are the record's low/high; the model
// reader checks that they, walk's start and a counter's wrap fit the point's type.
//
// on_write: reactions separated by ';', each "[when=V] TARGET=VALUE [after=SECONDS]": when
// the point is written (with when=, only with the value V), set point TARGET to VALUE, at
// once or SECONDS later. A reaction's first word is its condition only when more words
// follow and its last word its delay only when it is not the target, so a point named
// "when" or "after" can still be a target. A target is named by 1-64 letters, digits and
// "_.-": a point whose name has other characters (blanks, say) cannot be one, nor named by
// of=.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/PointMotion.h"

struct MotionText {
    // Why a text was refused and where: `mark` is the refused word's position, the text's
    // own mark (where its first character stands) plus the word's offset in it.
    struct Fault {
        std::string what;
        TextMark mark;
    };

    // A behaviour text into motion (marks counted from `at`: motion.mark is at, sourceMark
    // the of= word's). False with fault, motion untouched.
    [[nodiscard]] static bool parseMotion(std::string_view text, TextMark at, PointMotion& motion,
                                          Fault& fault);
    // An on_write text into reactions (each mark: its target word). False with fault.
    [[nodiscard]] static bool parseReactions(std::string_view text, TextMark at,
                                             std::vector<PointReaction>& reactions, Fault& fault);

    // The texts that parse back to the same record (optional parameters at their defaults
    // left out): "sine min=228 max=232 period=60", "when=1 running=1 after=2; fault=0".
    [[nodiscard]] static std::string format(const PointMotion& motion);
    [[nodiscard]] static std::string format(const std::vector<PointReaction>& reactions);

    // The offset in a behaviour text of its `name=` word (the kind word's when not there).
    [[nodiscard]] static std::size_t wordAt(std::string_view text, std::string_view name);
    [[nodiscard]] static const char* kindName(MotionKind kind);
    // Kinds whose value follows from the time (and a source) alone, which a reaction
    // cannot set: ramp, sine, square, clock, uniform, copy.
    [[nodiscard]] static bool timeDriven(MotionKind kind);
    // Whether a point of this name can be named by of= or a reaction.
    [[nodiscard]] static bool plainName(std::string_view name);

    // The longest time a period, lag or delay may have: 10 years of seconds.
    static constexpr double LONGEST_TIME = 10 * 365.25 * 86400;
};
