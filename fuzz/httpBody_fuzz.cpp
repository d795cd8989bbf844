// The bodies of the HTTP API's writes through WriteRequest. The first input byte picks the
// target: a point of one of several types, or a range of bits or of registers; the rest is
// the body. Checked: never a crash; a refusal is one line; an accepted point write is one
// the point's codec stores (a value in range, a text that fits, exactly its stored words),
// and an accepted range lies in 0-65535 with 1-2000 values, bits as 0 or 1.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/WriteRequest.h"
#include "app/model/PointCodec.h"
#include "fuzz/FuzzSupport.h"

namespace {

ModelPoint pointOf(PointType type, double scale, bool longRegister = false,
                   std::uint16_t registers = 1) {
    ModelPoint point;
    point.name = "p";
    point.type = type;
    point.scale = scale;
    point.longRegister = longRegister;
    point.registers = registers;
    return point;
}

const std::vector<ModelPoint>& points() {
    static const std::vector<ModelPoint> all = {
        pointOf(PointType::U16, 0.1),
        pointOf(PointType::I16, 1),
        pointOf(PointType::U32, 1),
        pointOf(PointType::I32, 1, true),
        pointOf(PointType::F32, 1),
        pointOf(PointType::F64, 1),
        pointOf(PointType::U64, 1),
        pointOf(PointType::I64, 0.001),
        pointOf(PointType::BOOL, 1),
        pointOf(PointType::BIT, 1),
        pointOf(PointType::STRING, 1, false, 4),
    };
    return all;
}

void checkRefusal(const std::string& why) {
    fuzzCheck(!why.empty(), "a refusal without a reason");
    fuzzCheck(why.find('\n') == std::string::npos, "a reason of more than one line");
}

void checkPoint(std::string_view body, const ModelPoint& point) {
    WriteRequest::PointWrite write;
    std::string why;
    if (!WriteRequest::parsePoint(body, point, write, why)) {
        checkRefusal(why);
        return;
    }
    std::vector<std::uint16_t> words(8 + 2 * std::size_t{point.registers});
    switch (write.kind) {
        case WriteRequest::PointWrite::Kind::VALUE:
            fuzzCheck(PointCodec::encodeStored(point, write.value, words.data()),
                      "an accepted value the point cannot hold");
            break;
        case WriteRequest::PointWrite::Kind::TEXT:
            fuzzCheck(point.type == PointType::STRING &&
                          PointCodec::encodeText(point, write.text, words.data()),
                      "an accepted text the point cannot hold");
            break;
        case WriteRequest::PointWrite::Kind::RAW:
            fuzzCheck(write.words.size() ==
                          static_cast<std::size_t>(WriteRequest::storedWordCount(point)),
                      "raw words of another count than the point keeps");
            break;
    }
}

void checkRange(std::string_view body, bool bits) {
    WriteRequest::RangeWrite write;
    std::string why;
    if (!WriteRequest::parseRange(body, bits, write, why)) {
        checkRefusal(why);
        return;
    }
    fuzzCheck(!write.values.empty() && write.values.size() <= WriteRequest::MAX_RANGE_COUNT,
              "a range of no values or too many");
    fuzzCheck(write.address >= 0 && static_cast<std::size_t>(write.address) + write.values.size() <=
                                        WriteRequest::ADDRESS_COUNT,
              "a range past address 65535");
    for (const std::uint16_t value : write.values)
        fuzzCheck(!bits || value <= 1, "a bit that is not 0 or 1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t pick = data[0] % (points().size() + 2);
    if (pick < points().size()) {
        checkPoint(body, points()[pick]);
    } else {
        checkRange(body, pick == points().size());
    }
    return 0;
}
