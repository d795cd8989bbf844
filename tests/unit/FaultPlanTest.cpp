#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "app/faults/FaultPlan.h"

namespace {

using Kind = FaultAction::Kind;

FaultSettings settings(std::initializer_list<const char*> rules, std::uint64_t seed = 1,
                       FaultRange delay = {}) {
    FaultSettings faults;
    faults.enabled = true;
    faults.seed = seed;
    faults.delayMs = delay;
    for (const char* text : rules) {
        FaultRule rule;
        EXPECT_EQ(FaultRule::parse(text, rule), "") << text;
        faults.rules.push_back(rule);
    }
    return faults;
}

// A request PDU: function code, start address (0-based) and quantity.
std::vector<std::uint8_t> request(std::uint8_t fc, unsigned start = 0, unsigned quantity = 1) {
    return {fc, static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
            static_cast<std::uint8_t>(quantity >> 8), static_cast<std::uint8_t>(quantity)};
}

FaultAction decide(FaultPlan& plan, int unit, const std::vector<std::uint8_t>& pdu) {
    return plan.decide(unit, pdu.data(), pdu.size());
}

// Which rule decided each of count identical requests ('-' for none), as a string.
std::string firings(FaultPlan& plan, int count, int unit = 1,
                    const std::vector<std::uint8_t>& pdu = request(3)) {
    std::string seen;
    for (int i = 0; i < count; ++i) {
        const FaultAction action = decide(plan, unit, pdu);
        seen += action.rule < 0 ? '-' : static_cast<char>('0' + action.rule);
    }
    return seen;
}

TEST(FaultPlan, EveryNthAndFirstNCountOnlyTheRequestsThatFit) {
    FaultPlan every(settings({"fc=3,every=3:exception=4"}));
    std::string seen;
    for (int i = 0; i < 9; ++i) {
        // FC 4 requests in between do not fit and are not counted.
        EXPECT_EQ(decide(every, 1, request(4)).rule, -1);
        seen += decide(every, 1, request(3)).rule == 0 ? 'x' : '.';
    }
    EXPECT_EQ(seen, "..x..x..x");

    FaultPlan first(settings({"first=2:lose=request"}));
    EXPECT_EQ(firings(first, 5), "00---");
}

TEST(FaultPlan, FirstRuleThatFiresDecidesAndLaterRulesCountOnlyWhatReachesThem) {
    FaultPlan plan(settings({"unit=1:exception=2", "every=2:exception=3"}));
    std::string seen;
    for (const int unit : {1, 2, 1, 2, 1, 2, 2}) {
        const FaultAction action = decide(plan, unit, request(3));
        seen += action.rule < 0 ? '-' : static_cast<char>('0' + action.rule);
        if (action.rule >= 0) EXPECT_EQ(action.value, action.rule == 0 ? 2 : 3);
    }
    // Rule 1 sees only unit 2's requests: it fires on the second and the fourth of them.
    EXPECT_EQ(seen, "0-010-1");
    EXPECT_STREQ(plan.ruleText(1), "every=2:exception=3");
    EXPECT_STREQ(plan.ruleText(2), "");
    EXPECT_STREQ(plan.ruleText(-1), "");
}

TEST(FaultPlan, ReferenceRangeMatchesRequestsThatOverlapIt) {
    FaultPlan plan(settings({"ref=100-199:close"}));
    struct Case {
        std::vector<std::uint8_t> pdu;
        bool fires;
    };
    const Case cases[] = {
        {request(3, 98, 1), false},                       // ref 99
        {request(3, 98, 2), true},                        // refs 99-100
        {request(1, 198, 10), true},                      // refs 199-208
        {request(16, 199, 3), false},                     // refs 200-202
        {request(6, 99, 0x1234), true},                   // one register, ref 100
        {request(15, 150, 0), true},                      // a quantity of 0 still names ref 151
        {{8, 0, 0, 0xA5, 0x37}, false},                   // diagnostics: no references
        {{3, 0, 99}, false},                              // too short to name its quantity
        {{6, 0, 99}, true},                               // the address alone names ref 100
        {{23, 0, 99, 0, 1}, true},                        // its read range alone names ref 100
        {{23, 0, 0, 0, 1, 0, 120, 0, 1, 2, 0, 0}, true},  // writes ref 121
        {{23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decide(plan, 1, c.pdu).rule == 0, c.fires)
            << "fc " << int{c.pdu[0]} << " length " << c.pdu.size();
    }
}

TEST(FaultPlan, SameSeedGivesTheSameChoices) {
    const auto run = [](std::uint64_t seed) {
        FaultPlan plan(
            settings({"fc=3,probability=0.5:exception=4", "fc=3:delay=0-1000"}, seed, {5, 7}));
        std::string trail;
        for (int i = 0; i < 200; ++i) {
            const FaultAction action = decide(plan, 1, request(i % 3 == 0 ? 4 : 3));
            trail += std::to_string(action.rule) + "/" + std::to_string(action.delayMs) + " ";
        }
        std::uint8_t junk[11];
        plan.fillJunk(junk, sizeof junk);
        for (const std::uint8_t byte : junk) trail += std::to_string(byte) + ",";
        return trail;
    };
    EXPECT_EQ(run(42), run(42));
    EXPECT_NE(run(42), run(43));
}

// The draws of one seed, written out: a change to the generator or to the order in which
// rules, probabilities and delays draw breaks the replay of every recorded run.
TEST(FaultPlan, OneSeedGivesTheseDrawsInThisOrder) {
    FaultPlan plan(settings({"fc=3,probability=0.5:exception=4", "probability=0.5:delay=100-199"},
                            42, {5, 9}));
    struct Draw {
        std::uint8_t fc;
        std::int32_t rule;
        std::uint32_t delayMs;
    };
    // fc 3 meets rule 0 first; fc 4 only rule 1. -1: no rule fired, the --delay range holds.
    const Draw draws[] = {
        {3, 0, 7},  {4, -1, 8}, {3, -1, 9}, {3, -1, 5},  {4, -1, 8}, {3, 1, 193},
        {4, -1, 6}, {3, -1, 8}, {3, 0, 5},  {4, 1, 115}, {3, 0, 8},  {4, 1, 184},
    };
    for (std::size_t i = 0; i < std::size(draws); ++i) {
        const FaultAction action = decide(plan, 1, request(draws[i].fc));
        EXPECT_EQ(action.rule, draws[i].rule) << "request " << i;
        EXPECT_EQ(action.delayMs, draws[i].delayMs) << "request " << i;
    }
}

TEST(FaultPlan, ProbabilityFiresAboutAsOftenAsAsked) {
    for (const double probability : {0.0, 0.25, 1.0}) {
        FaultSettings faults = settings({"lose=reply"}, 7);
        faults.rules[0].selector = FaultRule::Selector::PROBABILITY;
        faults.rules[0].probability = probability;
        FaultPlan plan(faults);
        int fired = 0;
        for (int i = 0; i < 4000; ++i) fired += decide(plan, 1, request(3)).rule == 0;
        EXPECT_NEAR(fired / 4000.0, probability, 0.03) << probability;
        if (probability == 0.0 || probability == 1.0)
            EXPECT_EQ(fired, static_cast<int>(4000 * probability));
    }
}

TEST(FaultPlan, DelaysStayInTheirRangeAndARuleDelayReplacesTheGlobalOne) {
    FaultPlan plan(settings(
        {"unit=2:delay=300-302", "unit=3:exception=4", "unit=4:lose=reply", "unit=5:close"}, 9,
        {10, 12}));
    std::set<std::uint32_t> global;
    std::set<std::uint32_t> own;
    for (int i = 0; i < 300; ++i) {
        global.insert(decide(plan, 1, request(3)).delayMs);
        own.insert(decide(plan, 2, request(3)).delayMs);
    }
    EXPECT_EQ(global, (std::set<std::uint32_t>{10, 11, 12}));
    EXPECT_EQ(own, (std::set<std::uint32_t>{300, 301, 302}));
    // A rule without a delay of its own keeps --delay; a lost reply or a close has nothing
    // to hold.
    const FaultAction exception = decide(plan, 3, request(3));
    EXPECT_EQ(exception.kind, Kind::EXCEPTION);
    EXPECT_GE(exception.delayMs, 10U);
    EXPECT_LE(exception.delayMs, 12U);
    EXPECT_EQ(decide(plan, 4, request(3)).delayMs, 0U);
    EXPECT_EQ(decide(plan, 5, request(3)).delayMs, 0U);

    FaultPlan fixed(settings({}, 9, {0, 0}));
    const FaultAction none = decide(fixed, 1, request(3));
    EXPECT_EQ(none.kind, Kind::NONE);
    EXPECT_EQ(none.delayMs, 0U);
    EXPECT_EQ(none.rule, -1);
}

}  // namespace
