/*
 * Builds one ModelPoint from a point's parsed key/value fields, checking each field on its own and
 * reporting the first problem as a message with file, line and column. build drives the work, and
 * checkKeys runs first: it proves that every required key is present, so later lookups of name,
 * type, table, address and reference can dereference find's result. After that, the type-dependent
 * keys are read in an order where each step relies on earlier ones: the register count before
 * placePoint's span check, scale and offset before readValue's range check, and access before the
 * behaviour builder. The point is assembled in a local record and copied out only when every step
 * succeeds, and a behaviour is appended to the shared list only when it builds. rawFits and fits
 * repeat the codec's rounding, so a start value the codec would refuse is refused here too.
 */
#include "app/model/PointBuilder.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "app/model/BehaviourBuilder.h"
#include "app/model/ModelNotation.h"
#include "app/model/PointCodec.h"

namespace {

// Every key a point may carry. isPointKey searches this list, so a new key must be added here or
// checkKeys rejects it as unknown.
constexpr std::array<std::string_view, 15> POINT_KEYS = {
    "name",  "address", "table",  "reference",     "type",  "bit",       "registers", "order",
    "scale", "offset",  "access", "long_register", "value", "behaviour", "on_write"};

constexpr std::uint32_t LAST_ADDRESS = 0xFFFF;
// The number of wire addresses. A point's end, address + registers, may equal this but not exceed
// it. It is also the parse limit for "registers", so a count of 65536 parses and then reaches the
// separate "runs past" message.
constexpr std::uint32_t ADDRESS_COUNT = LAST_ADDRESS + 1;
// Highest bit number in a 16-bit register, used as the limit for the "bit" key.
constexpr std::uint32_t LAST_BIT = 15;
// Names show in messages and trace lines, so they stay short and printable.
constexpr std::size_t NAME_MAX = 64;

// Linear search that returns the first field with this key, or nullptr. checkKeys refuses
// duplicates, so once it has passed each key appears at most once.
const PointField* find(const PointFields& source, std::string_view key) {
    for (const PointField& field : source.fields) {
        if (field.key == key) return &field;
    }
    return nullptr;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Refuses an empty name, a name over NAME_MAX bytes, a leading or trailing space, and any control
// byte (below 0x20, or 0x7F). Bytes 0x80 and above pass, so the length is counted in bytes, not
// characters.
bool validName(std::string_view name) {
    if (name.empty() || name.size() > NAME_MAX || name.front() == ' ' || name.back() == ' ')
        return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

// The two tables whose entries are single bits. placePoint requires type bool on these tables and
// on no others.
bool isBitTable(PointTable table) {
    return table == PointTable::COILS || table == PointTable::DISCRETE_INPUTS;
}

// Whether the raw value that the point codec will encode, (value - offset) / scale rounded
// half away from zero for integer types, fits the type. The codec does the encoding; this
// only refuses a start value that it could not hold.
bool rawFits(PointType type, double value, double scale, double offset) {
    // When called from build, scale is never 0 here, because build refuses a zero scale before
    // readValue runs.
    const double raw = (value - offset) / scale;
    switch (type) {
        case PointType::F32:
            // NaN and infinities fail this comparison, so both are refused for f32.
            return std::fabs(raw) < PointCodec::FLOAT_OVERFLOW;
        case PointType::F64:
            return std::isfinite(raw);
        case PointType::BOOL:
        case PointType::BIT:
        case PointType::STRING:
            return true;
        case PointType::U16:
        case PointType::I16:
        case PointType::U32:
        case PointType::I32:
        case PointType::U64:
        case PointType::I64:
            break;
    }
    const PointCodec::RawRange range = PointCodec::integerRange(type);
    // Integer types round half away from zero, as the codec does, and are then tested against
    // [low, high). With scale 1 and offset 0 on u16, 65535.4 rounds to 65535 and fits, while
    // 65535.5 rounds to 65536 and is refused. On i16, -32768.5 rounds to -32769 and is refused.
    // NaN fails both comparisons.
    const double rounded = std::round(raw);
    return rounded >= range.low && rounded < range.high;
}

}  // namespace

// Unlike readValue, a bool or bit value is checked here only for being exactly 0 or 1, with no
// scale or offset applied. A string never fits, because text is not a number.
bool PointBuilder::fits(const ModelPoint& point, double value) {
    if (point.type == PointType::STRING) return false;
    if (point.type == PointType::BOOL || point.type == PointType::BIT)
        return value == 0.0 || value == 1.0;
    return rawFits(point.type, value, point.scale, point.offset);
}

bool PointBuilder::isPointKey(std::string_view key) {
    for (const std::string_view known : POINT_KEYS) {
        if (known == key) return true;
    }
    return false;
}

std::string PointBuilder::message(TextMark mark, std::string_view what) const {
    return modelMessage(file, mark, what);
}

bool PointBuilder::checkKeys(const PointFields& source, std::string& error) const {
    // Walks the fields in source order and stops at the first problem, so the error names the
    // earliest offending key. A repeat is found by scanning all earlier fields and is reported at
    // the second occurrence's key mark.
    for (std::size_t i = 0; i < source.fields.size(); ++i) {
        const PointField& field = source.fields[i];
        if (!isPointKey(field.key)) {
            error = message(field.keyMark, "unknown key " + quoted(field.key));
            return false;
        }
        for (std::size_t k = 0; k < i; ++k) {
            if (source.fields[k].key == field.key) {
                error = message(field.keyMark, "key " + quoted(field.key) + " given twice");
                return false;
            }
        }
        // Wire notation takes address and table; reference notation takes reference. A key from
        // the other notation is refused rather than ignored.
        const bool wireKey = field.key == "address" || field.key == "table";
        if (wireKey && notation == AddressNotation::REFERENCE) {
            error =
                message(field.keyMark, "key " + quoted(field.key) + " needs \"addresses: wire\"");
            return false;
        }
        if (field.key == "reference" && notation == AddressNotation::WIRE) {
            error = message(field.keyMark, R"(key "reference" needs "addresses: reference")");
            return false;
        }
    }
    // A missing key is reported at the point's own mark, since there is no field to point at. This
    // runs after the loop, so unknown or repeated keys are reported first.
    const auto require = [&](std::string_view key) {
        if (find(source, key) != nullptr) return true;
        error = message(source.mark, "point has no " + quoted(key));
        return false;
    };
    if (!require("name") || !require("type")) return false;
    return notation == AddressNotation::WIRE ? require("address") && require("table")
                                             : require("reference");
}

bool PointBuilder::placePoint(const PointFields& source, ModelPoint& point,
                              std::string& error) const {
    const PointField* where = nullptr;
    if (notation == AddressNotation::WIRE) {
        // checkKeys has already required table and address under wire notation, so find cannot
        // return nullptr here.
        const PointField& table = *find(source, "table");
        if (!ModelNotation::parseTable(table.value, point.table)) {
            error = message(table.valueMark, "unknown table " + quoted(table.value));
            return false;
        }
        where = find(source, "address");
        std::uint32_t address = 0;
        if (!ModelNotation::parseUnsigned(where->value, LAST_ADDRESS, address)) {
            error = message(where->valueMark,
                            "address " + quoted(where->value) + " is not a wire address 0-65535");
            return false;
        }
        point.address = static_cast<std::uint16_t>(address);
    } else {
        where = find(source, "reference");
        // parseReference fills both the table and the address from a single reference.
        if (!ModelNotation::parseReference(where->value, point.table, point.address)) {
            error = message(where->valueMark,
                            "reference " + quoted(where->value) + " is in no known range");
            return false;
        }
    }
    // Type bool and the bit tables go together both ways: bool only on coils or discrete inputs,
    // and every other type, bit included, only on register tables.
    const bool bitTable = isBitTable(point.table);
    if ((point.type == PointType::BOOL) != bitTable) {
        error = message(where->valueMark, point.type == PointType::BOOL
                                              ? "type bool needs coils or discrete inputs"
                                              : "a bit table holds only type bool");
        return false;
    }
    // The sum is widened to 32 bits so it cannot wrap. For example, a u32 (2 registers) at address
    // 65534 ends at 65536 and fits, while a u64 (4 registers) there gives 65538 and is refused.
    // This relies on build having set registers before the call.
    if (static_cast<std::uint32_t>(point.address) + point.registers > ADDRESS_COUNT) {
        error = message(where->valueMark, "point runs past address 65535");
        return false;
    }
    return true;
}

bool PointBuilder::readValue(const PointField& field, ModelPoint& point, std::string& error) const {
    const auto outOfRange = [&] {
        error = message(field.valueMark, "value " + quoted(field.value) +
                                             " is out of range for its type, scale and offset");
        return false;
    };
    switch (point.type) {
        case PointType::STRING:
            // A string holds two characters per register, counted in bytes: 4 registers take at
            // most 8.
            if (field.value.size() > 2U * point.registers) {
                error = message(
                    field.valueMark,
                    "value is longer than " + std::to_string(2U * point.registers) + " characters");
                return false;
            }
            point.text = field.value;
            return true;
        case PointType::BOOL:
        case PointType::BIT: {
            bool on = false;
            // Accepts the flag words that parseFlag knows, plus the digits 0 and 1. A literal "1"
            // gives 1.0 whether or not parseFlag accepts it.
            if (ModelNotation::parseFlag(field.value, on) || field.value == "0" ||
                field.value == "1") {
                point.value = on || field.value == "1" ? 1.0 : 0.0;
                return true;
            }
            error = message(field.valueMark, "value " + quoted(field.value) + " is not 0 or 1");
            return false;
        }
        case PointType::U16:
        case PointType::I16:
        case PointType::U32:
        case PointType::I32:
        case PointType::U64:
        case PointType::I64:
        case PointType::F32:
        case PointType::F64:
            break;
    }
    // Only numeric types reach this point. The value is kept in engineering units, and only its
    // raw form is range-checked.
    if (!ModelNotation::parseNumber(field.value, point.value)) {
        error = message(field.valueMark, "value " + quoted(field.value) + " is not a number");
        return false;
    }
    if (!rawFits(point.type, point.value, point.scale, point.offset)) return outOfRange();
    return true;
}

bool PointBuilder::build(const PointFields& source, ModelPoint& point,
                         std::vector<PointBehaviour>& behaviours, std::string& error) const {
    // checkKeys guarantees that name and type exist, which the unchecked dereferences below rely
    // on.
    if (!checkKeys(source, error)) return false;
    // Assembled locally so that point is left untouched on any failure.
    ModelPoint built;
    built.line = source.mark.line;
    built.column = source.mark.column;

    const PointField& name = *find(source, "name");
    if (!validName(name.value)) {
        error = message(name.valueMark,
                        "name " + quoted(name.value) +
                            " is not 1-64 printable characters without blanks at its ends");
        return false;
    }
    built.name = name.value;
    const PointField& type = *find(source, "type");
    if (!ModelNotation::parseType(type.value, built.type)) {
        error = message(type.valueMark, "unknown type " + quoted(type.value));
        return false;
    }
    const std::string typeName = type.value;
    const auto notForType = [&](const PointField& field, std::string_view applies) {
        error = message(field.keyMark, "key " + quoted(field.key) + " applies to " +
                                           std::string(applies) + ", not to type " + typeName);
        return false;
    };

    // "bit" is allowed only on type bit and is required there; it picks one of the 16 bits of the
    // register.
    if (const PointField* bit = find(source, "bit")) {
        if (built.type != PointType::BIT) return notForType(*bit, "type bit");
        std::uint32_t number = 0;
        if (!ModelNotation::parseUnsigned(bit->value, LAST_BIT, number)) {
            error = message(bit->valueMark, "bit " + quoted(bit->value) + " is not 0-15");
            return false;
        }
        built.bit = static_cast<std::uint8_t>(number);
    } else if (built.type == PointType::BIT) {
        error = message(source.mark, "point has no \"bit\"");
        return false;
    }
    // long_register true is allowed only on the 4-byte types u32, i32 and f32. A value of false is
    // accepted on any type.
    if (const PointField* longRegister = find(source, "long_register")) {
        if (!ModelNotation::parseFlag(longRegister->value, built.longRegister)) {
            error =
                message(longRegister->valueMark,
                        "long_register " + quoted(longRegister->value) + " is not true or false");
            return false;
        }
        const bool fourBytes = built.type == PointType::U32 || built.type == PointType::I32 ||
                               built.type == PointType::F32;
        if (built.longRegister && !fourBytes) return notForType(*longRegister, "u32, i32 and f32");
    }
    // A string's count comes from its "registers" key below.
    built.registers = static_cast<std::uint16_t>(PointCodec::registerCount(built));
    if (const PointField* registers = find(source, "registers")) {
        // Only a string sets its count from this key; every other type keeps the count its type
        // gives above.
        if (built.type != PointType::STRING) return notForType(*registers, "type string");
        std::uint32_t count = 0;
        if (!ModelNotation::parseUnsigned(registers->value, ADDRESS_COUNT, count) || count == 0) {
            error = message(registers->valueMark,
                            "registers " + quoted(registers->value) + " is not 1-65536");
            return false;
        }
        // 65536 registers do not fit the record's count; no point can span them anyway.
        if (count > LAST_ADDRESS) {
            error = message(registers->valueMark, "point runs past address 65535");
            return false;
        }
        built.registers = static_cast<std::uint16_t>(count);
    } else if (built.type == PointType::STRING) {
        error = message(source.mark, "point has no \"registers\"");
        return false;
    }
    // Placement uses the type and register count, both set above, for its table check and its span
    // check.
    if (!placePoint(source, built, error)) return false;

    if (const PointField* order = find(source, "order")) {
        // ModelNotation gives size 0 for types that take no byte order. The codec can apply an
        // order of another size by its traits, but a point's own order must match the type's size
        // exactly.
        const std::uint8_t size = ModelNotation::valueSize(built.type);
        if (size == 0) return notForType(*order, "values of 2, 4 or 8 bytes");
        if (!ModelNotation::parseOrder(order->value, built.order)) {
            error = message(order->valueMark, "unknown order " + quoted(order->value));
            return false;
        }
        if (built.order.size != size) {
            error = message(order->valueMark, "order " + quoted(order->value) + " does not fit " +
                                                  std::to_string(size) + "-byte type " + typeName);
            return false;
        }
    }
    // Scale and offset need a number type: one with a nonzero value size that is not a string.
    const bool numeric =
        ModelNotation::valueSize(built.type) != 0 && built.type != PointType::STRING;
    for (const auto& [key, target] : {std::pair<const char*, double*>{"scale", &built.scale},
                                      std::pair<const char*, double*>{"offset", &built.offset}}) {
        const PointField* field = find(source, key);
        if (field == nullptr) continue;
        if (!numeric) return notForType(*field, "numbers");
        // A zero scale is refused because the raw value is computed as (value - offset) / scale.
        if (!ModelNotation::parseNumber(field->value, *target) ||
            (target == &built.scale && *target == 0.0)) {
            error = message(field->valueMark, std::string(key) + " " + quoted(field->value) +
                                                  " is not a number" +
                                                  (target == &built.scale ? " other than 0" : ""));
            return false;
        }
    }
    // Without an access key, writable keeps ModelPoint's default.
    if (const PointField* access = find(source, "access")) {
        if (access->value != "ro" && access->value != "rw") {
            error =
                message(access->valueMark, "access " + quoted(access->value) + " is not ro or rw");
            return false;
        }
        built.writable = access->value == "rw";
        const bool readOnlyTable = built.table == PointTable::DISCRETE_INPUTS ||
                                   built.table == PointTable::INPUT_REGISTERS;
        if (built.writable && readOnlyTable) {
            error = message(access->valueMark, std::string("access \"rw\" on ") +
                                                   ModelNotation::tableName(built.table) +
                                                   ", which masters cannot write");
            return false;
        }
    }
    // This must follow scale and offset, because readValue's range check uses them.
    if (const PointField* value = find(source, "value")) {
        if (!readValue(*value, built, error)) return false;
    } else {
        built.value = built.offset;  // raw 0
    }
    const BehaviourBuilder::Fields moving = {find(source, "behaviour"), find(source, "on_write"),
                                             find(source, "access")};
    // A behaviour is built only when behaviour or on_write is given; an access key alone does not
    // start one.
    if (moving.behaviour != nullptr || moving.onWrite != nullptr) {
        PointBehaviour behaviour;
        TextMark mark;
        std::string what;
        if (!BehaviourBuilder::build(moving, built, behaviour, mark, what)) {
            // The behaviour builder returns its own mark and text; they are put into this
            // builder's message format here.
            error = message(mark, what);
            return false;
        }
        // The index is the behaviour's position after push_back: with 3 behaviours already in the
        // list, this point gets index 3.
        built.behaviour = static_cast<std::int32_t>(behaviours.size());
        behaviours.push_back(std::move(behaviour));
    }
    point = std::move(built);
    return true;
}
