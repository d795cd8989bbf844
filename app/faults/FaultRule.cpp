/*
 * Parses the text of a --fault rule. parse() splits the text at the colon, sends each match item
 * through parseMatchItem and each action item through parseActionItem, and each item is a key with
 * an optional =value. Numbers go through parseFaultNumber and ranges through parseFaultRange,
 * which accept only plain decimal or 0x hexadecimal within bounds. A MatchSeen record and the
 * rule's own fields catch items given twice, and a key on the wrong side of the colon gets its own
 * message. The first error ends the parse and is returned as a short phrase.
 */
#include "app/faults/FaultRule.h"

#include <cstdlib>

#include "engine/ReplyShape.h"

namespace {

using Kind = FaultAction::Kind;

// Long enough for any number a rule can hold; longer digit strings are refused rather
// than risk overflow.
constexpr std::size_t MAX_DIGITS = 20;

// 99 is not below any base used, so a character that is not a digit fails the same check as a
// digit too large for the base, as 'a' does in base 10.
int digitValue(char c, int base) {
    int digit = 99;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    return digit < base ? digit : -1;
}

struct Item {
    std::string_view key;
    std::string_view value;
    bool hasValue = false;
};

Item splitItem(std::string_view item) {
    // Only the first '=' splits: "close" has no value, while "close=" has an empty value with
    // hasValue true.
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) return {item, {}, false};
    return {item.substr(0, equals), item.substr(equals + 1), true};
}

std::string quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

// Calls parseItem for each comma-separated item of list; the first error ends the walk.
template <typename ParseItem>
std::string forEachItem(std::string_view list, ParseItem parseItem) {
    for (;;) {
        // When there is no comma, substr takes the rest of the list. An empty item, from ",,", a
        // leading or trailing comma or an empty list, is refused before parseItem sees it.
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        if (item.empty()) return "empty item";
        std::string error = parseItem(splitItem(item));
        if (!error.empty()) return error;
        if (comma == std::string_view::npos) return {};
        list.remove_prefix(comma + 1);
    }
}

// "0.25", ".5", "1", or a percentage "25%" / "12.5%"; at most 1 (100%).
bool parseProbability(std::string_view text, double& probability) {
    // The sign is stripped before the length check, so "%" alone is empty and refused.
    const bool percent = !text.empty() && text.back() == '%';
    if (percent) text.remove_suffix(1);
    if (text.empty() || text.size() > MAX_DIGITS) return false;
    int dots = 0;
    int digits = 0;
    for (char c : text) {
        if (c == '.') {
            ++dots;
        } else if (c >= '0' && c <= '9') {
            ++digits;
        } else {
            return false;
        }
    }
    // A lone "." has no digit and is refused; "1." and ".5" pass.
    if (dots > 1 || digits == 0) return false;
    // Only digits and one point are left, which strtod reads the same in any locale run
    // without setlocale.
    double value = std::strtod(std::string(text).c_str(), nullptr);
    if (percent) value /= 100.0;
    // The bound is checked after dividing by 100, so "100%" and "1" pass while "101%" and "1.5"
    // fail. No sign is accepted, so the value is never negative.
    if (value > 1.0) return false;
    probability = value;
    return true;
}

// Used to send every, first and probability to parseSelector and to recognise a match key given
// after the colon.
bool isMatchKey(std::string_view key) {
    return key == "unit" || key == "fc" || key == "ref" || key == "every" || key == "first" ||
           key == "probability";
}

struct ActionWord {
    std::string_view name;
    Kind kind;
    // Without a value when max is 0.
    std::uint32_t min;
    std::uint32_t max;
    const char* want;
};
// isActionKey and parseActionWord share this table. parseActionWord returns the want message for
// any bad value, so each message has to agree with its min and max.
constexpr ActionWord ACTION_WORDS[] = {
    {"exception", Kind::EXCEPTION, 1, 255, "exception wants a code 1-255"},
    {"bad-checksum", Kind::BAD_CHECKSUM, 0, 0, "bad-checksum takes no value"},
    {"other-tid", Kind::OTHER_TRANSACTION_ID, 0, 0, "other-tid takes no value"},
    {"other-unit", Kind::OTHER_UNIT_ID, 0, 0, "other-unit takes no value"},
    {"cut", Kind::CUT_REPLY, 1, FAULT_MAX_CUT_BYTES, "cut wants a byte count 1-1024"},
    {"split", Kind::SPLIT_REPLY, 0, FAULT_MAX_DELAY_MS, "split wants a pause 0-100000 ms"},
    {"junk", Kind::JUNK_BEFORE, 1, static_cast<std::uint32_t>(ReplyShape::MAX_JUNK_BYTES),
     "junk wants a byte count 1-256"},
    {"close", Kind::CLOSE_CONNECTION, 0, 0, "close takes no value"},
};

