#include "app/model/PlainFlowLine.h"

#include <array>
#include <cstdint>

namespace {

// What a character may be in a line's words; a table, as every byte of a large model
// passes through it.
enum : std::uint8_t { VALUE_CHAR = 1, KEY_CHAR = 2, KEY_START = 4, INNER_CHAR = 8 };

constexpr std::uint8_t classOf(std::size_t c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    std::uint8_t bits = 0;
    if (letter || digit || c == '.' || c == '+' || c == '-') bits |= VALUE_CHAR | INNER_CHAR;
    // Behaviours and reactions: "sine min=228 max=232", "when=1 running=1; fault=0".
    if (c == '=' || c == ';') bits |= INNER_CHAR;
    if (letter || digit) bits |= KEY_CHAR;
    if (letter) bits |= KEY_START;
    return bits;
}

constexpr std::array<std::uint8_t, 256> makeClasses() {
    std::array<std::uint8_t, 256> classes{};
    for (std::size_t c = 0; c < classes.size(); ++c) classes[c] = classOf(c);
    return classes;
}

constexpr std::array<std::uint8_t, 256> CLASSES = makeClasses();

bool is(char c, std::uint8_t kind) { return (CLASSES[static_cast<unsigned char>(c)] & kind) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t skipSpaces(std::string_view line, std::size_t at) {
    while (at < line.size() && line[at] == ' ') ++at;
    return at;
}

// The run of `kind` characters at `at`, which moves past it.
std::string_view span(std::string_view line, std::size_t& at, std::uint8_t kind) {
    const std::size_t start = at;
    while (at < line.size() && is(line[at], kind)) ++at;
    return line.substr(start, at - start);
}

// A value: a word, then more words after single blanks ("sine min=228 max=232"); blanks
// before the ',' or '}' are not part of it, as in YAML.
std::string_view valueSpan(std::string_view line, std::size_t& at) {
    const std::size_t start = at;
    if (at < line.size() && is(line[at], VALUE_CHAR)) {
        span(line, at, INNER_CHAR);
        while (at + 1 < line.size() && line[at] == ' ' && is(line[at + 1], INNER_CHAR)) {
            ++at;
            span(line, at, INNER_CHAR);
        }
    }
    return line.substr(start, at - start);
}

// '-' starts a block entry or a plain word depending on what follows; a sign before a
// number is the case that matters here.
bool validValue(std::string_view value) {
    if (value.empty()) return false;
    if (value.front() != '-') return true;
    return value.size() > 1 && (isDigit(value[1]) || value[1] == '.');
}

bool isNullWord(std::string_view text) {
    return text.size() == 4 && (text == "null" || text == "Null" || text == "NULL");
}

}  // namespace

bool PlainFlowLine::read(std::string_view line, std::size_t& brace, std::size_t& close,
                         std::vector<Entry>* entries) {
    if (line.size() > LONGEST_LINE) return false;
    std::size_t at = skipSpaces(line, 0);
    if (line.substr(at, 2) != "- ") return false;
    at = skipSpaces(line, at + 1);
    if (at >= line.size() || line[at] != '{') return false;
    brace = at;
    if (entries != nullptr) entries->clear();
    for (;;) {
        Entry entry;
        at = skipSpaces(line, at + 1);
        if (at >= line.size() || !is(line[at], KEY_START)) return false;
        entry.key.column = at;
        entry.key.text = span(line, at, KEY_CHAR);
        if (line.substr(at, 2) != ": ") return false;
        at = skipSpaces(line, at + 1);
        entry.value.column = at;
        entry.value.text = valueSpan(line, at);
        if (!validValue(entry.value.text)) return false;
        if (entries != nullptr) {
            entry.key.null = isNullWord(entry.key.text);
            entry.value.null = isNullWord(entry.value.text);
            entries->push_back(entry);
        }
        at = skipSpaces(line, at);
        if (at >= line.size()) return false;
        if (line[at] == '}') break;
        if (line[at] != ',') return false;
    }
    close = at;
    at = skipSpaces(line, at + 1);
    return at == line.size() || (at + 1 == line.size() && line[at] == '\r');
}
