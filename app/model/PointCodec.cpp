/*
 * Converts between engineering values and a point's register words, applying byte order through a
 * map from wire position to value byte. Numeric encoding runs in three steps: value to raw integer
 * bits (valueToRaw), raw bits to wire bytes in the point's order (rawToWire via layoutFor), then
 * the wire bytes packed two per 16-bit word. Decoding runs the same steps in reverse. Bits and
 * bools skip this path and act on words[0] directly, and strings copy characters with only the
 * swap within each register applied. The long-register functions pack the same four wire bytes
 * into one 32-bit integer instead of two words, and no function here keeps state between calls.
 */
#include "app/model/PointCodec.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace {

constexpr int BITS_PER_BYTE = 8;
// The largest value size, 8 bytes for the 64-bit types; it sizes the layout and wire buffers.
constexpr int MAX_VALUE_SIZE = 8;
constexpr int LONG_REGISTER_SIZE = 4;
// 2^63 and 2^64: the first values past the 64-bit integer types, exact as doubles.
constexpr double TWO_POW_63 = 9223372036854775808.0;
constexpr double TWO_POW_64 = 18446744073709551616.0;

struct Layout {
    // Each layout gives, for wire position i, which byte of the value travels there.
    std::uint8_t valueByte[MAX_VALUE_SIZE];  // value byte (0 = most significant) at wire i
};

// An order that differs in size from the value applies by its traits, see the header.
Layout layoutFor(const ByteOrder& order, int size) {
    // Zero-initialized, so entries past size are 0.
    Layout layout{};
    if (order.size == size) {
        // An order of the value's own size is used directly as the byte map.
        std::memcpy(layout.valueByte, order.wire.data(), MAX_VALUE_SIZE);
        return layout;
    }
    // An order of another size is applied by two traits. Reversed holds when the first byte sent
    // comes from the second half of the order's value; this never holds for a 2-byte order.
    // Swapped holds when the first byte sent is odd. An unset order (size 0) has neither trait and
    // gives plain most-significant-first.
    const bool reversed = order.size > 2 && order.wire[0] >= order.size / 2;
    const bool swapped = order.size != 0 && order.wire[0] % 2 == 1;
    const int registers = size / 2;
    // Example: CDAB (size 4, first byte 2: reversed, not swapped) on an 8-byte value gives value
    // bytes 6,7,4,5,2,3,0,1, which is GHEFCDAB. DCBA on a 2-byte value (first byte 3: swapped)
    // gives 1,0, which is BA.
    for (int i = 0; i < size; ++i) {
        const int reg = reversed ? registers - 1 - i / 2 : i / 2;
        const int byte = swapped ? 1 - i % 2 : i % 2;
        layout.valueByte[i] = static_cast<std::uint8_t>(2 * reg + byte);
    }
    return layout;
}

bool swapsWithinRegisters(const ByteOrder& order) {
    // The same swap trait that layoutFor uses; strings use only this trait and never reverse
    // registers.
    return order.size != 0 && order.wire[0] % 2 == 1;
}

void rawToWire(std::uint64_t raw, int size, const ByteOrder& order, std::uint8_t wire[]) {
    const Layout layout = layoutFor(order, size);
    for (int i = 0; i < size; ++i) {
        // Value byte 0 is the most significant, so it sits at shift 8*(size-1). Example: ABCD on a
        // u32 with raw 0x11223344 sends 0x11, 0x22, 0x33, 0x44.
        const int shift = BITS_PER_BYTE * (size - 1 - layout.valueByte[i]);
        wire[i] = static_cast<std::uint8_t>(raw >> shift);
    }
}

std::uint64_t wireToRaw(const std::uint8_t wire[], int size, const ByteOrder& order) {
    const Layout layout = layoutFor(order, size);
    std::uint64_t raw = 0;
    for (int i = 0; i < size; ++i) {
        const int shift = BITS_PER_BYTE * (size - 1 - layout.valueByte[i]);
        // The inverse of rawToWire: each wire byte is OR-ed into its value position, so the layout
        // must name each position once.
        raw |= std::uint64_t{wire[i]} << shift;
    }
    return raw;
}

