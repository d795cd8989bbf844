// Values files (--load, --apply) through ValuesFile::parse, checked against a plain reading
// of the documented format written out again here:
//  - the file is accepted exactly when every line is, and a refused file names the first
//    bad line, with a one-line reason;
//  - an accepted file writes exactly what its lines say, later lines over earlier ones, and
//    touches no unit that no line names (those have no store: a write would crash);
//  - writing the stores out (ValuesFile::write, the export) and parsing that again gives
//    the same stores.
// The text is read twice: with the default image's kinds ("reg", "bit") into its stores,
// and with a model's separate tables' kinds as well into ModelStore words.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/images/ValuesFile.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr int UNITS = ValuesFile::UNIT_COUNT;
constexpr std::int64_t REFS = DiagnosticStore::REFERENCE_COUNT;

// The kinds of separate tables: the ModelStore array each writes. The first two are the
// default image's kinds, which write its registers and bits instead.
struct KindArray {
    std::string_view name;
    int array;
};
constexpr KindArray KINDS[] = {{"reg", 3},   {"bit", 0},     {"coil", 0}, {"discrete", 1},
                               {"input", 2}, {"holding", 3}, {"long", 4}};
constexpr std::size_t SHARED_KINDS = 2;

struct Entry {
    int unit;
    int array;  // KINDS' array
    bool bit;
    std::int64_t first;
    std::int64_t count;
    bool fill;
    std::vector<std::int64_t> values;
};

bool isDigit(char c, int base) {
    if (c >= '0' && c <= '9') return true;
    return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Decimal or 0x hexadecimal with an optional '-'; too large reads as beyond every range.
std::optional<std::int64_t> number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (!isDigit(c, base)) return std::nullopt;
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value > (std::int64_t{1} << 40) ? value : value * base + digit;
    }
    return negative ? -value : value;
}

// One line without its end; nullopt when it is refused, an entry with count 0 when blank.
std::optional<Entry> readLine(std::string_view line, bool separate) {
    line = line.substr(0, line.find('#'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        fields.push_back(line.substr(i, end - i));
        i = end;
    }
    Entry entry{0, 0, false, 0, 0, false, {}};
    if (fields.empty()) return entry;
    if (fields.size() < 4) return std::nullopt;
    const auto unit = number(fields[0]);
    if (!unit || *unit < 0 || *unit >= UNITS) return std::nullopt;
    entry.unit = static_cast<int>(*unit);
    const std::size_t kindCount = separate ? std::size(KINDS) : SHARED_KINDS;
    std::size_t kind = 0;
    while (kind < kindCount && KINDS[kind].name != fields[1]) ++kind;
    if (kind == kindCount) return std::nullopt;
    entry.array = KINDS[kind].array;
    entry.bit = entry.array <= 1;
    const std::size_t dash = fields[2].find('-', 1);
    const auto first = number(fields[2].substr(0, dash));
    if (!first || *first < 1 || *first > REFS) return std::nullopt;
    entry.first = *first;
    entry.fill = dash != std::string_view::npos;
    std::int64_t last = *first;
    if (entry.fill) {
        const auto end = number(fields[2].substr(dash + 1));
        if (!end || *end < *first || *end > REFS || fields.size() != 4) return std::nullopt;
        last = *end;
    }
    for (std::size_t k = 3; k < fields.size(); ++k) {
        const auto value = number(fields[k]);
        if (!value) return std::nullopt;
        if (entry.bit ? (*value != 0 && *value != 1) : (*value < -32768 || *value > 65535))
            return std::nullopt;
        entry.values.push_back(*value);
    }
    entry.count = entry.fill ? last - *first + 1 : static_cast<std::int64_t>(entry.values.size());
    if (entry.first + entry.count - 1 > REFS) return std::nullopt;
    return entry;
}

struct Stores {
    std::unique_ptr<DiagnosticStore> owned[UNITS];
    DiagnosticStore* at[UNITS] = {};

    explicit Stores(const bool (&used)[UNITS]) {
        for (int u = 0; u < UNITS; ++u) {
            if (!used[u]) continue;
            owned[u] = std::make_unique<DiagnosticStore>();
            std::memset(owned[u].get(), 0, sizeof(DiagnosticStore));
            at[u] = owned[u].get();
        }
    }
    [[nodiscard]] bool sameAs(const Stores& other) const {
        for (int u = 0; u < UNITS; ++u) {
            if ((at[u] == nullptr) != (other.at[u] == nullptr)) return false;
            if (at[u] != nullptr && std::memcmp(at[u], other.at[u], sizeof(DiagnosticStore)) != 0)
                return false;
        }
        return true;
    }
};

// The text that write puts out.
std::string exported(const std::function<void(std::FILE*)>& write) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    fuzzCheck(out != nullptr, "no memory stream");
    write(out);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

// One buffer of 65536 words per unit and ModelStore array that a line names, each its own
// allocation, so that a run written past its array is an overflow the sanitizer reports.
struct ArrayStores {
    std::unique_ptr<std::uint16_t[]> at[UNITS][ModelStore::ARRAY_COUNT];

    explicit ArrayStores(const std::vector<Entry>& entries) {
        for (const Entry& entry : entries) {
            auto& array = at[entry.unit][entry.array];
            if (!array) array = std::make_unique<std::uint16_t[]>(ModelStore::ADDRESS_COUNT);
        }
    }
    void apply(const ValuesFile& values) {
        values.applyTo([this](const ValuesFile::Run& run) {
            auto& array = at[run.unit][ValuesFile::arrayOf(run.kind)];
            fuzzCheck(array != nullptr, "an array that no line names");
            return array.get() + (run.firstRef - 1);
        });
    }
    [[nodiscard]] bool sameAs(const ArrayStores& other) const {
        for (int u = 0; u < UNITS; ++u) {
            for (int a = 0; a < ModelStore::ARRAY_COUNT; ++a) {
                if (at[u][a] && std::memcmp(at[u][a].get(), other.at[u][a].get(),
                                            ModelStore::ADDRESS_COUNT * 2) != 0)
                    return false;
            }
        }
        return true;
    }
};

// The export of stores as whole units, which are kept from run to run and zero between.
std::string exportUnits(const ArrayStores& stores) {
    static std::vector<std::uint16_t> whole[UNITS];
    const std::uint16_t* units[UNITS] = {};
    for (int u = 0; u < UNITS; ++u) {
        for (int a = 0; a < ModelStore::ARRAY_COUNT; ++a) {
            if (!stores.at[u][a]) continue;
            if (whole[u].empty()) whole[u].assign(ModelStore::WORD_COUNT, 0);
            std::memcpy(&whole[u][ModelStore::word(static_cast<ModelStore::Array>(a), 0)],
                        stores.at[u][a].get(), ModelStore::ADDRESS_COUNT * 2);
            units[u] = whole[u].data();
        }
    }
    std::string text = exported([&units](std::FILE* out) { ValuesFile::write(out, units); });
    for (int u = 0; u < UNITS; ++u) {
        if (units[u] != nullptr) std::fill(whole[u].begin(), whole[u].end(), 0);
    }
    return text;
}

// The value of entry's k-th reference.
std::int64_t valueAt(const Entry& entry, std::int64_t k) {
    return entry.values[entry.fill ? 0 : static_cast<std::size_t>(k)];
}

// parse() against the plain reading; the entries when the text is accepted.
std::optional<std::vector<Entry>> readBoth(std::string_view text, bool separate,
                                           ValuesFile& values) {
    const bool accepted =
        values.parse(text, separate ? ValuesFile::Kinds::SEPARATE : ValuesFile::Kinds::SHARED);
    std::vector<Entry> entries;
    int badLine = 0;
    int lineNumber = 0;
    for (std::string_view rest = text; !rest.empty() && badLine == 0;) {
        ++lineNumber;
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::optional<Entry> entry = readLine(rest.substr(0, end), separate);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!entry) {
            badLine = lineNumber;
        } else if (entry->count > 0) {
            entries.push_back(*entry);
        }
    }
    fuzzCheck(accepted == (badLine == 0), "file accepted or refused against the format");
    if (!accepted) {
        fuzzCheck(values.lineNumber() == badLine, "refused at another line");
        fuzzCheck(!values.problem().empty() && values.problem().find('\n') == std::string::npos,
                  "reason is not one line");
        return std::nullopt;
    }
    return entries;
}

