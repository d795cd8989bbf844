#include "app/trace/PointNames.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>

#include "app/model/PointCodec.h"
#include "engine/MbusProtocol.h"

namespace {

constexpr std::string_view GROUP = "points";
constexpr int BITS_PER_BYTE = 8;
constexpr int LONG_REGISTER_BYTES = 4;
// A data field's byte count is one byte: never more registers than this.
constexpr int MAX_DATA_REGISTERS = 255 / 2;
// Decimals beyond what a double tells apart are noise.
constexpr int MAX_DECIMALS = 17;
// |value| * 10^decimals below this rounds exactly; beyond, the value shows as it is.
constexpr double EXACT_INTEGERS = 9007199254740992.0;  // 2^53
// The longest a number's text gets, and what a line keeps back to close the list and say
// how many points it had.
constexpr std::size_t NUMBER_TEXT = 32;
constexpr std::size_t CLOSING_ROOM = 40;
// The longest escape of one character: \u00HH.
constexpr std::size_t ESCAPED_CHAR = 6;
// A coil's value in function 5.
constexpr std::uint16_t COIL_ON = 0xFF00;
constexpr std::uint16_t COIL_OFF = 0x0000;

// The digits after the point of x's shortest fixed-point text.
std::uint8_t decimalsOf(double x) {
    char text[400];
    const auto [end, error] = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed);
    if (error != std::errc{}) return MAX_DECIMALS;
    const std::string_view digits(text, static_cast<std::size_t>(end - text));
    const std::size_t point = digits.find('.');
    if (point == std::string_view::npos) return 0;
    return static_cast<std::uint8_t>(
        std::min<std::size_t>(digits.size() - point - 1, MAX_DECIMALS));
}

// The shortest text that reads back as the value the point's type can carry: a float's at
// float precision, an integer type's rounded to the decimals of its scale and offset
// (decimalScale: 10^decimals).
std::string_view numberText(char text[], const ModelPoint& point, double decimalScale,
                            double value) {
    // Adding 0 makes -0 read as 0.
    std::to_chars_result done{};
    const float single = static_cast<float>(value);
    if (point.type == PointType::F32 && std::isfinite(single)) {
        done = std::to_chars(text, text + NUMBER_TEXT, single + 0.0F);
    } else {
        if (point.type != PointType::F64 && point.type != PointType::F32) {
            const double scaled = value * decimalScale;
            if (std::fabs(scaled) < EXACT_INTEGERS) value = std::round(scaled) / decimalScale;
        }
        value += 0.0;
        done = std::to_chars(text, text + NUMBER_TEXT, value);
    }
    return {text, static_cast<std::size_t>(done.ptr - text)};
}

}  // namespace

// The values of one range of a table and how they are carried, and the list they are named
// into: opened at the first point, cut where the line runs out of room.
class PointNames::Naming {
  public:
    // How a range's values are carried.
    enum class Form : std::uint8_t {
        BITS,     // eight to a byte, lowest first
        WORDS,    // 16-bit registers, high byte first
        LONGS,    // 32-bit registers, four bytes each
        UNKNOWN,  // a value the request does not give (a coil written as neither on nor off)
    };

    Naming(TraceLine& traceLine, const Unit& playedBy)
        : line(traceLine), unit(playedBy), points(playedBy.device->map->unit().points) {}

    // The points of addresses start .. start + count - 1 of table, values from bytes, and
    // the end of the list.
    void range(ModelMap::Table table, int start, int count, Form form, const std::uint8_t bytes[]) {
        collect(table, start, count, form, bytes);
        if (!opened) return;
        line.close();
        if (shown < all) line.total(GROUP, static_cast<std::int64_t>(all));
    }

  private:
    void collect(ModelMap::Table table, int start, int count, Form form,
                 const std::uint8_t bytes[]) {
        const ModelMap& map = *unit.device->map;
        const std::vector<ModelMap::Slot>& slots = map.slots(table);
        const ModelMap::Slot* end = slots.data() + slots.size();
        const int stop = start + count;
        const ModelMap::Slot* slot = map.firstAtOrAfter(table, start);
        while (slot != end && slot->address < stop) {
            const int at = slot->address - start;
            const ModelPoint& point = points[slot->point];
            if (point.type == PointType::BIT) {
                bitsOfRegister(*slot, form, bytes + 2 * at);
            } else if (point.type == PointType::BOOL) {
                if (form == Form::BITS) {
                    number(slot->point, (bytes[at / BITS_PER_BYTE] >> (at % BITS_PER_BYTE)) & 1);
                } else {
                    unknown(slot->point);
                }
            } else {
                const bool whole = slot->offset == 0 && slot->address + slot->span <= stop;
                const bool isLong = (slot->flags & ModelMap::LONG) != 0;
                if (whole && isLong && form == Form::LONGS) {
                    longRegister(slot->point, bytes + LONG_REGISTER_BYTES * at);
                } else if (whole && !isLong && form == Form::WORDS) {
                    registers(slot->point, bytes + 2 * at, slot->span);
                } else {
                    unknown(slot->point);
                }
            }
            slot += slot->span - slot->offset;
        }
    }

