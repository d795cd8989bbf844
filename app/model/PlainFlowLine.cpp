#include "app/model/PlainFlowLine.h"

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) { return isLetter(c) || isDigit(c) || c == '.' || c == '+' || c == '-'; }

std::size_t skipSpaces(std::string_view line, std::size_t at) {
    while (at < line.size() && line[at] == ' ') ++at;
    return at;
}

// The word at `at` (empty when there is none) and its end.
std::string_view word(std::string_view line, std::size_t& at) {
    const std::size_t start = at;
    while (at < line.size() && isWordChar(line[at])) ++at;
    return line.substr(start, at - start);
}

bool validKey(std::string_view key) {
    if (key.empty() || !isLetter(key.front())) return false;
    for (const char c : key) {
        if (!isLetter(c) && !isDigit(c)) return false;
    }
    return true;
}

// '-' starts a block entry or a plain word depending on what follows; a sign before a
// number is the case that matters here.
bool validValue(std::string_view value) {
    if (value.empty()) return false;
    if (value.front() != '-') return true;
    return value.size() > 1 && (isDigit(value[1]) || value[1] == '.');
}

bool isNullWord(std::string_view text) {
    return text == "null" || text == "Null" || text == "NULL";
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
        entry.key.column = at;
        entry.key.text = word(line, at);
        if (!validKey(entry.key.text) || line.substr(at, 2) != ": ") return false;
        at = skipSpaces(line, at + 1);
        entry.value.column = at;
        entry.value.text = word(line, at);
        if (!validValue(entry.value.text)) return false;
        entry.key.null = isNullWord(entry.key.text);
        entry.value.null = isNullWord(entry.value.text);
        if (entries != nullptr) entries->push_back(entry);
        at = skipSpaces(line, at);
        if (at >= line.size()) return false;
        if (line[at] == '}') break;
        if (line[at] != ',') return false;
    }
    close = at;
    at = skipSpaces(line, at + 1);
    return at == line.size() || (at + 1 == line.size() && line[at] == '\r');
}
