#pragma once
// An image file (--image): the values of all 256 slave addresses in one file, mapped
// shared, so that the tables serve straight from the file's pages. What a master writes is
// in the page cache before its reply leaves and survives the process however it ends;
// other processes that map or write the file see and change the same values live.
//
// Two formats, told apart by the version in the header; all numbers are little-endian and
// the header takes 4096 bytes, the rest of it zero:
//
//    0  magic       8 bytes "KELVIMG\0"
//    8  version     u32 1 or 2
//   12  headerSize  u32 4096, the offset of unit 0
//   16  unitCount   u32 256
//   20  unitSize    u32 bytes per unit: 196608 (version 1), 655360 (version 2)
//   24  version 1: registers u32 65536, i16 each, at the start of the unit
//       version 2: arrays    u32 5, arrays per unit
//   28  version 1: bits      u32 65536, one byte each, after the registers
//       version 2: length    u32 65536, u16 per array
//
// Version 1, the default image's shared tables (holding and input registers are one
// table, coils and discrete inputs another), 50335744 bytes in all:
//
//   offset 4096 + 196608 * u          unit u's registers: reference r at + 2 * (r - 1)
//   offset 4096 + 196608 * u + 131072 unit u's bits: reference r at + (r - 1), non-zero = on
//
// Version 2, a device model's separate tables (--model), 167776256 bytes in all: unit u at
// 4096 + 655360 * u holds five arrays of 65536 u16, each 131072 bytes, in this order:
// coils (non-zero = on), discrete inputs, input registers, holding registers, and the low
// halves of 32-bit long registers. Address a (reference a + 1) of an array is at + 2 * a.
// A long register at address a of either register table keeps its high half at that
// table's register a and its low half at long[a]. A unit whose model aliases input
// registers to holding registers (discrete inputs to coils) keeps them in the holding
// (coil) array; the other array stays zero. A unit that the model does not play is not
// served from the image (with -a or --units it keeps the default image's tables, in memory).
//
// A new file is sparse: only the header takes disk space until values are written. An
// existing image is served as it is: a model's start values go only into a new one, so
// that what masters wrote survives restarts, also when the model has changed since.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/model/ModelStore.h"
#include "engine/MbusProtocol.h"
#include "table/DiagnosticStore.h"

class ImageFile {
  public:
    static constexpr int UNIT_COUNT = MBUS_SLAVE_ADDRESS_COUNT;
    // Format versions.
    static constexpr std::uint32_t SHARED_TABLES = 1;
    static constexpr std::uint32_t SEPARATE_TABLES = 2;
    static constexpr std::size_t HEADER_SIZE = 4096;

    ImageFile() = default;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    // Unmaps the file; what was written stays in it.
    ~ImageFile();

    enum class Access {
        READ_WRITE,  // created (atomically, complete with its header) when it does not exist
        READ_ONLY,   // must exist; the stores must not be written
    };

    // Maps the image at path, which must be of format `version` (a new file is created in
    // it); version 0 takes an existing file of either version and creates version 1. On
    // failure returns false with errorText() naming the file and the fault; an existing file
    // is then left as it was.
    [[nodiscard]] bool open(const char* path, std::uint32_t version,
                            Access access = Access::READ_WRITE);
    // The version of the image at path, or 0 when there is none or it is not an image (open
    // then says what is wrong).
    [[nodiscard]] static std::uint32_t versionOf(const char* path);

    [[nodiscard]] std::uint32_t version() const { return formatVersion; }
    // True when open created the file (not when another process created it first).
    [[nodiscard]] bool created() const { return isNew; }
    // Unit u of a version 1 image.
    [[nodiscard]] DiagnosticStore* unit(int u) const {
        return reinterpret_cast<DiagnosticStore*>(units + static_cast<std::size_t>(u) *
                                                              sizeof(DiagnosticStore));
    }
    // Unit u of a version 2 image: ModelStore::WORD_COUNT words.
    [[nodiscard]] std::uint16_t* modelUnit(int u) const {
        return reinterpret_cast<std::uint16_t*>(units +
                                                static_cast<std::size_t>(u) * ModelStore::SIZE);
    }
    [[nodiscard]] const std::string& errorText() const { return errorMessage; }

  private:
    bool fail(const char* path, const std::string& problem);
    // Creates a complete new image of format version at path and sets isNew; false when
    // that failed for another reason than another process creating it first.
    bool create(const char* path, std::uint32_t version);
    // A problem with the header of an existing image, or an empty text when it is good; the
    // version found goes into found.
    static std::string checkHeader(int fd, std::uint32_t wanted, std::uint32_t& found);

    void* mapping = nullptr;
    std::size_t mappedSize = 0;
    // Unit 0; plain arrays of integers, which mapping the bytes gives life.
    char* units = nullptr;
    std::uint32_t formatVersion = 0;
    bool isNew = false;
    std::string errorMessage;
};
