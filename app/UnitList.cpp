/*
 * Reads and writes lists of unit ids such as 1-10,17. parse() turns the text into a 256-bit set,
 * and format() turns that set back into the shortest such text. contains() reads the set for both.
 */
#include "app/UnitList.h"

#include <charconv>

namespace {

// A decimal unit id at the front of text, taken off it; false without digits or past 255.
bool takeUnit(std::string_view& text, int& unit) {
    const char* end = text.data() + text.size();
    // from_chars stops at the first character that is not a digit, so "12-20" yields 12 and leaves
    // "-20" for parse() to read. Values of 256 and above are refused. The caller makes sure text
    // is not empty before text.front() is read.
    const auto [next, error] = std::from_chars(text.data(), end, unit);
    // from_chars accepts a leading '-'; a unit id never has one.
    if (error != std::errc() || text.front() == '-' || unit > UnitList::UNIT_COUNT - 1)
        return false;
    text.remove_prefix(static_cast<std::size_t>(next - text.data()));
    return true;
}

}  // namespace

bool UnitList::parse(std::string_view text) {
    // The set is built aside and copied into units only at the end, so a list that fails to parse
    // leaves units as they were.
    std::bitset<UNIT_COUNT> parsed;
    for (;;) {
        int first = 0;
        // Each item is one unit or first-last with first ≤ last. An empty text, "5-3", "1,,2", a
        // trailing comma and blanks all fail here or at the comma test below.
        if (text.empty() || !takeUnit(text, first)) return false;
        int last = first;
        if (!text.empty() && text.front() == '-') {
            text.remove_prefix(1);
            if (text.empty() || !takeUnit(text, last) || last < first) return false;
        }
        for (int unit = first; unit <= last; ++unit) parsed.set(static_cast<std::size_t>(unit));
        if (text.empty()) break;
        if (text.front() != ',') return false;
        text.remove_prefix(1);
    }
    units = parsed;
    return true;
}

std::string UnitList::format() const {
    std::string text;
    int unit = 0;
    while (unit < UNIT_COUNT) {
        if (!contains(unit)) {
            ++unit;
            continue;
        }
        int last = unit;
        while (contains(last + 1)) ++last;
        if (!text.empty()) text += ',';
        text += std::to_string(unit);
        // A run of three or more units becomes a range, and a pair stays two items: {1,2,3,5,6}
        // gives "1-3,5,6".
        if (last - unit >= 2) {
            text += '-';
            text += std::to_string(last);
        } else if (last > unit) {
            text += ',';
            text += std::to_string(last);
        }
        unit = last + 1;
    }
    return text;
}
