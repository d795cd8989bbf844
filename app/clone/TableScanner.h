#pragma once
// Finds and reads the mapped blocks of one table of one unit: reads as many addresses as a
// request may (125 registers, 2000 bits) and, where the device answers exception 02, reads
// the two halves, down to single addresses, which are gaps when they fail too. A device that
// answers exception 03 for a quantity it finds too large gets half as many from then on.
// A busy device (06) is asked again; a gateway's 0x0A or 0x0B ends the scan as a failure.
// Addresses are read in ascending order. Every value read goes into a LearnedMap.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "app/clone/ClonePacer.h"
#include "app/clone/DeviceReader.h"
#include "app/learn/LearnedMap.h"

class TableScanner {
  public:
    enum class Outcome : std::uint8_t {
        DONE,         // the whole range was read (or found unmapped)
        UNSUPPORTED,  // the device refuses the table's read function (exception 01)
        TIME_UP,      // the pacer's time ran out; what was read is kept
        FAILED,       // the device did not answer, or not as asked; failure says why
    };

    TableScanner(DeviceReader& device, ClonePacer& pacer, LearnedMap& map);

    // Called before each read with its first address, to tell where the scan is.
    using ReadHook = std::function<void(std::uint32_t address)>;
    void setReadHook(ReadHook hook) { beforeRead = std::move(hook); }

    // Reads first..last (both included) of table at unit, every address: exact, and as
    // costly as the range is long where little of it is mapped.
    Outcome scan(std::uint8_t unit, PointTable table, std::uint16_t first, std::uint16_t last);
    // Finds the mapped blocks of the whole table without reading each of its 65536 addresses
    // (which no device would be asked): reads whole blocks over it, then single round
    // addresses (multiples of 100 and 256 below 10000, of 1000 and 1024 above) in the blocks
    // that failed, then every address of each failed block where one was found or where a
    // block next to it holds something at their common edge. Misses only an island shorter
    // than a block that holds no round address and touches no other island.
    Outcome discover(std::uint8_t unit, PointTable table);
    [[nodiscard]] const std::string& failure() const { return why; }
    // Addresses read so far with a value, over every scan.
    [[nodiscard]] std::uint64_t found() const { return foundCount; }

  private:
    enum class Answer : std::uint8_t {
        VALUES,
        REFUSED,
        TOO_MANY,
        BUSY,
        UNSUPPORTED,
        TIME_UP,
        FAILED
    };

    Answer read(std::uint8_t unit, PointTable table, std::uint16_t start, std::uint16_t quantity);
    // read, asked again while busy and with fewer addresses (count) while too many.
    Answer readUntilAnswered(std::uint8_t unit, PointTable table, std::uint32_t first,
                             std::uint32_t& count);
    Outcome bisect(std::uint8_t unit, PointTable table, std::uint16_t first, std::uint16_t last);

    DeviceReader& device;
    ClonePacer& pacer;
    LearnedMap& map;
    ReadHook beforeRead;
    std::string why;
    std::uint64_t foundCount = 0;
    // The most addresses one read may ask for, as far as the device has told.
    std::uint32_t largest = 0;
};