// A rounded integer raw value within [low, high); false outside it or for NaN.
bool roundInto(double raw, double low, double high, double* rounded) {
    const double r = std::round(raw);  // half away from zero
    // The test is negated so that NaN, for which both comparisons are false, is refused.
    if (!(r >= low && r < high)) return false;
    *rounded = r;
    return true;
}

// The raw bits of an engineering value, in the low valueSize bytes.
bool valueToRaw(const ModelPoint& point, double value, std::uint64_t* raw) {
    const double x = (value - point.offset) / point.scale;
    const PointCodec::RawRange range = PointCodec::integerRange(point.type);
    double r = 0;
    switch (point.type) {
        case PointType::U16:
        case PointType::U32:
        case PointType::U64:
            if (!roundInto(x, range.low, range.high, &r)) return false;
            *raw = static_cast<std::uint64_t>(r);
            return true;
        case PointType::I16:
            if (!roundInto(x, range.low, range.high, &r)) return false;
            *raw = static_cast<std::uint16_t>(static_cast<std::int16_t>(r));
            return true;
        case PointType::I32:
            if (!roundInto(x, range.low, range.high, &r)) return false;
            *raw = static_cast<std::uint32_t>(static_cast<std::int32_t>(r));
            return true;
        case PointType::I64:
            if (!roundInto(x, range.low, range.high, &r)) return false;
            *raw = static_cast<std::uint64_t>(static_cast<std::int64_t>(r));
            return true;
        case PointType::F32:
            // Infinities and NaN pass this test and are stored as the float infinity or NaN; only
            // finite values too large for a float are refused. Finite values below the limit are
            // rounded to the nearest float by the cast.
            if (std::isfinite(x) && std::fabs(x) >= PointCodec::FLOAT_OVERFLOW) return false;
            *raw = std::bit_cast<std::uint32_t>(static_cast<float>(x));
            return true;
        case PointType::F64:
            *raw = std::bit_cast<std::uint64_t>(x);
            return true;
        case PointType::BOOL:
        case PointType::BIT:
        case PointType::STRING:
            break;
    }
    // Bool, bit and string have no raw number here; encode handles bits before it gets here, and a
    // string is refused.
    return false;
}

double rawToValue(const ModelPoint& point, std::uint64_t raw) {
    double x = 0;
    switch (point.type) {
        case PointType::U16:
        case PointType::U32:
        case PointType::U64:
            x = static_cast<double>(raw);
            break;
        case PointType::I16:
            // Narrowing to the signed type of that width reads the low bytes as two's complement:
            // 0xFFFF on i16 gives -1.
            x = static_cast<std::int16_t>(raw);
            break;
        case PointType::I32:
            x = static_cast<std::int32_t>(raw);
            break;
        case PointType::I64:
            x = static_cast<double>(static_cast<std::int64_t>(raw));
            break;
        case PointType::F32:
            x = double{std::bit_cast<float>(static_cast<std::uint32_t>(raw))};
            break;
        case PointType::F64:
            x = std::bit_cast<double>(raw);
            break;
        case PointType::BOOL:
        case PointType::BIT:
        case PointType::STRING:
            break;
    }
    // This undoes valueToRaw's scaling. Bool, bit and string leave x at 0 and so would return the
    // offset, but decode handles them before calling.
    return x * point.scale + point.offset;
}

// A bit's value: exactly 0 or 1.
bool bitValue(double value, bool* on) {
    if (value != 0.0 && value != 1.0) return false;
    *on = value == 1.0;
    return true;
}

}  // namespace

