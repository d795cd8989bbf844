#pragma once
// The set of unit ids (slave addresses 0..255) that --units serves, read from a list such as
// "1-10,17,200-210". CommandLine fills it; the start-up maps a table for each unit in it.

#include <bitset>
#include <string>
#include <string_view>

#include "engine/MbusProtocol.h"

class UnitList {
  public:
    static constexpr int UNIT_COUNT = MBUS_SLAVE_ADDRESS_COUNT;

    // Comma-separated items, each a decimal unit id 0..255 or a range "first-last" with
    // first <= last; items may overlap. Returns false for anything else (an empty list, an
    // empty item, a sign, blanks, a number beyond 255) and then leaves the list as it was.
    [[nodiscard]] bool parse(std::string_view text);

    [[nodiscard]] bool contains(int unit) const {
        return unit >= 0 && unit < UNIT_COUNT && units.test(static_cast<std::size_t>(unit));
    }
    [[nodiscard]] bool empty() const { return units.none(); }
    // Adds a unit id 0..255 (others are ignored).
    void insert(int unit) {
        if (unit >= 0 && unit < UNIT_COUNT) units.set(static_cast<std::size_t>(unit));
    }

    // The list in its shortest form, ascending, runs of three or more as ranges:
    // "1-10,17,200-210". parse() reads it back to the same set.
    [[nodiscard]] std::string format() const;

  private:
    std::bitset<UNIT_COUNT> units;
};
