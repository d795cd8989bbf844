#pragma once
// The values of the --clone options, read exactly: what does not parse is refused by the
// command line as a usage error, never guessed.

#include <string_view>
#include <vector>

#include "app/SimulatorConfig.h"

struct CloneOptions {
    // --clone-ranges: device-manual references as a model's "addresses: reference" writes
    // them, single or FIRST-LAST in one table, separated by commas:
    // "40001-40120,30001-30040,00001-00016,10001". An empty list is refused.
    [[nodiscard]] static bool parseRanges(std::string_view text, std::vector<CloneRange>& ranges);
    // --clone-rate: requests per second, a decimal number 0.1-10000.
    [[nodiscard]] static bool parseRate(std::string_view text, double& rate);
    // --clone-time: seconds, a decimal number 1-86400, to whole milliseconds.
    [[nodiscard]] static bool parseTimeLimit(std::string_view text, std::int64_t& milliseconds);
};
