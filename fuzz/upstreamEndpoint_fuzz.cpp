// --upstream texts through UpstreamEndpoint::parse: a refusal has a one-line reason, and an
// accepted endpoint written back with describe() parses again to the same endpoint.
// The input is the text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/upstream/UpstreamEndpoint.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    UpstreamEndpoint endpoint;
    std::string error;
    if (!UpstreamEndpoint::parse(text.c_str(), endpoint, error)) {
        fuzzCheck(!error.empty(), "refused without a reason");
        return 0;
    }
    UpstreamEndpoint again;
    fuzzCheck(UpstreamEndpoint::parse(endpoint.describe().c_str(), again, error),
              "described endpoint does not parse");
    fuzzCheck(again.describe() == endpoint.describe(), "described endpoint reads differently");
    fuzzCheck(endpoint.isSerial() ? endpoint.baudRate > 0 : endpoint.port > 0, "no port or baud");
    return 0;
}
