// Arbitrary frames through the request processor, with the simulator's diagnostic table
// mapped at every address. Besides the sanitizers, every reply is checked for its shape:
// it keeps the address byte, fits the largest frame (or echoes the request exactly for
// diagnostics and write file record), and an exception reply is 3 bytes with a valid code.
// The same frame is also served with exception replies switched off.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/MbusSlaveServer.h"
#include "table/DiagnosticMbusDataTable.h"

namespace {

class FuzzServer : public MbusSlaveServer {
public:
    explicit FuzzServer(MbusDataTableInterface* table, bool exceptionsOff) {
        if (mapDataTable(-1, table) != RESULT_SUCCESS) std::abort();
        if (exceptionsOff) disableExceptionReplies();
    }
    ResultCode serveOnce() override { return RESULT_SUCCESS; }
    void closeServer() override {}
    bool isOpen() const override { return true; }
    using MbusSlaveServer::processRequest;
};

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "reply check failed: %s\n", what);
        std::abort();
    }
}

// Serves the frame in a buffer of exactly the size the processor may rely on, so that
// AddressSanitizer reports any access beyond it.
int serve(FuzzServer& server, const std::uint8_t* data, std::size_t size,
          std::vector<std::uint8_t>& frame) {
    frame.assign(size > MBUS_MAX_FRAME_LENGTH ? size : MBUS_MAX_FRAME_LENGTH, 0);
    std::memcpy(frame.data(), data, size);
    return server.processRequest(frame.data(), static_cast<int>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The table prints one line per access; fuzzing should not wait for a terminal.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static DiagnosticMbusDataTable table(1);
    static FuzzServer server(&table, false);
    static FuzzServer quietServer(&table, true);
    static std::vector<std::uint8_t> frame;

    const int length = static_cast<int>(size);
    const int reply = serve(server, data, size, frame);
    check(reply >= 0, "negative length");
    if (size < 2) {
        check(reply == 0, "reply without a function code");
        return 0;
    }
    check(reply >= 3, "reply shorter than 3 bytes");
    check(frame[0] == data[0], "address byte changed");

    const std::uint8_t function = data[1];
    const bool exception = (frame[1] & MBUS_EXCEPTION_FLAG) != 0;
    if (exception) {
        check(reply == 3, "exception reply not 3 bytes");
        check(frame[1] == (function | MBUS_EXCEPTION_FLAG), "exception function code");
        check(frame[2] >= MBUS_ILLEGAL_FUNCTION && frame[2] <= MBUS_SLAVE_DEVICE_FAILURE,
              "exception code");
    } else {
        check(frame[1] == function, "function code changed");
        if (function == MBUS_DIAGNOSTICS || function == MBUS_WRITE_FILE_RECORD) {
            check(reply == length, "echo not as long as the request");
            check(std::memcmp(frame.data(), data, size) == 0, "echo differs from the request");
        } else {
            check(reply <= MBUS_MAX_FRAME_LENGTH, "reply longer than 254 bytes");
        }
    }

    // The same request with exception replies off: nothing for an exception, else the same.
    if (data[0] == 0xFF) {
        const int quietReply = serve(quietServer, data, size, frame);
        check(quietReply == (exception ? 0 : reply), "suppressed exception reply");
    }
    return 0;
}
