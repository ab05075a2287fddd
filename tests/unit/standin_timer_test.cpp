// The stand-in's counted timer periods and its timeGetTime override.
#include "platform/posix/machine/kernel.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

namespace {

// Every timeBeginPeriod call raises the begin count, even a failed one. Only successful begins
// raise the active count, and each successful timeEndPeriod uses up one begin of the same period.
// Every check is relative to the starting values.
TEST(StandInTimerPeriods, ActiveIsBeginsMinusEndsAndEveryBeginIsCounted) {
    const int active = kwin::ActiveTimerPeriods();
    const int begins = kwin::TimerPeriodBeginCalls();

    EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(timeBeginPeriod(5), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));  // counted, not active
    // The begins of 1, 1 and 5 succeeded and 0 failed, so the active count rose by three.
    EXPECT_EQ(kwin::ActiveTimerPeriods(), active + 3);
    EXPECT_EQ(kwin::TimerPeriodBeginCalls(), begins + 4);

    EXPECT_EQ(timeEndPeriod(7), static_cast<MMRESULT>(TIMERR_NOCANDO));  // never begun
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(5), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(5), static_cast<MMRESULT>(TIMERR_NOCANDO));  // its one begin is used up
    // One begin of 1 is still unmatched, so one period stays active.
    EXPECT_EQ(kwin::ActiveTimerPeriods(), active + 1);
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(kwin::ActiveTimerPeriods(), active);
    // timeEndPeriod calls never raise the begin count.
    EXPECT_EQ(kwin::TimerPeriodBeginCalls(), begins + 4);
}

TEST(StandInClock, OverrideReplacesTheClockUntilCleared) {
    // The values include 0 and the largest DWORD, so the override covers the whole range and not
    // only nonzero times.
    for (DWORD value : {0u, 1234u, 0xFFFFFFFFu}) {
        kwin::SetTimeGetTimeOverride(value);
        EXPECT_EQ(timeGetTime(), value);
        EXPECT_EQ(timeGetTime(), value);  // it does not move by itself
    }
    // nullopt removes the override, and timeGetTime reads the real clock again.
    kwin::SetTimeGetTimeOverride(std::nullopt);
    DWORD before = timeGetTime();
    Sleep(20);
    DWORD elapsed = timeGetTime() - before;
    // The lower bound allows up to 5 ms less than the 20 ms slept; the upper bound only catches a
    // clock that does not track real time.
    EXPECT_GE(elapsed, 15u);
    EXPECT_LT(elapsed, 2000u);
}

}  // namespace
