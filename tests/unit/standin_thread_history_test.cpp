// The stand-in's record of threads, and what TerminateThread does to a
// thread's stack here.
#include "platform/posix/machine/kernel.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

namespace {

DWORD WINAPI ReturnAtOnce(LPVOID) { return 0; }
DWORD WINAPI SleepLong(LPVOID) {
    Sleep(60000);
    return 0;
}

// Three threads are created in this order. The first is created suspended, gets its priority, then
// resumes. The second is set above normal while running and is then terminated with code 3. The
// third keeps its default priority. The history must list them in creation order, with matching
// ids.
TEST(StandInThreadHistory, RecordsPrioritySuspensionAndHowEachThreadEnded) {
    // Records from earlier tests are cleared, so indexes 0 to 2 are exactly the three threads
    // created here.
    kwin::ResetThreadHistory();
    DWORD ids[3] = {};
    HANDLE suspended = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, CREATE_SUSPENDED, &ids[0]);
    // The priority is set while CREATE_SUSPENDED still holds the thread, which is what
    // prioritySetWhileSuspended must show.
    ASSERT_TRUE(SetThreadPriority(suspended, THREAD_PRIORITY_TIME_CRITICAL));
    ResumeThread(suspended);
    HANDLE running = CreateThread(nullptr, 0, SleepLong, nullptr, 0, &ids[1]);
    ASSERT_TRUE(SetThreadPriority(running, THREAD_PRIORITY_ABOVE_NORMAL));
    HANDLE plain = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, &ids[2]);
    // Without this, SleepLong would keep the thread alive for 60 s, far beyond the 5000 ms wait
    // below.
    ASSERT_TRUE(TerminateThread(running, 3));
    HANDLE all[] = {suspended, running, plain};
    // With bWaitAll TRUE, WAIT_OBJECT_0 means all three handles are signaled, so every record is
    // expected to say finished.
    ASSERT_EQ(WaitForMultipleObjects(3, all, TRUE, 5000), WAIT_OBJECT_0);

    auto history = kwin::ThreadHistory();
    ASSERT_EQ(history.size(), 3u);
    struct Expected {
        int priority;
        bool setWhileSuspended;
        bool terminated;
    };
    // The third thread never had SetThreadPriority called, so the history must show
    // THREAD_PRIORITY_NORMAL for it.
    const Expected expected[] = {{THREAD_PRIORITY_TIME_CRITICAL, true, false},
                                 {THREAD_PRIORITY_ABOVE_NORMAL, false, true},
                                 {THREAD_PRIORITY_NORMAL, false, false}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(history[i].threadId, ids[i]);
        EXPECT_EQ(history[i].priority, expected[i].priority);
        EXPECT_EQ(history[i].prioritySetWhileSuspended, expected[i].setWhileSuspended);
        EXPECT_EQ(history[i].terminated, expected[i].terminated);
        EXPECT_TRUE(history[i].finished);
    }
    for (HANDLE thread : all) CloseHandle(thread);
    // The reset comes after the handles are closed, and afterwards the history must be empty.
    kwin::ResetThreadHistory();
    EXPECT_TRUE(kwin::ThreadHistory().empty());
}

TEST(StandInThreadHistory, RunningThreadIsNotFinished) {
    kwin::ResetThreadHistory();
    HANDLE thread = CreateThread(nullptr, 0, SleepLong, nullptr, 0, nullptr);
    // The history is read right after creation, while the thread sits in its 60 s Sleep, so it is
    // neither finished nor terminated.
    auto history = kwin::ThreadHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(history[0].finished);
    EXPECT_FALSE(history[0].terminated);
    // Ends the thread so it does not outlive the test; these return values are not checked.
    TerminateThread(thread, 0);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
}

// started is set by the thread once its own event exists; never is never set, so the thread stays
// blocked until it is terminated.
struct Holder {
    HANDLE started;
    HANDLE never;
};

DWORD WINAPI HoldAnEventAndWait(LPVOID parameter) {
    auto* holder = static_cast<Holder*>(parameter);
    struct Owned {
        // This event is the one handle the thread owns, and only ~Owned closes it, which happens
        // only if the stack unwinds.
        HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ~Owned() { CloseHandle(handle); }
    } owned;
    SetEvent(holder->started);
    return WaitForSingleObject(holder->never, INFINITE);
}

// Here a terminated thread's stack unwinds, so what it holds is released.
TEST(StandInThreadHistory, TerminatedThreadUnwindsItsStack) {
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The baseline is taken after started and never exist, so the only later difference is the
    // thread's own event.
    const kwin::HandleCounts baseline = kwin::OpenHandles();
    Holder holder{started, never};
    HANDLE thread = CreateThread(nullptr, 0, HoldAnEventAndWait, &holder, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(started, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(kwin::OpenHandles().events, baseline.events + 1);
    ASSERT_TRUE(TerminateThread(thread, 11));
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    // The counts match the baseline only if termination ran ~Owned; the thread handle is closed
    // just above so it does not count.
    EXPECT_EQ(kwin::OpenHandles(), baseline);
    CloseHandle(started);
    CloseHandle(never);
}

}  // namespace
