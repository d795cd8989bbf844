#pragma once
// Keeps a clone's requests under a rate and within a total time: each request waits for its
// turn, 1/rate after the one before, and none starts once the time is up. The clock and the
// sleep are the caller's, so that tests run without waiting.

#include <cstdint>
#include <functional>

class ClonePacer {
  public:
    // Microseconds on a monotonic clock, and a sleep until such a time.
    using Clock = std::function<std::int64_t()>;
    using SleepUntil = std::function<void(std::int64_t)>;

    ClonePacer(double rate, std::int64_t timeLimitMs, Clock clock, SleepUntil sleepUntil);
    // The real clock (CLOCK_MONOTONIC) and nanosleep.
    ClonePacer(double rate, std::int64_t timeLimitMs);

    // Waits for the next request's turn. False when the time is up before it (nothing waited).
    [[nodiscard]] bool nextTurn();
    [[nodiscard]] bool timeUp() const { return expired; }
    [[nodiscard]] std::int64_t elapsedMs() const { return (clock() - started) / 1000; }
    [[nodiscard]] std::uint64_t requests() const { return turns; }

  private:
    Clock clock;
    SleepUntil sleepUntil;
    std::int64_t intervalUs;
    std::int64_t started;
    std::int64_t deadline;
    std::int64_t nextAt;
    std::uint64_t turns = 0;
    bool expired = false;
};
