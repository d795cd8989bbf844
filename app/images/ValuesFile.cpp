/*
 * Parses a values file, which is text lines of UNIT KIND REFERENCE VALUE..., into a list of runs
 * whose values all sit in one flat array, and exports tables back into that format. A caller reads
 * or parses first, may then pass every run through check to refuse some, and only then calls
 * applyTo, either onto the shared tables' stores or through a callback that finds each run's first
 * word. A failed parse clears both lists, so a bad file never applies half its lines. Errors come
 * out as "path:line: problem".
 */
#include "app/images/ValuesFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

// Register values may be written signed or unsigned; both end up as the same 16 bits, so -1 and
// 65535 store alike.
constexpr int REFERENCE_COUNT = DiagnosticStore::REFERENCE_COUNT;
constexpr std::int64_t MIN_REGISTER_VALUE = -32768;
constexpr std::int64_t MAX_REGISTER_VALUE = 65535;
// Register values per exported line: short enough to read, long enough to stay compact.
constexpr int EXPORT_VALUES_PER_LINE = 10;
// Bytes asked for per read where the size of the file is not known in advance (a pipe).
constexpr std::size_t READ_CHUNK = 65536;
// A field quoted in a message is cut to this length: one line, whatever the file holds.
constexpr std::size_t QUOTED_FIELD_LENGTH = 32;

// Only space and tab separate fields; a trailing '\r' is stripped by parse before a line gets
// here.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

struct KindName {
    std::string_view name;
    ValuesFile::Kind kind;
};
// The first two are the shared tables' kinds.
constexpr KindName KIND_NAMES[] = {
    {"reg", ValuesFile::Kind::REGISTER}, {"bit", ValuesFile::Kind::BIT},
    {"coil", ValuesFile::Kind::COIL},    {"discrete", ValuesFile::Kind::DISCRETE},
    {"input", ValuesFile::Kind::INPUT},  {"holding", ValuesFile::Kind::HOLDING},
    {"long", ValuesFile::Kind::LONG},
};
// A shared-tables file searches only the first SHARED_KIND_COUNT entries of KIND_NAMES, so it
// accepts reg and bit alone.
constexpr std::size_t SHARED_KIND_COUNT = 2;

// Lines of these kinds accept only the values 0 and 1.
bool isBitKind(ValuesFile::Kind kind) {
    return kind == ValuesFile::Kind::BIT || kind == ValuesFile::Kind::COIL ||
           kind == ValuesFile::Kind::DISCRETE;
}

// The names of a separate-tables unit's arrays in an export, by ModelStore::Array.
constexpr const char* ARRAY_KIND_NAMES[ModelStore::ARRAY_COUNT] = {"coil", "discrete", "input",
                                                                   "holding", "long"};

// Takes the next blank-separated field off the front of text; empty at the end.
std::string_view nextField(std::string_view& text) {
    std::size_t start = 0;
    while (start < text.size() && isBlank(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && !isBlank(text[end])) ++end;
    const std::string_view field = text.substr(start, end - start);
    // Only the field is removed; the blanks after it stay and are skipped by the next call. For
    // example, "  7 reg" gives "7" and leaves " reg".
    text.remove_prefix(end);
    return field;
}

// Keeps error messages to one line, e.g. a 40-character field shows as its first 32 characters
// followed by "...".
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
    // "0x" alone is too short for this test, so it parses as decimal and fails at the 'x'.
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
    // Trailing characters such as "12a" make the whole field not a number.
    if (next != end) return NumberResult::NOT_A_NUMBER;
    constexpr std::uint64_t LIMIT = std::numeric_limits<std::int64_t>::max();
    // Clamping keeps the negation below from overflowing: "-99999999999999999999" becomes
    // -(2^63-1).
    if (error == std::errc::result_out_of_range || magnitude > LIMIT) magnitude = LIMIT;
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return NumberResult::OK;
}

}  // namespace

