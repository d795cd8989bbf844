#pragma once
// Fixed clock readings for the deadline timers. While a FakeClock lives, every timer reads
// its value instead of the system clock; the clock choice is forgotten on the way in and
// out, so the next timer construction probes again.

#include <ctime>

#include "engine/DeadlineTimer.h"

class FakeClock {
public:
    explicit FakeClock(std::time_t seconds = 1000, long nanoseconds = 0) {
        now_ = timespec{seconds, nanoseconds};
        monotonicFails_ = false;
        previous_ = DeadlineTimer::setClockReader(&FakeClock::read);
        DeadlineTimer::resetClockSelection();
    }
    ~FakeClock() {
        DeadlineTimer::setClockReader(previous_);
        DeadlineTimer::resetClockSelection();
    }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void set(std::time_t seconds, long nanoseconds) { now_ = timespec{seconds, nanoseconds}; }
    // Moves the clock forward by ms milliseconds.
    void advanceMs(long long ms) {
        long long ns = now_.tv_nsec + (ms % 1000) * 1'000'000;
        now_.tv_sec += static_cast<std::time_t>(ms / 1000 + ns / 1'000'000'000);
        now_.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    void failMonotonic() { monotonicFails_ = true; }
    // The clock of the most recent read.
    static clockid_t lastClockRead() { return lastClock_; }

private:
    static int read(clockid_t clock, timespec* ts) {
        lastClock_ = clock;
        if (clock == CLOCK_MONOTONIC && monotonicFails_) return -1;
        *ts = now_;
        return 0;
    }

    static inline timespec now_{};
    static inline bool monotonicFails_ = false;
    static inline clockid_t lastClock_ = CLOCK_MONOTONIC;
    DeadlineTimer::ClockReader previous_;
};
