#pragma once
// An image file (--image): the registers and bits of all 256 slave addresses in one file,
// mapped shared, so that the tables serve straight from the file's pages. What a master
// writes is in the page cache before its reply leaves and survives the process however it
// ends; other processes that map or write the file see and change the same values live.
//
// Layout, all numbers little-endian:
//
//   offset 0      header, 4096 bytes, the rest of it zero:
//                   0  magic       8 bytes "KELVIMG\0"
//                   8  version     u32 1
//                  12  headerSize  u32 4096, the offset of unit 0
//                  16  unitCount   u32 256
//                  20  unitSize    u32 196608, bytes per unit
//                  24  registers   u32 65536 per unit, i16 each, at the start of the unit
//                  28  bits        u32 65536 per unit, one byte each, after the registers
//   offset 4096 + 196608 * u          unit u's registers: reference r at + 2 * (r - 1)
//   offset 4096 + 196608 * u + 131072 unit u's bits: reference r at + (r - 1), non-zero = on
//
// 50335744 bytes in all. A new file is sparse: only the header takes disk space until
// values are written.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/MbusProtocol.h"
#include "table/DiagnosticStore.h"

class ImageFile {
  public:
    static constexpr int UNIT_COUNT = MBUS_SLAVE_ADDRESS_COUNT;
    static constexpr std::uint32_t FORMAT_VERSION = 1;
    static constexpr std::size_t HEADER_SIZE = 4096;
    static constexpr std::size_t FILE_SIZE = HEADER_SIZE + UNIT_COUNT * sizeof(DiagnosticStore);

    ImageFile() = default;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    // Unmaps the file; what was written stays in it.
    ~ImageFile();

    enum class Access {
        READ_WRITE,  // created (atomically, complete with its header) when it does not exist
        READ_ONLY,   // must exist; the stores must not be written
    };

    // Maps the image at path. On failure returns false with errorText() naming the file and
    // the fault; an existing file is then left as it was.
    [[nodiscard]] bool open(const char* path, Access access = Access::READ_WRITE);

    [[nodiscard]] DiagnosticStore* unit(int unit) const { return units + unit; }
    [[nodiscard]] const std::string& errorText() const { return errorMessage; }

  private:
    bool fail(const char* path, const std::string& problem);
    // Creates a complete new image at path; false when that failed for another reason than
    // another process creating it first.
    bool create(const char* path);
    // A problem with the header of an existing image, or an empty text when it is good.
    static std::string checkHeader(int fd);

    void* mapping = nullptr;
    DiagnosticStore* units = nullptr;
    std::string errorMessage;
};