// A range line (fill) repeats its single value over count cells; any other line copies count
// consecutive values. Each value is converted to the cell type.
template <typename Cell>
void ValuesFile::storeValues(Cell* to, const std::uint16_t* from, const Line& line) {
    const auto count = static_cast<std::size_t>(line.run.count);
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

bool ValuesFile::parseLine(std::string_view text, Kinds kinds) {
    const bool separate = kinds == Kinds::SEPARATE;
    const std::string_view unitField = nextField(text);
    // Returning true without adding a line lets parse see that nothing was recorded for a blank or
    // comment-only line.
    if (unitField.empty()) return true;  // blank or comment only
    const std::string_view kindField = nextField(text);
    const std::string_view refField = nextField(text);
    const std::string_view firstValue = nextField(text);
    // At least four fields are needed; extra fields are further values.
    if (firstValue.empty()) {
        return fail(separate ? "expected UNIT KIND REFERENCE VALUE..."
                             : "expected UNIT reg|bit REFERENCE VALUE...");
    }

    std::int64_t unit = 0;
    if (toNumber(unitField, unit) != NumberResult::OK)
        return fail("unit " + quoted(unitField) + " is not a number");
    if (unit < 0 || unit >= UNIT_COUNT)
        return fail("unit " + quoted(unitField) + " is out of range 0-255");

    // A separate-tables file accepts all seven kind names.
    const std::size_t kindCount = separate ? std::size(KIND_NAMES) : SHARED_KIND_COUNT;
    const KindName* known = std::find_if(
        KIND_NAMES, KIND_NAMES + kindCount,
        [kindField](const KindName& candidate) { return candidate.name == kindField; });
    if (known == KIND_NAMES + kindCount) {
        return fail(
            "unknown kind " + quoted(kindField) +
            (separate ? " (reg, bit, coil, discrete, input, holding or long)" : " (reg or bit)"));
    }
    const Kind kind = known->kind;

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

    // valueIndex is the current end of values, which is where this line's first value is about to
    // go. The count is filled in once the values are read.
    Line line{{static_cast<std::uint8_t>(unit), kind, static_cast<std::int32_t>(first), 0},
              isRange,
              values.size(),
              0};
    std::int64_t count = 0;
    for (std::string_view field = firstValue; !field.empty(); field = nextField(text)) {
        std::int64_t value = 0;
        if (toNumber(field, value) != NumberResult::OK)
            return fail("value " + quoted(field) + " is not a number");
        if (isBitKind(kind) && value != 0 && value != 1)
            return fail("bit value " + quoted(field) + " is not 0 or 1");
        if (value < MIN_REGISTER_VALUE || value > MAX_REGISTER_VALUE)
            return fail("value " + quoted(field) + " is out of range -32768 to 65535");
        // This check runs before the second value is stored, so a range line keeps exactly one
        // value.
        if (isRange && count == 1) return fail("a range takes one value");
        // This stops a plain line from running off the table: starting at 65536, the second value
        // gives 65536 + 1 > 65536.
        if (!isRange && first + count > REFERENCE_COUNT)
            return fail("values run past reference 65536");
        values.push_back(static_cast<std::uint16_t>(value));
        ++count;
    }
    // A range covers every reference it names, e.g. 10-20 is 11 cells filled from one value; a
    // plain line covers one cell per value.
    line.run.count = static_cast<std::int32_t>(isRange ? last - first + 1 : count);
    lines.push_back(line);
    return true;
}

// Line numbers count from 1. On any bad line, errorLine and errorProblem describe it and no runs
// are kept.
bool ValuesFile::parse(std::string_view text, Kinds kinds) {
    lines.clear();
    values.clear();
    errorLine = 0;
    errorProblem.clear();
    // Room for every line, and for every value a file of this size can hold ("1 " each):
    // growing the arrays line by line would copy them over and over.
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    // The smallest value takes two characters, "1 ", so half the text size bounds the number of
    // values.
    values.reserve(text.size() / 2 + 1);
    int number = 0;
    while (!text.empty()) {
        ++number;
        // The last line may have no newline; find then returns npos and the line runs to the end
        // of the text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // A '#' starts a comment anywhere on the line.
        line = line.substr(0, line.find('#'));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t before = lines.size();
        if (!parseLine(line, kinds)) {
            errorLine = number;
            lines.clear();
            values.clear();
            return false;
        }
        // Only a line that added a run gets its number, which check later uses to name it.
        if (lines.size() != before) lines.back().number = number;
    }
    return true;
}

// Reads the whole file into memory and then parses it. A file that cannot be opened or read gives
// "path: reason" with no line number.
bool ValuesFile::read(const char* path, Kinds kinds) {
    errorMessage.clear();
    source = path;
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
            // Shrinks the text back to the bytes actually read; a failed read adds nothing.
            text.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n == 0) break;
            // An interrupted read loops and tries again. Any other error ends reading and is
            // reported.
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
    if (parse(text, kinds)) return true;
    return failAtLine();
}

bool ValuesFile::failAtLine() {
    errorMessage = source + ":" + std::to_string(errorLine) + ": " + errorProblem;
    return false;
}

// The callback returns an empty text to accept a run; the first run it refuses fails with that
// run's line number.
bool ValuesFile::check(const std::function<std::string(const Run&)>& problemOf) {
    for (const Line& line : lines) {
        std::string refusal = problemOf(line.run);
        if (refusal.empty()) continue;
        errorLine = line.number;
        errorProblem = std::move(refusal);
        return failAtLine();
    }
    return true;
}

std::string_view ValuesFile::kindName(Kind kind) {
    for (const KindName& known : KIND_NAMES) {
        if (known.kind == kind) return known.name;
    }
    return {};
}

