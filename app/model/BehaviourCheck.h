#pragma once
// The checks of a unit's behaviours that need its other points, made once all are read:
// of= and reaction targets name a number point of the unit (their indexes are filled in
// here), a reaction neither sets a point that moves by the time alone nor a value its
// type cannot hold, and no point takes its value from itself through of= (a follows b
// follows a).

#include <cstddef>
#include <string>

#include "app/model/DeviceModel.h"

struct BehaviourCheck {
    // False at the first problem: index is then the point whose behaviour or reaction is
    // wrong, mark where in it, what says what.
    [[nodiscard]] static bool check(UnitModel& unit, std::size_t& index, TextMark& mark,
                                    std::string& what);
};