void checkShared(std::string_view text) {
    ValuesFile values;
    const std::optional<std::vector<Entry>> entries = readBoth(text, false, values);
    if (!entries) return;

    bool used[UNITS] = {};
    for (const Entry& entry : *entries) used[entry.unit] = true;
    Stores parsed(used);
    values.applyTo(parsed.at);
    Stores expected(used);
    for (const Entry& entry : *entries) {
        DiagnosticStore& store = *expected.at[entry.unit];
        for (std::int64_t k = 0; k < entry.count; ++k) {
            const std::int64_t value = valueAt(entry, k);
            const std::size_t index = static_cast<std::size_t>(entry.first - 1 + k);
            if (entry.bit) {
                store.bits[index] = static_cast<std::uint8_t>(value);
            } else {
                store.registers[index] = static_cast<std::int16_t>(value);
            }
        }
    }
    fuzzCheck(parsed.sameAs(expected), "stores differ from what the lines say");

    ValuesFile again;
    fuzzCheck(again.parse(exported([&parsed](std::FILE* out) {
        const DiagnosticStore* const* stores = parsed.at;
        ValuesFile::write(out, stores);
    })),
              "export not accepted");
    Stores roundTrip(used);
    again.applyTo(roundTrip.at);
    fuzzCheck(roundTrip.sameAs(parsed), "export and load do not round-trip");
}

void checkSeparate(std::string_view text) {
    ValuesFile values;
    const std::optional<std::vector<Entry>> entries = readBoth(text, true, values);
    if (!entries) return;

    ArrayStores parsed(*entries);
    parsed.apply(values);
    ArrayStores expected(*entries);
    for (const Entry& entry : *entries) {
        std::uint16_t* array = expected.at[entry.unit][entry.array].get();
        for (std::int64_t k = 0; k < entry.count; ++k) {
            array[entry.first - 1 + k] = static_cast<std::uint16_t>(valueAt(entry, k));
        }
    }
    fuzzCheck(parsed.sameAs(expected), "separate stores differ from what the lines say");

    ValuesFile again;
    fuzzCheck(again.parse(exportUnits(parsed), ValuesFile::Kinds::SEPARATE),
              "separate export not accepted");
    ArrayStores roundTrip(*entries);
    roundTrip.apply(again);
    fuzzCheck(roundTrip.sameAs(parsed), "separate export and load do not round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkShared(text);
    checkSeparate(text);
    return 0;
}
