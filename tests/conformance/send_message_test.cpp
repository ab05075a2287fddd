// Messages sent to another thread's window with a bound: SendMessageTimeoutW
// returns when its time is up if the window's thread does not look for
// messages, and with the answer when it does.
#include "tests/conformance/win32_test_support.h"

#ifndef _WIN32
#include "platform/posix/machine/kernel.h"
#include "platform/posix/machine/kernel_sessions.h"
#endif

#include <thread>

namespace conformance {
namespace {

LRESULT CALLBACK AnswerSeven(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP) return 7;
#ifdef _WIN32
    return DefWindowProcW(window, message, wParam, lParam);
#else
    (void)window, (void)wParam, (void)lParam;
    return 0;
#endif
}

// A desktop of the process's window station besides its own, for the sends
// across desktops.
constexpr wchar_t kOtherDesktop[] = L"KorvexConformanceOther";

// Creates the other desktop for the scope (on Windows the desktop lives while
// a handle to it is open).
class OtherDesktop {
public:
    OtherDesktop() {
#ifdef _WIN32
        desktop_ = CreateDesktopW(kOtherDesktop, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
        ready_ = desktop_ != nullptr;
#else
        kwin::AddDesktop(0, L"WinSta0", kOtherDesktop);
        ready_ = true;
#endif
    }
    ~OtherDesktop() {
        if (desktop_ != nullptr) CloseDesktop(desktop_);
    }
    OtherDesktop(const OtherDesktop&) = delete;
    OtherDesktop& operator=(const OtherDesktop&) = delete;
    bool ready() const { return ready_; }

private:
    HDESK desktop_ = nullptr;
    bool ready_ = false;
};

// Moves the calling thread (which has no window yet) to the other desktop.
bool MoveThisThreadToTheOtherDesktop() {
    HDESK desktop = OpenDesktopW(kOtherDesktop, 0, FALSE, MAXIMUM_ALLOWED);
    if (desktop == nullptr) return false;
    if (!SetThreadDesktop(desktop)) {
        CloseDesktop(desktop);
        return false;
    }
    return true;  // the thread's desktop handle stays open for its life
}

// A top-level window of the calling thread on its desktop.
HWND CreateWindowOfThisThread(bool onOtherDesktop = false) {
#ifdef _WIN32
    if (onOtherDesktop && !MoveThisThreadToTheOtherDesktop()) return nullptr;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = AnswerSeven;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KorvexConformanceWindow";
    RegisterClassW(&windowClass);  // a second registration fails harmlessly
    return CreateWindowExW(0, L"KorvexConformanceWindow", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
#else
    if (onOtherDesktop) return kwin::CreateTestWindow(0, std::wstring(L"WinSta0\\") + kOtherDesktop, AnswerSeven);
    return kwin::CreateTestWindow(0, L"WinSta0\\Default", AnswerSeven);
#endif
}

void DestroyWindowOfThisThread(HWND window) {
#ifdef _WIN32
    DestroyWindow(window);
#else
    kwin::DestroyTestWindow(window);
#endif
}

// Handles the thread's messages until the event is set.
void PumpUntilSet(HANDLE event) {
#ifdef _WIN32
    while (MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
#else
    while (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) kwin::PumpMessages(5);
#endif
}

// A thread with a window; it handles messages or not, until Stop().
class WindowThread {
public:
    explicit WindowThread(bool answers, bool onOtherDesktop = false) : created_(NewEvent(true)), stop_(NewEvent(true)) {
        thread_ = std::thread([this, answers, onOtherDesktop] {
            window_ = CreateWindowOfThisThread(onOtherDesktop);
            SetEvent(created_.get());
            if (answers) {
                PumpUntilSet(stop_.get());
            } else {
                WaitForSingleObject(stop_.get(), INFINITE);
            }
            DestroyWindowOfThisThread(window_);
        });
        WaitForSingleObject(created_.get(), kPatienceMs);
    }
    ~WindowThread() {
        SetEvent(stop_.get());
        thread_.join();
    }
    HWND window() const { return window_; }

private:
    ScopedHandle created_;
    ScopedHandle stop_;
    HWND window_ = nullptr;
    std::thread thread_;
};

TEST(SendMessageTimeout, AWindowWhoseThreadDoesNotLookReturnsWhenTheTimeIsUp) {
    WindowThread silent(false);
    ASSERT_NE(silent.window(), nullptr);
    DWORD_PTR answer = 123;
    const DWORD before = timeGetTime();
    const LRESULT sent = SendMessageTimeoutW(silent.window(), WM_APP, 0, 0, SMTO_ABORTIFHUNG, 300, &answer);
    const DWORD waited = timeGetTime() - before;
    const DWORD error = GetLastError();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_GE(waited + 20, 300u) << "not hung yet: the whole time is waited";
    EXPECT_LT(waited, 300u + kPatienceMs);
}

TEST(SendMessageTimeout, AWindowWhoseThreadLooksAnswers) {
    WindowThread answering(true);
    ASSERT_NE(answering.window(), nullptr);
    DWORD_PTR answer = 0;
    EXPECT_NE(SendMessageTimeoutW(answering.window(), WM_APP, 0, 0, SMTO_ABORTIFHUNG, kPatienceMs, &answer), 0);
    EXPECT_EQ(answer, 7u);
}

// Makes the machine's clock run faster for the scope where the platform can
// (a hung limit of seconds then passes in a fraction of that).
class FasterClock {
public:
    FasterClock() {
#ifndef _WIN32
        kwin::SetTimeScale(10);
#endif
    }
    ~FasterClock() {
#ifndef _WIN32
        kwin::SetTimeScale(1);
#endif
    }
};

// Windows counts a thread as hung once it has not looked for messages for
// five seconds: SMTO_ABORTIFHUNG then gives up at once instead of waiting
// out the time given, and the message is not left for the thread.
TEST(SendMessageTimeout, AHungThreadIsGivenUpAtOnceWithAbortIfHung) {
    FasterClock clock;
    WindowThread silent(false);
    ASSERT_NE(silent.window(), nullptr);
    Sleep(5500);
    constexpr UINT kTimeoutMs = 4000;
    DWORD_PTR answer = 123;
    ULONGLONG before = GetTickCount64();
    const LRESULT aborted = SendMessageTimeoutW(silent.window(), WM_APP, 0, 0, SMTO_ABORTIFHUNG, kTimeoutMs, &answer);
    const ULONGLONG abortedAfter = GetTickCount64() - before;
    const DWORD abortedError = GetLastError();
    // Without the flag the same thread is waited for the whole time.
    before = GetTickCount64();
    const LRESULT waited = SendMessageTimeoutW(silent.window(), WM_APP, 0, 0, SMTO_NORMAL, 500, &answer);
    const ULONGLONG waitedAfter = GetTickCount64() - before;
    EXPECT_EQ(aborted, 0);
    EXPECT_EQ(abortedError, static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_LT(abortedAfter, kTimeoutMs / 2);
    EXPECT_EQ(waited, 0);
    EXPECT_GE(waitedAfter + 20, 500u);
}

// Messages reach only windows of the sender thread's desktop: a thread of
// another desktop is refused, and reaches the window once it has moved to
// that desktop (as force-close mode does before it asks a desktop's windows).
TEST(SendMessageTimeout, ReachesOnlyWindowsOfTheSendersDesktop) {
    OtherDesktop desktop;
    ASSERT_TRUE(desktop.ready()) << "error " << GetLastError();
    WindowThread answering(true, true);
    ASSERT_NE(answering.window(), nullptr);

    bool moved = false;
    LRESULT sentThere = 0;
    DWORD_PTR answerThere = 0;
    std::thread([&] {
        moved = MoveThisThreadToTheOtherDesktop();
        if (moved) sentThere = SendMessageTimeoutW(answering.window(), WM_APP, 0, 0, SMTO_ABORTIFHUNG, kPatienceMs,
                                                   &answerThere);
    }).join();
    ASSERT_TRUE(moved);
    EXPECT_NE(sentThere, 0);
    EXPECT_EQ(answerThere, 7u);

    DWORD_PTR answer = 0;
    const LRESULT sentAcross = SendMessageTimeoutW(answering.window(), WM_APP, 0, 0, SMTO_ABORTIFHUNG, 1000, &answer);
    if (sentAcross != 0 && RunningUnderWine()) {
        GTEST_SKIP() << "known Wine gap: Wine delivers a message across desktops, which Windows refuses";
    }
    EXPECT_EQ(sentAcross, 0) << "answered " << answer;
}

}  // namespace
}  // namespace conformance
