#pragma once
// The values of one unit id that plays a device model, as its ModelTable keeps them and as
// each unit of a version 2 image file (ImageFile) lays them out: five arrays of 65536
// 16-bit words in host order, one per table and one for the low halves of 32-bit long
// registers. A bit is a word, non-zero = on. A long register at address a of either
// register table keeps its high half at that table's register a and its low half at
// LONG_LOW_HALVES a (the model map refuses a long register at one address in both). An
// aliased table lives in the table it is aliased to; its own array stays zero.

#include <cstddef>
#include <cstdint>

struct ModelStore {
    static constexpr int ADDRESS_COUNT = 65536;

    // In this order in a unit; ModelMap::Table numbers the first four alike.
    enum Array : std::uint8_t {
        COILS,
        DISCRETE_INPUTS,
        INPUT_REGISTERS,
        HOLDING_REGISTERS,
        LONG_LOW_HALVES,
    };
    static constexpr int ARRAY_COUNT = 5;
    static constexpr std::size_t WORD_COUNT = std::size_t{ARRAY_COUNT} * ADDRESS_COUNT;
    static constexpr std::size_t SIZE = WORD_COUNT * sizeof(std::uint16_t);

    // The index of address (0-based, as on the wire) of array in a unit's words.
    [[nodiscard]] static constexpr std::uint32_t word(Array array, int address) {
        return std::uint32_t{array} * ADDRESS_COUNT + static_cast<std::uint32_t>(address);
    }
    // The low half of the long register whose high half is at word.
    [[nodiscard]] static constexpr std::uint32_t lowHalf(std::uint32_t highWord) {
        return word(LONG_LOW_HALVES, static_cast<int>(highWord % ADDRESS_COUNT));
    }
};
