#pragma once
// One slave's registers and bits as DiagnosticMbusDataTable keeps them: 192 KiB, the
// registers (16-bit, host order) first, then one byte per bit. Index i holds reference i + 1
// and file record i. The layout is also that of each unit in an image file (ImageFile), so
// a table can serve straight from a file's mapping.

#include <cstdint>

struct DiagnosticStore {
    static constexpr int REFERENCE_COUNT = 65536;

    std::int16_t registers[REFERENCE_COUNT];
    std::uint8_t bits[REFERENCE_COUNT];
};

static_assert(sizeof(DiagnosticStore) == 3 * DiagnosticStore::REFERENCE_COUNT,
              "no padding: the image file layout relies on it");
