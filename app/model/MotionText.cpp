/*
 * Reads and writes the text of a point's behaviour and of its reactions. A behaviour is a kind
 * word followed by name=value words. The KINDS table ties each kind word to a MotionKind and to a
 * Parameter list that says which PointMotion field a parameter fills, what its value must be and
 * whether it is required. parseMotion splits the text into blank-separated Words with their
 * offsets, checks them against that table, and reports the first fault at the TextMark moved by
 * the word's offset. parseReactions splits on ';' into one target=value each, with an optional
 * when= before it and after= behind it. Both format overloads rebuild text that the parsers read
 * back.
 */
#include "app/model/MotionText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <utility>

#include "app/model/ModelNotation.h"

namespace {

// The longest name plainName accepts.
constexpr std::size_t NAME_MAX = 64;
// Separates reactions; a behaviour's words are separated only by blanks.
constexpr char SEPARATOR = ';';

// What a parameter's value must be.
enum class Value : std::uint8_t {
    NUMBER,
    // Checked by isTime with zero not allowed.
    TIME,      // seconds, above 0, at most LONGEST_TIME
    FRACTION,  // 0-1
    POSITIVE,
    NONZERO,
    NAME,   // of=: a point name
    SHAPE,  // sawtooth or triangle
    SINCE,  // unix or start
    PER,    // read
};

struct Parameter {
    std::string_view name;
    // apply stores the parsed number through this member pointer, and format reads it back and
    // compares it with a default PointMotion.
    double PointMotion::*field;  // null for the words (NAME, SHAPE, SINCE, PER)
    Value value;
    bool required;
};

// A list's order is the order format writes its parameters in, and a parameter's position indexes
// parseMotion's given array.
constexpr Parameter RAMP[] = {{"from", &PointMotion::low, Value::NUMBER, true},
                              {"to", &PointMotion::high, Value::NUMBER, true},
                              {"period", &PointMotion::period, Value::TIME, true},
                              {"shape", nullptr, Value::SHAPE, false},
                              {"since", nullptr, Value::SINCE, false}};
constexpr Parameter SINE[] = {{"min", &PointMotion::low, Value::NUMBER, true},
                              {"max", &PointMotion::high, Value::NUMBER, true},
                              {"period", &PointMotion::period, Value::TIME, true},
                              {"phase", &PointMotion::phase, Value::FRACTION, false},
                              {"since", nullptr, Value::SINCE, false}};
constexpr Parameter SQUARE[] = {{"low", &PointMotion::low, Value::NUMBER, true},
                                {"high", &PointMotion::high, Value::NUMBER, true},
                                {"period", &PointMotion::period, Value::TIME, true},
                                {"duty", &PointMotion::duty, Value::FRACTION, false},
                                {"since", nullptr, Value::SINCE, false}};
constexpr Parameter CLOCK[] = {{"since", nullptr, Value::SINCE, false}};
constexpr Parameter UNIFORM[] = {{"min", &PointMotion::low, Value::NUMBER, true},
                                 {"max", &PointMotion::high, Value::NUMBER, true},
                                 {"period", &PointMotion::period, Value::TIME, true}};
constexpr Parameter WALK[] = {{"start", &PointMotion::start, Value::NUMBER, true},
                              {"min", &PointMotion::low, Value::NUMBER, true},
                              {"max", &PointMotion::high, Value::NUMBER, true},
                              {"step", &PointMotion::step, Value::POSITIVE, true},
                              {"period", &PointMotion::period, Value::TIME, true}};
constexpr Parameter COUNTER[] = {{"step", &PointMotion::step, Value::POSITIVE, true},
                                 {"period", &PointMotion::period, Value::TIME, false},
                                 {"per", nullptr, Value::PER, false},
                                 {"wrap", &PointMotion::wrap, Value::POSITIVE, false}};
constexpr Parameter INTEGRAL[] = {{"of", nullptr, Value::NAME, true},
                                  {"scale", &PointMotion::scale, Value::NONZERO, false}};
constexpr Parameter FOLLOW[] = {{"of", nullptr, Value::NAME, true},
                                {"lag", &PointMotion::lag, Value::TIME, false},
                                {"rate", &PointMotion::rate, Value::POSITIVE, false}};
constexpr Parameter COPY[] = {{"of", nullptr, Value::NAME, true},
                              {"scale", &PointMotion::scale, Value::NONZERO, false},
                              {"offset", &PointMotion::offset, Value::NUMBER, false}};
// The length of the longest list (ramp, sine, square and walk have five); parseMotion's given
// array has this many slots.
constexpr std::size_t MOST_PARAMETERS = 5;

struct Kind {
    std::string_view word;
    MotionKind kind;
    std::span<const Parameter> parameters;
};

// kindName returns word.data() from these entries, which ends in a NUL because each view is made
// from a string literal.
constexpr std::array<Kind, 10> KINDS = {{
    {"ramp", MotionKind::RAMP, RAMP},
    {"sine", MotionKind::SINE, SINE},
    {"square", MotionKind::SQUARE, SQUARE},
    {"clock", MotionKind::CLOCK, CLOCK},
    {"uniform", MotionKind::UNIFORM, UNIFORM},
    {"walk", MotionKind::RANDOM_WALK, WALK},
    {"counter", MotionKind::COUNTER, COUNTER},
    {"integral", MotionKind::INTEGRAL, INTEGRAL},
    {"follow", MotionKind::FOLLOW, FOLLOW},
    {"copy", MotionKind::COPY, COPY},
}};

// A word of a text and its offset there.
struct Word {
    std::string_view text;
    std::size_t at = 0;
    // Everything before the first '=', or the whole word when there is none; for "a=b=c" the name
    // is "a" and the value "b=c".
    [[nodiscard]] std::string_view name() const { return text.substr(0, text.find('=')); }
    [[nodiscard]] std::string_view value() const {
        const std::size_t equals = text.find('=');
        return equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
    }
};

// Only space and tab separate words; any other character belongs to a word.
bool blank(char c) { return c == ' ' || c == '\t'; }

// The words of text[begin, end).
std::vector<Word> words(std::string_view text, std::size_t begin, std::size_t end) {
    std::vector<Word> found;
    std::size_t at = begin;
    for (;;) {
        while (at < end && blank(text[at])) ++at;
        // Offsets count from the start of the whole text, not from begin, so marks in later
        // reactions land in the right column.
        if (at >= end) return found;
        const std::size_t start = at;
        while (at < end && !blank(text[at])) ++at;
        found.push_back({text.substr(start, at - start), start});
    }
}

// Only wraps the text in quotes, for messages; nothing is escaped.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// zero admits 0, which after= in a reaction allows; behaviour parameters pass false.
bool isTime(double seconds, bool zero) {
    return (zero ? seconds >= 0 : seconds > 0) && seconds <= MotionText::LONGEST_TIME;
}

// Reads a word's value into motion; the reason when it does not fit.
bool apply(const Parameter& parameter, std::string_view text, PointMotion& motion,
           std::string& why) {
    // Each case stores the value before checking it. A failure leaves a half-filled motion, but
    // parseMotion works on a local copy and drops it.
    double parsed = 0;
    switch (parameter.value) {
        case Value::NAME:
            motion.source = text;
            why = "is not a point name of letters, digits and _.-";
            return MotionText::plainName(text);
        case Value::SHAPE:
            // Anything but "triangle" leaves the shape a sawtooth, and the return value refuses
            // words other than the two.
            motion.triangle = text == "triangle";
            why = "is not sawtooth or triangle";
            return text == "triangle" || text == "sawtooth";
        case Value::SINCE:
            // The clock counts from the epoch unless told, the waves from start-up.
            if (motion.kind == MotionKind::CLOCK) {
                motion.sinceStart = text == "start";
            } else {
                motion.sinceUnix = text == "unix";
            }
            why = "is not unix or start";
            return text == "start" || text == "unix";
        case Value::PER:
            motion.perRead = true;
            why = "is not read";
            return text == "read";
        case Value::NUMBER:
        case Value::TIME:
        case Value::FRACTION:
        case Value::POSITIVE:
        case Value::NONZERO:
            break;
    }
    why = "is not a number";
    // The number is stored first, then checked against the range its Value asks for.
    if (!ModelNotation::parseNumber(text, parsed)) return false;
    motion.*parameter.field = parsed;
    switch (parameter.value) {
        case Value::TIME:
            why = "is not a time in seconds above 0 and up to 10 years";
            return isTime(parsed, false);
        case Value::FRACTION:
            why = "is not 0-1";
            return parsed >= 0 && parsed <= 1;
        case Value::POSITIVE:
            why = "is not a number above 0";
            return parsed > 0;
        case Value::NONZERO:
            why = "is not a number other than 0";
            return parsed != 0;
        case Value::NUMBER:
        case Value::NAME:
        case Value::SHAPE:
        case Value::SINCE:
        case Value::PER:
            break;
    }
    return true;
}

bool refuse(MotionText::Fault& fault, TextMark at, std::size_t offset, std::string what) {
    fault.what = std::move(what);
    // The column is the mark's column plus the word's offset, which holds because the behaviour
    // text sits on the mark's line.
    fault.mark = {at.line, at.column + static_cast<int>(offset)};
    return false;
}

std::string number(double value) {
    char text[32];
    // to_chars without a format writes the shortest text that reads back to the same double, such
    // as 0.1 as "0.1".
    const auto result = std::to_chars(text, text + sizeof text, value);
    return {text, result.ptr};
}

}  // namespace

