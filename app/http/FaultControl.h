#pragma once
// The --fault rules and the --delay while kelvro runs, for the HTTP control API:
//
//   GET    faults          {"delay_ms":{"min":0,"max":0},"rules":[{"number":1,
//                           "rule":"fc=3:exception=4","enabled":true,"matched":7,"fired":7}]}
//   POST   faults          {"rule":"unit=1:lose=reply"} or with "position":N (1-based, before
//                           the rule that has that number now; last when left out)
//   DELETE faults/N
//   PUT    faults/N        {"enabled":false}
//   PUT    faults/delay    {"delay":"200-400"} or {"delay":250}
//
// The rule and the delay have the grammar of --fault and --delay and are refused with the
// same texts. A request is read and checked first, without the plan (parse*), and then
// applied under the service lock (apply), which is held for no more than a few moves of a
// rule; the rules in force are copied out under the lock (snapshot) and written out after.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/SimulatorProtocol.h"
#include "app/faults/FaultPlan.h"
#include "app/faults/FaultRule.h"
#include "app/http/ControlReply.h"

class FaultControl {
  public:
    // The rules in force at one moment.
    struct Snapshot {
        struct Rule {
            std::string text;
            bool enabled = true;
            std::uint64_t matched = 0;
            std::uint64_t fired = 0;
        };
        FaultRange delayMs;
        std::vector<Rule> rules;
    };

    // A change asked for, checked; refused() when it is not to be applied.
    class Change {
      public:
        [[nodiscard]] bool refused() const { return !refusal.body.empty(); }
        [[nodiscard]] const ControlReply& refusalReply() const { return refusal; }
        // Under the service lock. The rule number is checked here, against the rules in force.
        ControlReply apply(FaultPlan& plan);

      private:
        friend class FaultControl;
        enum class Kind { ADD, REMOVE, SWITCH, DELAY };
        Kind kind = Kind::ADD;
        FaultRule rule;
        // 0-based; for ADD, SIZE_MAX: last.
        std::size_t index = SIZE_MAX;
        bool enabled = true;
        FaultRange delayMs;
        ControlReply refusal;
    };

    // protocol: the one served, whose needs a rule's action must meet (as on start-up).
    [[nodiscard]] static Change parseAdd(std::string_view body, SimulatorProtocol protocol);
    // ruleNumber: the path's N, 1-based.
    [[nodiscard]] static Change parseRemove(std::string_view ruleNumber);
    [[nodiscard]] static Change parseSwitch(std::string_view ruleNumber, std::string_view body);
    [[nodiscard]] static Change parseDelay(std::string_view body);

    // Under the service lock.
    static void snapshot(const FaultPlan& plan, Snapshot& into);
    static std::string toJson(const Snapshot& snapshot);
};
