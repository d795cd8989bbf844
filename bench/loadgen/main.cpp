// kelvro_loadgen: closed-loop Modbus load generator of the benchmark harness.
// Exit status: 0 after a run (faults are in the figures), 1 for a bad command line,
// 2 when the server cannot be reached.

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/loadgen/LoadConfig.h"
#include "bench/loadgen/LoadGenerator.h"
#include "bench/loadgen/LoadResult.h"

int main(int argc, char** argv) {
    LoadConfig config;
    if (!parseLoadConfig(argc, argv, config)) {
        return 1;
    }
    // A TLS session writes with write(): a server that closes must not kill the generator.
    std::signal(SIGPIPE, SIG_IGN);
    // The latency histogram is a few hundred KiB: keep it off the stack.
    auto generator = std::make_unique<LoadGenerator>(config);
    LoadResult result;
    std::string failure;
    if (!generator->run(result, failure)) {
        std::fprintf(stderr, "kelvro_loadgen: %s:%u: %s\n", config.host,
                     static_cast<unsigned>(config.port), failure.c_str());
        return 2;
    }
    if (config.json) {
        printLoadResultJson(stdout, result);
    } else {
        printLoadResultText(stdout, result);
    }
    return 0;
}
