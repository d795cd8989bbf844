/*
 * Checks FaultRule::parse, which reads a rule of the form MATCH:ACTION into a FaultRule. It also
 * checks FaultPlan::unsupportedOn, which says whether a parsed rule's action can be carried by a
 * given transport. Valid texts are compared field by field against defaults that stand for
 * matching everything. Invalid texts are compared against the exact one-line error that parse
 * returns. Parsing does not look at the protocol, so a rule that parses can still be refused for a
 * transport. The control API repeats that refusal behind an "Invalid fault rule" prefix.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/faults/FaultPlan.h"
#include "app/faults/FaultRule.h"

namespace {

using Kind = FaultAction::Kind;
using Selector = FaultRule::Selector;

// Designated initializers name only the fields a case's text sets; everything else keeps the
// defaults below.
TEST(FaultRule, ValidRulesGiveTheirMatchAndAction) {
    // Fields left out match anything: every unit, function code and reference, every time.
    struct Case {
        const char* text;
        // Unit ids span 0-255, unit 0 included.
        FaultRange units{0, 255};
        // Function codes start at 1, as fc=0 is refused.
        FaultRange functions{1, 255};
        // True when the text has no ref item; references then keeps its full span.
        bool anyReference = true;
        // References are 1-based: a request at start address 98 names ref 99, and address 65535
        // names ref 65536.
        FaultRange references{1, 65536};
        // With no every, first or probability item the rule fires on every matching request,
        // leaving count at 0 and probability at 1.0.
        Selector selector = Selector::EVERY_REQUEST;
        std::uint64_t count = 0;
        double probability = 1.0;
        // NONE is the kind left by an action part that sets only a delay, as in
        // every=4294967295:delay=50.
        Kind kind = Kind::NONE;
        std::int32_t value = 0;
        // Set only by a delay item in the action part; when false, delayMs is not checked.
        bool ownDelay = false;
        FaultRange delay{};
    };
    // Numbers may be hex, as 0x10 for 16. Percentages divide by 100, so 12.5% gives 0.125.
    // every=4294967295 is the largest count, 2^32-1. A delay may share the action part with one
    // other action, as in delay=200,other-unit.
    const Case cases[] = {
        {.text = "unit=5,fc=3,ref=100-199,every=10:exception=4",
         .units = {5, 5},
         .functions = {3, 3},
         .anyReference = false,
         .references = {100, 199},
         .selector = Selector::EVERY_NTH,
         .count = 10,
         .kind = Kind::EXCEPTION,
         .value = 4},
        // No match part, with or without its colon: every request.
        {.text = "lose=request", .kind = Kind::LOSE_REQUEST},
        {.text = ":lose=reply", .kind = Kind::LOSE_REPLY},
        {.text = "fc=1-4,first=3:bad-checksum",
         .functions = {1, 4},
         .selector = Selector::FIRST_N,
         .count = 3,
         .kind = Kind::BAD_CHECKSUM},
        {.text = "probability=0.25:other-tid",
         .selector = Selector::PROBABILITY,
         .probability = 0.25,
         .kind = Kind::OTHER_TRANSACTION_ID},
        {.text = "probability=12.5%:other-unit",
         .selector = Selector::PROBABILITY,
         .probability = 0.125,
         .kind = Kind::OTHER_UNIT_ID},
        {.text = "ref=65536:cut=1024",
         .anyReference = false,
         .references = {65536, 65536},
         .kind = Kind::CUT_REPLY,
         .value = 1024},
        {.text = "unit=0-255:split=0", .kind = Kind::SPLIT_REPLY},
        {.text = "unit=0x10:junk=256,delay=0x10-100000",
         .units = {16, 16},
         .kind = Kind::JUNK_BEFORE,
         .value = 256,
         .ownDelay = true,
         .delay = {16, 100000}},
        {.text = "delay=200,other-unit",
         .kind = Kind::OTHER_UNIT_ID,
         .ownDelay = true,
         .delay = {200, 200}},
        {.text = "close", .kind = Kind::CLOSE_CONNECTION},
        {.text = "every=4294967295:delay=50",
         .selector = Selector::EVERY_NTH,
         .count = 4294967295U,
         .ownDelay = true,
         .delay = {50, 50}},
        {.text = "exception=255", .kind = Kind::EXCEPTION, .value = 255},
    };
    for (const Case& c : cases) {
        FaultRule rule;
        ASSERT_EQ(FaultRule::parse(c.text, rule), "") << c.text;
        // text is kept exactly as given, leading colon included.
        EXPECT_EQ(rule.text, c.text);
        EXPECT_EQ(rule.units, c.units) << c.text;
        EXPECT_EQ(rule.functions, c.functions) << c.text;
        EXPECT_EQ(rule.anyReference, c.anyReference) << c.text;
        EXPECT_EQ(rule.references, c.references) << c.text;
        EXPECT_EQ(rule.selector, c.selector) << c.text;
        EXPECT_EQ(rule.count, c.count) << c.text;
        EXPECT_DOUBLE_EQ(rule.probability, c.probability) << c.text;
        EXPECT_EQ(rule.kind, c.kind) << c.text;
        EXPECT_EQ(rule.value, c.value) << c.text;
        EXPECT_EQ(rule.ownDelay, c.ownDelay) << c.text;
        if (c.ownDelay) EXPECT_EQ(rule.delayMs, c.delay) << c.text;
    }
}

// Each message names the item and its allowed range. Whitespace, a missing '=', exponents and
// numbers too large to read are refused with that range message rather than some other error.
TEST(FaultRule, InvalidRulesSayWhatIsWrong) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Placement matters: exception=4,close fails as two actions, while exception=4:close fails
    // because exception sits in the match part.
    const Case cases[] = {
        {"", "no action"},
        {"unit=5:", "no action"},
        {"unit=5,:close", "empty item"},
        {"close,", "empty item"},
        {"unit=256:close", "unit wants a unit id 0-255 or a range such as 1-10"},
        {"unit=9-3:close", "unit wants a unit id 0-255 or a range such as 1-10"},
        {"unit=-1:close", "unit wants a unit id 0-255 or a range such as 1-10"},
        {"unit= 5:close", "unit wants a unit id 0-255 or a range such as 1-10"},
        {"unit:close", "unit wants a unit id 0-255 or a range such as 1-10"},
        {"unit=1,unit=2:close", "unit given twice"},
        {"fc=0:close", "fc wants a function code 1-255 or a range such as 1-4"},
        {"ref=0-10:close", "ref wants a reference 1-65536 or a range such as 100-199"},
        {"ref=65537:close", "ref wants a reference 1-65536 or a range such as 100-199"},
        {"every=0:close", "every wants a count 1-4294967295"},
        {"first=4294967296:close", "first wants a count 1-4294967295"},
        {"every=2,first=3:close", "only one of every, first and probability"},
        {"probability=1.01:close", "probability wants 0 to 1, or a percentage such as 25%"},
        {"probability=101%:close", "probability wants 0 to 1, or a percentage such as 25%"},
        {"probability=0.1.2:close", "probability wants 0 to 1, or a percentage such as 25%"},
        {"probability=1e-3:close", "probability wants 0 to 1, or a percentage such as 25%"},
        {"colour=red:close", "unknown match 'colour'"},
        {"exception=4:close", "'exception' is an action: it goes after the ':'"},
        {"every=3", "'every' is a match: it goes before the ':'"},
        {"explode", "unknown action 'explode'"},
        {"exception=0", "exception wants a code 1-255"},
        {"exception=256", "exception wants a code 1-255"},
        {"exception", "exception wants a code 1-255"},
        {"lose=both", "lose wants request or reply"},
        {"close=1", "close takes no value"},
        {"bad-checksum=yes", "bad-checksum takes no value"},
        {"cut=0", "cut wants a byte count 1-1024"},
        {"cut=1025", "cut wants a byte count 1-1024"},
        {"split=100001", "split wants a pause 0-100000 ms"},
        {"junk=257", "junk wants a byte count 1-256"},
        {"delay=5-4", "delay wants MS or MIN-MAX, 0-100000 ms"},
        {"delay=100001", "delay wants MS or MIN-MAX, 0-100000 ms"},
        {"delay=1,delay=2", "delay given twice"},
        {"exception=4,close", "one action only, besides delay"},
        {"lose=reply,delay=10", "lose and close leave no reply to delay"},
        {"delay=200,close", "lose and close leave no reply to delay"},
        {"unit=1:fc=3:close", "more than one ':'"},
        {"exception=99999999999999999999999", "exception wants a code 1-255"},
    };
    for (const Case& c : cases) {
        FaultRule rule;
        EXPECT_EQ(FaultRule::parse(c.text, rule), c.error) << c.text;
        // rule.text is filled even when parse fails.
        EXPECT_EQ(rule.text, c.text);
    }
}

// unsupportedOn returns an empty string when the transport can carry the action and otherwise a
// message naming the action's need and the transport.
TEST(FaultRule, ActionsThatATransportCannotHaveAreRefusedForIt) {
    struct Case {
        const char* text;
        SimulatorProtocol protocol;
        const char* error;  // "" when the transport can have it
    };
    // bad-checksum needs a CRC or LRC, so only RTU over TCP, RTU and ASCII allow it. other-tid
    // needs a transaction id, which only MODBUS/TCP and UDP carry. close needs a connection, so
    // UDP and RTU refuse it.
    const Case cases[] = {
        {"bad-checksum", PROTOCOL_TCP, "bad-checksum needs a CRC or LRC, and MODBUS/TCP has none"},
        {"bad-checksum", PROTOCOL_UDP, "bad-checksum needs a CRC or LRC, and MODBUS UDP has none"},
        {"bad-checksum", PROTOCOL_RTU_OVER_TCP, ""},
        {"bad-checksum", PROTOCOL_RTU, ""},
        {"bad-checksum", PROTOCOL_ASCII, ""},
        {"other-tid", PROTOCOL_TCP, ""},
        {"other-tid", PROTOCOL_UDP, ""},
        {"other-tid", PROTOCOL_RTU_OVER_TCP,
         "other-tid needs a transaction id, and RTU over TCP has none"},
        {"other-tid", PROTOCOL_RTU, "other-tid needs a transaction id, and Modbus RTU has none"},
        {"other-tid", PROTOCOL_ASCII,
         "other-tid needs a transaction id, and Modbus ASCII has none"},
        {"close", PROTOCOL_TCP, ""},
        {"close", PROTOCOL_RTU_OVER_TCP, ""},
        {"close", PROTOCOL_UDP, "close needs a connection, and MODBUS UDP has none"},
        {"close", PROTOCOL_RTU, "close needs a connection, and Modbus RTU has none"},
        {"other-unit", PROTOCOL_UDP, ""},
        {"split=10", PROTOCOL_ASCII, ""},
    };
    for (const Case& c : cases) {
        FaultRule rule;
        // Every text here parses, so a failure below comes from the transport check alone.
        ASSERT_EQ(FaultRule::parse(c.text, rule), "") << c.text;
        EXPECT_EQ(FaultPlan::unsupportedOn(rule, c.protocol), c.error)
            << c.text << " on " << c.protocol;
    }
}

}  // namespace
