// --roles files through RoleRules::parse, and requests judged by the rules read.
// Input: byte 0 picks the master's role (no role, "operator" or "*" taken literally), byte 1
// is the unit id, byte 2 the PDU's length (1..8), bytes 3..10 the PDU; the rest is the
// rules file's text. Checked: a refused text names a line that exists and leaves the
// rules before it in place; an accepted one holds one rule per line with words; adding
// rules for every master never takes a permission away, and rules that allow everything
// allow every request (every function code 1..127).

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/access/RoleRules.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr std::size_t HEADER = 11;
constexpr std::string_view ALLOW_ALL = "\n* read * * *\n* write * * *\n";

// Lines with a word before any '#'.
std::size_t ruleLines(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) ++count;
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return count;
}

std::size_t lineCount(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
           (text.empty() || text.back() == '\n' ? 0 : 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < HEADER) return 0;
    const char* roles[] = {nullptr, "operator", "*"};
    const char* role = roles[data[0] % 3];
    const std::uint8_t unit = data[1];
    const std::size_t pduLength = 1 + data[2] % 8;
    const std::uint8_t* pdu = data + 3;
    const std::string_view text(reinterpret_cast<const char*>(data + HEADER), size - HEADER);

    RoleRules rules;
    fuzzCheck(rules.parse("before read 1 3 1").empty(), "a plain rule refused");
    const std::string why = rules.parse(text);
    if (!why.empty()) {
        fuzzCheck(why.rfind("line ", 0) == 0, "a refusal names no line");
        const std::size_t line = std::stoul(why.substr(5));
        fuzzCheck(line >= 1 && line <= lineCount(text), "a refusal names a line out of range");
        fuzzCheck(rules.size() == 1, "a refused text changed the rules before it");
        return 0;
    }
    fuzzCheck(rules.size() == ruleLines(text), "not one rule per line with words");
    const bool allowed = rules.allows(role, unit, pdu, pduLength);

    RoleRules more;
    fuzzCheck(more.parse(std::string(text) + std::string(ALLOW_ALL)).empty(),
              "rules for everyone refused after an accepted text");
    // Function codes past 127 are not requests: no rule can allow them.
    const bool request = pdu[0] >= 1 && pdu[0] <= 127;
    fuzzCheck(more.allows(role, unit, pdu, pduLength) == request,
              "rules for everyone judged a request wrongly");
    fuzzCheck(!allowed || more.allows(role, unit, pdu, pduLength), "more rules took a right away");

    RoleRules none;
    fuzzCheck(none.parse("# nothing\n").empty() && !none.allows(role, unit, pdu, pduLength),
              "no rules allowed a request");
    return 0;
}
