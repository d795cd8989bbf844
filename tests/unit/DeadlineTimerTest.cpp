/*
 * Checks DeadlineTimer and EarliestDeadline against a FakeClock that the tests set by hand and the
 * timer reads. Arming adds a millisecond count to the clock's reading, carrying nanoseconds into
 * seconds, and a timer counts as expired from its deadline on. The remaining and elapsed spans are
 * rounded and capped at 32 bits. setTimeLeft and setTimePassed place the clock relative to an
 * armed timer's deadline, so cases are written as spans rather than as absolute times. Other tests
 * check that the clock choice sticks, that the realtime fallback follows wall-clock jumps, and
 * that real sleeps outlast SIGALRM interruptions.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <array>
#include <cstdint>

#include "engine/DeadlineTimer.h"
#include "engine/EarliestDeadline.h"
#include "tests/unit/FakeClock.h"

namespace {

TEST(DeadlineTimer, ArmAddsDurationWithOneCarry) {
    struct Case {
        std::time_t sec;
        long nsec;
        std::uint64_t ms;
        std::int64_t wantSec;
        std::int64_t wantNsec;
    };
    // First case: 10.6 s plus 1500 ms is 12.1 s, and the 1.1 s of nanoseconds carries one second.
    // The last case adds UINT64_MAX ms, which is 18,446,744,073,709,551 s and 615 ms, to 0 s 1 ns,
    // so the seconds field must hold the whole quotient without wrapping.
    const Case cases[] = {
        {10, 600'000'000, 1500, 12, 100'000'000},
        {10, 0, 0, 10, 0},
        {10, 500'000'000, 500, 11, 0},  // lands exactly on the next second
        {10, 999'999'999, 1, 11, 999'999},
        {10, 999'999'999, 999, 11, 998'999'999},
        {5, 0, 5'000'000'000ULL, 5'000'005, 0},
        {0, 1, UINT64_MAX, 18'446'744'073'709'551LL, 615'000'001},
    };
    FakeClock clock;
    for (const Case& c : cases) {
        clock.set(c.sec, c.nsec);
        // Constructing with a count arms from the clock's current reading. deadline() returns the
        // absolute time, not the span.
        const timespec deadline = DeadlineTimer(c.ms).deadline();
        EXPECT_EQ(deadline.tv_sec, c.wantSec) << c.sec << "." << c.nsec << " + " << c.ms;
        EXPECT_EQ(deadline.tv_nsec, c.wantNsec) << c.sec << "." << c.nsec << " + " << c.ms;
    }
}

TEST(DeadlineTimer, ExpiresExactlyAtTheDeadline) {
    FakeClock clock(10, 600'000'000);
    DeadlineTimer timer(1500);
    clock.set(12, 99'999'999);
    // One nanosecond before 12.1 s the timer is still running. From 12.1 s on, the deadline itself
    // included, it reads as expired.
    EXPECT_FALSE(timer.isExpired());
    clock.set(12, 100'000'000);
    EXPECT_TRUE(timer.isExpired());
    clock.set(13, 0);
    EXPECT_TRUE(timer.isExpired());
    // isExpiredAt compares with the time it is given and ignores the clock, which is left at 13 s
    // here.
    EXPECT_TRUE(timer.isExpiredAt(timespec{12, 100'000'000}));
    EXPECT_FALSE(timer.isExpiredAt(timespec{11, 999'999'999}));
}

TEST(DeadlineTimer, NewTimersAndZeroArmingAreExpiredAtOnce) {
    FakeClock clock(50, 123);
    // A default-constructed timer reports expired without ever being armed.
    const DeadlineTimer fresh;
    EXPECT_TRUE(fresh.isExpired());
    DeadlineTimer timer(5000);
    // arm(0) rearms from the current reading, so the deadline equals now, and now already counts
    // as expired.
    timer.arm(0);
    EXPECT_TRUE(timer.isExpired());
    // The nonzero values show that remainingTimeval overwrites both fields rather than leaving
    // them as they were.
    timeval tv{99, 99};
    timer.remainingTimeval(&tv);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    EXPECT_EQ(timer.remainingMs(), 0U);
    EXPECT_EQ(timer.elapsedMs(), 0U);
}

// Puts the clock the given span before the timer's deadline (negative: after it).
void setTimeLeft(FakeClock& clock, const DeadlineTimer& timer, std::int64_t sec, long nsec) {
    const timespec deadline = timer.deadline();
    std::int64_t nowSec = deadline.tv_sec - sec;
    long nowNsec = deadline.tv_nsec - nsec;
    // Subtracting a span's nanoseconds can leave nowNsec outside 0..999,999,999, so whole seconds
    // are borrowed until it fits. Example: a deadline at x.100000000 with 3 s 999,999,700 ns left
    // gives -899,999,700, which becomes 100,000,300 with one more second taken off.
    while (nowNsec < 0) {
        nowNsec += 1'000'000'000;
        nowSec -= 1;
    }
    // Negative spans from setTimePassed add nanoseconds and can pass a whole second, hence the
    // upward carry.
    while (nowNsec >= 1'000'000'000) {
        nowNsec -= 1'000'000'000;
        nowSec += 1;
    }
    clock.set(static_cast<std::time_t>(nowSec), nowNsec);
}

// Negates both parts of the span, so a positive span puts the clock after the deadline.
void setTimePassed(FakeClock& clock, const DeadlineTimer& timer, std::int64_t sec, long nsec) {
    setTimeLeft(clock, timer, -sec, -nsec);
}

TEST(DeadlineTimer, RemainingTimevalRoundsWithoutCarry) {
    struct Case {
        std::int64_t leftSec;
        long leftNsec;
        long wantSec;
        long wantUsec;
    };
    // Nanoseconds round half up to the nearest microsecond, so 499 ns gives 0 and 500 ns gives 1.
    // The result is not carried into tv_sec, so 3 s 999,999,700 ns yields a tv_usec of exactly
    // 1,000,000. Any time at or past the deadline gives 0 s 0 µs.
    const Case cases[] = {
        {3, 999'999'700, 3, 1'000'000},  // rounds up to a full second of microseconds
        {3, 999'999'499, 3, 999'999},
        {0, 499, 0, 0},
        {0, 500, 0, 1},
        {2, 0, 2, 0},
        {0, 0, 0, 0},
        {0, -1, 0, 0},  // 1 ns past
        {-7, 0, 0, 0},
    };
    FakeClock clock;
    // Armed once for 100 s; only the clock moves between cases.
    const DeadlineTimer timer(100'000);
    for (const Case& c : cases) {
        setTimeLeft(clock, timer, c.leftSec, c.leftNsec);
        // The negative fields would reveal any case that leaves tv untouched.
        timeval tv{-5, -5};
        timer.remainingTimeval(&tv);
        EXPECT_EQ(tv.tv_sec, c.wantSec) << c.leftSec << " s " << c.leftNsec << " ns";
        EXPECT_EQ(tv.tv_usec, c.wantUsec) << c.leftSec << " s " << c.leftNsec << " ns";
    }
    timer.remainingTimeval(nullptr);  // does nothing
}

TEST(DeadlineTimer, RemainingMsRoundsToNearest) {
    struct Case {
        std::int64_t leftSec;
        long leftNsec;
        std::uint32_t want;
    };
    // Rounds half up to the nearest millisecond: 2.0004 s gives 2000, 2.0005 s gives 2001 and
    // 0.9995 s gives 1000. An exact or past deadline gives 0.
    const Case cases[] = {
        {2, 400'000, 2000}, {2, 500'000, 2001}, {0, 499'999, 0}, {0, 999'500'000, 1000},
        {0, 0, 0},          {99, 0, 99'000},    {0, -1, 0},      {-3, 0, 0},
    };
    FakeClock clock;
    const DeadlineTimer timer(100'000);
    for (const Case& c : cases) {
        setTimeLeft(clock, timer, c.leftSec, c.leftNsec);
        EXPECT_EQ(timer.remainingMs(), c.want) << c.leftSec << " s " << c.leftNsec << " ns";
    }
}

// elapsedMs mirrors remainingMs on the other side of the deadline. It stays 0 until the deadline
// is passed, then rounds half up, so 1.9994 s gives 1999 and 1.9995 s gives 2000.
TEST(DeadlineTimer, ElapsedMsCountsOnlyOncePassed) {
    struct Case {
        std::int64_t pastSec;
        long pastNsec;
        std::uint32_t want;
    };
    const Case cases[] = {
        {0, -1'000'000, 0},  // 1 ms ahead
        {0, 0, 0},           // exactly now
        {0, 1, 0},           // 1 ns past rounds to 0
        {0, 499'999, 0},    {0, 500'000, 1}, {1, 999'400'000, 1999}, {1, 999'500'000, 2000},
    };
    FakeClock clock;
    const DeadlineTimer timer(100'000);
    for (const Case& c : cases) {
        setTimePassed(clock, timer, c.pastSec, c.pastNsec);
        EXPECT_EQ(timer.elapsedMs(), c.want) << c.pastSec << " s " << c.pastNsec << " ns";
    }
}

TEST(DeadlineTimer, MillisecondResultsSaturateAt32Bits) {
    struct Case {
        std::int64_t sec;
        long nsec;
        std::uint32_t want;
    };
    // Spans around the largest 32-bit millisecond count, 4,294,967.295 s.
    const Case cases[] = {
        {4'294'967, 294'000'000, 4'294'967'294U}, {4'294'967, 295'400'000, 4'294'967'295U},
        {4'294'967, 295'600'000, 4'294'967'295U}, {4'294'967, 999'999'999, 4'294'967'295U},
        {4'294'968, 0, 4'294'967'295U},           {9'000'000'000'000'000LL, 0, 4'294'967'295U},
    };
    // Armed with UINT64_MAX ms from 0 s, the deadline lies about 1.8e16 s ahead. Even the 9e18 s
    // case therefore fits a signed 64-bit second on both sides of it; the later reading is about
    // 9.018e18 s.
    FakeClock clock(0, 0);
    const DeadlineTimer timer(UINT64_MAX);
    // At 4,294,967.2954 s the value rounds to the limit itself. At 4,294,967.2956 s it would round
    // one above the limit, so only the cap yields 4,294,967,295 there.
    for (const Case& c : cases) {
        setTimeLeft(clock, timer, c.sec, c.nsec);
        EXPECT_EQ(timer.remainingMs(), c.want) << c.sec << " s " << c.nsec << " ns ahead";
        setTimePassed(clock, timer, c.sec, c.nsec);
        EXPECT_EQ(timer.elapsedMs(), c.want) << c.sec << " s " << c.nsec << " ns behind";
    }
    clock.set(0, 0);
    // 5e9 ms counted from construction, with no clock movement, also caps at the 32-bit limit.
    EXPECT_EQ(DeadlineTimer(5'000'000'000ULL).remainingMs(), 4'294'967'295U);
}

TEST(DeadlineTimer, ChoosesMonotonicClockOnceForTheProcess) {
    FakeClock clock;
    // The first timer made here fixes the choice, and the test expects the monotonic clock while
    // that clock works.
    DeadlineTimer first(10);
    EXPECT_EQ(DeadlineTimer::selectedClock(), CLOCK_MONOTONIC);
    // A later failure of the monotonic clock does not change the choice.
    clock.failMonotonic();
    DeadlineTimer second(10);
    EXPECT_EQ(DeadlineTimer::selectedClock(), CLOCK_MONOTONIC);
}

TEST(DeadlineTimer, FallsBackToRealTimeClockAndFollowsWallClockChanges) {
    FakeClock clock(1000, 0);
    clock.failMonotonic();
    // With the monotonic clock failing, arming reads the realtime clock, and later expiry checks
    // keep reading it.
    DeadlineTimer timer(60'000);
    EXPECT_EQ(DeadlineTimer::selectedClock(), CLOCK_REALTIME);
    EXPECT_EQ(FakeClock::lastClockRead(), CLOCK_REALTIME);
    EXPECT_FALSE(timer.isExpired());
    EXPECT_EQ(FakeClock::lastClockRead(), CLOCK_REALTIME);
    // The wall clock is set forward by an hour: the deadline is now in the past.
    clock.set(4600, 0);
    EXPECT_TRUE(timer.isExpired());
    // Armed at 1000 s for 60 s, the deadline is 1060 s. At 4600 s it is 3540 s past, which is
    // 3,540,000 ms.
    EXPECT_EQ(timer.elapsedMs(), 3'540'000U);
}

// Real sleeps: a signal arriving meanwhile must not shorten them.
class InterruptedSleep : public ::testing::Test {
  protected:
    // Saves the previous SIGALRM action for TearDown and zeroes the static counter, which outlives
    // each test.
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler =
            &InterruptedSleep::onAlarm;  // no SA_RESTART: nanosleep fails with EINTR
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGALRM, &action, &previous_), 0);
        alarms = 0;
    }
    void TearDown() override {
        // The interval timer is stopped before the old action returns, so a last alarm cannot
        // reach the previous handler, which may be the default one that ends the process.
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }
    // SIGALRM every 20 ms from now on.
    static void startAlarms() {
        // The first expiry and the repeat interval are both 20 ms.
        itimerval every20ms{{0, 20'000}, {0, 20'000}};
        setitimer(ITIMER_REAL, &every20ms, nullptr);
    }
    static double monotonicMs() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Milliseconds as a double keep the fraction, so the 100 ms comparison is not cut short by
        // truncation.
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }
    // Written as a plain assignment rather than ++, since C++20 deprecates incrementing a volatile
    // object.
    static void onAlarm(int) { alarms = alarms + 1; }
    // volatile sig_atomic_t makes the handler's write and the test's read well defined. static
    // inline lets the static handler reach the counter without an instance.
    static inline volatile sig_atomic_t alarms = 0;
    struct sigaction previous_ {};
};

TEST_F(InterruptedSleep, SleepMsSleepsTheWholeDuration) {
    startAlarms();
    const double start = monotonicMs();
    // With an alarm every 20 ms, 100 ms of sleep is interrupted several times. The test still
    // requires at least two alarms and a full 100 ms measured on the monotonic clock.
    sleepMs(100);
    const double slept = monotonicMs() - start;
    EXPECT_GE(alarms, 2);
    EXPECT_GE(slept, 100.0);
}

TEST_F(InterruptedSleep, SleepUntilExpiredReachesTheDeadline) {
    DeadlineTimer timer(100);
    startAlarms();
    // The alarms start after arming, so they fall inside the wait.
    timer.sleepUntilExpired();
    EXPECT_GE(alarms, 2);
    EXPECT_TRUE(timer.isExpired());
    // Already passed: returns at once.
    timer.sleepUntilExpired();
    // A zero-length sleep also returns at once.
    sleepMs(0);
}

TEST(EarliestDeadline, KeepsTheEarliestOfferedWhateverTheOrder) {
    const timespec late{10, 500};
    const timespec early{10, 499};
    const timespec earlier{9, 999'999'999};
    EarliestDeadline none;
    // A null pointer is accepted and leaves nothing offered.
    none.offer(nullptr);
    EXPECT_FALSE(none.any());
    // The three orders put the earliest value first, in the middle and last. 10 s 499 ns and 10 s
    // 500 ns differ only in nanoseconds, while the earliest value wins on seconds.
    for (const auto& order : {std::array{late, early, earlier}, std::array{earlier, late, early},
                              std::array{early, earlier, late}}) {
        EarliestDeadline wake;
        for (const timespec& t : order) wake.offer(t);
        ASSERT_TRUE(wake.any());
        EXPECT_EQ(wake.deadline().tv_sec, earlier.tv_sec);
        EXPECT_EQ(wake.deadline().tv_nsec, earlier.tv_nsec);
    }
    // A timer offers its deadline.
    DeadlineTimer timer;
    // armFrom arms from the given time, not the clock. 9 s plus 1 ms is 9 s 1,000,000 ns, earlier
    // than late, so offering the timer's address replaces the earlier offer.
    timer.armFrom(timespec{9, 0}, 1);
    EarliestDeadline wake;
    wake.offer(late);
    wake.offer(&timer);
    EXPECT_EQ(wake.deadline().tv_sec, 9);
    EXPECT_EQ(wake.deadline().tv_nsec, 1'000'000);
}

}  // namespace
