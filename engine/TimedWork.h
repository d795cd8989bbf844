#pragma once
// Work of the application that falls due at times of its own while the server waits for
// masters (a reaction delayed by seconds, values written into an image for other
// processes). Each transport's wait ends at the nearest due time as well, the server runs
// the work, and the wait goes on for what is left of it: a cycle still ends only as it
// would without the work, and nothing sleeps or polls.
//
// Runs on the service thread, between requests, never inside one.

#include <ctime>

class TimedWork {
  public:
    virtual ~TimedWork() = default;

    // When the work is next due, on DeadlineTimer's clock; false while nothing is waiting.
    [[nodiscard]] virtual bool nextDue(timespec& due) const = 0;
    // Does what is due at now (a reading of DeadlineTimer's clock at or after nextDue).
    virtual void runDue(const timespec& now) = 0;

  protected:
    TimedWork() = default;
    TimedWork(const TimedWork&) = default;
    TimedWork& operator=(const TimedWork&) = default;
};