bool isActionKey(std::string_view key) {
    // lose and delay are not in the table: lose takes a word rather than a number, and
    // parseActionItem handles delay itself.
    if (key == "lose" || key == "delay") return true;
    for (const ActionWord& word : ACTION_WORDS) {
        if (key == word.name) return true;
    }
    return false;
}

struct MatchSeen {
    bool unit = false;
    bool fc = false;
    bool ref = false;
    bool selector = false;
};

std::string parseSelector(const Item& item, FaultRule& rule, MatchSeen& seen) {
    if (seen.selector) return "only one of every, first and probability";
    seen.selector = true;
    if (item.key == "probability") {
        if (!item.hasValue || !parseProbability(item.value, rule.probability))
            return "probability wants 0 to 1, or a percentage such as 25%";
        rule.selector = FaultRule::Selector::PROBABILITY;
        return {};
    }
    // every and first share this path; count must be 1..4294967295, so every=N never divides by 0
    // and first=N always fires at least once.
    if (!item.hasValue || !parseFaultNumber(item.value, UINT32_MAX, rule.count) || rule.count == 0)
        return std::string(item.key) + " wants a count 1-4294967295";
    // Only every or first can reach this point, because probability returned above.
    rule.selector =
        item.key == "every" ? FaultRule::Selector::EVERY_NTH : FaultRule::Selector::FIRST_N;
    return {};
}

std::string parseMatchItem(const Item& item, FaultRule& rule, MatchSeen& seen) {
    struct RangeKey {
        std::string_view key;
        // Member pointers let one loop handle unit, fc and ref: each entry names its own seen flag
        // and the rule range it fills.
        bool MatchSeen::*seen;
        FaultRange FaultRule::*range;
        std::uint32_t min;
        std::uint32_t max;
        const char* want;
    };
    static constexpr RangeKey RANGE_KEYS[] = {
        {"unit", &MatchSeen::unit, &FaultRule::units, 0, 255,
         "unit wants a unit id 0-255 or a range such as 1-10"},
        {"fc", &MatchSeen::fc, &FaultRule::functions, 1, 255,
         "fc wants a function code 1-255 or a range such as 1-4"},
        {"ref", &MatchSeen::ref, &FaultRule::references, 1, 65536,
         "ref wants a reference 1-65536 or a range such as 100-199"},
    };
    for (const RangeKey& key : RANGE_KEYS) {
        if (item.key != key.key) continue;
        // The flag is set before the value is parsed; a bad value returns an error, which ends the
        // parse anyway.
        if (seen.*key.seen) return std::string(key.key) + " given twice";
        seen.*key.seen = true;
        if (!item.hasValue || !parseFaultRange(item.value, key.min, key.max, rule.*key.range))
            return key.want;
        // Only ref clears anyReference, so even ref=1-65536 stops requests that name no references
        // from matching.
        if (key.key == "ref") rule.anyReference = false;
        return {};
    }
    // Only every, first and probability remain here, since each range key has already returned.
    if (isMatchKey(item.key)) return parseSelector(item, rule, seen);
    // An action before the colon is the likeliest slip; name it as such.
    if (isActionKey(item.key)) return quoted(item.key) + " is an action: it goes after the ':'";
    return "unknown match " + quoted(item.key);
}

// The action of item, or an error; kind stays NONE for an unknown word.
std::string parseActionWord(const Item& item, Kind& kind, std::int32_t& value) {
    // "lose" without a value, or with any other word, gets the same message.
    if (item.key == "lose") {
        if (item.hasValue && item.value == "request") {
            kind = Kind::LOSE_REQUEST;
        } else if (item.hasValue && item.value == "reply") {
            kind = Kind::LOSE_REPLY;
        } else {
            return "lose wants request or reply";
        }
        return {};
    }
    for (const ActionWord& word : ACTION_WORDS) {
        if (item.key != word.name) continue;
        kind = word.kind;
        // A word that takes no value refuses any value, even the empty one in "close="; kind is
        // set already, but the error ends the parse.
        if (word.max == 0) return item.hasValue ? word.want : "";
        std::uint64_t number = 0;
        // parseFaultNumber applies max and min is checked here: exception=0 parses but is refused
        // for being below 1, while split has min 0, so split=0 passes.
        if (!item.hasValue || !parseFaultNumber(item.value, word.max, number) || number < word.min)
            return word.want;
        value = static_cast<std::int32_t>(number);
        return {};
    }
    if (isMatchKey(item.key)) return quoted(item.key) + " is a match: it goes before the ':'";
    return "unknown action " + quoted(item.key);
}

