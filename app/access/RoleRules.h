#pragma once
// The --roles file: what each certificate role may do on MODBUS/TCP Security. One rule a
// line, five words separated by blanks; '#' starts a comment:
//
//   ROLE   ACCESS  UNITS   FUNCTIONS  REFERENCES
//   operator read  1-10    1-4        *
//   operator write 1       6,16       101-200
//   *        read  *       43         *
//
// ROLE is the role a client certificate names, or * for every master (with a role or
// without); ACCESS is read or write; UNITS a list of unit ids 0-255, FUNCTIONS of function
// codes 1-127, REFERENCES of references 1-65536 (the PDU address + 1, as the log lines and
// the trace show them), each a list like 1-10,17 or * for all. A request is allowed when one rule
// of its access covers its role, unit, function code and every address it touches; function 23
// needs a read rule for what it reads and a write rule for what it writes. Writing functions: 5, 6,
// 15, 16, 21, 22 (and 23's write part); all others read. Functions without addresses (7, 8, 11, 12,
// 17, 20, 21, 43) are judged on role, unit and code alone, and so is a part of a request too
// short to name its addresses (RequestSpan: a range needs start and quantity, the one address
// of 5, 6 and 22 its two bytes); the request processor refuses such a request anyway.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/units/UnitList.h"
#include "engine/RequestSpan.h"
#include "net/RolePolicy.h"

class RoleRules : public RolePolicy {
  public:
    static constexpr std::size_t MAX_RULES = 1024;
    static constexpr std::size_t REFERENCE_COUNT = 65536;

    // Reads the rules of file; "" or one line naming the file and what is wrong (without
    // a final '!').
    [[nodiscard]] std::string load(const char* file);
    // The rules of text; "" or "line N: why". On failure the rules are left as they were.
    [[nodiscard]] std::string parse(std::string_view text);
    [[nodiscard]] std::size_t size() const { return rules.size(); }

    [[nodiscard]] bool allows(const char* role, std::uint8_t unitId, const std::uint8_t pdu[],
                              std::size_t length) const override;

  private:
    struct Rule {
        std::string role;  // "*" for every master
        bool write = false;
        UnitList units;
        UnitList functions;
        std::bitset<REFERENCE_COUNT> references;
    };
    // Whether a rule of this access covers role, unit, function and the count PDU
    // addresses from start (count 0: no addresses).
    [[nodiscard]] bool covers(const char* role, bool write, std::uint8_t unitId,
                              std::uint8_t function, std::uint32_t start,
                              std::uint32_t count) const;
    // covers() for one part of a request.
    [[nodiscard]] bool coversPart(const char* role, bool write, std::uint8_t unitId,
                                  std::uint8_t function, const RequestSpan::Range& part) const;

    std::vector<Rule> rules;
};
