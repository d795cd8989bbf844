/*
 * Turns control requests about fault rules and the delay into Change values, which apply() then
 * carries out on a FaultPlan. snapshot() copies the plan out so that toJson() can format it. The
 * parse methods read only the body, the rule number and the protocol, never the plan, so only
 * apply() and snapshot() touch it.
 */
#include "app/http/FaultControl.h"

#include "app/http/JsonText.h"

namespace {

using Change = FaultControl::Change;

// The text that --delay's refusal prints.
constexpr std::string_view INVALID_DELAY = "Invalid delay parameter";

// Rule numbers are 1-based in the API and 0-based in the plan, so "3" gives index 2. A 0 is
// refused here, and parseFaultNumber is bounded by MAX_RULES.
bool parseRuleNumber(std::string_view text, std::size_t& index) {
    std::uint64_t number = 0;
    if (!parseFaultNumber(text, FaultPlan::MAX_RULES, number) || number == 0) return false;
    index = static_cast<std::size_t>(number - 1);
    return true;
}

nlohmann::json rangeJson(const FaultRange& range) {
    return {{"min", range.first}, {"max", range.last}};
}

ControlReply unknownRule(std::size_t index) {
    return ControlReply::error(ControlReply::NOT_FOUND,
                               "no fault rule " + std::to_string(index + 1) + " is in force");
}

// The body as an object, or false with the refusal.
bool readBody(std::string_view body, nlohmann::json& object, ControlReply& refusal) {
    std::string why;
    if (JsonText::parseObject(body, object, why)) return true;
    refusal = ControlReply::error(ControlReply::BAD_REQUEST, why);
    return false;
}

void refuse(ControlReply& refusal, std::string_view why) {
    refusal = ControlReply::error(ControlReply::BAD_REQUEST, why);
}

}  // namespace

Change FaultControl::parseAdd(std::string_view body, SimulatorProtocol protocol) {
    Change change;
    change.kind = Change::Kind::ADD;
    nlohmann::json object;
    if (!readBody(body, object, change.refusal)) return change;
    const auto text = object.find("rule");
    if (text == object.end() || !text->is_string()) {
        refuse(change.refusal, "\"rule\" must be the text of a fault rule");
        return change;
    }
    const auto position = object.find("position");
    if (position != object.end()) {
        // Only a non-negative integer passes is_number_unsigned, so -1 and 2.5 are refused as well
        // as 0.
        if (!position->is_number_unsigned() || position->get<std::uint64_t>() == 0 ||
            position->get<std::uint64_t>() > FaultPlan::MAX_RULES) {
            refuse(change.refusal, "\"position\" must be a rule number from 1 up");
            return change;
        }
        change.index = static_cast<std::size_t>(position->get<std::uint64_t>() - 1);
    }
    const std::string& given = text->get_ref<const std::string&>();
    // The check has two steps: the text must parse, then the rule must suit the protocol served.
    // Either refusal gets the same prefix.
    std::string why = FaultRule::parse(given, change.rule);
    if (why.empty()) why = FaultPlan::unsupportedOn(change.rule, protocol);
    // As --fault refuses it.
    if (!why.empty()) refuse(change.refusal, "Invalid fault rule \"" + given + "\": " + why);
    return change;
}

Change FaultControl::parseRemove(std::string_view ruleNumber) {
    Change change;
    change.kind = Change::Kind::REMOVE;
    if (!parseRuleNumber(ruleNumber, change.index))
        change.refusal = ControlReply::error(ControlReply::NOT_FOUND, "no such fault rule");
    return change;
}

Change FaultControl::parseSwitch(std::string_view ruleNumber, std::string_view body) {
    // The rule number's check and any refusal are kept; only the kind changes.
    Change change = parseRemove(ruleNumber);
    change.kind = Change::Kind::SWITCH;
    if (change.refused()) return change;
    nlohmann::json object;
    if (!readBody(body, object, change.refusal)) return change;
    const auto enabled = object.find("enabled");
    if (enabled == object.end() || !enabled->is_boolean()) {
        refuse(change.refusal, "\"enabled\" must be true or false");
        return change;
    }
    change.enabled = enabled->get<bool>();
    return change;
}

Change FaultControl::parseDelay(std::string_view body) {
    Change change;
    change.kind = Change::Kind::DELAY;
    nlohmann::json object;
    if (!readBody(body, object, change.refusal)) return change;
    const auto delay = object.find("delay");
    std::string text;
    // The delay may come as text or as a non-negative number. A number becomes its decimal text,
    // so 250 gives "250" and both forms go through the same range parse.
    if (delay != object.end() && delay->is_string()) {
        text = delay->get<std::string>();
    } else if (delay != object.end() && delay->is_number_unsigned()) {
        text = std::to_string(delay->get<std::uint64_t>());
    }
    if (!parseFaultRange(text, 0, FAULT_MAX_DELAY_MS, change.delayMs))
        refuse(change.refusal, INVALID_DELAY);
    return change;
}

ControlReply Change::apply(FaultPlan& plan) {
    // A refused change returns its reply without touching the plan.
    if (refused()) return refusal;
    switch (kind) {
        case Kind::ADD: {
            // A position past the end appends: with 2 rules, position 9 gives index 8, clamped to
            // 2, and the reply names rule 3.
            const std::size_t at = std::min(index, plan.ruleCount());
            // The rule is moved out of the change, so an ADD is applied once.
            const std::string why = plan.addRule(std::move(rule), at);
            // The text was valid, but the plan refused the rule, so the reply is 409.
            if (!why.empty()) return ControlReply::error(ControlReply::CONFLICT, why);
            return {ControlReply::CREATED, JsonText::dump(nlohmann::json{{"number", at + 1}})};
        }
        case Kind::REMOVE:
            if (!plan.removeRule(index)) return unknownRule(index);
            break;
        case Kind::SWITCH:
            if (!plan.enableRule(index, enabled)) return unknownRule(index);
            break;
        case Kind::DELAY:
            plan.setDelay(delayMs);
            break;
    }
    return {ControlReply::OK, "{}"};
}

void FaultControl::snapshot(const FaultPlan& plan, Snapshot& into) {
    into.delayMs = plan.delay();
    // The resize drops or overwrites any entries left from an earlier snapshot.
    into.rules.resize(plan.ruleCount());
    for (std::size_t i = 0; i < plan.ruleCount(); ++i) {
        const FaultPlan::RuleState& state = plan.ruleState(i);
        into.rules[i] = {plan.ruleAt(i).text, state.enabled, state.fitted, state.fired};
    }
}

std::string FaultControl::toJson(const Snapshot& snapshot) {
    nlohmann::json rules = nlohmann::json::array();
    for (std::size_t i = 0; i < snapshot.rules.size(); ++i) {
        const Snapshot::Rule& rule = snapshot.rules[i];
        // These are the 1-based positions that the remove and switch requests take.
        rules.push_back({{"number", i + 1},
                         {"rule", rule.text},
                         {"enabled", rule.enabled},
                         {"matched", rule.matched},
                         {"fired", rule.fired}});
    }
    return JsonText::dump({{"delay_ms", rangeJson(snapshot.delayMs)}, {"rules", rules}});
}