// The bounds are powers of two and exact as doubles, and high is exclusive, so u16 holds rounded
// raw values 0 through 65535.
PointCodec::RawRange PointCodec::integerRange(PointType type) {
    switch (type) {
        case PointType::U16:
            return {0.0, 65536.0};
        case PointType::I16:
            return {-32768.0, 32768.0};
        case PointType::U32:
            return {0.0, 4294967296.0};
        case PointType::I32:
            return {-2147483648.0, 2147483648.0};
        case PointType::U64:
            return {0.0, TWO_POW_64};
        case PointType::I64:
            return {-TWO_POW_63, TWO_POW_63};
        case PointType::F32:
        case PointType::F64:
        case PointType::BOOL:
        case PointType::BIT:
        case PointType::STRING:
            break;
    }
    return {0.0, 0.0};
}

int PointCodec::valueSize(PointType type) {
    switch (type) {
        case PointType::U32:
        case PointType::I32:
        case PointType::F32:
            return 4;
        case PointType::U64:
        case PointType::I64:
        case PointType::F64:
            return 8;
        case PointType::BOOL:
        case PointType::BIT:
        case PointType::U16:
        case PointType::I16:
        case PointType::STRING:
            break;
    }
    // Bool, bit, u16, i16 and string fall through to 2 bytes, which is one register.
    return 2;
}

int PointCodec::registerCount(const ModelPoint& point) {
    if (point.type == PointType::STRING) return point.registers;
    // A long register holds a 4-byte value in one register, so it counts as 1. Otherwise the count
    // is bytes / 2: a u64 spans 4 registers, a bool 1.
    if (point.longRegister) return 1;
    return valueSize(point.type) / 2;
}

bool PointCodec::encode(const ModelPoint& point, double value, std::uint16_t words[]) {
    // Bits are not scaled or offset; only a value of exactly 0 or 1 is accepted.
    if (point.type == PointType::BOOL || point.type == PointType::BIT) {
        bool on = false;
        if (!bitValue(value, &on)) return false;
        if (point.type == PointType::BOOL) {
            words[0] = on ? 1 : 0;
        } else {
            // A read-modify-write of one bit, so the caller must load words[0] with the register's
            // current value first. Example: setting bit 3 over 0x0001 gives 0x0009.
            const auto mask = static_cast<std::uint16_t>(1U << point.bit);
            words[0] = static_cast<std::uint16_t>(on ? words[0] | mask : words[0] & ~mask);
        }
        return true;
    }
    std::uint64_t raw = 0;
    // A refused value returns before any word is written, so words stay as they were.
    if (!valueToRaw(point, value, &raw)) return false;
    const int size = valueSize(point.type);
    std::uint8_t wire[MAX_VALUE_SIZE];
    rawToWire(raw, size, point.order, wire);
    // Wire bytes 2i and 2i+1 become the high and low byte of word i.
    for (int i = 0; i < size / 2; ++i) {
        words[i] = static_cast<std::uint16_t>(wire[2 * i] << BITS_PER_BYTE | wire[2 * i + 1]);
    }
    return true;
}

double PointCodec::decode(const ModelPoint& point, const std::uint16_t words[]) {
    // Bool reads as true for any nonzero word, not just 1.
    if (point.type == PointType::BOOL) return words[0] != 0 ? 1.0 : 0.0;
    if (point.type == PointType::BIT) return (words[0] >> point.bit) & 1U ? 1.0 : 0.0;
    // Strings have no numeric value; decodeText reads them.
    if (point.type == PointType::STRING) return 0.0;
    const int size = valueSize(point.type);
    std::uint8_t wire[MAX_VALUE_SIZE];
    for (int i = 0; i < size / 2; ++i) {
        wire[2 * i] = static_cast<std::uint8_t>(words[i] >> BITS_PER_BYTE);
        wire[2 * i + 1] = static_cast<std::uint8_t>(words[i]);
    }
    return rawToValue(point, wireToRaw(wire, size, point.order));
}

