#pragma once
// Turns a point's fields into a ModelPoint, checking everything that concerns the point
// alone: known keys, each given once, the required ones present, words and numbers in
// their forms, the address span inside 0-65535, the type on a table that holds it, and the
// start value inside the raw range of its type. What concerns several points (overlaps,
// names used twice) the model reader checks over the whole unit.
//
// Point keys: name, address + table (wire addresses) or reference (device-manual
// references), type, bit, registers, order, scale, offset, access, long_register, value,
// behaviour, on_write (MotionText.h has their notation).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model/DeviceModel.h"
#include "app/model/PointFields.h"

class PointBuilder {
  public:
    // fileName names the source in messages.
    PointBuilder(std::string fileName, AddressNotation addressNotation)
        : file(std::move(fileName)), notation(addressNotation) {}

    // True with point filled (its order left unset when the fields give none), or false
    // with error set to one line "FILE:LINE:COLUMN: what is wrong". A point with a behaviour
    // or reactions gets them appended to behaviours, and point.behaviour their index.
    [[nodiscard]] bool build(const PointFields& source, ModelPoint& point,
                             std::vector<PointBehaviour>& behaviours, std::string& error) const;

    // Whether the point's type holds value (engineering units) with its scale and offset:
    // the raw value rounded as the codec rounds it, 0 or 1 for bits, never for a string.
    [[nodiscard]] static bool fits(const ModelPoint& point, double value);

    // Whether key is a point key at all (the CSV reader checks its header with it).
    [[nodiscard]] static bool isPointKey(std::string_view key);

    // "FILE:LINE:COLUMN: what".
    [[nodiscard]] std::string message(TextMark mark, std::string_view what) const;

  private:
    [[nodiscard]] bool checkKeys(const PointFields& source, std::string& error) const;
    [[nodiscard]] bool placePoint(const PointFields& source, ModelPoint& point,
                                  std::string& error) const;
    [[nodiscard]] bool readValue(const PointField& field, ModelPoint& point,
                                 std::string& error) const;

    std::string file;
    AddressNotation notation;
};
