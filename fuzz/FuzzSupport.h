#pragma once
// Shared pieces of the transport fuzz drivers: the invariant check, the quiet start-up and
// the simulator's diagnostic tables, one per slave address, mapped the way the simulator
// maps them.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/MbusSlaveServer.h"
#include "table/DiagnosticMbusDataTable.h"

// A broken invariant is a finding: report it and stop, so that libFuzzer keeps the input.
inline void fuzzCheck(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The tables print a line per access; the driver should not spend its time on a terminal.
inline void fuzzSilenceStdout() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

// The simulator's 256 tables, created once and never destroyed, as in the program.
inline DiagnosticMbusDataTable* fuzzTable(int address) {
    static std::unique_ptr<DiagnosticMbusDataTable> tables[MBUS_SLAVE_ADDRESS_COUNT];
    if (!tables[address]) tables[address] = std::make_unique<DiagnosticMbusDataTable>(address);
    return tables[address].get();
}

// Maps the tables of first..last, or only that of singleAddress when it is not -1.
inline void fuzzMapTables(MbusSlaveServer& server, int first, int last, int singleAddress) {
    for (int address = first; address <= last; ++address) {
        if (singleAddress != -1 && address != singleAddress) continue;
        if (server.mapDataTable(address, fuzzTable(address)) != RESULT_SUCCESS) std::abort();
    }
}
