/*
 * Loads the rules of the --roles file and answers, for each request, whether a certificate role
 * may carry it out. parse() reads the text a line at a time into Rule records, each holding a unit
 * set, a function-code set and a 65536-bit reference set, and swaps them in only when every line
 * is valid. allows() splits the PDU with RequestSpan into its read and write parts and asks
 * covers() about each. A part passes only when a single rule covers all of its addresses.
 */
#include "app/access/RoleRules.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/units/RangeList.h"

namespace {

constexpr int MAX_FUNCTION_CODE = 127;

// The words of a line, blanks between them, up to a '#'.
std::vector<std::string_view> splitWords(std::string_view line) {
    const std::size_t comment = line.find('#');
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
        const std::size_t begin = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') ++at;
        if (at > begin) words.push_back(line.substr(begin, at - begin));
    }
    return words;
}

// "*" or a list like 1-100,201 of references (1-based): the bit of each set.
bool parseReferences(std::string_view text, std::bitset<RoleRules::REFERENCE_COUNT>& references) {
    if (text == "*") {
        references.set();
        return true;
    }
    // References are 1-based and the bits are 0-based: 101-200 sets bits 100 to 199, which are the
    // PDU addresses 100 to 199.
    return RangeList::parse(text, 1, static_cast<std::uint32_t>(RoleRules::REFERENCE_COUNT),
                            [&](std::uint32_t first, std::uint32_t last) {
                                for (std::uint32_t reference = first; reference <= last;
                                     ++reference)
                                    references.set(reference - 1);
                            });
}

bool parseUnits(std::string_view text, UnitList& list) {
    // "*" stands for every unit id, 0 to 255.
    return list.parse(text == "*" ? "0-255" : text);
}

std::string lineError(std::size_t number, const std::string& why) {
    return "line " + std::to_string(number) + ": " + why;
}

}  // namespace

std::string RoleRules::load(const char* file) {
    std::ifstream in(file, std::ios::binary);
    // The file is read whole and in binary, so line ends stay as written and splitWords() drops
    // the carriage returns. errno still holds the cause of the failed open here.
    if (!in) return std::string("Cannot read roles file ") + file + ": " + std::strerror(errno);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string why = parse(text.str());
    if (!why.empty()) return std::string("Invalid roles file ") + file + ", " + why;
    return {};
}

std::string RoleRules::parse(std::string_view text) {
    std::vector<Rule> parsed;
    std::size_t number = 0;
    while (!text.empty()) {
        // Every line counts toward the number, blank and comment lines included, so a message
        // names the line as an editor shows it.
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.find('\0') != std::string_view::npos) return lineError(number, "a NUL character");
        const std::vector<std::string_view> words = splitWords(line);
        if (words.empty()) continue;
        if (words.size() != 5)
            return lineError(number, "expected ROLE ACCESS UNITS FUNCTIONS REFERENCES");
        // This is checked before the new rule is added, so the 1025th rule is the one refused.
        if (parsed.size() == MAX_RULES)
            return lineError(number, "more than " + std::to_string(MAX_RULES) + " rules");
        Rule& rule = parsed.emplace_back();
        rule.role = std::string(words[0]);
        if (words[1] != "read" && words[1] != "write")
            return lineError(number, "access must be read or write");
        rule.write = words[1] == "write";
        if (!parseUnits(words[2], rule.units))
            return lineError(number, "invalid unit list " + std::string(words[2]));
        const std::string_view functions = words[3] == "*" ? "1-127" : words[3];
        // UnitList accepts 0 to 255, so the codes it takes outside 1-127 (0 and 128 to 255) are
        // refused here. "*" stands for 1-127.
        bool functionsValid = rule.functions.parse(functions) && !rule.functions.contains(0);
        for (int code = MAX_FUNCTION_CODE + 1; code < UnitList::UNIT_COUNT; ++code)
            functionsValid = functionsValid && !rule.functions.contains(code);
        if (!functionsValid)
            return lineError(number,
                             "invalid function list " + std::string(words[3]) + " (codes 1-127)");
        if (!parseReferences(words[4], rule.references))
            return lineError(number, "invalid reference list " + std::string(words[4]));
    }
    // On any error return, parsed is dropped, so a failed parse keeps the previous rules.
    rules = std::move(parsed);
    return {};
}

bool RoleRules::covers(const char* role, bool write, std::uint8_t unitId, std::uint8_t function,
                       std::uint32_t start, std::uint32_t count) const {
    for (const Rule& rule : rules) {
        if (rule.write != write || !rule.units.contains(unitId) ||
            !rule.functions.contains(function))
            continue;
        // A "*" rule also matches a master with no role (null). Any other rule needs an equal role
        // string.
        if (rule.role != "*" && (role == nullptr || rule.role != role)) continue;
        // Addresses past the last one do not exist: the request processor refuses them.
        const std::uint32_t end = std::min<std::uint32_t>(start + count, REFERENCE_COUNT);
        bool all = true;
        for (std::uint32_t address = start; all && address < end; ++address)
            all = rule.references.test(address);
        if (all) return true;
    }
    return false;
}

bool RoleRules::coversPart(const char* role, bool write, std::uint8_t unitId, std::uint8_t function,
                           const RequestSpan::Range& part) const {
    // A part too short to name its addresses is judged on the code alone (the request
    // processor refuses it anyway).
    return covers(role, write, unitId, function, part.named ? part.start : 0U,
                  part.named ? part.quantity : 0U);
}

bool RoleRules::allows(const char* role, std::uint8_t unitId, const std::uint8_t pdu[],
                       std::size_t length) const {
    const RequestSpan span = RequestSpan::decode(pdu, length);
    // With no address part, as for function 43, the request is judged on role, unit and code
    // alone, under the access that span.writes gives.
    if (!span.read.present && !span.write.present)
        return covers(role, span.writes, unitId, span.function, 0, 0);
    // Function 23 needs both: a read rule for what it reads, a write rule for what it writes.
    return (!span.read.present || coversPart(role, false, unitId, span.function, span.read)) &&
           (!span.write.present || coversPart(role, true, unitId, span.function, span.write));
}
