// Behaviour and on_write texts through MotionText. The first input byte picks the reader
// (even: parseMotion, odd: parseReactions); the rest is the text. Checked: never a crash;
// a refusal is one line with a column inside the text; an accepted text formats to one
// that reads back to the same record and formats the same again, and every accepted
// behaviour keeps its parameters in their ranges.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/model/MotionText.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr TextMark AT = {7, 5};

// std::tie builds a tuple of references, so comparing two results compares every listed field in
// order; a field not listed here is never checked by the read-back.
auto fieldsOf(const PointMotion& m) {
    return std::tie(m.kind, m.low, m.high, m.period, m.phase, m.duty, m.start, m.step, m.wrap,
                    m.lag, m.rate, m.scale, m.offset, m.triangle, m.perRead, m.sinceStart,
                    m.sinceUnix, m.source);
}

auto fieldsOf(const PointReaction& r) {
    return std::tie(r.onlyWhen, r.when, r.target, r.value, r.delay);
}

void checkFault(const MotionText::Fault& fault, std::size_t size) {
    fuzzCheck(!fault.what.empty(), "a refusal without a reason");
    fuzzCheck(fault.mark.line == AT.line && fault.mark.column >= AT.column &&
                  fault.mark.column <= AT.column + static_cast<int>(size),
              "a refusal's column outside the text");
}

// A counter counts as periodic only when it is not stepped per read, and only periodic kinds need
// a period above 0 and at most LONGEST_TIME.
void checkRanges(const PointMotion& m) {
    const bool periodic = m.kind == MotionKind::RAMP || m.kind == MotionKind::SINE ||
                          m.kind == MotionKind::SQUARE || m.kind == MotionKind::UNIFORM ||
                          m.kind == MotionKind::RANDOM_WALK ||
                          (m.kind == MotionKind::COUNTER && !m.perRead);
    fuzzCheck(!periodic || (m.period > 0 && m.period <= MotionText::LONGEST_TIME),
              "a period out of range");
    fuzzCheck(m.phase >= 0 && m.phase <= 1 && m.duty >= 0 && m.duty <= 1,
              "phase or duty outside 0-1");
    fuzzCheck(std::isfinite(m.low) && std::isfinite(m.high) && std::isfinite(m.offset),
              "a level that is not finite");
    fuzzCheck(m.step >= 0 && m.wrap >= 0 && m.scale != 0, "step, wrap or scale out of range");
    // The != between two bools demands that exactly one of lag and rate is positive, so a follow
    // with both set or neither set fails.
    fuzzCheck(m.kind != MotionKind::FOLLOW || ((m.lag > 0) != (m.rate > 0)),
              "a follow without exactly one of lag and rate");
    const bool bounded = m.kind == MotionKind::SINE || m.kind == MotionKind::UNIFORM ||
                         m.kind == MotionKind::RANDOM_WALK;
    fuzzCheck(!bounded || m.low < m.high, "min not below max");
    fuzzCheck(m.kind != MotionKind::RANDOM_WALK || (m.start >= m.low && m.start <= m.high),
              "a walk starting outside its limits");
    // The source must be a plain name exactly for the kinds that take one; for every other kind
    // plainName must refuse it.
    const bool sourced = m.kind == MotionKind::INTEGRAL || m.kind == MotionKind::FOLLOW ||
                         m.kind == MotionKind::COPY;
    fuzzCheck(sourced == MotionText::plainName(m.source), "a source name that is not plain");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte is needed as the selector, so an empty input is skipped; a 1-byte input still
    // parses an empty text.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    MotionText::Fault fault;
    if ((data[0] & 1U) == 0) {
        PointMotion motion;
        if (!MotionText::parseMotion(text, AT, motion, fault)) {
            checkFault(fault, text.size());
            return 0;
        }
        checkRanges(motion);
        // One round trip: the formatted text must parse with the same mark, give back equal
        // fields, and format to the same text, so format reaches a fixed point after one pass.
        const std::string formatted = MotionText::format(motion);
        PointMotion again;
        fuzzCheck(MotionText::parseMotion(formatted, AT, again, fault), "format is refused");
        fuzzCheck(fieldsOf(again) == fieldsOf(motion), "format reads back to another record");
        fuzzCheck(MotionText::format(again) == formatted, "format is not stable");
        return 0;
    }
    std::vector<PointReaction> reactions;
    if (!MotionText::parseReactions(text, AT, reactions, fault)) {
        checkFault(fault, text.size());
        return 0;
    }
    // An accepted reactions text must yield at least one reaction, so accepting a text that yields
    // nothing counts as a fault.
    fuzzCheck(!reactions.empty(), "no reactions accepted");
    for (const PointReaction& reaction : reactions) {
        fuzzCheck(MotionText::plainName(reaction.target), "a target name that is not plain");
        fuzzCheck(reaction.delay >= 0 && reaction.delay <= MotionText::LONGEST_TIME,
                  "a delay out of range");
    }
    const std::string formatted = MotionText::format(reactions);
    std::vector<PointReaction> again;
    fuzzCheck(MotionText::parseReactions(formatted, AT, again, fault), "format is refused");
    fuzzCheck(again.size() == reactions.size(), "format reads back to other reactions");
    // The loop indexes reactions by the size of again, which the check above requires to match.
    for (std::size_t i = 0; i < again.size(); ++i)
        fuzzCheck(fieldsOf(again[i]) == fieldsOf(reactions[i]),
                  "format reads back to other reactions");
    fuzzCheck(MotionText::format(again) == formatted, "format is not stable");
    return 0;
}
