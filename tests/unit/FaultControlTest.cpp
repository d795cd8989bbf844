/*
 * Exercises FaultControl, which turns request bodies and rule numbers into Change objects. A
 * Change's apply() edits a live FaultPlan and returns a ControlReply with a status and a JSON
 * body. Each test builds a plan through livePlan and applies changes to it. It then checks the
 * effect through plan.decide on a fixed read request and through the JSON listing that snapshot
 * and toJson produce. Rule numbers in bodies and paths count from 1, while FaultAction::rule and
 * ruleText use 0-based indexes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/faults/FaultPlan.h"
#include "app/http/FaultControl.h"

namespace {

// Laid out as the FaultPlan tests' request() helper builds a PDU: function code 3, start address
// 0, quantity 1, so it fits fc=3 rules.
const std::uint8_t READ[] = {3, 0, 0, 0, 1};

// Unit 1 by default, which a unit=9 rule never matches.
FaultAction decide(FaultPlan& plan, int unit = 1) { return plan.decide(unit, READ, sizeof READ); }

// A plan that allows changes, with the rules of its start-up.
std::unique_ptr<FaultPlan> livePlan(std::initializer_list<const char*> rules = {}) {
    FaultSettings settings;
    // A fixed seed keeps every draw of the plan repeatable between runs.
    settings.seed = 1;
    for (const char* text : rules) {
        FaultRule rule;
        // parse returns an empty string on success and the error text otherwise, so a mistyped
        // rule fails the calling test at once.
        EXPECT_EQ(FaultRule::parse(text, rule), "");
        settings.rules.push_back(rule);
    }
    auto plan = std::make_unique<FaultPlan>(settings);
    plan->allowChanges();
    return plan;
}

ControlReply add(FaultPlan& plan, std::string_view body,
                 SimulatorProtocol protocol = PROTOCOL_TCP) {
    // Parsing is kept apart from applying: a body that fails to parse still yields a Change, whose
    // apply returns the refusal, and the plan sees nothing until apply.
    FaultControl::Change change = FaultControl::parseAdd(body, protocol);
    return change.apply(plan);
}

std::string rulesJson(const FaultPlan& plan) {
    FaultControl::Snapshot snapshot;
    // Keys come out in alphabetical order with no spaces, and the tests compare the whole string
    // exactly, so renaming or reordering fields breaks them.
    FaultControl::snapshot(plan, snapshot);
    return FaultControl::toJson(snapshot);
}

TEST(FaultControl, AddedRuleFiresAndIsListedWithItsCounts) {
    const auto owner = livePlan({"unit=9:lose=request"});
    FaultPlan& plan = *owner;
    // Appended after the start-up rule, so it gets number 2 while its 0-based index, reported in
    // action.rule, is 1.
    const ControlReply added = add(plan, R"({"rule":"fc=3:exception=4"})");
    EXPECT_EQ(added.status, ControlReply::CREATED);
    EXPECT_EQ(added.body, R"({"number":2})");
    // Unit 1 skips the unit=9 rule, which is why its matched and fired counts stay 0 in the
    // listing below while rule 2 shows 1 and 1.
    const FaultAction action = decide(plan);
    EXPECT_EQ(action.kind, FaultAction::Kind::EXCEPTION);
    EXPECT_EQ(action.value, 4);
    EXPECT_EQ(action.rule, 1);
    EXPECT_STREQ(plan.ruleText(action.rule), "fc=3:exception=4");
    EXPECT_EQ(rulesJson(plan),
              R"({"delay_ms":{"max":0,"min":0},"rules":[)"
              R"({"enabled":true,"fired":0,"matched":0,"number":1,"rule":"unit=9:lose=request"},)"
              R"({"enabled":true,"fired":1,"matched":1,"number":2,"rule":"fc=3:exception=4"}]})");
}

TEST(FaultControl, PositionPutsTheRuleBeforeTheOneWithThatNumber) {
    const auto owner = livePlan({"fc=3:exception=4"});
    FaultPlan& plan = *owner;
    // Position 1 inserts before the rule now numbered 1, so the new rule takes number 1, the old
    // one becomes 2, and the new one decides first with exception 6.
    EXPECT_EQ(add(plan, R"({"rule":"fc=3:exception=6","position":1})").body, R"({"number":1})");
    EXPECT_EQ(decide(plan).value, 6);
    // Beyond the end: last.
    EXPECT_EQ(add(plan, R"({"rule":"fc=3:exception=7","position":9})").body, R"({"number":3})");
}

TEST(FaultControl, RemoveAndSwitchChangeWhatDecides) {
    const auto owner = livePlan({"fc=3:exception=4", "fc=3:exception=6"});
    FaultPlan& plan = *owner;
    // Disabling rule 1 lets the same request fall through to rule 2, value 6; re-enabling restores
    // value 4.
    EXPECT_EQ(FaultControl::parseSwitch("1", R"({"enabled":false})").apply(plan).status,
              ControlReply::OK);
    EXPECT_EQ(decide(plan).value, 6);
    EXPECT_EQ(FaultControl::parseSwitch("1", R"({"enabled":true})").apply(plan).status,
              ControlReply::OK);
    EXPECT_EQ(decide(plan).value, 4);
    // Taken just before the removal so that fired.rule refers to the rule about to be deleted.
    const FaultAction fired = decide(plan);
    EXPECT_EQ(FaultControl::parseRemove("1").apply(plan).status, ControlReply::OK);
    // What an observer reads after the lock is released is the text of the rule that fired,
    // though that rule is gone.
    EXPECT_STREQ(plan.ruleText(fired.rule), "fc=3:exception=4");
    EXPECT_EQ(decide(plan).value, 6);
    // Only the second start-up rule remains.
    EXPECT_EQ(plan.ruleCount(), 1U);
}

TEST(FaultControl, DelayTakesTheGrammarOfTheDelayOption) {
    const auto owner = livePlan();
    FaultPlan& plan = *owner;
    // A string gives MIN-MAX; a bare JSON number, as below, gives MIN equal to MAX, so 25 becomes
    // {25, 25}.
    EXPECT_EQ(FaultControl::parseDelay(R"({"delay":"200-400"})").apply(plan).status,
              ControlReply::OK);
    EXPECT_EQ(plan.delay(), (FaultRange{200, 400}));
    // With no rules the plan's own delay range is drawn for each request, so the held time lands
    // in 200-400.
    const std::uint32_t held = decide(plan).delayMs;
    EXPECT_GE(held, 200U);
    EXPECT_LE(held, 400U);
    EXPECT_EQ(FaultControl::parseDelay(R"({"delay":25})").apply(plan).status, ControlReply::OK);
    EXPECT_EQ(plan.delay(), (FaultRange{25, 25}));
}

TEST(FaultControl, RefusesWithAOneLineReasonAndChangesNothing) {
    // Each Change is parsed while the table is built, before any plan exists, and is applied later
    // to its own fresh plan.
    struct Case {
        const char* name;
        FaultControl::Change change;
        int status;
        const char* body;
    };
    // Malformed or out-of-range bodies get 400. A path that names no rule gets 404. The text is
    // "no such fault rule" when the path is not a number from 1 up. It is "no fault rule N is in
    // force" when the number is past the rules present, as 2 and 3 are with one rule.
    Case cases[] = {
        {"malformed", FaultControl::parseAdd("{\"rule\":", PROTOCOL_TCP), 400,
         R"({"error":"malformed JSON"})"},
        {"not an object", FaultControl::parseAdd("[1]", PROTOCOL_TCP), 400,
         R"({"error":"the body must be a JSON object"})"},
        {"no rule", FaultControl::parseAdd(R"({"rule":3})", PROTOCOL_TCP), 400,
         R"({"error":"\"rule\" must be the text of a fault rule"})"},
        // The texts of --fault.
        {"bad rule", FaultControl::parseAdd(R"({"rule":"fc=0:close"})", PROTOCOL_TCP), 400,
         R"({"error":"Invalid fault rule \"fc=0:close\": fc wants a function code 1-255 or a range such as 1-4"})"},
        {"not on UDP", FaultControl::parseAdd(R"({"rule":"close"})", PROTOCOL_UDP), 400,
         R"({"error":"Invalid fault rule \"close\": close needs a connection, and MODBUS UDP has none"})"},
        {"position 0", FaultControl::parseAdd(R"({"rule":"close","position":0})", PROTOCOL_TCP),
         400, R"({"error":"\"position\" must be a rule number from 1 up"})"},
        {"bad delay", FaultControl::parseDelay(R"({"delay":"400-200"})"), 400,
         R"({"error":"Invalid delay parameter"})"},
        {"delay too long", FaultControl::parseDelay(R"({"delay":100001})"), 400,
         R"({"error":"Invalid delay parameter"})"},
        {"negative delay", FaultControl::parseDelay(R"({"delay":-1})"), 400,
         R"({"error":"Invalid delay parameter"})"},
        {"switch no flag", FaultControl::parseSwitch("1", R"({"enabled":1})"), 400,
         R"({"error":"\"enabled\" must be true or false"})"},
        {"rule 0", FaultControl::parseRemove("0"), 404, R"({"error":"no such fault rule"})"},
        {"rule text", FaultControl::parseRemove("x"), 404, R"({"error":"no such fault rule"})"},
        {"rule not in force", FaultControl::parseRemove("2"), 404,
         R"({"error":"no fault rule 2 is in force"})"},
        {"switch not in force", FaultControl::parseSwitch("3", R"({"enabled":true})"), 404,
         R"({"error":"no fault rule 3 is in force"})"},
    };
    // Every case gets a new one-rule plan so that a change leaked by an earlier case cannot hide a
    // later one.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto owner = livePlan({"fc=3:exception=4"});
        FaultPlan& plan = *owner;
        // Comparing the listing before and after shows a refused change leaves rules, counts and
        // the delay untouched.
        const std::string before = rulesJson(plan);
        const ControlReply reply = c.change.apply(plan);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(rulesJson(plan), before);
    }
}

TEST(FaultControl, RefusesARuleBeyondTheReserveWithoutMovingTheRules) {
    const auto owner = livePlan();
    FaultPlan& plan = *owner;
    // Rules for unit 200 fill the list to exactly MAX_RULES entries.
    for (std::size_t i = 0; i < FaultPlan::MAX_RULES; ++i)
        ASSERT_EQ(add(plan, R"({"rule":"unit=200:close"})").status, ControlReply::CREATED);
    // Address of the first stored rule, kept to check the storage after the refusal.
    const FaultRule* first = &plan.ruleAt(0);
    const ControlReply refused = add(plan, R"({"rule":"fc=3:exception=4"})");
    EXPECT_EQ(refused.status, ControlReply::CONFLICT);
    EXPECT_EQ(refused.body, R"({"error":"at most 64 rules can be in force"})");
    EXPECT_EQ(plan.ruleCount(), FaultPlan::MAX_RULES);
    // The same address shows the refused add neither reallocated nor shifted the rule storage.
    EXPECT_EQ(&plan.ruleAt(0), first);
}

}  // namespace