bool PointCodec::encodeLong(const ModelPoint& point, double value, long* element) {
    if (valueSize(point.type) != LONG_REGISTER_SIZE) return false;
    std::uint64_t raw = 0;
    if (!valueToRaw(point, value, &raw)) return false;
    std::uint8_t wire[LONG_REGISTER_SIZE];
    rawToWire(raw, LONG_REGISTER_SIZE, point.order, wire);
    // The first wire byte becomes the most significant. The cast through int32 sign-extends the
    // value when long is wider than 32 bits.
    const std::uint32_t bits = std::uint32_t{wire[0]} << 24 | std::uint32_t{wire[1]} << 16 |
                               std::uint32_t{wire[2]} << 8 | wire[3];
    *element = static_cast<std::int32_t>(bits);
    return true;
}

double PointCodec::decodeLong(const ModelPoint& point, long element) {
    const auto bits = static_cast<std::uint32_t>(element);
    const std::uint8_t wire[LONG_REGISTER_SIZE] = {
        static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
        static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    return rawToValue(point, wireToRaw(wire, LONG_REGISTER_SIZE, point.order));
}

bool PointCodec::encodeStored(const ModelPoint& point, double value, std::uint16_t words[]) {
    if (!point.longRegister) return encode(point, value, words);
    long element = 0;
    if (!encodeLong(point, value, &element)) return false;
    const auto bits = static_cast<std::uint32_t>(element);
    // Kept as two words, high half first, which is the form decodeStored reads.
    words[0] = static_cast<std::uint16_t>(bits >> 16);
    words[1] = static_cast<std::uint16_t>(bits);
    return true;
}

double PointCodec::decodeStored(const ModelPoint& point, const std::uint16_t words[]) {
    if (!point.longRegister) return decode(point, words);
    const std::uint32_t bits = std::uint32_t{words[0]} << 16 | words[1];
    return decodeLong(point, static_cast<std::int32_t>(bits));
}

bool PointCodec::encodeText(const ModelPoint& point, std::string_view text, std::uint16_t words[]) {
    const std::size_t capacity = 2 * std::size_t{point.registers};
    // Capacity is two bytes per register; a longer text is refused with no words written.
    if (text.size() > capacity) return false;
    const bool swapped = swapsWithinRegisters(point.order);
    for (std::size_t i = 0; i < point.registers; ++i) {
        // Positions past the end of the text are filled with NUL. Example: three characters in two
        // registers fill bytes c0, c1, c2, NUL.
        const auto first = static_cast<std::uint8_t>(2 * i < text.size() ? text[2 * i] : 0);
        const auto second =
            static_cast<std::uint8_t>(2 * i + 1 < text.size() ? text[2 * i + 1] : 0);
        words[i] = swapped ? static_cast<std::uint16_t>(second << BITS_PER_BYTE | first)
                           : static_cast<std::uint16_t>(first << BITS_PER_BYTE | second);
    }
    return true;
}

std::size_t PointCodec::decodeText(const ModelPoint& point, const std::uint16_t words[],
                                   char text[], std::size_t capacity) {
    const bool swapped = swapsWithinRegisters(point.order);
    const std::size_t total = 2 * std::size_t{point.registers};
    std::size_t length = 0;
    std::size_t kept = 0;  // length up to the last character that is neither NUL nor space
    // The loop stops at capacity, so with a small buffer the trailing trim sees only the copied
    // bytes. text is not NUL-terminated here, so the caller must use the returned length.
    for (std::size_t i = 0; i < total && length < capacity; ++i) {
        const std::uint16_t word = words[i / 2];
        const bool high = (i % 2 == 0) != swapped;
        const auto c = static_cast<char>(high ? word >> BITS_PER_BYTE : word & 0xFFU);
        text[length++] = c;
        // Bytes copied after kept stay in the buffer but are not counted. For example, c0, space,
        // NUL, NUL returns 1, while c0, NUL, c1 returns 3 because inner NULs are kept.
        if (c != '\0' && c != ' ') kept = length;
    }
    return kept;
}
