// Values files (--load, --apply) through ValuesFile::parse, checked against a plain reading
// of the documented format written out again here:
//  - the file is accepted exactly when every line is, and a refused file names the first
//    bad line, with a one-line reason;
//  - an accepted file writes exactly what its lines say, later lines over earlier ones, and
//    touches no unit that no line names (those have no store: a write would crash);
//  - writing the stores out (ValuesFile::write, the export) and parsing that again gives
//    the same stores.
// The input is the file's text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

struct Entry {
    int unit;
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
std::optional<Entry> readLine(std::string_view line) {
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
    Entry entry{0, false, 0, 0, false, {}};
    if (fields.empty()) return entry;
    if (fields.size() < 4) return std::nullopt;
    const auto unit = number(fields[0]);
    if (!unit || *unit < 0 || *unit >= UNITS) return std::nullopt;
    entry.unit = static_cast<int>(*unit);
    if (fields[1] != "reg" && fields[1] != "bit") return std::nullopt;
    entry.bit = fields[1] == "bit";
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ValuesFile values;
    const bool accepted = values.parse(text);

    // The plain reading: line by line, up to the first refused one.
    std::vector<Entry> entries;
    int badLine = 0;
    int lineNumber = 0;
    for (std::string_view rest = text; !rest.empty() && badLine == 0;) {
        ++lineNumber;
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::optional<Entry> entry = readLine(rest.substr(0, end));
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
        return 0;
    }

    bool used[UNITS] = {};
    for (const Entry& entry : entries) used[entry.unit] = true;
    Stores parsed(used);
    values.applyTo(parsed.at);
    Stores expected(used);
    for (const Entry& entry : entries) {
        DiagnosticStore& store = *expected.at[entry.unit];
        for (std::int64_t k = 0; k < entry.count; ++k) {
            const std::int64_t value = entry.values[entry.fill ? 0 : static_cast<std::size_t>(k)];
            const std::size_t index = static_cast<std::size_t>(entry.first - 1 + k);
            if (entry.bit) {
                store.bits[index] = static_cast<std::uint8_t>(value);
            } else {
                store.registers[index] = static_cast<std::int16_t>(value);
            }
        }
    }
    fuzzCheck(parsed.sameAs(expected), "stores differ from what the lines say");

    // Export and read back.
    char* exported = nullptr;
    std::size_t exportedSize = 0;
    std::FILE* out = open_memstream(&exported, &exportedSize);
    fuzzCheck(out != nullptr, "no memory stream");
    ValuesFile::write(out, parsed.at);
    std::fclose(out);
    ValuesFile again;
    const bool reread = again.parse(std::string_view(exported, exportedSize));
    std::free(exported);
    fuzzCheck(reread, "export not accepted");
    Stores roundTrip(used);
    again.applyTo(roundTrip.at);
    fuzzCheck(roundTrip.sameAs(parsed), "export and load do not round-trip");
    return 0;
}
