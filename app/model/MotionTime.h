#pragma once
// A moment as the values that move see it: the caller reads its clocks once and passes the
// result, so the evaluator reads no clock and tests drive time exactly. Whole nanoseconds
// keep a run of centuries exact where seconds in a double would drift after weeks.

#include <time.h>

#include <cmath>
#include <cstdint>

struct MotionTime {
    static constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;

    // A steady clock (CLOCK_MONOTONIC): periods, delays and lags are measured on it.
    std::int64_t monotonic = 0;
    // The Unix time (CLOCK_REALTIME), only for the clock behaviour.
    std::int64_t unixTime = 0;

    // About 31 years: a longer period or delay is taken as this, which keeps sums exact.
    static constexpr std::int64_t MAX_SPAN_NS = 1'000'000'000'000'000'000;

    // A span in seconds as nanoseconds: 0 for what is not above 0 (or not a number).
    [[nodiscard]] static std::int64_t nanoseconds(double seconds) {
        const double ns = seconds * static_cast<double>(NS_PER_SECOND);
        if (!(ns > 0)) return 0;
        if (ns >= static_cast<double>(MAX_SPAN_NS)) return MAX_SPAN_NS;
        return std::llround(ns);
    }

    // Both clocks read now (vDSO calls, no system call on Linux).
    [[nodiscard]] static MotionTime now() {
        timespec steady{};
        timespec wall{};
        clock_gettime(CLOCK_MONOTONIC, &steady);
        clock_gettime(CLOCK_REALTIME, &wall);
        return {steady.tv_sec * NS_PER_SECOND + steady.tv_nsec,
                wall.tv_sec * NS_PER_SECOND + wall.tv_nsec};
    }

    // The moment ns nanoseconds later (earlier when negative), on both clocks.
    [[nodiscard]] MotionTime plus(std::int64_t ns) const { return {monotonic + ns, unixTime + ns}; }
};
