#pragma once
// What masters were seen to read and write, per unit id: each address of the four tables
// with the last value seen there, the identification objects and the FC 17 text. Made into
// a device model on demand. Addresses are kept in pages of 256 that are made when one of
// their addresses is first seen, so a master that keeps polling the same map allocates
// nothing after its first round.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "app/model/DeviceModel.h"
#include "engine/MbusProtocol.h"

class LearnedMap {
  public:
    // The last value seen at an address: 0 or 1 for a bit.
    void record(std::uint8_t unit, PointTable table, std::uint16_t address, std::uint16_t value);
    // The value recorded at an address; false when none is.
    [[nodiscard]] bool recorded(std::uint8_t unit, PointTable table, std::uint16_t address,
                                std::uint16_t& value) const;
    // FC 43/14 object 0-5 of a unit (others are not part of a model); longer text is cut
    // to what a model holds.
    void identification(std::uint8_t unit, std::uint8_t object, std::string_view text);
    void slaveId(std::uint8_t unit, std::string_view text);
    // The unit answered, if only with exceptions: it is a device of the model, refusing
    // what it refused.
    void answered(std::uint8_t unit) { (void)unitOf(unit); }
    [[nodiscard]] bool hasIdentification(std::uint8_t unit, std::uint8_t object) const;

    // One device per unit that anything was learned of, in unit order; one point per
    // address (bool or u16, at scale 1), writable in the coils and holding registers.
    [[nodiscard]] DeviceModel model() const;
    // Units and points recorded so far.
    [[nodiscard]] std::size_t unitCount() const;
    [[nodiscard]] std::size_t pointCount() const;

  private:
    static constexpr std::size_t PAGE_SIZE = 256;
    static constexpr std::size_t PAGES = 65536 / PAGE_SIZE;
    static constexpr std::size_t TABLES = 4;
    static constexpr std::size_t OBJECTS = 6;
    // The longest texts a model takes.
    static constexpr std::size_t OBJECT_MAX = 245;
    static constexpr std::size_t SLAVE_ID_MAX = 249;

    struct Page {
        std::bitset<PAGE_SIZE> seen;
        std::array<std::uint16_t, PAGE_SIZE> values{};
    };
    struct Text {
        std::array<char, SLAVE_ID_MAX> bytes{};
        std::size_t length = 0;
        [[nodiscard]] std::string_view view() const { return {bytes.data(), length}; }
    };
    struct Unit {
        std::array<std::array<std::unique_ptr<Page>, PAGES>, TABLES> tables;
        std::array<Text, OBJECTS> objects;
        Text slaveId;
        std::size_t points = 0;
    };

    Unit& unitOf(std::uint8_t unit);
    static void keep(Text& text, std::string_view value, std::size_t max);
    static UnitModel unitModel(int id, const Unit& unit);

    std::array<std::unique_ptr<Unit>, MBUS_SLAVE_ADDRESS_COUNT> units;
};
