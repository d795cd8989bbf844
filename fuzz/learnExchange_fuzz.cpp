// One exchange through ExchangeLearning, then the learned map through the model writer and
// back through the model reader. Input: one byte n, then the request PDU (n bytes, at most
// what follows) and the reply PDU (the rest), each in a buffer of exactly its length so that
// a read past it is a finding. Checked: an exception reply or one to another function teaches
// nothing; a request teaches at most the quantity it names; and the model written reads back
// with as many points as were learned (a model plays at least one unit: nothing learned is
// nothing written).

#include <cstdint>
#include <vector>

#include "app/learn/ExchangeLearning.h"
#include "app/model/ModelFile.h"
#include "app/model/ModelWriter.h"
#include "engine/RequestSpan.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t requestLength = std::min<std::size_t>(data[0], size - 1);
    const std::vector<std::uint8_t> request(data + 1, data + 1 + requestLength);
    const std::vector<std::uint8_t> reply(data + 1 + requestLength, data + size);
    LearnedMap map;
    ExchangeLearning::apply(map, 1, request.data(), request.size(), reply.data(), reply.size());
    const bool teaches = !request.empty() && !reply.empty() && reply[0] == request[0];
    fuzzCheck(teaches || map.pointCount() == 0, "learned from a reply that does not answer");
    if (map.unitCount() == 0) return 0;
    if (!request.empty()) {
        const RequestSpan span = RequestSpan::decode(request.data(), request.size());
        const std::size_t most = std::size_t{span.read.quantity} + span.write.quantity;
        fuzzCheck(map.pointCount() <= most, "learned more addresses than the request names");
    }
    const std::string text = ModelWriter::text(map.model(), "fuzz");
    const ModelReadResult read = ModelFile::parse(text, "fuzz.yaml", ModelFile::loadFile);
    fuzzCheck(read.ok(), "a written model does not read back");
    std::size_t points = 0;
    for (const UnitModel& unit : read.model.units) points += unit.points.size();
    fuzzCheck(points == map.pointCount(), "a written model reads back with other points");
    return 0;
}
