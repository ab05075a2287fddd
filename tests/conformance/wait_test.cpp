// WaitForSingleObject and WaitForMultipleObjects: which object a wait-any
// returns, what wait-all takes, timeouts and refused arguments.
#include "tests/conformance/win32_test_support.h"

#include <vector>

namespace conformance {
namespace {

// Events that close themselves.
struct EventSet {
    // Each event comes from NewEvent with the given reset mode. The default is auto-reset, so
    // every wait that is satisfied takes the signal, and the tests below rely on that to see which
    // event a wait consumed.
    explicit EventSet(int count, bool manualReset = false) {
        for (int i = 0; i < count; ++i) handles.push_back(NewEvent(manualReset));
    }
    ~EventSet() {
        for (HANDLE handle : handles) CloseHandle(handle);
    }
    // The count as a DWORD, the type WaitForMultipleObjects takes, so callers need no cast.
    DWORD size() const { return static_cast<DWORD>(handles.size()); }
    std::vector<HANDLE> handles;
};

// Walks every non-empty set of the four events, masks 1 to 15. For mask 6 (binary 0110), events 1
// and 2 are set; the wait-any must return WAIT_OBJECT_0 + 1 and take only event 1, leaving event 2
// still signalled.
TEST(WaitAny, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
    EventSet events(4);
    for (unsigned mask = 1; mask < 16; ++mask) {
        SCOPED_TRACE(testing::Message() << "signalled mask " << mask);
        for (DWORD i = 0; i < 4; ++i) {
            if (mask & (1u << i)) {
                ASSERT_TRUE(SetEvent(events.handles[i]));
            }
        }
        // Finds the lowest set bit. The loop ends because the mask is never zero.
        DWORD lowest = 0;
        while (!(mask & (1u << lowest))) ++lowest;
        EXPECT_EQ(WaitForMultipleObjects(events.size(), events.handles.data(), FALSE, 0), WAIT_OBJECT_0 + lowest);
        // These zero-time single waits also take every event still set, so each mask starts from
        // all four events clear.
        for (DWORD i = 0; i < 4; ++i) {
            bool stillSet = i != lowest && (mask & (1u << i));
            EXPECT_EQ(WaitForSingleObject(events.handles[i], 0), stillSet ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << i;
        }
    }
}

// Both events start set. Because the manual-reset event at index 0 never clears, each of the 100
// wait-any calls is satisfied by index 0 and never touches the auto-reset event at index 1.
TEST(WaitAny, SetManualResetEventAtALowerIndexAlwaysWins) {
    ScopedHandle manual(NewEvent(true, true));
    ScopedHandle automatic(NewEvent(false, true));
    HANDLE both[] = {manual.get(), automatic.get()};
    for (int i = 0; i < 100; ++i) ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_OBJECT_0);  // never taken
}

// The arguments handed to a waiting thread by pointer. They point into the caller's storage, so
// the caller keeps the handles and this struct alive until the thread has finished.
struct AnyWait {
    const HANDLE* handles;
    DWORD count;
    BOOL waitAll;
};

// Returns the wait's result as the thread's exit code, which the test reads back after the thread
// ends.
DWORD WINAPI WaitAndReturnResult(LPVOID parameter) {
    auto* wait = static_cast<AnyWait*>(parameter);
    return WaitForMultipleObjects(wait->count, wait->handles, wait->waitAll, kPatienceMs);
}

// Uses EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
// return void.
DWORD ExitCodeOf(HANDLE thread) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    return code;
}

// The settle sleep lets the thread block in its wait before event 2 is set. The thread then exits
// with WAIT_OBJECT_0 + 2, having consumed that auto-reset event.
TEST(WaitAny, BlockedWaitReturnsTheObjectThatIsSet) {
    EventSet events(3);
    AnyWait wait{events.handles.data(), events.size(), FALSE};
    ScopedHandle thread(CreateThread(nullptr, 0, WaitAndReturnResult, &wait, 0, nullptr));
    Sleep(kSettleMs);
    ASSERT_TRUE(SetEvent(events.handles[2]));
    ASSERT_EQ(WaitForSingleObject(thread.get(), kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(thread.get()), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForSingleObject(events.handles[2], 0), WAIT_TIMEOUT);
}

// Events 0 and 2 are set and event 1 is not, so neither the zero-time nor the 20 ms wait-all can
// be satisfied.
TEST(WaitAll, TakesNothingUntilEveryObjectIsSignalled) {
    EventSet events(3);
    ASSERT_TRUE(SetEvent(events.handles[0]));
    ASSERT_TRUE(SetEvent(events.handles[2]));
    EXPECT_EQ(WaitForMultipleObjects(events.size(), events.handles.data(), TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(events.size(), events.handles.data(), TRUE, 20), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(events.handles[1]));
    // Still there: the failed waits took neither 0 nor 2.
    EXPECT_EQ(WaitForMultipleObjects(events.size(), events.handles.data(), TRUE, 0), WAIT_OBJECT_0);
    // The successful wait-all took all three auto-reset events at once.
    for (HANDLE event : events.handles) EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

// Index 0 is auto-reset and index 1 is manual-reset. Setting only the first must leave the waiting
// thread blocked. Once both are set, wait-all returns WAIT_OBJECT_0 whichever object came last.
TEST(WaitAll, BlockedWaitCompletesWhenTheLastObjectIsSet) {
    ScopedHandle automatic(NewEvent(false));
    ScopedHandle manual(NewEvent(true));
    HANDLE both[] = {automatic.get(), manual.get()};
    AnyWait wait{both, 2, TRUE};
    ScopedHandle thread(CreateThread(nullptr, 0, WaitAndReturnResult, &wait, 0, nullptr));
    Sleep(kSettleMs);
    ASSERT_TRUE(SetEvent(automatic.get()));
    Sleep(kSettleMs);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(manual.get()));
    ASSERT_EQ(WaitForSingleObject(thread.get(), kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(thread.get()), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT);  // taken by the wait
    EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);    // stays set
}

// Judged against as many calls that never wait (setting and resetting an
// event) timed in the same test: a loaded machine slows both alike, a zero
// timeout that waits a tick does not.
TEST(Waits, ZeroTimeoutReturnsAtOnce) {
    ScopedHandle event(NewEvent(false));
    HANDLE handle = event.get();
    DWORD start = timeGetTime();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(SetEvent(handle));
        ASSERT_TRUE(ResetEvent(handle));
    }
    const DWORD baseline = timeGetTime() - start;
    start = timeGetTime();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(WaitForSingleObject(handle, 0), WAIT_TIMEOUT);
        ASSERT_EQ(WaitForMultipleObjects(1, &handle, FALSE, 0), WAIT_TIMEOUT);
    }
    const DWORD waited = timeGetTime() - start;
    // With a baseline of 3 ms the waits must finish in under 1012 ms. The fixed 1000 ms covers the
    // clock's granularity.
    EXPECT_LT(waited, 1000u + 4 * baseline) << "as many calls that never wait took " << baseline << " ms";
}

TEST(Waits, TimedWaitsReturnAfterRoughlyTheirTime) {
    ScopedHandle unset(NewEvent(false));
    ScopedHandle otherUnset(NewEvent(false));
    ScopedHandle set(NewEvent(true, true));
    HANDLE anyOf[] = {unset.get(), otherUnset.get()};
    HANDLE allOf[] = {set.get(), unset.get()};  // one missing: wait-all still times out
    struct Case {
        const char* form;
        DWORD count;
        const HANDLE* handles;
        BOOL waitAll;
    };
    // The "single" case passes only anyOf[0] to WaitForSingleObject. Each 60 ms wait is accepted
    // from 40 ms, which leaves room for a coarse clock tick.
    const Case cases[] = {{"single", 1, anyOf, FALSE}, {"any", 2, anyOf, FALSE}, {"all", 2, allOf, TRUE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        DWORD start = timeGetTime();
        EXPECT_EQ(c.count == 1 ? WaitForSingleObject(c.handles[0], 60)
                               : WaitForMultipleObjects(c.count, c.handles, c.waitAll, 60),
                  WAIT_TIMEOUT);
        DWORD elapsed = timeGetTime() - start;
        EXPECT_GE(elapsed, 40u);
        EXPECT_LT(elapsed, 2000u);
    }
}

// The good handle is a manual-reset event that is set and comes first in the pair. A wait-any
// could therefore be satisfied at index 0, yet a bad handle anywhere in the array must fail the
// whole call.
TEST(Waits, BadHandlesFailWithInvalidHandle) {
    ScopedHandle good(NewEvent(true, true));
    // Only the stale handle value is kept, to pass a handle that was once valid.
    HANDLE closed = NewEvent(true, true);
    ASSERT_TRUE(CloseHandle(closed));
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), closed}) {
        SCOPED_TRACE(testing::Message() << "handle " << bad);
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        HANDLE pair[] = {good.get(), bad};
        for (BOOL waitAll : {FALSE, TRUE}) {
            SetLastError(0);
            EXPECT_EQ(WaitForMultipleObjects(2, pair, waitAll, 0), WAIT_FAILED) << "waitAll " << waitAll;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        }
    }
}

