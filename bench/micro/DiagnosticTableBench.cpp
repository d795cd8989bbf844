#include <benchmark/benchmark.h>

#include <optional>

#include "table/DiagnosticMbusDataTable.h"

// Creating the application's 256 tables, one per slave address. Only the creation is
// timed; destroying them (which hands their pages back to the kernel) happens with the
// clock paused, and the iteration count is fixed because the paused part dominates.
static void BM_Create256DiagnosticTables(benchmark::State& state) {
    constexpr int TABLE_COUNT = 256;
    static std::optional<DiagnosticMbusDataTable> tables[TABLE_COUNT];
    for (auto _ : state) {
        for (int addr = 0; addr < TABLE_COUNT; ++addr) tables[addr].emplace(addr);
        benchmark::ClobberMemory();
        state.PauseTiming();
        for (auto& table : tables) table.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Create256DiagnosticTables)->Iterations(2000)->Unit(benchmark::kMicrosecond);
