#pragma once
// The words and numbers of a model file, shared by its YAML and CSV forms: table and type
// names, byte order letters and device-manual references. Each parser returns false for
// anything but the exact form; the callers turn that into a message with a position.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/model/DeviceModel.h"

struct ModelNotation {
    // "coils", "discrete_inputs", "input_registers", "holding_registers".
    [[nodiscard]] static bool parseTable(std::string_view text, PointTable& table);
    // "bool", "bit", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64", "string".
    [[nodiscard]] static bool parseType(std::string_view text, PointType& type);
    // Letters naming the bytes of a value of `size` bytes (2, 4 or 8) in the order they are
    // sent: a permutation of the first `size` capital letters ("ABCD", "CDAB", "BA",
    // "GHEFCDAB"). Names such as "swap" or "little" are not orders.
    [[nodiscard]] static bool parseOrder(std::string_view text, ByteOrder& order);
    // A device-manual reference: five digits 00001-09999 (coils), 10001-19999 (discrete
    // inputs), 30001-39999 (input registers), 40001-49999 (holding registers), or six digits
    // 000001-065536, 100001-165536, 300001-365536, 400001-465536. The number after the
    // leading digit counts from 1, so 40001 is holding register 0 on the wire.
    [[nodiscard]] static bool parseReference(std::string_view text, PointTable& table,
                                             std::uint16_t& address);
    // Decimal digits only, no sign, at most max.
    [[nodiscard]] static bool parseUnsigned(std::string_view text, std::uint32_t max,
                                            std::uint32_t& number);
    // A finite decimal number as YAML and spreadsheets write it: "-12.5", "1e3".
    [[nodiscard]] static bool parseNumber(std::string_view text, double& number);
    // "true" or "false".
    [[nodiscard]] static bool parseFlag(std::string_view text, bool& flag);

    // Bytes of a value of the type (0: it has no byte order: bool, bit).
    [[nodiscard]] static std::uint8_t valueSize(PointType type);
    [[nodiscard]] static const char* tableName(PointTable table);
    [[nodiscard]] static const char* typeName(PointType type);
    // The letters of an order: "CDAB".
    [[nodiscard]] static std::string orderText(const ByteOrder& order);
    // An address as the file writes it: the wire address ("3"), or a device-manual
    // reference, five digits while they reach ("40004"), else six ("410000").
    [[nodiscard]] static std::string addressText(AddressNotation notation, PointTable table,
                                                 std::uint32_t address);
};
