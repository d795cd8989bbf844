/*
 * Turns the text of the --clone options into exact values: ranges through ModelNotation's
 * reference parser, numbers through its number parser checked against inclusive bounds. Each
 * function returns false at the first piece that fails, and the caller refuses the option.
 */
#include "app/clone/CloneOptions.h"

#include "app/model/ModelNotation.h"

namespace {

constexpr double RATE_MIN = 0.1;
constexpr double RATE_MAX = 10000.0;
constexpr double TIME_MIN_S = 1.0;
constexpr double TIME_MAX_S = 86400.0;

// Text before the first dash is the first reference; with no dash, find gives npos, substr takes
// the whole text and the range is that one address. A second reference must name the same table
// and not come before the first.
bool parseRange(std::string_view text, CloneRange& range) {
    const std::size_t dash = text.find('-');
    std::uint16_t last = 0;
    PointTable lastTable = PointTable::COILS;
    if (!ModelNotation::parseReference(text.substr(0, dash), range.table, range.first))
        return false;
    if (dash == std::string_view::npos) {
        range.last = range.first;
        return true;
    }
    if (!ModelNotation::parseReference(text.substr(dash + 1), lastTable, last)) return false;
    range.last = last;
    return lastTable == range.table && last >= range.first;
}

bool parseDecimal(std::string_view text, double min, double max, double& value) {
    return ModelNotation::parseNumber(text, value) && value >= min && value <= max;
}

}  // namespace

bool CloneOptions::parseRanges(std::string_view text, std::vector<CloneRange>& ranges) {
    ranges.clear();
    for (;;) {
        const std::size_t comma = text.find(',');
        CloneRange range;
        if (!parseRange(text.substr(0, comma), range)) return false;
        ranges.push_back(range);
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

bool CloneOptions::parseRate(std::string_view text, double& rate) {
    return parseDecimal(text, RATE_MIN, RATE_MAX, rate);
}

bool CloneOptions::parseTimeLimit(std::string_view text, std::int64_t& milliseconds) {
    double seconds = 0;
    if (!parseDecimal(text, TIME_MIN_S, TIME_MAX_S, seconds)) return false;
    // Truncated toward zero: 1.5 gives 1500, 86400 gives 86400000.
    milliseconds = static_cast<std::int64_t>(seconds * 1000.0);
    return true;
}
