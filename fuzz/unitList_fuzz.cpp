// --units lists through UnitList::parse, checked against a plain reading of the format
// written out again here (comma-separated decimal ids 0..255 and ranges first-last with
// first <= last, nothing else): the same lists are accepted with the same units, a refused
// list leaves the previous one in place, and format() reads back to the same set.
// The input is the list's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/units/UnitList.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::optional<int> unitId(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Leading zeros are allowed; past 255 it stays past 255.
        value = value > 255 ? value : value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    return value;
}

// The units of a list, as 256 flags; nullopt when the list is refused.
std::optional<std::string> readList(std::string_view text) {
    std::string units(256, '0');
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view item = text.substr(start, comma - start);
        const std::size_t dash = item.find('-');
        const auto first = unitId(item.substr(0, dash));
        if (!first) return std::nullopt;
        int last = *first;
        if (dash != std::string_view::npos) {
            const auto end = unitId(item.substr(dash + 1));
            if (!end || *end < *first) return std::nullopt;
            last = *end;
        }
        for (int u = *first; u <= last; ++u) units[static_cast<std::size_t>(u)] = '1';
        if (comma == std::string_view::npos) return units;
        start = comma + 1;
    }
}

std::string flags(const UnitList& list) {
    std::string units(256, '0');
    for (int u = 0; u < 256; ++u) {
        if (list.contains(u)) units[static_cast<std::size_t>(u)] = '1';
    }
    return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    UnitList list;
    fuzzCheck(list.parse("7"), "a single id refused");
    const std::optional<std::string> expected = readList(text);
    const bool accepted = list.parse(text);
    fuzzCheck(accepted == expected.has_value(), "list accepted or refused against the format");
    if (!accepted) {
        fuzzCheck(flags(list) == flags([] {
                      UnitList seven;
                      (void)seven.parse("7");
                      return seven;
                  }()),
                  "a refused list changed the previous one");
        return 0;
    }
    fuzzCheck(flags(list) == *expected, "units differ from the list");
    fuzzCheck(!list.empty(), "an accepted list is empty");
    UnitList again;
    fuzzCheck(again.parse(list.format()), "format() not accepted");
    fuzzCheck(flags(again) == *expected, "format() reads back to other units");
    return 0;
}
