#pragma once
// Shared pieces of the transport fuzz drivers: the invariant check, the quiet start-up and
// the simulator's diagnostic tables, one per slave address, mapped the way the simulator
// maps them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/MbusProtocol.h"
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

inline constexpr long FUZZ_RTU_NOT_YET = 0;
inline constexpr long FUZZ_RTU_NONE = -1;

// The RTU length table, written out again on its own so that the drivers check the
// simulator against it rather than against itself. Total length, CRC included, that the
// function code of a request announces: FUZZ_RTU_NOT_YET while the bytes that tell it are
// missing, FUZZ_RTU_NONE for a function code that announces none.
inline long fuzzAnnouncedRtuLength(const std::uint8_t* frame, std::size_t held) {
    if (held < 2) return FUZZ_RTU_NOT_YET;
    switch (frame[1]) {
        case MBUS_READ_COILS:
        case MBUS_READ_DISCRETE_INPUTS:
        case MBUS_READ_HOLDING_REGISTERS:
        case MBUS_READ_INPUT_REGISTERS:
        case MBUS_WRITE_SINGLE_COIL:
        case MBUS_WRITE_SINGLE_REGISTER:
            return 8;
        case MBUS_READ_EXCEPTION_STATUS:
            return 4;
        case MBUS_WRITE_MULTIPLE_COILS:
        case MBUS_WRITE_MULTIPLE_REGISTERS:
            return held < 7 ? FUZZ_RTU_NOT_YET : 9 + long{frame[6]};
        case MBUS_MASK_WRITE_REGISTER:
            return 10;
        case MBUS_READ_WRITE_MULTIPLE_REGISTERS:
            return held < 11 ? FUZZ_RTU_NOT_YET : 13 + long{frame[10]};
        default:
            return FUZZ_RTU_NONE;
    }
}
