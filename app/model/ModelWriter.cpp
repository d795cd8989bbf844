/*
 * Turns a DeviceModel into YAML text and puts that text on disk. text() writes the header lines as
 * '#' comments, then "addresses: wire" and a devices list. Each device goes through writeDevice,
 * which writes its unit ids, its non-empty identification objects, its slave_id text and one
 * flow-mapping line per point from pointLine. Strings pass through quoted. writeFile hands the
 * text to ReplacedFile and turns the step that failed into a message naming the file involved;
 * checkWritable makes the same kind of probe before serving.
 */
#include "app/model/ModelWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/files/ReplacedFile.h"
#include "app/model/ModelNotation.h"

namespace {

// Key i names identification object i: writeDevice indexes this array by the object's position in
// the unit's identification list.
constexpr std::array<const char*, 6> IDENTIFICATION_KEYS = {
    "vendor", "product_code", "revision", "vendor_url", "product_name", "model_name"};

// The length of the UTF-8 sequence that starts text[at], 0 when it is not a valid one:
// YAML text must be Unicode, and other bytes are escaped.
std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte picks the length: F0–F4 start four bytes, C2–DF two, and other leads from E0
    // up three.
    const std::size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                               : lead >= 0xE0                 ? 3
                               : lead >= 0xC2 && lead <= 0xDF ? 2
                                                              : 0;
    // A sequence cut off by the end of the text gives 0, so its bytes are escaped one by one.
    if (length == 0 || at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        // Each continuation byte must have the form 10xxxxxx. For example, "é" as C3 A9 has lead
        // C3 (length 2), and A9 & C0 is 80, so 2 is returned.
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    }
    return length;
}

// The value is cast to long long, so any fraction is dropped; the name is written unquoted.
std::string pointLine(const ModelPoint& point) {
    std::string line = "      - {name: " + point.name +
                       ", table: " + ModelNotation::tableName(point.table) +
                       ", address: " + std::to_string(point.address) +
                       ", type: " + ModelNotation::typeName(point.type);
    // Read-only is written by leaving access out.
    if (point.writable) line += ", access: rw";
    line += ", value: " + std::to_string(static_cast<long long>(point.value)) + "}\n";
    return line;
}

void writeDevice(std::string& out, const UnitModel& unit) {
    out += "  - units: " + unit.units.format() + "\n";
    bool identified = false;
    for (std::size_t object = 0; object < unit.identification.size(); ++object) {
        if (unit.identification[object].empty()) continue;
        // The key is written only before the first non-empty object, so a device whose objects are
        // all empty gets no identification key.
        if (!identified) out += "    identification:\n";
        identified = true;
        out += std::string("      ") + IDENTIFICATION_KEYS[object] + ": " +
               ModelWriter::quoted(unit.identification[object]) + "\n";
    }
    if (!unit.slaveIdText.empty())
        out += "    slave_id: " + ModelWriter::quoted(unit.slaveIdText) + "\n";
    if (unit.points.empty()) return;
    out += "    points:\n";
    for (const ModelPoint& point : unit.points) out += pointLine(point);
}

// Messages take the form "what path: reason from errno".
std::string failure(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

// A model is no secret.
constexpr mode_t MODEL_FILE_MODE = 0644;

}  // namespace

ModelPoint ModelWriter::rawPoint(PointTable table, std::uint16_t address, std::uint16_t value) {
    // Indexed by the table's enum value, so this order follows PointTable's.
    static constexpr std::array<const char*, 4> PREFIXES = {"co_", "di_", "ir_", "hr_"};
    ModelPoint point;
    point.name = PREFIXES[static_cast<std::size_t>(table)] + std::to_string(address);
    point.table = table;
    point.address = address;
    const bool bits = table == PointTable::COILS || table == PointTable::DISCRETE_INPUTS;
    point.type = bits ? PointType::BOOL : PointType::U16;
    point.value = value;
    point.writable = table == PointTable::COILS || table == PointTable::HOLDING_REGISTERS;
    return point;
}

// Quotes and backslashes get a backslash, printable ASCII and valid UTF-8 sequences are copied,
// and any other byte becomes \xHH. For example, a tab becomes "\x09" and a lone FF byte becomes
// "\xFF".
std::string ModelWriter::quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += text[i++];
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += text[i++];
        } else if (const std::size_t length = byte >= 0x80 ? utf8Length(text, i) : 0; length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            char escape[8];
            // "\xHH" plus its terminator is five bytes, which fits in eight.
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
            ++i;
        }
    }
    return out + "\"";
}

std::string ModelWriter::text(const DeviceModel& model, std::string_view header) {
    std::string out;
    // Every line becomes "# line", empty ones included. A final newline adds no line, since the
    // loop stops at the end: "a\n\nb\n" gives "# a", "# " and "# b".
    for (std::size_t start = 0; start < header.size();) {
        std::size_t end = header.find('\n', start);
        if (end == std::string_view::npos) end = header.size();
        out += "# ";
        out.append(header.substr(start, end - start));
        out += "\n";
        start = end + 1;
    }
    out += "addresses: wire\ndevices:";
    // An empty list is written as [] so that devices still has a value.
    out += model.units.empty() ? " []\n" : "\n";
    for (const UnitModel& unit : model.units) writeDevice(out, unit);
    return out;
}

std::string ModelWriter::writeFile(const std::string& path, std::string_view text) {
    const ReplacedFile file = ReplacedFile::write(path, text, MODEL_FILE_MODE);
    switch (file.failed) {
        case ReplacedFile::Step::NONE:
            break;
        case ReplacedFile::Step::CREATE:
            // For a failed create the target path is named; for a failed write or rename the
            // temporary file is named.
            return failure("Cannot create a file beside", path, file.error);
        case ReplacedFile::Step::WRITE:
            return failure("Cannot write", file.temporary, file.error);
        case ReplacedFile::Step::RENAME:
            return failure("Cannot rename " + file.temporary + " to", path, file.error);
    }
    return "";
}

std::string ModelWriter::checkWritable(const std::string& path) {
    std::string temporary = path + ".XXXXXX";
    // mkstemp replaces the XXXXXX in place with a unique name in the path's directory; the file is
    // closed and removed at once, and only a failure to create it is reported.
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return failure("Cannot create a file beside", path, errno);
    (void)::close(fd);
    (void)unlink(temporary.c_str());
    return "";
}
