#include "app/images/ValuesFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace {

constexpr int REFERENCE_COUNT = DiagnosticStore::REFERENCE_COUNT;
constexpr std::int64_t MIN_REGISTER_VALUE = -32768;
constexpr std::int64_t MAX_REGISTER_VALUE = 65535;
// Register values per exported line: short enough to read, long enough to stay compact.
constexpr int EXPORT_VALUES_PER_LINE = 10;
// Bytes asked for per read where the size of the file is not known in advance (a pipe).
constexpr std::size_t READ_CHUNK = 65536;
// A field quoted in a message is cut to this length: one line, whatever the file holds.
constexpr std::size_t QUOTED_FIELD_LENGTH = 32;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Takes the next blank-separated field off the front of text; empty at the end.
std::string_view nextField(std::string_view& text) {
    std::size_t start = 0;
    while (start < text.size() && isBlank(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && !isBlank(text[end])) ++end;
    const std::string_view field = text.substr(start, end - start);
    text.remove_prefix(end);
    return field;
}

std::string quoted(std::string_view field) {
    std::string text(field.substr(0, QUOTED_FIELD_LENGTH));
    if (field.size() > QUOTED_FIELD_LENGTH) text += "...";
    return text;
}

enum class NumberResult { OK, NOT_A_NUMBER };

// Decimal or "0x" hexadecimal, with an optional '-'; the whole field must be the number.
// A number too large for 64 bits reads as the largest one of its sign, which every range
// refuses.
NumberResult toNumber(std::string_view field, std::int64_t& value) {
    const bool negative = !field.empty() && field.front() == '-';
    if (negative) field.remove_prefix(1);
    int base = 10;
    if (field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
        field.remove_prefix(2);
        base = 16;
    }
    // from_chars would take a second sign; a number has one at most.
    if (field.empty() || field.front() == '-' || field.front() == '+')
        return NumberResult::NOT_A_NUMBER;
    std::uint64_t magnitude = 0;
    const char* end = field.data() + field.size();
    const auto [next, error] = std::from_chars(field.data(), end, magnitude, base);
    if (next != end) return NumberResult::NOT_A_NUMBER;
    constexpr std::uint64_t LIMIT = std::numeric_limits<std::int64_t>::max();
    if (error == std::errc::result_out_of_range || magnitude > LIMIT) magnitude = LIMIT;
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return NumberResult::OK;
}

}  // namespace

template <typename Cell>
void ValuesFile::storeValues(Cell* to, const std::uint16_t* from, const Line& line) {
    const std::size_t count = static_cast<std::size_t>(line.count);
    if (line.fill) {
        std::fill_n(to, count, static_cast<Cell>(*from));
    } else {
        std::transform(from, from + count, to,
                       [](std::uint16_t value) { return static_cast<Cell>(value); });
    }
}

bool ValuesFile::fail(std::string problem) {
    errorProblem = std::move(problem);
    return false;
}

bool ValuesFile::parseLine(std::string_view text) {
    const std::string_view unitField = nextField(text);
    if (unitField.empty()) return true;  // blank or comment only
    const std::string_view kindField = nextField(text);
    const std::string_view refField = nextField(text);
    const std::string_view firstValue = nextField(text);
    if (firstValue.empty()) return fail("expected UNIT reg|bit REFERENCE VALUE...");

    std::int64_t unit = 0;
    if (toNumber(unitField, unit) != NumberResult::OK)
        return fail("unit " + quoted(unitField) + " is not a number");
    if (unit < 0 || unit >= UNIT_COUNT)
        return fail("unit " + quoted(unitField) + " is out of range 0-255");

    Kind kind = Kind::REGISTER;
    if (kindField == "bit") {
        kind = Kind::BIT;
    } else if (kindField != "reg") {
        return fail("unknown kind " + quoted(kindField) + " (reg or bit)");
    }

    // "FIRST-LAST" or "FIRST"; a '-' after the first character separates the two.
    const std::size_t dash = refField.find('-', 1);
    const std::string_view firstField = refField.substr(0, dash);
    std::int64_t first = 0;
    if (toNumber(firstField, first) != NumberResult::OK)
        return fail("reference " + quoted(firstField) + " is not a number");
    if (first < 1 || first > REFERENCE_COUNT)
        return fail("reference " + quoted(firstField) + " is out of range 1-65536");
    std::int64_t last = first;
    const bool isRange = dash != std::string_view::npos;
    if (isRange) {
        const std::string_view lastField = refField.substr(dash + 1);
        if (toNumber(lastField, last) != NumberResult::OK)
            return fail("reference " + quoted(lastField) + " is not a number");
        if (last < 1 || last > REFERENCE_COUNT)
            return fail("reference " + quoted(lastField) + " is out of range 1-65536");
        if (last < first) return fail("range " + quoted(refField) + " ends before it starts");
    }

    Line line{static_cast<std::uint8_t>(unit),
              kind,
              static_cast<std::int32_t>(first),
              0,
              isRange,
              values.size()};
    std::int64_t count = 0;
    for (std::string_view field = firstValue; !field.empty(); field = nextField(text)) {
        std::int64_t value = 0;
        if (toNumber(field, value) != NumberResult::OK)
            return fail("value " + quoted(field) + " is not a number");
        if (kind == Kind::BIT && value != 0 && value != 1)
            return fail("bit value " + quoted(field) + " is not 0 or 1");
        if (value < MIN_REGISTER_VALUE || value > MAX_REGISTER_VALUE)
            return fail("value " + quoted(field) + " is out of range -32768 to 65535");
        if (isRange && count == 1) return fail("a range takes one value");
        if (!isRange && first + count > REFERENCE_COUNT)
            return fail("values run past reference 65536");
        values.push_back(static_cast<std::uint16_t>(value));
        ++count;
    }
    line.count = static_cast<std::int32_t>(isRange ? last - first + 1 : count);
    lines.push_back(line);
    return true;
}

