// The server core's per-cycle prologue and the request processor on its hottest path.

#include <benchmark/benchmark.h>

#include <cstring>

#include "engine/MbusSlaveServer.h"

namespace {

// Plain storage, no logging: what is measured is the engine.
class ArrayTable : public MbusDataTableInterface {
public:
    int readHoldingRegisters(int ref, std::int16_t regs[], int n) override {
        if (ref + n - 1 > SIZE) return 0;
        std::memcpy(regs, registers + ref - 1, static_cast<std::size_t>(n) * sizeof regs[0]);
        return 1;
    }
    int readInputRegisters(int ref, std::int16_t regs[], int n) override {
        return readHoldingRegisters(ref, regs, n);
    }
    int readInputDiscretes(int, std::uint8_t[], int) override { return 0; }

private:
    static constexpr int SIZE = 65536;
    std::int16_t registers[SIZE] = {};
};

class BenchServer : public MbusSlaveServer {
public:
    ResultCode serveOnce() override { return beginServeCycle(); }
    void closeServer() override {}
    bool isOpen() const override { return true; }
    using MbusSlaveServer::processRequest;
};

// Every address served, none of them timed out: the common case of each service cycle.
void BM_BeginServeCycleAllMapped(benchmark::State& state) {
    ArrayTable table;
    BenchServer server;
    if (server.setMasterTimeout(100000) != RESULT_SUCCESS ||
        server.mapDataTable(-1, &table) != RESULT_SUCCESS) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(server.serveOnce());
    }
}
BENCHMARK(BM_BeginServeCycleAllMapped);

// Read 125 holding registers: the largest register reply, built over the request.
void BM_ProcessRequestRead125Registers(benchmark::State& state) {
    static ArrayTable table;
    BenchServer server;
    if (server.mapDataTable(1, &table) != RESULT_SUCCESS) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x7D};
    std::uint8_t frame[MBUS_MAX_FRAME_LENGTH];
    for (auto _ : state) {
        std::memcpy(frame, request, sizeof request);
        benchmark::DoNotOptimize(server.processRequest(frame, sizeof request));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessRequestRead125Registers);

}  // namespace