    void bitsOfRegister(const ModelMap::Slot& slot, Form form, const std::uint8_t bytes[]) {
        for (const ModelMap::BitPoint& bit : unit.device->map->bitsAt(slot.word)) {
            if (form == Form::WORDS) {
                const std::uint16_t word = getBe16(bytes);
                number(bit.point, PointCodec::decode(points[bit.point], &word));
            } else {
                unknown(bit.point);
            }
        }
    }

    void longRegister(std::uint32_t point, const std::uint8_t bytes[]) {
        const std::uint32_t bits = std::uint32_t{getBe16(bytes)} << 16 | getBe16(bytes + 2);
        number(point, PointCodec::decodeLong(points[point], static_cast<std::int32_t>(bits)));
    }

    void registers(std::uint32_t point, const std::uint8_t bytes[], int span) {
        std::uint16_t words[MAX_DATA_REGISTERS];
        for (int i = 0; i < span; ++i) words[i] = getBe16(bytes + 2 * i);
        const ModelPoint& model = points[point];
        if (model.type != PointType::STRING) {
            number(point, PointCodec::decode(model, words));
            return;
        }
        char text[2 * MAX_DATA_REGISTERS];
        const std::size_t length = PointCodec::decodeText(model, words, text, sizeof text);
        if (begin(point, ESCAPED_CHAR * length))
            line.escapedText(points[point].name, std::string_view(text, length));
    }

    void number(std::uint32_t point, double value) {
        if (!begin(point, NUMBER_TEXT)) return;
        const std::string& name = points[point].name;
        if (std::isnan(value)) {
            line.word(name, "nan");
        } else if (std::isinf(value)) {
            line.word(name, value > 0 ? "inf" : "-inf");
        } else {
            char text[NUMBER_TEXT];
            line.numeral(name,
                         numberText(text, points[point], unit.device->decimalScale[point], value));
        }
    }

    void unknown(std::uint32_t point) {
        if (begin(point, NUMBER_TEXT)) line.unknown(points[point].name);
    }

    // Counts the point and opens the list at the first; false when the line has no room
    // left for the point's name and a value of valueRoom characters.
    bool begin(std::uint32_t point, std::size_t valueRoom) {
        ++all;
        if (shown + 1 < all) return false;  // cut already
        const std::size_t need =
            ESCAPED_CHAR * points[point].name.size() + valueRoom + GROUP.size() + CLOSING_ROOM;
        if (line.roomLeft() < need) return false;
        if (!opened) line.open(GROUP);
        opened = true;
        ++shown;
        return true;
    }

    TraceLine& line;
    const Unit& unit;
    const std::vector<ModelPoint>& points;
    bool opened = false;
    std::size_t shown = 0;
    std::size_t all = 0;
};

PointNames::PointNames(const ModelUnits& model, ServiceLock* lock) : tableLock(lock) {
    for (int id = 0; id < UnitList::UNIT_COUNT; ++id) {
        const ModelTable* table = model.table(id);
        if (table == nullptr) continue;
        for (const std::unique_ptr<ModelMap>& map : model.maps()) {
            if (map->unit().units.contains(id)) addUnit(id, *map, *table);
        }
    }
}

std::unique_ptr<PointNames::Device> PointNames::index(const ModelMap& map) {
    auto device = std::make_unique<Device>();
    device->map = &map;
    for (const ModelPoint& point : map.unit().points) {
        const int decimals = std::max(decimalsOf(point.scale), decimalsOf(point.offset));
        device->decimalScale.push_back(std::pow(10.0, decimals));
    }
    return device;
}

void PointNames::addUnit(int unit, const ModelMap& map, const ModelTable& table) {
    if (unit < 0 || unit >= UnitList::UNIT_COUNT) return;
    const Device* device = nullptr;
    for (const std::unique_ptr<Device>& known : devices) {
        if (known->map == &map) device = known.get();
    }
    if (device == nullptr) {
        devices.push_back(index(map));
        device = devices.back().get();
    }
    units[unit] = {device, &table};
}

bool PointNames::plays(int unit) const {
    return unit >= 0 && unit < UnitList::UNIT_COUNT && units[unit].device != nullptr;
}

