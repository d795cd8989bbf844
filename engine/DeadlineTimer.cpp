#include "engine/DeadlineTimer.h"

#include <cerrno>

namespace {

constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
constexpr std::int64_t NS_PER_MS = 1'000'000;
constexpr std::int64_t NS_PER_US = 1'000;
constexpr std::uint64_t MS_PER_SECOND = 1'000;

// Largest whole-second part that still fits a 32-bit millisecond result, and the
// millisecond part allowed on top of it: 4,294,967 s + 295 ms = 4,294,967,295 ms.
constexpr std::int64_t MAX_WHOLE_SECONDS = 4'294'967;
constexpr std::int64_t MAX_MS_AT_MAX_SECONDS = 295;
constexpr std::uint32_t SATURATED_MS = 4'294'967'295U;

// Process-wide clock choice, made once by the first timer construction. Plain variables:
// the program is single-threaded and decides this while building its server.
bool clockDecided = false;

// A difference of two clock readings, split into whole seconds and 0..999,999,999 ns.
struct Span {
    std::int64_t seconds;
    std::int64_t nanoseconds;
};

Span difference(const timespec& later, const timespec& earlier) {
    Span span{later.tv_sec - earlier.tv_sec, later.tv_nsec - earlier.tv_nsec};
    if (span.nanoseconds < 0) {
        span.nanoseconds += NS_PER_SECOND;
        span.seconds -= 1;
    }
    return span;
}

// Whole milliseconds of a non-negative span, rounded to nearest, saturated at 32 bits.
std::uint32_t roundedMs(const Span& span) {
    const std::int64_t ms = (span.nanoseconds + NS_PER_MS / 2) / NS_PER_MS;  // 0..1000
    if (span.seconds > MAX_WHOLE_SECONDS ||
        (span.seconds == MAX_WHOLE_SECONDS && ms > MAX_MS_AT_MAX_SECONDS)) {
        return SATURATED_MS;
    }
    return static_cast<std::uint32_t>(span.seconds * 1000 + ms);
}

// nanosleep with the request doubling as remainder, so an interrupted sleep resumes with
// what is left. Any other failure ends the sleep early.
void sleepFully(timespec request) {
    while (nanosleep(&request, &request) == -1 && errno == EINTR) {
    }
}

}  // namespace

void DeadlineTimer::decideClock() {
    if (clockDecided) return;
    timespec probe{};
    clockInUse = clockReader(CLOCK_MONOTONIC, &probe) == 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
    clockDecided = true;
}

DeadlineTimer::DeadlineTimer() : DeadlineTimer(0) {}

DeadlineTimer::DeadlineTimer(std::uint64_t ms) {
    decideClock();
    arm(ms);
}

clockid_t DeadlineTimer::selectedClock() { return clockInUse; }

DeadlineTimer::ClockReader DeadlineTimer::setClockReader(ClockReader reader) {
    const ClockReader previous = clockReader;
    clockReader = reader;
    return previous;
}

void DeadlineTimer::resetClockSelection() {
    clockDecided = false;
    clockInUse = CLOCK_MONOTONIC;
}

bool DeadlineTimer::isExpired() const { return isExpiredAt(readClock()); }

void DeadlineTimer::remainingTimeval(timeval* tv) const {
    if (tv == nullptr) return;
    const Span left = difference(deadline(), readClock());
    if (left.seconds < 0) {
        tv->tv_sec = 0;
        tv->tv_usec = 0;
        return;
    }
    tv->tv_sec = left.seconds;
    tv->tv_usec = (left.nanoseconds + NS_PER_US / 2) / NS_PER_US;
}

std::uint32_t DeadlineTimer::remainingMs() const {
    const Span left = difference(deadline(), readClock());
    if (left.seconds < 0) return 0;
    return roundedMs(left);
}

std::uint32_t DeadlineTimer::elapsedMs() const {
    const Span past = difference(readClock(), deadline());
    if (past.seconds < 0 || (past.seconds == 0 && past.nanoseconds == 0)) return 0;
    return roundedMs(past);
}

void DeadlineTimer::sleepUntilExpired() const {
    const Span left = difference(deadline(), readClock());
    if (left.seconds < 0) return;
    sleepFully(timespec{left.seconds, left.nanoseconds});
}

void sleepMs(std::uint64_t ms) {
    if (ms == 0) return;
    sleepFully(timespec{static_cast<time_t>(ms / MS_PER_SECOND),
                        static_cast<long>(ms % MS_PER_SECOND) * NS_PER_MS});
}
