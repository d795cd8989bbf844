/*
 * Converts the unit set to and from range-list text. parse() fills a fresh bitset through
 * RangeList and replaces the set only when the whole text is valid. format() walks the ids upward
 * and collapses runs.
 */
#include "app/units/UnitList.h"

#include "app/units/RangeList.h"

bool UnitList::parse(std::string_view text) {
    std::bitset<UNIT_COUNT> parsed;
    const bool valid = RangeList::parse(text, 0, static_cast<std::uint32_t>(UNIT_COUNT - 1),
                                        [&](std::uint32_t first, std::uint32_t last) {
                                            for (std::uint32_t unit = first; unit <= last; ++unit)
                                                parsed.set(unit);
                                        });
    if (!valid) return false;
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
        // Runs of three or more become ranges, and a run of two is written as two items:
        // {1,2,3,5,6} gives "1-3,5,6".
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
