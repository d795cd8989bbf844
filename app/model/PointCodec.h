#pragma once
// Converts between a point's engineering value and its register words: host-order 16-bit
// values as the data table interface passes them, register i carrying wire bytes 2i (high)
// and 2i + 1 (low). Numbers allocate nothing: they are converted while a request is served.
//
// Byte orders: a point's order applies as ByteOrder describes it when its size is the
// value's size. An order of another size (a 32-bit unit default on a 16- or 64-bit point)
// applies by its two traits: registers reversed (the first byte sent is in the value's
// second half, as in CDAB, DCBA) and bytes swapped within each register (the first byte
// sent is an odd letter, as in BA, BADC, DCBA). ABCD on a u16 is AB, DCBA is BA; CDAB on a
// u64 is GHEFCDAB.
//
// Strings: `registers` registers of characters, the first character in the high byte of
// the first register; an order that swaps bytes within registers (BA, BADC, DCBA) puts it
// in the low byte. Encoding pads with NULs; on decoding, trailing NULs and spaces are not
// part of the value (NULs and spaces inside it are kept).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/model/DeviceModel.h"

class PointCodec {
  public:
    // The smallest magnitude that no float holds: FLT_MAX and half its last step, which
    // rounds to infinity. Anything smaller rounds to a finite float (3.4028235e38, as
    // FLT_MAX is printed, to FLT_MAX itself).
    static constexpr double FLOAT_OVERFLOW = 0x1.ffffffp127;
    // The rounded raw values an integer type holds: [low, high). Other types: [0, 0).
    struct RawRange {
        double low;
        double high;
    };
    [[nodiscard]] static RawRange integerRange(PointType type);

    // Registers the point spans: its type's width, 1 for BOOL, BIT and a long register,
    // `registers` for a string.
    [[nodiscard]] static int registerCount(const ModelPoint& point);
    // Bytes of the value on the wire: 2, 4 or 8 (strings and bits: 2 per register).
    [[nodiscard]] static int valueSize(PointType type);

    // Writes registerCount(point) words. Integer types take (value - offset) / scale
    // rounded half away from zero and refuse (false, words untouched) what is outside the
    // raw type's range or not a number; floats are stored as the nearest float, refused
    // only when finite and beyond the type. BOOL stores 1 or 0; BIT sets or clears its bit
    // in words[0] and keeps the other bits, so words[0] must hold the register's value.
    [[nodiscard]] static bool encode(const ModelPoint& point, double value, std::uint16_t words[]);
    // The engineering value of registerCount(point) words (BOOL, BIT: 1 or 0).
    [[nodiscard]] static double decode(const ModelPoint& point, const std::uint16_t words[]);

    // A long-register point (u32, i32, f32): the four bytes of the value in the point's
    // order as one 32-bit register value, sign-extended, first wire byte most significant,
    // as readLongRegisters and writeLongRegisters pass it.
    [[nodiscard]] static bool encodeLong(const ModelPoint& point, double value, long* element);
    [[nodiscard]] static double decodeLong(const ModelPoint& point, long element);

    // The words a table keeps for a point: as encode and decode, except that a long
    // register keeps its 32-bit register value in two words, high half first.
    [[nodiscard]] static bool encodeStored(const ModelPoint& point, double value,
                                           std::uint16_t words[]);
    [[nodiscard]] static double decodeStored(const ModelPoint& point, const std::uint16_t words[]);

    // Strings: false when the text needs more than the point's registers.
    [[nodiscard]] static bool encodeText(const ModelPoint& point, std::string_view text,
                                         std::uint16_t words[]);
    // Copies at most capacity characters into text and returns how many.
    static std::size_t decodeText(const ModelPoint& point, const std::uint16_t words[], char text[],
                                  std::size_t capacity);
};
