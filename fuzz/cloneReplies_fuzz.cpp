// A whole clone (DeviceCloner: identification, FC 17, the four tables found by bisection)
// against a device whose replies are the input: each reply is one length byte and that many
// bytes (a length beyond what is left takes the rest), and the device falls silent when the
// input ends. Every reply is handed over in a buffer of exactly its length then copied, so
// nothing past it is read. Checked: the clone ends (the pacer's time bounds it at 200
// requests), never writes, and what it learned writes as a model that reads back.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/clone/DeviceCloner.h"
#include "app/model/ModelFile.h"
#include "app/model/ModelWriter.h"
#include "fuzz/FuzzSupport.h"

namespace {

struct ScriptedDevice final : DeviceReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint64_t requests = 0;

    ScriptedDevice(const std::uint8_t* bytes, std::size_t length) : data(bytes), size(length) {}

    bool exchange(const std::uint8_t request[], std::size_t length, std::uint8_t reply[],
                  std::size_t& replyLength, std::string& failure) override {
        ++requests;
        fuzzCheck(length >= 2, "an empty request");
        const std::uint8_t function = request[1];
        fuzzCheck(function <= 4 || function == 17 || function == 43, "a request that writes");
        if (at >= size) {
            failure = "silent";
            return false;
        }
        const std::size_t want = std::min<std::size_t>(data[at], size - at - 1);
        const std::vector<std::uint8_t> exact(data + at + 1, data + at + 1 + want);
        at += 1 + want;
        replyLength = std::min<std::size_t>(exact.size(), MBUS_MAX_FRAME_LENGTH);
        if (replyLength > 0) std::memcpy(reply, exact.data(), replyLength);
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScriptedDevice device(data, size);
    std::int64_t now = 0;
    // 100 requests a second for 2 s: at most 200 requests.
    ClonePacer pacer(
        100, 2000, [&now] { return now; }, [&now](std::int64_t at) { now = at; });
    LearnedMap map;
    DeviceCloner cloner(device, pacer, map, [](const std::string&, bool) {});
    UnitList units;
    units.insert(1);
    (void)cloner.clone(units, {});
    fuzzCheck(device.requests <= 200, "the clone outran its pacer");
    if (map.unitCount() == 0) return 0;
    const ModelReadResult read =
        ModelFile::parse(ModelWriter::text(map.model(), "fuzz"), "fuzz.yaml", ModelFile::loadFile);
    fuzzCheck(read.ok(), "a cloned model does not read back");
    return 0;
}
