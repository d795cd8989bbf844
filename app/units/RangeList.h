#pragma once
// Lists of numbers and ranges such as "1-10,17,200-210", as --units and the roles file
// write them: decimal numbers without sign, a range's first number no greater than its
// last, items separated by single commas.

#include <charconv>
#include <cstdint>
#include <string_view>

struct RangeList {
    // Calls add(first, last) for each item of text, a single number giving first == last.
    // False, after perhaps some calls, for anything but such a list of numbers in min..max.
    template <typename Add>
    static bool parse(std::string_view text, std::uint32_t min, std::uint32_t max, Add add) {
        for (;;) {
            std::uint32_t first = 0;
            if (!takeNumber(text, min, max, first)) return false;
            std::uint32_t last = first;
            if (!text.empty() && text.front() == '-') {
                text.remove_prefix(1);
                if (!takeNumber(text, min, max, last) || last < first) return false;
            }
            add(first, last);
            if (text.empty()) return true;
            if (text.front() != ',') return false;
            text.remove_prefix(1);
        }
    }

  private:
    // A number at the front of text, taken off it; false without digits or outside min..max.
    static bool takeNumber(std::string_view& text, std::uint32_t min, std::uint32_t max,
                           std::uint32_t& number) {
        const char* end = text.data() + text.size();
        const auto [next, error] = std::from_chars(text.data(), end, number);
        if (error != std::errc() || number < min || number > max) return false;
        text.remove_prefix(static_cast<std::size_t>(next - text.data()));
        return true;
    }
};
