#pragma once
// Reads a point's `behaviour` and `on_write` fields (MotionText's notation) and checks what
// concerns the point alone: no behaviour on a string or on a point masters may write, no
// reactions on a point they cannot write, and the levels, start and wrap of a behaviour
// inside what the point's type holds. Names of other points are checked over the whole
// unit (BehaviourCheck).

#include <string>

#include "app/model/DeviceModel.h"
#include "app/model/PointFields.h"

struct BehaviourBuilder {
    // The fields (each null when not given) of a point built from the others. False with
    // mark and what; true with behaviour filled.
    struct Fields {
        const PointField* behaviour = nullptr;
        const PointField* onWrite = nullptr;
        const PointField* access = nullptr;
    };
    [[nodiscard]] static bool build(const Fields& fields, const ModelPoint& point,
                                    PointBehaviour& behaviour, TextMark& mark, std::string& what);
};
