#pragma once
// The checks over all points of a unit that no single point can make: two points on one
// register or bit (bit points may share a register, one bit each), a name used twice, and
// 32-bit registers at one address of both register tables.

#include <cstddef>
#include <string>
#include <vector>

#include "app/model/DeviceModel.h"

struct PointMapCheck {
    // False when a point clashes with one before it: index is then the later point's and
    // what says with which ("overlaps \"flow\"").
    [[nodiscard]] static bool check(const std::vector<ModelPoint>& points, std::size_t& index,
                                    std::string& what);

  private:
    [[nodiscard]] static bool checkLongRegisters(const std::vector<ModelPoint>& points,
                                                 std::size_t& index, std::string& what);
};
