#pragma once
// The misbehaviour asked for on the command line (--delay, --fault, --seed), as the fault
// injector that the transports ask once per request. The rules are tried in the order given
// and the first that fires decides; a rule that passes a request over leaves it to the next.
// A rule counts only the requests that reach it and fit its unit, fc and ref, so every=N and
// first=N count those. Every random choice (probabilities, delay ranges, junk bytes) comes
// from one generator seeded once: the same seed and the same requests give the same
// choices, which is what makes a failing run replayable.
//
// While it runs, the rules and the delay may be changed (the HTTP control API), by another
// thread while the service thread is kept out: the rules live in storage reserved for
// MAX_RULES, so a change never moves what decide() reads and decide() never allocates.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/SimulatorConfig.h"
#include "app/faults/FaultRule.h"
#include "engine/FaultInjector.h"

// xoshiro256** seeded through splitmix64: small, fast, and the same on every platform,
// which the standard engines' distributions are not.
class ReplayableRandom {
  public:
    explicit ReplayableRandom(std::uint64_t seed);
    std::uint64_t next();
    // Uniform in range.first..range.last; draws nothing for a range of one.
    std::uint32_t pick(const FaultRange& range);
    // True with chance probability (0..1).
    bool chance(double probability);

  private:
    std::uint64_t state[4] = {};
};

class FaultPlan final : public FaultInjector {
  public:
    // Rules in force at most while changes are allowed.
    static constexpr std::size_t MAX_RULES = 64;
    // The longest rule text a FAULT line shows while changes are allowed.
    static constexpr std::size_t MAX_SHOWN_TEXT = 1024;

    explicit FaultPlan(const FaultSettings& settings);

    // Allows the changes below; called once before serving. From then on ruleText() gives a
    // copy of the text that decide() made, so that an observer reading it after the service
    // lock is released never meets a rule removed in between.
    void allowChanges();

    // The rules in force, in the order tried, and what they did. Under the service lock.
    struct RuleState {
        bool enabled = true;
        // Requests that reached the rule and fitted it, and those it fired on.
        std::uint64_t fitted = 0;
        std::uint64_t fired = 0;
    };
    [[nodiscard]] std::size_t ruleCount() const { return rules.size(); }
    [[nodiscard]] const FaultRule& ruleAt(std::size_t index) const { return rules[index]; }
    [[nodiscard]] const RuleState& ruleState(std::size_t index) const { return states[index]; }
    [[nodiscard]] const FaultRange& delay() const { return delayMs; }

    // Changes, under the service lock, after allowChanges(). addRule puts rule before the
    // one at index (ruleCount(): last) and returns why it cannot ("" when done): only when
    // MAX_RULES are in force. The others return false for an index out of range.
    [[nodiscard]] std::string addRule(FaultRule rule, std::size_t index);
    [[nodiscard]] bool removeRule(std::size_t index);
    [[nodiscard]] bool enableRule(std::size_t index, bool enabled);
    void setDelay(const FaultRange& delay) { delayMs = delay; }

    FaultAction decide(int unit, const std::uint8_t pdu[], std::size_t length) override;
    void fillJunk(std::uint8_t bytes[], std::size_t length) override;
    [[nodiscard]] const char* ruleText(std::int32_t rule) const override;

    // A seed for a run without --seed: different from run to run, printed for a replay.
    static std::uint64_t chooseSeed();
    // Why rule cannot be had on protocol ("" when it can): a phrase for the error line.
    static std::string unsupportedOn(const FaultRule& rule, SimulatorProtocol protocol);
    // The references a request reads or writes, as the log lines count them (1-based):
    // up to two ranges (FC 23 has a read and a write range), each only once the PDU names it
    // in full (RequestSpan). Returns how many.
    static int requestReferences(const std::uint8_t pdu[], std::size_t length,
                                 FaultRange ranges[2]);

  private:
    // The references of the request being decided, read once for all the rules that ask.
    struct Touched {
        FaultRange ranges[2];
        int count = -1;  // not read yet
    };
    // Whether rule (at index) fits the request and fires on it; counts it when it fits.
    bool fires(std::size_t index, int unit, const std::uint8_t pdu[], std::size_t length,
               Touched& touched);
    void copyFiredText(const std::string& text);

    std::vector<FaultRule> rules;
    std::vector<RuleState> states;
    FaultRange delayMs;
    ReplayableRandom random;
    // allowChanges() was called: the text of the rule that fired last, as ruleText() gives it.
    bool changesAllowed = false;
    char firedText[MAX_SHOWN_TEXT + 1] = {};
};
