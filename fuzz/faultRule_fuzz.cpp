// --fault rules through FaultRule::parse, then through a FaultPlan: a rule is refused with
// a reason, or accepted with every field inside the bounds the syntax promises; the same
// text parses the same way twice; and the plan built from an accepted rule only ever
// answers with that rule's action and a delay from its range, on requests made of the
// input's own bytes.
// The input is the rule's text.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/faults/FaultPlan.h"
#include "app/faults/FaultRule.h"
#include "fuzz/FuzzSupport.h"

namespace {

using Kind = FaultAction::Kind;

bool inside(const FaultRange& range, std::uint32_t min, std::uint32_t max) {
    return range.first >= min && range.first <= range.last && range.last <= max;
}

// The value bounds of each action, as the syntax gives them.
bool valueInBounds(Kind kind, std::int32_t value) {
    switch (kind) {
        case Kind::EXCEPTION:
            return value >= 1 && value <= 255;
        case Kind::CUT_REPLY:
            return value >= 1 && value <= 1024;
        case Kind::SPLIT_REPLY:
            return value >= 0 && value <= 100000;
        case Kind::JUNK_BEFORE:
            return value >= 1 && value <= 256;
        case Kind::NONE:
        case Kind::LOSE_REQUEST:
        case Kind::LOSE_REPLY:
        case Kind::BAD_CHECKSUM:
        case Kind::OTHER_TRANSACTION_ID:
        case Kind::OTHER_UNIT_ID:
        case Kind::CLOSE_CONNECTION:
            return value == 0;
    }
    return false;
}

void checkAccepted(const FaultRule& rule) {
    fuzzCheck(inside(rule.units, 0, 255), "unit range out of bounds");
    fuzzCheck(inside(rule.functions, 1, 255), "fc range out of bounds");
    fuzzCheck(inside(rule.references, 1, 65536), "ref range out of bounds");
    fuzzCheck(rule.probability >= 0.0 && rule.probability <= 1.0, "probability beyond 0..1");
    const bool counted = rule.selector == FaultRule::Selector::EVERY_NTH ||
                         rule.selector == FaultRule::Selector::FIRST_N;
    fuzzCheck(!counted || (rule.count >= 1 && rule.count <= UINT32_MAX), "count out of bounds");
    fuzzCheck(rule.kind != Kind::NONE || rule.ownDelay, "a rule without an action");
    fuzzCheck(valueInBounds(rule.kind, rule.value), "action value out of bounds");
    if (rule.ownDelay) {
        fuzzCheck(inside(rule.delayMs, 0, FAULT_MAX_DELAY_MS), "delay out of bounds");
        fuzzCheck(rule.kind != Kind::LOSE_REQUEST && rule.kind != Kind::LOSE_REPLY &&
                      rule.kind != Kind::CLOSE_CONNECTION,
                  "a delay where no reply is sent");
    }
    for (const SimulatorProtocol protocol :
         {PROTOCOL_RTU, PROTOCOL_ASCII, PROTOCOL_TCP, PROTOCOL_UDP, PROTOCOL_RTU_OVER_TCP}) {
        const bool refused = !FaultPlan::unsupportedOn(rule, protocol).empty();
        const bool mbap = protocol == PROTOCOL_TCP || protocol == PROTOCOL_UDP;
        const bool stream = protocol == PROTOCOL_TCP || protocol == PROTOCOL_RTU_OVER_TCP;
        const bool expected = (rule.kind == Kind::BAD_CHECKSUM && mbap) ||
                              (rule.kind == Kind::OTHER_TRANSACTION_ID && !mbap) ||
                              (rule.kind == Kind::CLOSE_CONNECTION && !stream);
        fuzzCheck(refused == expected, "transport check differs from the action's needs");
    }
}

// Requests cut from the input's bytes, each asked of a plan with the rule and a global
// delay: whatever decides is the rule with its action, or nothing with the global delay.
void checkPlan(const FaultRule& rule, const std::uint8_t* data, std::size_t size) {
    FaultSettings settings;
    settings.enabled = true;
    settings.seed = size;
    settings.delayMs = {7, 9};
    settings.rules.push_back(rule);
    FaultPlan plan(settings);
    fuzzCheck(plan.ruleText(0) == rule.text, "rule text not kept");
    for (std::size_t at = 0; at + 1 < size; at += 3) {
        const int unit = data[at];
        const std::uint8_t* pdu = data + at + 1;
        const std::size_t length = std::min<std::size_t>(size - at - 1, 12);
        const FaultAction action = plan.decide(unit, pdu, length);
        if (action.rule == -1) {
            fuzzCheck(action.kind == Kind::NONE && inside({action.delayMs, action.delayMs}, 7, 9),
                      "no rule fired, yet not the global delay");
            continue;
        }
        fuzzCheck(action.rule == 0, "a rule that does not exist fired");
        fuzzCheck(rule.units.contains(static_cast<std::uint32_t>(unit)) &&
                      rule.functions.contains(pdu[0]),
                  "fired on a unit or function code outside the rule");
        fuzzCheck(action.kind == rule.kind && action.value == rule.value, "another action");
        const FaultRange delay = rule.ownDelay ? rule.delayMs : settings.delayMs;
        const bool silent = rule.kind == Kind::LOSE_REQUEST || rule.kind == Kind::LOSE_REPLY ||
                            rule.kind == Kind::CLOSE_CONNECTION;
        fuzzCheck(silent ? action.delayMs == 0
                         : inside({action.delayMs, action.delayMs}, delay.first, delay.last),
                  "delay outside its range");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FaultRule rule;
    const std::string error = FaultRule::parse(text, rule);
    fuzzCheck(rule.text == text, "rule text not kept");
    FaultRule again;
    fuzzCheck(FaultRule::parse(text, again) == error, "the same text parsed differently");
    if (!error.empty()) return 0;
    checkAccepted(rule);
    checkPlan(rule, data, size);
    return 0;
}