void PointNames::written(TraceLine& line, int unit, const RequestSpan& span,
                         const std::uint8_t pdu[], std::size_t length) const {
    using Form = Naming::Form;
    if (!plays(unit) || !span.write.named || span.write.quantity == 0) return;
    const Unit& played = units[unit];
    Naming naming(line, played);
    const int start = span.write.start;
    const int quantity = span.write.quantity;
    switch (span.function) {
        case MBUS_WRITE_SINGLE_COIL: {
            if (length < 5) return;
            const std::uint16_t value = getBe16(pdu + 3);
            const std::uint8_t bit = value == COIL_ON ? 1 : 0;
            const bool valid = value == COIL_ON || value == COIL_OFF;
            naming.range(ModelMap::COILS, start, 1, valid ? Form::BITS : Form::UNKNOWN, &bit);
            return;
        }
        case MBUS_WRITE_SINGLE_REGISTER:
            if (length >= 5)
                naming.range(ModelMap::HOLDING_REGISTERS, start, 1, Form::WORDS, pdu + 3);
            return;
        case MBUS_WRITE_MULTIPLE_COILS: {
            const std::size_t bytes = length > 5 ? pdu[5] : 0;
            if (bytes * BITS_PER_BYTE < std::size_t(quantity) || length < 6 + bytes) return;
            naming.range(ModelMap::COILS, start, quantity, Form::BITS, pdu + 6);
            return;
        }
        case MBUS_WRITE_MULTIPLE_REGISTERS: {
            const std::size_t bytes = length > 5 ? pdu[5] : 0;
            if (length < 6 + bytes) return;
            if (bytes == 2 * std::size_t(quantity)) {
                naming.range(ModelMap::HOLDING_REGISTERS, start, quantity, Form::WORDS, pdu + 6);
            } else if (bytes == LONG_REGISTER_BYTES * std::size_t(quantity)) {
                naming.range(ModelMap::HOLDING_REGISTERS, start, quantity, Form::LONGS, pdu + 6);
            }
            return;
        }
        case MBUS_MASK_WRITE_REGISTER: {
            if (length < 7) return;
            // What the masks make of the register as it is now.
            const ModelMap& map = *played.device->map;
            const ModelMap::Slot* slot = map.firstAtOrAfter(ModelMap::HOLDING_REGISTERS, start);
            const std::vector<ModelMap::Slot>& slots = map.slots(ModelMap::HOLDING_REGISTERS);
            if (slot == slots.data() + slots.size() || slot->address != start) return;
            std::uint16_t current = 0;
            if (tableLock == nullptr) {
                current = played.table->words()[slot->word];
            } else {
                const std::lock_guard<ServiceLock> held(*tableLock);
                current = played.table->words()[slot->word];
            }
            const std::uint16_t andMask = getBe16(pdu + 3);
            const std::uint16_t orMask = getBe16(pdu + 5);
            const auto next = static_cast<std::uint16_t>((current & andMask) | (orMask & ~andMask));
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(next >> BITS_PER_BYTE),
                                           static_cast<std::uint8_t>(next)};
            naming.range(ModelMap::HOLDING_REGISTERS, start, 1, Form::WORDS, bytes);
            return;
        }
        case MBUS_READ_WRITE_MULTIPLE_REGISTERS: {
            const std::size_t bytes = length > 9 ? pdu[9] : 0;
            if (bytes != 2 * std::size_t(quantity) || length < 10 + bytes) return;
            naming.range(ModelMap::HOLDING_REGISTERS, start, quantity, Form::WORDS, pdu + 10);
            return;
        }
        default:
            return;
    }
}

void PointNames::read(TraceLine& line, const PendingReads::Read& read, const std::uint8_t pdu[],
                      std::size_t length) const {
    using Form = Naming::Form;
    if (!plays(read.unit) || length < 2 || pdu[0] != read.function) return;
    const std::size_t bytes = pdu[1];
    if (length != 2 + bytes || read.quantity == 0) return;
    const std::size_t quantity = read.quantity;
    ModelMap::Table table = ModelMap::HOLDING_REGISTERS;
    Form form = Form::WORDS;
    switch (read.function) {
        case MBUS_READ_COILS:
        case MBUS_READ_DISCRETE_INPUTS:
            if (bytes != (quantity + BITS_PER_BYTE - 1) / BITS_PER_BYTE) return;
            table = read.function == MBUS_READ_COILS ? ModelMap::COILS : ModelMap::DISCRETE_INPUTS;
            form = Form::BITS;
            break;
        case MBUS_READ_INPUT_REGISTERS:
        case MBUS_READ_HOLDING_REGISTERS:
        case MBUS_READ_WRITE_MULTIPLE_REGISTERS:
            if (read.function == MBUS_READ_INPUT_REGISTERS) table = ModelMap::INPUT_REGISTERS;
            // A 32-bit read of 3 or 4 has four bytes a register.
            if (read.function != MBUS_READ_WRITE_MULTIPLE_REGISTERS &&
                bytes == LONG_REGISTER_BYTES * quantity) {
                form = Form::LONGS;
            } else if (bytes != 2 * quantity) {
                return;
            }
            break;
        default:
            return;
    }
    Naming naming(line, units[read.unit]);
    naming.range(table, read.start, read.quantity, form, pdu + 2);
}
