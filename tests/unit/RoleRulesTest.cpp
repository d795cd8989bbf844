/*
 * Parses a text of rules with the columns role, access, units, functions and references, then asks
 * allows() whether a role may send a PDU to a unit. The cases show that a request passes only when
 * rules matching its role, unit and function cover every reference it reads and writes. A request
 * whose PDU is too short to name addresses is judged on its function code alone. A "*" role also
 * covers a master with no role. The parse tests check that errors name the failing line and that a
 * failed parse keeps the rules already loaded.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/access/RoleRules.h"

namespace {

using namespace std::string_view_literals;

// Rules of the shape the README shows, with a rule for every master.
const char RULES[] =
    "# role     access  units  functions  references\n"
    "operator   read    *      1-4        *\n"
    "operator   write   1      6,16       101-200   # a comment\r\n"
    "\n"
    "auditor    read    1-10   3          1-100\n"
    "engineer   write   *      15,23      1-16\n"
    "engineer   read    *      23         1-50\n"
    "*          read    *      43         *\n";

// One call to allows() and the verdict it must give.
struct Request {
    const char* role;  // null: a certificate without a role
    std::uint8_t unit;
    std::vector<std::uint8_t> pdu;
    bool allowed;
};

class RoleRulesTest : public ::testing::Test {
  protected:
    // An empty string means success. RULES holds comment lines, a blank line, a trailing comment
    // and a CRLF ending, so all of these must parse.
    void SetUp() override { ASSERT_EQ(rules.parse(RULES), ""); }
    RoleRules rules;
};

// References count from 1 at address + 1. For example, function 16 at 0x00C6 (198) with quantity 3
// touches 199-201, and 201 falls outside 101-200. At 0x00C5 it touches 198-200 and passes. For the
// auditor, 0x5F (95) with quantity 5 touches 96-100.
TEST_F(RoleRulesTest, RequestsAreJudgedOnRoleUnitFunctionAndEveryReferenceTouched) {
    const std::vector<Request> cases = {
        {"operator", 7, {3, 0x00, 0x00, 0x00, 0x7D}, true},   // any unit, any reference
        {"operator", 1, {6, 0x00, 0x64, 0x00, 0x07}, true},   // reference 101
        {"operator", 1, {6, 0x00, 0x63, 0x00, 0x07}, false},  // reference 100
        {"operator", 2, {6, 0x00, 0x64, 0x00, 0x07}, false},  // write rule is for unit 1
        {"operator", 1, {5, 0x00, 0x64, 0xFF, 0x00}, false},  // function 5 not listed
        // Registers 199-201: the last one is outside 101-200.
        {"operator", 1, {16, 0x00, 0xC6, 0x00, 0x03, 6, 0, 1, 0, 2, 0, 3}, false},
        {"operator", 1, {16, 0x00, 0xC5, 0x00, 0x03, 6, 0, 1, 0, 2, 0, 3}, true},
        {"auditor", 10, {3, 0x00, 0x5F, 0x00, 0x05}, true},  // references 96-100
        {"auditor", 10, {3, 0x00, 0x60, 0x00, 0x05}, false},  // 97-101
        {"auditor", 11, {3, 0x00, 0x00, 0x00, 0x01}, false},
        {"auditor", 1, {4, 0x00, 0x00, 0x00, 0x01}, false},
        // 23 reads 1-50 and writes 1-16: each part needs its rule.
        {"engineer", 3, {23, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x10, 0x20}, true},
        {"engineer", 3, {23, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00, 0x00, 0x10, 0x20}, false},
        {"engineer", 3, {23, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x11, 0x22}, false},
        {"engineer", 3, {15, 0x00, 0x00, 0x00, 0x10, 0x02, 0xFF, 0xFF}, true},
        {nullptr, 1, {43, 0x0E, 0x01, 0x00}, true},  // the * rule covers masters without a role
        {"auditor", 1, {43, 0x0E, 0x01, 0x00}, true},
        {nullptr, 1, {3, 0x00, 0x00, 0x00, 0x01}, false},
        {"Operator", 1, {3, 0x00, 0x00, 0x00, 0x01}, false},  // roles are case-sensitive
        {"operator", 1, {8, 0x00, 0x00, 0x12, 0x34}, false},  // no rule names function 8
        {"operator", 1, {3}, true},  // too short to name addresses: judged on its code
        {"operator", 1, {6, 0x00}, true},
        // The address bytes alone name the one register of 6 (and of 5 and 22).
        {"operator", 1, {6, 0x00, 0x63}, false},
        {"operator", 1, {6, 0x00, 0x64}, true},
    };
    // Every case has at least one PDU byte, so pdu[0] can be read for the message. A null role
    // prints as "(none)".
    for (const Request& request : cases) {
        EXPECT_EQ(rules.allows(request.role, request.unit, request.pdu.data(), request.pdu.size()),
                  request.allowed)
            << (request.role != nullptr ? request.role : "(none)") << " unit "
            << int{request.unit} << " function " << int{request.pdu[0]};
    }
}

TEST(RoleRulesParse, MalformedLinesAreNamedByNumberAndKeepTheRulesThatWereThere) {
    const struct {
        std::string_view text;
        const char* error;
    } cases[] = {
        {"a read * 3\n", "line 1: expected ROLE ACCESS UNITS FUNCTIONS REFERENCES"},
        {"# c\na read * 3 * extra\n", "line 2: expected ROLE ACCESS UNITS FUNCTIONS REFERENCES"},
        {"a modify * 3 *\n", "line 1: access must be read or write"},
        {"a read 256 3 *\n", "line 1: invalid unit list 256"},
        {"a read 2-1 3 *\n", "line 1: invalid unit list 2-1"},
        {"a read * 0 *\n", "line 1: invalid function list 0 (codes 1-127)"},
        {"a read * 128 *\n", "line 1: invalid function list 128 (codes 1-127)"},
        {"a read * 3 0\n", "line 1: invalid reference list 0"},
        {"a read * 3 65537\n", "line 1: invalid reference list 65537"},
        {"a read * 3 1,,2\n", "line 1: invalid reference list 1,,2"},
        {"a read * 3 *\n\0"sv, "line 2: a NUL character"},
    };
    for (const auto& c : cases) {
        RoleRules rules;
        ASSERT_EQ(rules.parse("kept read * 3 *\n"), "");
        EXPECT_EQ(rules.parse(c.text), c.error) << c.text;
        EXPECT_EQ(rules.size(), 1U);
    }
}

TEST(RoleRulesParse, TooManyRulesAreRefused) {
    std::string text;
    for (std::size_t i = 0; i <= RoleRules::MAX_RULES; ++i) text += "r read 1 3 1\n";
    RoleRules rules;
    EXPECT_EQ(rules.parse(text), "line 1025: more than 1024 rules");
}

}  // namespace
