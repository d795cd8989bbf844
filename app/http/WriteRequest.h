#pragma once
// The bodies of the API's writes, turned into checked requests before anything is locked
// or changed: a point's {"value": 21.5} (a string for a string point, true/false or 0/1 for
// a bit) or {"raw": [16812, 0]} (the point's stored words), and a range's
// {"address": A, "values": [...]}. Anything else (malformed JSON, another shape, an unknown
// key, a number the point's type cannot hold, a word outside 0-65535) is refused with one
// line saying why. Used by the HTTP threads, outside the service lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/DeviceModel.h"

class WriteRequest {
  public:
    // The most values of one range read or write: a coil request's worth, also of registers.
    static constexpr int MAX_RANGE_COUNT = 2000;
    static constexpr int ADDRESS_COUNT = 65536;

    struct PointWrite {
        enum class Kind : std::uint8_t { VALUE, TEXT, RAW };
        Kind kind = Kind::VALUE;
        double value = 0.0;
        std::string text;
        // RAW: as many words as the point keeps (storedWordCount).
        std::vector<std::uint16_t> words;
    };
    struct RangeWrite {
        int address = 0;
        // Bits as 0 or 1.
        std::vector<std::uint16_t> values;
    };

    // False with why set when the body is not a write the point can take.
    [[nodiscard]] static bool parsePoint(std::string_view body, const ModelPoint& point,
                                         PointWrite& out, std::string& why);
    // bits: a range of coils or discrete inputs, else of registers.
    [[nodiscard]] static bool parseRange(std::string_view body, bool bits, RangeWrite& out,
                                         std::string& why);

    // The words a model table keeps for the point: its registers, two for a long register.
    [[nodiscard]] static int storedWordCount(const ModelPoint& point);
};
