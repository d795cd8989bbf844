#pragma once
// A moment as the values that move see it: the caller reads its clocks once and passes the
// result, so the evaluator reads no clock and tests drive time exactly. Whole nanoseconds
// keep a run of centuries exact where seconds in a double would drift after weeks.

#include <cstdint>

struct MotionTime {
    static constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;

    // A steady clock (CLOCK_MONOTONIC): periods, delays and lags are measured on it.
    std::int64_t monotonic = 0;
    // The Unix time (CLOCK_REALTIME), only for the clock behaviour.
    std::int64_t unixTime = 0;

    // The moment ns nanoseconds later (earlier when negative), on both clocks.
    [[nodiscard]] MotionTime plus(std::int64_t ns) const { return {monotonic + ns, unixTime + ns}; }
};
