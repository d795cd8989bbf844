// Model files through ModelFile::parse. The input is the YAML text; a points_csv file it
// names reads as a small fixed CSV. Checked: the reader never crashes and gives either a
// model or one error line naming the file; every accepted point lies inside its table, and
// each multi-byte value has a resolved byte order of its size, and every behaviour belongs
// to a read-only number point, with its source and reaction targets resolved to points.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/model/ModelFile.h"
#include "fuzz/ModelFuzzChecks.h"

namespace {

void checkBehaviour(const UnitModel& unit, const ModelPoint& point) {
    fuzzCheck(
        point.behaviour >= 0 && static_cast<std::size_t>(point.behaviour) < unit.behaviours.size(),
        "behaviour index outside the unit's behaviours");
    const PointBehaviour& behaviour = unit.behaviours[static_cast<std::size_t>(point.behaviour)];
    const PointMotion& motion = behaviour.motion;
    if (motion.kind != MotionKind::NONE) {
        fuzzCheck(!point.writable, "a moving point masters may write");
        fuzzCheck(point.type != PointType::STRING, "a moving string");
    }
    const auto numberPoint = [&](std::uint32_t index, const std::string& name) {
        return index < unit.points.size() && unit.points[index].name == name &&
               unit.points[index].type != PointType::STRING;
    };
    if (motion.kind == MotionKind::INTEGRAL || motion.kind == MotionKind::FOLLOW ||
        motion.kind == MotionKind::COPY)
        fuzzCheck(numberPoint(motion.sourceIndex, motion.source), "source not resolved");
    for (const PointReaction& reaction : behaviour.reactions) {
        fuzzCheck(point.writable, "reactions on a point masters cannot write");
        fuzzCheck(numberPoint(reaction.targetIndex, reaction.target), "target not resolved");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ModelFile::TextLoader loader = [](const std::string& path, std::string& csv,
                                            std::string& reason) {
        if (path != "models/points.csv") {
            reason = "No such file or directory";
            return false;
        }
        csv = "name,reference,type\r\ncsv_level,40100,f32\r\n";
        return true;
    };
    const ModelReadResult result = ModelFile::parse(text, "models/fuzz.yaml", loader);
    if (!result.ok()) {
        fuzzCheck(result.model.units.empty(), "a refused model keeps units");
        fuzzCheckModelError(result.error, "models/");
        return 0;
    }
    fuzzCheck(!result.model.units.empty(), "a model without devices");
    for (const UnitModel& unit : result.model.units) {
        fuzzCheck(!unit.units.empty(), "a device without units");
        fuzzCheck(unit.writeException != 0, "write exception 0");
        for (const ModelPoint& point : unit.points) {
            fuzzCheckPoint(point);
            fuzzCheck(point.order.size == ModelNotation::valueSize(point.type),
                      "byte order not resolved to the value's size");
            if (point.behaviour != ModelPoint::NO_BEHAVIOUR) checkBehaviour(unit, point);
        }
    }
    return 0;
}
