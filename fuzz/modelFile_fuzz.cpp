// Model files through ModelFile::parse. The input is the YAML text; a points_csv file it
// names reads as a small fixed CSV. Checked: the reader never crashes and gives either a
// model or one error line naming the file; every accepted point lies inside its table, and
// each multi-byte value has a resolved byte order of its size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/model/ModelFile.h"
#include "fuzz/ModelFuzzChecks.h"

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
        }
    }
    return 0;
}
