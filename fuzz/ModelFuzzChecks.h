#pragma once
// What every point that the model readers accept holds, whatever the input was.

#include <string>
#include <string_view>

#include "app/model/DeviceModel.h"
#include "app/model/ModelNotation.h"
#include "fuzz/FuzzSupport.h"

// A refusal is one line naming the file (its name begins with prefix) and a position.
inline void fuzzCheckModelError(const std::string& error, std::string_view prefix) {
    fuzzCheck(error.find('\n') == std::string::npos, "error is not one line");
    fuzzCheck(error.compare(0, prefix.size(), prefix) == 0 && error.find(": ") != std::string::npos,
              "error does not name the file");
}

inline void fuzzCheckPoint(const ModelPoint& point) {
    fuzzCheck(!point.name.empty(), "point without a name");
    fuzzCheck(point.registers >= 1 && point.address + point.registers <= 0x10000,
              "point runs past address 65535");
    fuzzCheck(point.bit <= 15, "bit past 15");
    const bool bitTable =
        point.table == PointTable::COILS || point.table == PointTable::DISCRETE_INPUTS;
    fuzzCheck(bitTable == (point.type == PointType::BOOL), "type on a table that cannot hold it");
    fuzzCheck(!point.writable || point.table == PointTable::COILS ||
                  point.table == PointTable::HOLDING_REGISTERS,
              "writable point on a read-only table");
    fuzzCheck(point.text.size() <= 2U * point.registers, "text longer than its registers");
    fuzzCheck(point.scale != 0.0, "scale 0");
}