bool ValuesFile::parse(std::string_view text) {
    lines.clear();
    values.clear();
    errorLine = 0;
    errorProblem.clear();
    // Room for every line, and for every value a file of this size can hold ("1 " each):
    // growing the arrays line by line would copy them over and over.
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    values.reserve(text.size() / 2 + 1);
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        line = line.substr(0, line.find('#'));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!parseLine(line)) {
            errorLine = number;
            lines.clear();
            values.clear();
            return false;
        }
    }
    return true;
}

bool ValuesFile::read(const char* path) {
    errorMessage.clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    std::string text;
    int readError = 0;
    if (fd < 0) {
        readError = errno;
    } else {
        // Read straight into the text, sized for a regular file at once: a large file
        // copied chunk by chunk through a growing string costs more than parsing it.
        struct stat status {};
        std::size_t chunk = READ_CHUNK;
        if (fstat(fd, &status) == 0 && status.st_size > 0)
            chunk = static_cast<std::size_t>(status.st_size) + 1;
        for (;;) {
            const std::size_t held = text.size();
            text.resize(held + chunk);
            const ssize_t n = ::read(fd, text.data() + held, chunk);
            text.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n == 0) break;
            if (n < 0 && errno != EINTR) {
                readError = errno;  // a directory reads as EISDIR
                break;
            }
            chunk = READ_CHUNK;
        }
        close(fd);
    }
    if (readError != 0) {
        errorMessage = std::string(path) + ": " + std::strerror(readError);
        return false;
    }
    if (parse(text)) return true;
    errorMessage = std::string(path) + ":" + std::to_string(errorLine) + ": " + errorProblem;
    return false;
}

void ValuesFile::applyTo(DiagnosticStore* const stores[UNIT_COUNT]) const {
    for (const Line& line : lines) {
        DiagnosticStore& store = *stores[line.unit];
        const std::size_t index = static_cast<std::size_t>(line.firstRef - 1);
        const std::uint16_t* from = values.data() + line.valueIndex;
        if (line.kind == Kind::BIT) {
            storeValues(store.bits + index, from, line);
        } else {
            storeValues(store.registers + index, from, line);
        }
    }
}

void ValuesFile::write(std::FILE* out, const DiagnosticStore* const stores[UNIT_COUNT]) {
    std::fputs("# UNIT reg|bit REFERENCE VALUE...  (kelvro values file)\n", out);
    for (int unit = 0; unit < UNIT_COUNT; ++unit) {
        const DiagnosticStore* store = stores[unit];
        if (store == nullptr) continue;
        for (int i = 0; i < REFERENCE_COUNT;) {
            if (store->registers[i] == 0) {
                ++i;
                continue;
            }
            std::fprintf(out, "%d reg %d", unit, i + 1);
            for (int n = 0;
                 n < EXPORT_VALUES_PER_LINE && i < REFERENCE_COUNT && store->registers[i] != 0;
                 ++n, ++i) {
                std::fprintf(out, " %u", static_cast<std::uint16_t>(store->registers[i]));
            }
            std::fputc('\n', out);
        }
        for (int i = 0; i < REFERENCE_COUNT;) {
            if (store->bits[i] == 0) {
                ++i;
                continue;
            }
            const int first = i;
            while (i < REFERENCE_COUNT && store->bits[i] != 0) ++i;
            if (i - first == 1) {
                std::fprintf(out, "%d bit %d 1\n", unit, first + 1);
            } else {
                std::fprintf(out, "%d bit %d-%d 1\n", unit, first + 1, i);
            }
        }
    }
}
