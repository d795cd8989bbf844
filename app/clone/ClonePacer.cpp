/*
 * Spaces requests on a monotonic microsecond clock. Each granted turn sets the earliest start of
 * the next one interval later. The deadline is fixed at construction and refuses any turn that
 * would start at or after it.
 */
#include "app/clone/ClonePacer.h"

#include <cerrno>
#include <ctime>
#include <utility>

namespace {

constexpr std::int64_t US_PER_S = 1000000;

std::int64_t monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * US_PER_S + now.tv_nsec / 1000;
}

void sleepUntilUs(std::int64_t at) {
    const timespec until{static_cast<time_t>(at / US_PER_S), (at % US_PER_S) * 1000};
    // The sleep is absolute and is restarted after a signal; clock_nanosleep returns the error
    // number instead of setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace

ClonePacer::ClonePacer(double rate, std::int64_t timeLimitMs, Clock clockNow,
                       SleepUntil sleepUntilAt)
    : clock(std::move(clockNow)),
      sleepUntil(std::move(sleepUntilAt)),
      intervalUs(static_cast<std::int64_t>(static_cast<double>(US_PER_S) / rate)),
      started(clock()),
      deadline(started + timeLimitMs * 1000),
      nextAt(started) {}

ClonePacer::ClonePacer(double rate, std::int64_t timeLimitMs)
    : ClonePacer(rate, timeLimitMs, monotonicUs, sleepUntilUs) {}

bool ClonePacer::nextTurn() {
    // Refused without sleeping when the next turn falls at or after the deadline: rate 2 and 1000
    // ms give turns at 0 and 500000 us, and then nextAt 1000000 equals the deadline.
    if (expired || nextAt >= deadline) {
        expired = true;
        return false;
    }
    if (clock() < nextAt) sleepUntil(nextAt);
    const std::int64_t now = clock();
    if (now >= deadline) {
        expired = true;
        return false;
    }
    // Counted from when this one starts: a slow reply does not earn a burst after it.
    nextAt = now + intervalUs;
    ++turns;
    return true;
}
