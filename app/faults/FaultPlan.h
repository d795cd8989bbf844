#pragma once
// The misbehaviour asked for on the command line (--delay, --fault, --seed), as the fault
// injector that the transports ask once per request. The rules are tried in the order given
// and the first that fires decides; a rule that passes a request over leaves it to the next.
// A rule counts only the requests that reach it and fit its unit, fc and ref, so every=N and
// first=N count those. Every random choice (probabilities, delay ranges, junk bytes) comes
// from one generator seeded once: the same seed and the same requests give the same
// choices, which is what makes a failing run replayable.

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
    explicit FaultPlan(const FaultSettings& settings);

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

    std::vector<FaultRule> rules;
    // Requests that reached each rule and fitted it.
    std::vector<std::uint64_t> fitted;
    FaultRange delayMs;
    ReplayableRandom random;
};