// The shared kinds map onto the separate arrays, with bit to coils and reg to holding, so a
// shared-format line can fill a model's unit.
ModelStore::Array ValuesFile::arrayOf(Kind kind) {
    switch (kind) {
        case Kind::BIT:
        case Kind::COIL:
            return ModelStore::COILS;
        case Kind::DISCRETE:
            return ModelStore::DISCRETE_INPUTS;
        case Kind::INPUT:
            return ModelStore::INPUT_REGISTERS;
        case Kind::LONG:
            return ModelStore::LONG_LOW_HALVES;
        case Kind::REGISTER:
        case Kind::HOLDING:
            break;
    }
    return ModelStore::HOLDING_REGISTERS;
}

void ValuesFile::applyTo(DiagnosticStore* const stores[UNIT_COUNT]) const {
    for (const Line& line : lines) {
        DiagnosticStore* store = stores[line.run.unit];
        const Kind kind = line.run.kind;
        // Units without a store are skipped, and so are all kinds but reg and bit, which only the
        // shared tables hold.
        if (store == nullptr || (kind != Kind::BIT && kind != Kind::REGISTER)) continue;
        // Reference r is at index r - 1.
        const auto index = static_cast<std::size_t>(line.run.firstRef - 1);
        const std::uint16_t* from = values.data() + line.valueIndex;
        if (kind == Kind::BIT) {
            storeValues(store->bits + index, from, line);
        } else {
            storeValues(store->registers + index, from, line);
        }
    }
}

void ValuesFile::applyTo(const std::function<std::uint16_t*(const Run&)>& firstWord) const {
    for (const Line& line : lines) {
        // A null pointer from the callback skips the run; otherwise the run is written starting at
        // that word.
        if (std::uint16_t* to = firstWord(line.run))
            storeValues(to, values.data() + line.valueIndex, line);
    }
}

namespace {

// Runs of non-zero registers, at most EXPORT_VALUES_PER_LINE to a line.
template <typename Cell>
void writeRegisters(std::FILE* out, int unit, const char* kind, const Cell cells[]) {
    // Zero cells are skipped and a line ends at a zero or after ten values, so references 1 to 25
    // all non-zero export as lines starting at 1, 11 and 21. Values print unsigned, so a signed -1
    // prints as 65535, which parses back to the same bits.
    for (int i = 0; i < REFERENCE_COUNT;) {
        if (cells[i] == 0) {
            ++i;
            continue;
        }
        std::fprintf(out, "%d %s %d", unit, kind, i + 1);
        for (int n = 0; n < EXPORT_VALUES_PER_LINE && i < REFERENCE_COUNT && cells[i] != 0;
             ++n, ++i) {
            std::fprintf(out, " %u", static_cast<std::uint16_t>(cells[i]));
        }
        std::fputc('\n', out);
    }
}

// Runs of set bits, as ranges.
template <typename Cell>
void writeBits(std::FILE* out, int unit, const char* kind, const Cell cells[]) {
    // Each run of non-zero cells prints as one line with value 1. After the inner loop, i is one
    // past the run's last index, which equals its last reference: set indices 4 to 6 print as "5-7
    // 1".
    for (int i = 0; i < REFERENCE_COUNT;) {
        if (cells[i] == 0) {
            ++i;
            continue;
        }
        const int first = i;
        while (i < REFERENCE_COUNT && cells[i] != 0) ++i;
        if (i - first == 1) {
            std::fprintf(out, "%d %s %d 1\n", unit, kind, first + 1);
        } else {
            std::fprintf(out, "%d %s %d-%d 1\n", unit, kind, first + 1, i);
        }
    }
}

}  // namespace

// Writes a header comment, then the registers and the bits of each unit that has a store.
void ValuesFile::write(std::FILE* out, const DiagnosticStore* const stores[UNIT_COUNT]) {
    std::fputs("# UNIT reg|bit REFERENCE VALUE...  (kelvro values file)\n", out);
    for (int unit = 0; unit < UNIT_COUNT; ++unit) {
        const DiagnosticStore* store = stores[unit];
        if (store == nullptr) continue;
        writeRegisters(out, unit, "reg", store->registers);
        writeBits(out, unit, "bit", store->bits);
    }
}

void ValuesFile::write(std::FILE* out, const std::uint16_t* const units[UNIT_COUNT]) {
    std::fputs("# UNIT coil|discrete|input|holding|long REFERENCE VALUE...  (kelvro values file)\n",
               out);
    for (int unit = 0; unit < UNIT_COUNT; ++unit) {
        const std::uint16_t* words = units[unit];
        if (words == nullptr) continue;
        // Coils and discrete inputs export as bit ranges; input, holding and long arrays export as
        // register runs, each under its own kind name.
        for (int array = 0; array < ModelStore::ARRAY_COUNT; ++array) {
            const std::uint16_t* cells =
                words + ModelStore::word(static_cast<ModelStore::Array>(array), 0);
            if (array == ModelStore::COILS || array == ModelStore::DISCRETE_INPUTS) {
                writeBits(out, unit, ARRAY_KIND_NAMES[array], cells);
            } else {
                writeRegisters(out, unit, ARRAY_KIND_NAMES[array], cells);
            }
        }
    }
}
