#pragma once
// A device's register map as a model file describes it: per unit, typed and named points in
// four separate tables, and what the unit answers where no point is. Filled once at start-up
// by the model reader; the model table serves it and nothing changes it afterwards.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/model/PointMotion.h"
#include "app/units/UnitList.h"

// The four data tables of a unit, each its own address space.
enum class PointTable : std::uint8_t { COILS, DISCRETE_INPUTS, INPUT_REGISTERS, HOLDING_REGISTERS };

// What a point holds. BOOL is a coil or discrete input; BIT one bit of a register; STRING
// `registers` registers of characters.
enum class PointType : std::uint8_t { BOOL, BIT, U16, I16, U32, I32, U64, I64, F32, F64, STRING };

// The order of a value's bytes on the wire, named by letters: A is the most significant
// byte of the value, and the letters are written in the order the bytes are sent. For
// 0x11223344 "ABCD" sends 11 22 33 44, "CDAB" 33 44 11 22, "BADC" 22 11 44 33 and "DCBA"
// 44 33 22 11; 64-bit values use the eight letters A to H the same way, 16-bit values AB or
// BA. wire[i] is the value byte (0 = A, most significant) sent at wire position i; only the
// first `size` entries count.
struct ByteOrder {
    std::array<std::uint8_t, 8> wire = {0, 1, 2, 3, 4, 5, 6, 7};
    std::uint8_t size = 0;  // 0: not given (the unit's default applies), else 2, 4 or 8
};

struct ModelPoint {
    std::string name;
    PointTable table = PointTable::HOLDING_REGISTERS;
    std::uint16_t address = 0;  // on the wire, 0-based, whatever notation the file used
    PointType type = PointType::U16;
    std::uint8_t bit = 0;         // BIT: 0 (least significant) to 15
    std::uint16_t registers = 1;  // registers it spans (STRING: as declared)
    ByteOrder order;              // resolved against the unit's default by the reader
    // engineering = raw * scale + offset; a write in engineering units is rounded half away
    // from zero to the raw integer type (floats are not rounded).
    double scale = 1.0;
    double offset = 0.0;
    bool writable = false;
    // 32-bit registers (flow computers): the point sits in one register that holds the whole
    // value; a read returns four bytes per register through the long-register operation.
    bool longRegister = false;
    // The start value: engineering units for numbers and bits, text for strings.
    double value = 0.0;
    std::string text;
    // Its behaviour and reactions: an index in UnitModel::behaviours, or NO_BEHAVIOUR.
    static constexpr std::int32_t NO_BEHAVIOUR = -1;
    std::int32_t behaviour = NO_BEHAVIOUR;
    // Where the file declared it, for messages: line and column from 1 (CSV: where its row
    // begins, column 1).
    int line = 0;
    int column = 0;
};

// Where no point is: exception 02, or zeros (reads only; a write there is always refused).
enum class GapPolicy : std::uint8_t { EXCEPTION, ZERO };
// A read that starts or ends inside a multi-register value: served word by word, or refused.
enum class SplitPolicy : std::uint8_t { SERVE, REFUSE };

struct UnitModel {
    UnitList units;      // the unit ids that play this device
    TextMark unitsMark;  // where the file lists them, for messages
    std::vector<ModelPoint> points;
    // Devices that alias their tables as kelvro's default image does.
    bool inputRegistersAreHolding = false;
    bool discreteInputsAreCoils = false;
    GapPolicy gaps = GapPolicy::EXCEPTION;
    SplitPolicy splits = SplitPolicy::SERVE;
    // The exception of a refused write (read-only point, unmapped address).
    std::uint8_t writeException = 2;
    ByteOrder defaultOrder;  // "ABCD" family unless the unit says otherwise
    // FC 43/14 objects 0-5 (vendor name, product code, revision, vendor URL, product name,
    // model name); empty: not given. FC 17's text.
    std::array<std::string, 6> identification;
    std::string slaveIdText;
    // The behaviours of the points that have one (ModelPoint::behaviour indexes them).
    std::vector<PointBehaviour> behaviours;
};

// How the file writes addresses: 0-based with a table, or as device manuals do (40001).
enum class AddressNotation : std::uint8_t { WIRE, REFERENCE };

struct DeviceModel {
    std::string fileName;
    AddressNotation notation = AddressNotation::WIRE;
    std::vector<UnitModel> units;
};
