#pragma once
// An absolute deadline on the process-wide clock, armed with a number of milliseconds
// from now and then asked whether it has passed or how much time is left. A plain value:
// it owns nothing and allocates nothing, so servers embed one per slave address and the
// serial port keeps them on the stack.
//
// The clock is chosen once per process, at the first construction of any timer: the
// monotonic clock when it can be read, otherwise the real-time clock (whose deadlines
// then move with the wall clock).

#include <sys/time.h>

#include <cstdint>
#include <ctime>

class DeadlineTimer {
  public:
    // Armed with 0 ms: the deadline is the current time, so the timer has already expired.
    DeadlineTimer();
    explicit DeadlineTimer(std::uint64_t ms);

    // Deadline = now + ms.
    void arm(std::uint64_t ms) { armFrom(readClock(), ms); }
    // Deadline = the given clock reading + ms; lets a caller arm many timers from one reading.
    // Inline with readClock(): the service path arms several timers per request.
    void armFrom(const timespec& now, std::uint64_t ms) {
        // ms / 1000 is below 2^54, so neither sum can overflow.
        seconds = now.tv_sec + static_cast<std::int64_t>(ms / 1000);
        nanoseconds = now.tv_nsec + static_cast<std::int64_t>(ms % 1000) * 1'000'000;
        if (nanoseconds >= 1'000'000'000) {  // both parts were below a second: one carry
            nanoseconds -= 1'000'000'000;
            seconds += 1;
        }
    }
    // True when the current time is at or past the deadline.
    [[nodiscard]] bool isExpired() const;
    // True when the given clock reading is at or past the deadline; lets a caller check
    // many timers against a single reading of readClock().
    [[nodiscard]] bool isExpiredAt(const timespec& now) const {
        return now.tv_sec > seconds || (now.tv_sec == seconds && now.tv_nsec >= nanoseconds);
    }
    // Time left, ready for select(); 0 s 0 us once passed, nothing done for null. The
    // microseconds are rounded without carrying into the seconds, so tv_usec can be
    // 1,000,000 in the last half microsecond of a second.
    void remainingTimeval(timeval* tv) const;
    // Time left in ms, rounded to nearest; 0 once passed; saturates at 4,294,967,295.
    [[nodiscard]] std::uint32_t remainingMs() const;
    // Time since the deadline in ms, rounded to nearest; 0 while it lies ahead or is
    // exactly now; saturates at 4,294,967,295.
    [[nodiscard]] std::uint32_t elapsedMs() const;
    // Sleeps until the deadline (returns at once if it has passed); signals do not cut it short.
    void sleepUntilExpired() const;

    // The absolute deadline on the selected clock.
    [[nodiscard]] timespec deadline() const { return timespec{seconds, nanoseconds}; }

    // True when clock reading a lies before b.
    [[nodiscard]] static bool isBefore(const timespec& a, const timespec& b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    }

    // The time from now to deadline for select(), 0 once it has passed; rounded up to whole
    // microseconds, so that a wait never ends just before its deadline.
    [[nodiscard]] static timeval timeUntil(const timespec& deadline, const timespec& now) {
        std::int64_t ns =
            (static_cast<std::int64_t>(deadline.tv_sec) - now.tv_sec) * 1'000'000'000 +
            (deadline.tv_nsec - now.tv_nsec);
        if (ns < 0) ns = 0;
        const std::int64_t us = (ns + 999) / 1000;
        return timeval{static_cast<time_t>(us / 1'000'000),
                       static_cast<suseconds_t>(us % 1'000'000)};
    }

    // One reading of the selected clock.
    [[nodiscard]] static timespec readClock() {
        timespec now{};
        clockReader(clockInUse, &now);
        return now;
    }
    // The clock all timers read: CLOCK_MONOTONIC or CLOCK_REALTIME once decided.
    [[nodiscard]] static clockid_t selectedClock();

    // Test seam. Every clock read of every timer, and the probe that picks the clock, goes
    // through one function with the signature of clock_gettime (the default). A test can
    // substitute fixed readings, and forget the clock choice so that the next construction
    // probes again. The program itself never calls these.
    using ClockReader = int (*)(clockid_t, timespec*);
    static ClockReader setClockReader(ClockReader reader);
    static void resetClockSelection();

  private:
    static void decideClock();
    // Every clock read goes through clockReader (the seam above); clockInUse is decided
    // once per process, at the first construction of any timer.
    static inline ClockReader clockReader = &::clock_gettime;
    static inline clockid_t clockInUse = CLOCK_MONOTONIC;

    // Same layout as a timespec.
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

// Sleeps for ms milliseconds, resuming after signals; 0 returns at once without a system call.
void sleepMs(std::uint64_t ms);
