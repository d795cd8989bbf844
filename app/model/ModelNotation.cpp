/*
 * Converts model-file text to and from the model's enums and numbers. Fixed name tables give
 * tables and types, order letters become byte positions, and a reference splits into a table (by
 * its leading digit) and a 0-based address. Each parser returns false and leaves its output
 * untouched on any text it does not accept whole. tableName, typeName, orderText and addressText
 * write the same notation back.
 */
#include "app/model/ModelNotation.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "app/model/PointCodec.h"

namespace {

constexpr std::array<std::pair<std::string_view, PointTable>, 4> TABLES = {{
    {"coils", PointTable::COILS},
    {"discrete_inputs", PointTable::DISCRETE_INPUTS},
    {"input_registers", PointTable::INPUT_REGISTERS},
    {"holding_registers", PointTable::HOLDING_REGISTERS},
}};

constexpr std::array<std::pair<std::string_view, PointType>, 11> TYPES = {{
    {"bool", PointType::BOOL},
    {"bit", PointType::BIT},
    {"u16", PointType::U16},
    {"i16", PointType::I16},
    {"u32", PointType::U32},
    {"i32", PointType::I32},
    {"u64", PointType::U64},
    {"i64", PointType::I64},
    {"f32", PointType::F32},
    {"f64", PointType::F64},
    {"string", PointType::STRING},
}};

// The leading digit of a reference and the table it names.
constexpr std::array<std::pair<char, PointTable>, 4> REFERENCE_TABLES = {{
    {'0', PointTable::COILS},
    {'1', PointTable::DISCRETE_INPUTS},
    {'3', PointTable::INPUT_REGISTERS},
    {'4', PointTable::HOLDING_REGISTERS},
}};
// Highest number after the leading digit: four digits reach 9999, five the whole 65536.
constexpr std::uint32_t FIVE_DIGIT_LAST = 9999;
constexpr std::uint32_t SIX_DIGIT_LAST = 65536;

// Only ASCII digits pass, so a sign, a space or empty text is refused before from_chars sees it.
bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The value that a name stands for in a table of names.
template <typename Value, std::size_t N>
bool lookup(const std::array<std::pair<std::string_view, Value>, N>& names, std::string_view text,
            Value& value) {
    // An exact, case-sensitive match, found by a linear search of a few entries.
    for (const auto& [name, named] : names) {
        if (name == text) {
            value = named;
            return true;
        }
    }
    return false;
}

}  // namespace

bool ModelNotation::parseTable(std::string_view text, PointTable& table) {
    return lookup(TABLES, text, table);
}

bool ModelNotation::parseType(std::string_view text, PointType& type) {
    return lookup(TYPES, text, type);
}

bool ModelNotation::parseOrder(std::string_view text, ByteOrder& order) {
    // Only lengths 2, 4 and 8 name an order, and seen[8] covers the longest.
    if (text.size() != 2 && text.size() != 4 && text.size() != 8) return false;
    ByteOrder parsed;
    bool seen[8] = {};
    // Each letter must be one of the first size letters and appear once, so the text is a
    // permutation. Example: CDAB gives wire 2, 3, 0, 1, while ABCA, ABCE or lowercase letters
    // fail.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int letter = text[i] - 'A';
        if (letter < 0 || letter >= static_cast<int>(text.size()) || seen[letter]) return false;
        seen[letter] = true;
        parsed.wire[i] = static_cast<std::uint8_t>(letter);
    }
    parsed.size = static_cast<std::uint8_t>(text.size());
    order = parsed;
    return true;
}

bool ModelNotation::parseReference(std::string_view text, PointTable& table,
                                   std::uint16_t& address) {
    // The leading digit picks the table and the rest is a 1-based number. Example: 40001 is
    // holding register 0 and 465536 is holding register 65535. 40000 is refused as number 0, and
    // 20001 because 2 names no table.
    if ((text.size() != 5 && text.size() != 6) || !allDigits(text)) return false;
    const std::uint32_t last = text.size() == 5 ? FIVE_DIGIT_LAST : SIX_DIGIT_LAST;
    std::uint32_t number = 0;
    if (!parseUnsigned(text.substr(1), last, number) || number == 0) return false;
    for (const auto& [digit, value] : REFERENCE_TABLES) {
        if (digit == text[0]) {
            table = value;
            address = static_cast<std::uint16_t>(number - 1);
            return true;
        }
    }
    return false;
}

// from_chars reports numbers too large for 32 bits as an error, and max caps the rest. The parse
// must also use up the whole text.
bool ModelNotation::parseUnsigned(std::string_view text, std::uint32_t max, std::uint32_t& number) {
    if (!allDigits(text)) return false;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max) return false;
    number = value;
    return true;
}

bool ModelNotation::parseNumber(std::string_view text, double& number) {
    if (text.empty()) return false;
    // from_chars also reads "inf" and "nan"; a start value or a scale is never one.
    const char first = text[0] == '-' ? (text.size() > 1 ? text[1] : '\0') : text[0];
    if ((first < '0' || first > '9') && first != '.') return false;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must form a finite double; from_chars also accepts exponents such as 1e3.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return false;
    number = value;
    return true;
}

bool ModelNotation::parseFlag(std::string_view text, bool& flag) {
    // Only lowercase true and false are accepted; spellings such as True, yes or 1 are refused.
    if (text != "true" && text != "false") return false;
    flag = text == "true";
    return true;
}

std::uint8_t ModelNotation::valueSize(PointType type) {
    // A bool or bit has no bytes to order; every other type has the codec's size.
    if (type == PointType::BOOL || type == PointType::BIT) return 0;
    return static_cast<std::uint8_t>(PointCodec::valueSize(type));
}

const char* ModelNotation::tableName(PointTable table) {
    for (const auto& [name, value] : TABLES) {
        // name views a string literal, so data() is NUL-terminated.
        if (value == table) return name.data();
    }
    return "";
}

const char* ModelNotation::typeName(PointType type) {
    for (const auto& [name, value] : TYPES) {
        if (value == type) return name.data();
    }
    return "";
}

std::string ModelNotation::orderText(const ByteOrder& order) {
    std::string text;
    // The inverse of parseOrder: wire 2, 3, 0, 1 prints CDAB.
    for (std::size_t i = 0; i < order.size; ++i) text += static_cast<char>('A' + order.wire[i]);
    return text;
}

std::string ModelNotation::addressText(AddressNotation notation, PointTable table,
                                       std::uint32_t address) {
    if (notation == AddressNotation::WIRE) return std::to_string(address);
    // A table missing from REFERENCE_TABLES keeps digit 4.
    char digit = '4';
    for (const auto& [leading, value] : REFERENCE_TABLES) {
        if (value == table) digit = leading;
    }
    const std::uint32_t number = address + 1;
    std::string digits = std::to_string(number);
    // Four digits follow the table digit while the 1-based number is at most 9999, and five beyond
    // it. Example: input register 0 gives 30001, holding register 9999 gives 410000, and holding
    // register 65535 gives 465536; parseReference reads each back.
    const std::size_t width = number <= FIVE_DIGIT_LAST ? 4 : 5;
    digits.insert(0, width - digits.size(), '0');
    return digit + digits;
}