// Each call is made through a plain function pointer. Closing the already-closed handle a second
// time must fail in the same way.
TEST(Waits, CallsOnAClosedEventFailWithInvalidHandle) {
    HANDLE closed = NewEvent(false);
    ASSERT_TRUE(CloseHandle(closed));
    struct Case {
        const char* call;
        BOOL (*invoke)(HANDLE);
    };
    const Case cases[] = {{"SetEvent", SetEvent}, {"ResetEvent", ResetEvent}, {"CloseHandle", CloseHandle}};
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.invoke(closed)) << c.call;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.call;
    }
}

// Creates 65 real handles, so a count of 65 points at that many valid handles and the refusal is
// about the count alone. Setting index 63, the highest allowed, proves that a full count of 64 is
// accepted.
TEST(Waits, CountMustBeOneToSixtyFour) {
    EventSet events(MAXIMUM_WAIT_OBJECTS + 1, true);
    for (DWORD count : {static_cast<DWORD>(0), static_cast<DWORD>(MAXIMUM_WAIT_OBJECTS + 1)}) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(count, events.handles.data(), FALSE, 0), WAIT_FAILED) << count;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << count;
    }
    ASSERT_TRUE(SetEvent(events.handles[MAXIMUM_WAIT_OBJECTS - 1]));
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.handles.data(), FALSE, 0),
              WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 1);
}

DWORD WINAPI ReturnSeven(LPVOID) { return 7; }

// The thread's exit code is its own wait on the gate. Before the gate is set, a 20 ms wait on the
// thread times out; afterwards the wait-any on neverSet and the thread returns index 1.
TEST(Waits, ThreadHandleIsSignalledOnceTheThreadEnds) {
    ScopedHandle gate(NewEvent(false));
    ScopedHandle neverSet(NewEvent(false));
    ScopedHandle thread(CreateThread(
        nullptr, 0, [](LPVOID gate) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(gate), kPatienceMs); },
        gate.get(), 0, nullptr));
    EXPECT_EQ(WaitForSingleObject(thread.get(), 20), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(gate.get()));
    HANDLE either[] = {neverSet.get(), thread.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, either, FALSE, kPatienceMs), WAIT_OBJECT_0 + 1);
    // A thread handle stays signalled for every later wait.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);

    // A thread that returns 7 at once. The wait-all over it and the already-ended thread returns
    // WAIT_OBJECT_0, and its exit code is read back as 7.
    ScopedHandle quick(CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, nullptr));
    HANDLE threads[] = {thread.get(), quick.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(quick.get()), 7u);
}

}  // namespace
}  // namespace conformance