bool MotionText::plainName(std::string_view name) {
    // A name has 1 to NAME_MAX characters, each a letter, digit, '_', '.' or '-'.
    if (name.empty() || name.size() > NAME_MAX) return false;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

const char* MotionText::kindName(MotionKind kind) {
    for (const Kind& known : KINDS) {
        if (known.kind == kind) return known.word.data();
    }
    return "none";
}

// True for ramp, sine, square, clock, uniform and copy; false for none, walk, counter, integral
// and follow.
bool MotionText::timeDriven(MotionKind kind) {
    switch (kind) {
        case MotionKind::RAMP:
        case MotionKind::SINE:
        case MotionKind::SQUARE:
        case MotionKind::CLOCK:
        case MotionKind::UNIFORM:
        case MotionKind::COPY:
            return true;
        case MotionKind::NONE:
        case MotionKind::RANDOM_WALK:
        case MotionKind::COUNTER:
        case MotionKind::INTEGRAL:
        case MotionKind::FOLLOW:
            break;
    }
    return false;
}

// Gives the offset of the first word of the form name=..., else of the first word, else 0. In
// "sine min=0 max=5 period=2", "max" gives 11.
std::size_t MotionText::wordAt(std::string_view text, std::string_view name) {
    const std::vector<Word> all = words(text, 0, text.size());
    for (const Word& word : all) {
        if (word.text.size() > name.size() && word.name() == name) return word.at;
    }
    return all.empty() ? 0 : all.front().at;
}

bool MotionText::parseMotion(std::string_view text, TextMark at, PointMotion& motion,
                             Fault& fault) {
    const std::vector<Word> all = words(text, 0, text.size());
    if (all.empty()) return refuse(fault, at, 0, "behaviour needs a kind");
    const Word& kindWord = all.front();
    const Kind* kind = nullptr;
    for (const Kind& known : KINDS) {
        if (known.word == kindWord.text) kind = &known;
    }
    if (kind == nullptr)
        return refuse(fault, at, kindWord.at, "unknown behaviour " + quoted(kindWord.text));
    PointMotion parsed;
    parsed.kind = kind->kind;
    parsed.mark = at;
    // Where each of the kind's parameters was given: the word's index, 0 for not given.
    std::array<std::size_t, MOST_PARAMETERS> given{};
    for (std::size_t w = 1; w < all.size(); ++w) {
        const Word& word = all[w];
        const std::string_view name = word.name();
        // This refuses both "=5" (empty name) and "min" (no '=').
        if (name.empty() || name.size() == word.text.size())
            return refuse(fault, at, word.at, quoted(word.text) + " is not name=value");
        std::size_t p = 0;
        while (p < kind->parameters.size() && kind->parameters[p].name != name) ++p;
        if (p == kind->parameters.size()) {
            return refuse(fault, at, word.at,
                          "unknown parameter " + quoted(name) + " for " + quoted(kind->word));
        }
        // A repeated parameter is refused at its second occurrence.
        if (given[p] != 0)
            return refuse(fault, at, word.at, "parameter " + quoted(name) + " given twice");
        given[p] = w;
        std::string why;
        if (!apply(kind->parameters[p], word.value(), parsed, why))
            return refuse(fault, at, word.at,
                          std::string(name) + " " + quoted(word.value()) + " " + why);
        // Marks where the source name stands, so that a later fault about that point can point at
        // it.
        if (name == "of") parsed.sourceMark = {at.line, at.column + static_cast<int>(word.at)};
    }
    const auto wordOf = [&](std::string_view name) -> const Word* {
        for (std::size_t p = 0; p < kind->parameters.size(); ++p) {
            if (kind->parameters[p].name == name && given[p] != 0) return &all[given[p]];
        }
        return nullptr;
    };
    // Required parameters are checked only after every word has been read, so a bad or unknown
    // word is reported first.
    for (std::size_t p = 0; p < kind->parameters.size(); ++p) {
        const Parameter& parameter = kind->parameters[p];
        if (parameter.required && given[p] == 0) {
            return refuse(fault, at, kindWord.at,
                          std::string(kind->word) + " needs " + std::string(parameter.name) + "=");
        }
    }
    // The pairs of which exactly one is given; choice as messages write it.
    const auto oneOf = [&](std::string_view first, std::string_view second,
                           std::string_view choice) {
        const Word* a = wordOf(first);
        const Word* b = wordOf(second);
        // When both are given, the fault points at the later word: "counter step=1 period=2
        // per=read" is refused at per=read.
        if (a != nullptr && b != nullptr) {
            return refuse(fault, at, std::max(a->at, b->at),
                          std::string(kind->word) + " takes " + std::string(choice) + ", not both");
        }
        if (a == nullptr && b == nullptr)
            return refuse(fault, at, kindWord.at,
                          std::string(kind->word) + " needs " + std::string(choice));
        return true;
    };
    if (parsed.kind == MotionKind::COUNTER && !oneOf("period", "per", "period= or per=read"))
        return false;
    if (parsed.kind == MotionKind::FOLLOW && !oneOf("lag", "rate", "lag= or rate=")) return false;
    // wordOf finds max only in kinds that have such a parameter (sine, uniform and walk); ramp's
    // from/to and square's low/high are not compared.
    if (const Word* max = wordOf("max"); max != nullptr && parsed.high <= parsed.low)
        return refuse(fault, at, max->at, "max " + quoted(max->value()) + " is not above min");
    // Only walk has start; it must lie within min and max, both ends included.
    if (const Word* start = wordOf("start");
        start != nullptr && (parsed.start < parsed.low || parsed.start > parsed.high)) {
        return refuse(fault, at, start->at,
                      "start " + quoted(start->value()) + " is not within min and max");
    }
    // The caller's motion changes only on success.
    motion = std::move(parsed);
    return true;
}

bool MotionText::parseReactions(std::string_view text, TextMark at,
                                std::vector<PointReaction>& reactions, Fault& fault) {
    std::vector<PointReaction> parsed;
    // The loop runs with begin equal to the size, so an empty text or one ending in ';' yields an
    // empty piece, which is refused: "a=1;" fails at offset 4.
    for (std::size_t begin = 0; begin <= text.size();) {
        const std::size_t end = std::min(text.find(SEPARATOR, begin), text.size());
        const std::vector<Word> all = words(text, begin, end);
        if (all.empty()) return refuse(fault, at, begin, "no reaction before ';' or the end");
        for (const Word& word : all) {
            const std::string_view name = word.name();
            if (name.empty() || name.size() == word.text.size())
                return refuse(fault, at, word.at, quoted(word.text) + " is not name=value");
        }
        PointReaction reaction;
        std::size_t first = 0;
        std::size_t last = all.size();
        // when= counts only as the first word and only when another word follows it, as in "when=1
        // pump=0 after=2".
        if (all.size() >= 2 && all.front().name() == "when") {
            const Word& when = all.front();
            if (!ModelNotation::parseNumber(when.value(), reaction.when))
                return refuse(fault, at, when.at,
                              "when " + quoted(when.value()) + " is not a number");
            reaction.onlyWhen = true;
            first = 1;
        }
        // after= counts only as the last word and only when a target still stands between it and
        // when=.
        if (last - first >= 2 && all.back().name() == "after") {
            const Word& after = all.back();
            if (!ModelNotation::parseNumber(after.value(), reaction.delay) ||
                !isTime(reaction.delay, true)) {
                return refuse(fault, at, after.at,
                              "after " + quoted(after.value()) +
                                  " is not a time in seconds from 0 up to 10 years");
            }
            last = all.size() - 1;
        }
        // At least one word always remains here, so when the count is not 1 it is at least 2, and
        // all[first + 1] exists.
        if (last - first != 1) {
            return refuse(fault, at, all[first + 1].at,
                          "a second target " + quoted(all[first + 1].text) +
                              " (reactions are separated by ';')");
        }
        const Word& target = all[first];
        if (!plainName(target.name())) {
            return refuse(
                fault, at, target.at,
                quoted(target.name()) + " is not a point name of letters, digits and _.-");
        }
        reaction.target = target.name();
        if (!ModelNotation::parseNumber(target.value(), reaction.value)) {
            return refuse(fault, at, target.at,
                          reaction.target + " " + quoted(target.value()) + " is not a number");
        }
        // A reaction's mark is the column of its target word.
        reaction.mark = {at.line, at.column + static_cast<int>(target.at)};
        parsed.push_back(std::move(reaction));
        // Moves past the separator to the next reaction.
        begin = end + 1;
    }
    reactions = std::move(parsed);
    return true;
}

// Writes a parameter when it is required or differs from the default PointMotion. A sine with min
// 0, max 10, period 5 and the default phase gives "sine min=0 max=10 period=5".
std::string MotionText::format(const PointMotion& motion) {
    const Kind* kind = nullptr;
    for (const Kind& known : KINDS) {
        if (known.kind == motion.kind) kind = &known;
    }
    if (kind == nullptr) return "";
    // A value set equal to its default is left out, which parses back to the same motion.
    const PointMotion defaults;
    std::string text(kind->word);
    for (const Parameter& parameter : kind->parameters) {
        std::string value;
        switch (parameter.value) {
            case Value::NAME:
                value = motion.source;
                break;
            case Value::SHAPE:
                if (motion.triangle) value = "triangle";
                break;
            case Value::SINCE:
                if (motion.sinceStart) value = "start";
                if (motion.sinceUnix) value = "unix";
                break;
            case Value::PER:
                if (motion.perRead) value = "read";
                break;
            case Value::NUMBER:
            case Value::TIME:
            case Value::FRACTION:
            case Value::POSITIVE:
            case Value::NONZERO:
                if (parameter.required || motion.*parameter.field != defaults.*parameter.field)
                    value = number(motion.*parameter.field);
                break;
        }
        if (!value.empty()) text += " " + std::string(parameter.name) + "=" + value;
    }
    return text;
}

// Joins reactions with "; " and leaves out after= when the delay is 0. when=1, target pump, value
// 0 and delay 2 give "when=1 pump=0 after=2".
std::string MotionText::format(const std::vector<PointReaction>& reactions) {
    std::string text;
    for (const PointReaction& reaction : reactions) {
        if (!text.empty()) text += "; ";
        if (reaction.onlyWhen) text += "when=" + number(reaction.when) + " ";
        text += reaction.target + "=" + number(reaction.value);
        if (reaction.delay != 0) text += " after=" + number(reaction.delay);
    }
    return text;
}
