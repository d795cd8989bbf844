/*
 * Parses the JSON bodies of point and range writes with nlohmann::json without exceptions,
 * checking shape, types and ranges, and sets a one-line reason in why on refusal. parsePoint takes
 * exactly one key, value or raw; a value is tried by encoding it with PointCodec into scratch
 * words that are then thrown away, so only values the point's type can hold pass. parseRange
 * checks the address, the count and that the range stays within the 65536 addresses, then converts
 * each item as a bit or as a word.
 */
#include "app/http/WriteRequest.h"

#include <nlohmann/json.hpp>

#include "app/model/ModelNotation.h"
#include "app/model/PointCodec.h"

namespace {

using json = nlohmann::json;

// The body as one JSON object, or null with why set.
bool parseObject(std::string_view body, json& object, std::string& why) {
    // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
    object = json::parse(body, nullptr, false);
    if (object.is_discarded()) {
        why = "the body is not valid JSON";
        return false;
    }
    if (!object.is_object()) {
        why = "the body must be a JSON object";
        return false;
    }
    return true;
}

// A word of a register: -32768..65535, a negative one as its two's complement.
bool wordOf(const json& item, std::uint16_t& word) {
    // is_number_integer covers signed and unsigned values, so floats such as 1.0 are refused.
    if (!item.is_number_integer()) return false;
    const auto value = item.get<std::int64_t>();
    // An unsigned value too large for int64 would wrap in get<int64_t>, so it is compared as
    // uint64 instead.
    if (item.is_number_unsigned()) {
        if (item.get<std::uint64_t>() > UINT16_MAX) return false;
    } else if (value < INT16_MIN || value > UINT16_MAX) {
        return false;
    }
    // -1 becomes 65535, while 40000 stays 40000.
    word = static_cast<std::uint16_t>(value);
    return true;
}

// A bit: true, false, 0 or 1.
bool bitOf(const json& item, std::uint16_t& bit) {
    if (item.is_boolean()) {
        bit = item.get<bool>() ? 1 : 0;
        return true;
    }
    // Numbers compare by value, so both 1 and 1u pass; 1.0 already fails the integer check.
    if (!item.is_number_integer() || (item != 0 && item != 1)) return false;
    bit = item == 1 ? 1 : 0;
    return true;
}

bool parseValue(const json& value, const ModelPoint& point, WriteRequest::PointWrite& out,
                std::string& why) {
    // Sized to the point's stored words to take the trial encoding; only whether it succeeds is
    // used.
    std::vector<std::uint16_t> scratch(
        static_cast<std::size_t>(WriteRequest::storedWordCount(point)));
    if (point.type == PointType::STRING) {
        if (!value.is_string()) {
            why = "the value of string point " + point.name + " must be a string";
            return false;
        }
        out.kind = WriteRequest::PointWrite::Kind::TEXT;
        out.text = value.get<std::string>();
        if (PointCodec::encodeText(point, out.text, scratch.data())) return true;
        why = "the text is longer than the registers of point " + point.name;
        return false;
    }
    out.kind = WriteRequest::PointWrite::Kind::VALUE;
    if (point.type == PointType::BOOL || point.type == PointType::BIT) {
        std::uint16_t bit = 0;
        if (!bitOf(value, bit)) {
            why = "the value of bit point " + point.name + " must be true, false, 0 or 1";
            return false;
        }
        out.value = bit;
        return true;
    }
    if (!value.is_number()) {
        why = "the value of point " + point.name + " must be a number";
        return false;
    }
    // Integers pass is_number too and are converted to double.
    out.value = value.get<double>();
    if (PointCodec::encodeStored(point, out.value, scratch.data())) return true;
    why = "the value is out of range for point " + point.name + " (" +
          ModelNotation::typeName(point.type) + ")";
    return false;
}

bool parseRaw(const json& raw, const ModelPoint& point, WriteRequest::PointWrite& out,
              std::string& why) {
    const int count = WriteRequest::storedWordCount(point);
    // Set first so that every failing return below carries it; it is cleared on success.
    why = "raw must be an array of " + std::to_string(count) + " words 0-65535 for point " +
          point.name;
    // A two-word point takes [16812, 0]; [16812] or three words are refused.
    if (!raw.is_array() || raw.size() != static_cast<std::size_t>(count)) return false;
    out.kind = WriteRequest::PointWrite::Kind::RAW;
    out.words.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.words.size(); ++i) {
        if (!wordOf(raw[i], out.words[i])) return false;
    }
    why.clear();
    return true;
}

}  // namespace

int WriteRequest::storedWordCount(const ModelPoint& point) {
    // A long register keeps two words whatever registerCount gives.
    return point.longRegister ? 2 : PointCodec::registerCount(point);
}

bool WriteRequest::parsePoint(std::string_view body, const ModelPoint& point, PointWrite& out,
                              std::string& why) {
    json object;
    if (!parseObject(body, object, why)) return false;
    // There must be exactly one key, value or raw: {"value": 1, "x": 2} has size 2 and is refused.
    if (object.size() != 1 || (!object.contains("value") && !object.contains("raw"))) {
        why = R"(the body must be {"value": V} or {"raw": [words]})";
        return false;
    }
    if (object.contains("value")) return parseValue(object["value"], point, out, why);
    return parseRaw(object["raw"], point, out, why);
}

bool WriteRequest::parseRange(std::string_view body, bool bits, RangeWrite& out, std::string& why) {
    json object;
    if (!parseObject(body, object, why)) return false;
    const auto address = object.find("address");
    const auto values = object.find("values");
    if (object.size() != 2 || address == object.end() || values == object.end()) {
        why = R"(the body must be {"address": A, "values": [...]})";
        return false;
    }
    // Compared as a JSON number, so -1 and 65536 are refused before get<int>.
    if (!address->is_number_integer() || *address < 0 || *address >= ADDRESS_COUNT) {
        why = "address must be an integer 0-65535";
        return false;
    }
    out.address = address->get<int>();
    if (!values->is_array() || values->empty() || values->size() > MAX_RANGE_COUNT) {
        why = "values must be an array of 1-" + std::to_string(MAX_RANGE_COUNT) + " values";
        return false;
    }
    // Address 65530 with 7 values ends past 65536 and is refused; 6 values reach 65535 and pass.
    if (static_cast<std::size_t>(out.address) + values->size() > ADDRESS_COUNT) {
        why = "the range goes past address 65535";
        return false;
    }
    // On a failing item, out keeps the values filled in so far.
    out.values.resize(values->size());
    for (std::size_t i = 0; i < out.values.size(); ++i) {
        if (!(bits ? bitOf((*values)[i], out.values[i]) : wordOf((*values)[i], out.values[i]))) {
            why = bits ? "a bit must be true, false, 0 or 1" : "a register must be -32768-65535";
            return false;
        }
    }
    return true;
}