std::string parseActionItem(const Item& item, FaultRule& rule) {
    if (item.key == "delay") {
        // delay is tracked by ownDelay rather than kind, so it goes with one other action given in
        // either order.
        if (rule.ownDelay) return "delay given twice";
        rule.ownDelay = true;
        if (!item.hasValue || !parseFaultRange(item.value, 0, FAULT_MAX_DELAY_MS, rule.delayMs))
            return "delay wants MS or MIN-MAX, 0-100000 ms";
        return {};
    }
    Kind kind = Kind::NONE;
    std::int32_t value = 0;
    // The word is parsed before the one-action check, so a bad second action reports its own error
    // rather than "one action only".
    std::string error = parseActionWord(item, kind, value);
    if (!error.empty()) return error;
    if (rule.kind != Kind::NONE) return "one action only, besides delay";
    rule.kind = kind;
    rule.value = value;
    return {};
}

}  // namespace

bool parseFaultNumber(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    int base = 10;
    // "0x" alone has length 2, so it is not taken as a prefix and fails on the 'x' as a decimal
    // digit. "0x1F" gives base 16 and 31.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Up to 20 decimal digits can still exceed 64 bits; the checks in the loop catch that.
    if (text.empty() || text.size() > MAX_DIGITS) return false;
    std::uint64_t number = 0;
    for (char c : text) {
        const int digit = digitValue(c, base);
        if (digit < 0) return false;
        const auto next = number * static_cast<std::uint64_t>(base);
        // Dividing back detects a multiply that wrapped, and the sum check below detects an add
        // that wrapped: for "18446744073709551616" the last step gives 18446744073709551610 plus
        // 6, which wraps to 0 and is refused.
        if (next / static_cast<std::uint64_t>(base) != number) return false;
        number = next + static_cast<std::uint64_t>(digit);
        if (number < next) return false;
    }
    // max is applied only after the whole text is read, so unit=256 parses as 256 and is then
    // refused against 255.
    if (number > max) return false;
    value = number;
    return true;
}

bool parseFaultRange(std::string_view text, std::uint32_t min, std::uint32_t max,
                     FaultRange& range) {
    // Only the first '-' splits; a second '-' stays in the last part and fails as a digit. "-5"
    // and "5-" fail on their empty part.
    const std::size_t dash = text.find('-');
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // min is checked on first only, because last >= first then gives last >= min as well.
    if (!parseFaultNumber(text.substr(0, dash), max, first) || first < min) return false;
    last = first;
    if (dash != std::string_view::npos &&
        (!parseFaultNumber(text.substr(dash + 1), max, last) || last < first))
        return false;
    // Both numbers are at most max, which is a uint32, so the casts keep their values.
    range = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
    return true;
}

std::string FaultRule::parse(std::string_view text, FaultRule& rule) {
    // rule is reset so that no field survives from an earlier parse, and text is stored before any
    // check.
    rule = FaultRule();
    rule.text = std::string(text);
    const std::size_t colon = text.find(':');
    std::string_view actions = text;
    // Without a colon the whole text is actions; an empty match part, as in ":lose=reply", leaves
    // every match at its default, so every request fits.
    if (colon != std::string_view::npos) {
        const std::string_view match = text.substr(0, colon);
        actions = text.substr(colon + 1);
        MatchSeen seen;
        if (!match.empty()) {
            std::string error = forEachItem(
                match, [&](const Item& item) { return parseMatchItem(item, rule, seen); });
            if (!error.empty()) return error;
        }
    }
    // A second colon falls in the action part and is refused here instead of being reported as an
    // unknown action.
    if (actions.find(':') != std::string_view::npos) return "more than one ':'";
    // Refuses both "unit=5:" and an empty text.
    if (actions.empty()) return "no action";
    std::string error =
        forEachItem(actions, [&](const Item& item) { return parseActionItem(item, rule); });
    if (!error.empty()) return error;
    // A successful parse has always set kind or ownDelay, since each action item sets one of them.
    // A pure delay rule (kind NONE) sends a reply, so only lose and close are refused here.
    if (rule.ownDelay && !rule.sendsReply()) return "lose and close leave no reply to delay";
    return {};
}
