// Point CSV files through PointCsv::read. The first input byte picks the address notation
// (even: wire, odd: reference); the rest is the file's text. Checked: never a crash, and
// either points or one error line naming the file, every accepted point inside its table.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/PointCsv.h"
#include "fuzz/ModelFuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const AddressNotation notation =
        (data[0] & 1U) != 0 ? AddressNotation::REFERENCE : AddressNotation::WIRE;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<ModelPoint> points;
    std::vector<PointBehaviour> behaviours;
    std::string error;
    if (!PointCsv::read(text, PointBuilder("points.csv", notation), points, behaviours, error)) {
        fuzzCheckModelError(error, "points.csv");
        return 0;
    }
    fuzzCheck(error.empty(), "an error with points");
    for (const ModelPoint& point : points) fuzzCheckPoint(point);
    return 0;
}
