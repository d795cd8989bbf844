// The JSON bodies of the fault control requests, through FaultControl's parse and apply on a
// plan that allows changes. Whatever the body, the reply is one line of JSON with a 2xx or
// 4xx status; a refusal changes nothing; an accepted rule is in force with the text given and
// an accepted delay is within what --delay takes.
// The input's first byte chooses the request (add, switch rule 1, delay); the rest is its body.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/http/FaultControl.h"
#include "app/http/JsonText.h"
#include "fuzz/FuzzSupport.h"

namespace {

// What a change may alter, compared cheaply (JSON is slow under the fuzzer's coverage).
std::string planState(const FaultPlan& plan) {
    std::string state =
        std::to_string(plan.delay().first) + "-" + std::to_string(plan.delay().last);
    for (std::size_t i = 0; i < plan.ruleCount(); ++i)
        state.append(plan.ruleState(i).enabled ? "\n+" : "\n-").append(plan.ruleAt(i).text);
    return state;
}

FaultPlan& plan() {
    static FaultPlan* const shared = [] {
        FaultSettings settings;
        FaultRule rule;
        fuzzCheck(FaultRule::parse("fc=3:exception=4", rule).empty(), "seed rule refused");
        settings.rules.push_back(rule);
        auto* created = new FaultPlan(settings);
        created->allowChanges();
        return created;
    }();
    return *shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    FaultPlan& faults = plan();
    // Keep the plan small: the capacity has a test of its own.
    while (faults.ruleCount() > 4) (void)faults.removeRule(faults.ruleCount() - 1);
    const std::string before = planState(faults);
    const std::size_t count = faults.ruleCount();

    const int request = data[0] % 3;
    FaultControl::Change change = request == 0   ? FaultControl::parseAdd(body, PROTOCOL_TCP)
                                  : request == 1 ? FaultControl::parseSwitch("1", body)
                                                 : FaultControl::parseDelay(body);
    const ControlReply reply = change.apply(faults);

    fuzzCheck(reply.status >= 200 && reply.status < 500, "status outside 2xx and 4xx");
    fuzzCheck(reply.body.find('\n') == std::string::npos, "reply of more than one line");
    nlohmann::json parsed;
    std::string why;
    fuzzCheck(JsonText::parseObject(reply.body, parsed, why), "reply is no JSON object");
    if (!reply.ok()) {
        fuzzCheck(parsed.contains("error") && parsed["error"].is_string(), "refusal without error");
        fuzzCheck(planState(faults) == before, "a refused change changed the plan");
        return 0;
    }
    if (request == 0) {
        fuzzCheck(faults.ruleCount() == count + 1, "an added rule is not in force");
        const std::size_t at = parsed["number"].get<std::size_t>() - 1;
        nlohmann::json asked;
        fuzzCheck(JsonText::parseObject(body, asked, why), "an unreadable body accepted");
        fuzzCheck(faults.ruleAt(at).text == asked["rule"].get<std::string>(),
                  "the rule in force has another text");
    } else if (request == 2) {
        fuzzCheck(faults.delay().first <= faults.delay().last &&
                      faults.delay().last <= FAULT_MAX_DELAY_MS,
                  "a delay --delay refuses accepted");
    }
    return 0;
}
