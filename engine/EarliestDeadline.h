#pragma once
// The earliest of the deadlines a wait has to end for: a server offers each one that
// applies (idle time, a held reply, a handshake, a back-off, the cycle's end) and then
// waits until the earliest, or without limit when none was offered.

#include <ctime>

#include "engine/DeadlineTimer.h"

class EarliestDeadline {
  public:
    // Null offers nothing, so a caller can pass "the timer this waits for, if any".
    void offer(const DeadlineTimer* timer) {
        if (timer != nullptr) offer(timer->deadline());
    }
    void offer(const timespec& deadline) {
        if (!found || DeadlineTimer::isBefore(deadline, earliest)) {
            earliest = deadline;
            found = true;
        }
    }

    [[nodiscard]] bool any() const { return found; }
    // Only when any().
    [[nodiscard]] const timespec& deadline() const { return earliest; }

  private:
    timespec earliest{};
    bool found = false;
};
