// Top-level windows, their properties, and messages sent to them: SendMessageW
// and SendMessageTimeoutW hand the message to the owner thread's queue and
// wait until the owner has handled it (or, with a time-out, until the time is
// up), or call the procedure directly when the sender is the owner. A message
// reaches only a window on the sender thread's own desktop.
#include "platform/posix/user32/windowing.h"

#include "platform/posix/devices/device_tree.h"
#include "platform/posix/kernel32/events.h"
#include "platform/posix/base/faults.h"
#include "platform/posix/kernel32/process.h"

#include <chrono>
#include <new>

namespace kwin {
namespace {

// Drops the thread's windows and answers what still waits for it when the
// thread ends (returns or is terminated).
struct ThreadWindowsCleanup {
    // Stays 0 until the thread first calls OwnQueue or CreateTestWindow, so the destructor does
    // nothing for a thread that never used windowing.
    DWORD threadId = 0;
    ~ThreadWindowsCleanup();
};
// thread_local, so each thread that touches it gets its own copy, and its destructor runs when
// that thread ends.
thread_local ThreadWindowsCleanup threadCleanup;

// The caller holds the windowing mutex, and the kernel lock is taken inside it, in the order the
// header requires. The done event is manual reset, so a sender that starts waiting after the
// answer still sees it.
void CompleteLocked(SentMessage& message, LRESULT result) {
    message.result = result;
    KernelLockGuard kernel;
    message.done->SetLocked();
}

// operator[] inserts an empty pointer for an unknown thread, which is filled in here. Whoever
// first names the thread creates its queue: the owner, a sender, PostQuit or MarkThreadHung.
// lastLooked starts at creation, so a new queue is not hung until the limit passes.
std::shared_ptr<MessageQueue> QueueForLocked(WindowingState& state, DWORD threadId) {
    auto& queue = state.queues[threadId];
    if (!queue) {
        queue = std::make_shared<MessageQueue>();
        queue->threadId = threadId;
        queue->arrived = std::make_shared<KernelEvent>(false, false);
        queue->lastLooked = MachineMilliseconds();
    }
    return queue;
}

// Registers the thread for cleanup before locking, so a thread that only pumps still has its queue
// erased when it ends.
std::shared_ptr<MessageQueue> OwnQueue() {
    const DWORD threadId = GetCurrentThreadId();
    threadCleanup.threadId = threadId;
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    return QueueForLocked(state, threadId);
}

WindowData* FindWindowLocked(WindowingState& state, HWND window) {
    auto it = state.windows.find(window);
    return it == state.windows.end() ? nullptr : it->second.get();
}

// The record is kept only if memory allows; a bad_alloc is swallowed and the message is still
// handled.
void RecordDeliveryLocked(WindowingState& state, const SentMessage& message) {
    try {
        state.delivered.push_back({message.window, message.message, message.wParam, message.lParam,
                                   message.senderProcessId, message.senderThreadId});
    } catch (const std::bad_alloc&) {
    }
}

// Runs the window procedure for a message taken from the queue.
void HandleSent(SentMessage& message) {
    // The procedure is copied under the lock and called after releasing it, so no program callback
    // runs with the mutex held.
    WindowingState& state = Windowing();
    WindowProcedure procedure = nullptr;
    {
        std::lock_guard lock(state.mutex);
        WindowData* window = FindWindowLocked(state, message.window);
        if (!window) {
            // The window is gone, so the sender gets 0 and no delivery is recorded.
            CompleteLocked(message, 0);
            return;
        }
        RecordDeliveryLocked(state, message);
        procedure = window->procedure;
    }
    // A window without a procedure answers 0.
    const LRESULT result = procedure ? procedure(message.window, message.message, message.wParam, message.lParam) : 0;
    // Relocked because CompleteLocked needs the state lock.
    std::lock_guard lock(state.mutex);
    CompleteLocked(message, result);
}

// A thread waiting for messages is not hung, however long it waits.
void SetWaiting(MessageQueue& queue, bool waiting) {
    // Also refreshes lastLooked. A thread leaving a ten-second wait therefore starts a fresh count
    // and is not hung at once.
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    queue.waiting = waiting;
    queue.lastLooked = MachineMilliseconds();
}

// markedHung overrides the clock. Example: lastLooked 1000, now 7000, not waiting gives 6000 ms,
// past the five seconds the header names, so the thread is hung.
bool IsHungLocked(const MessageQueue& queue) {
    return queue.markedHung || (!queue.waiting && MachineMilliseconds() - queue.lastLooked >= kHungAfterMs);
}

enum class PumpEnd { Timeout, Quit };

// Handles messages until the deadline or a quit; counts them in `handled`.
PumpEnd Pump(DWORD milliseconds, bool consumeQuit, int& handled, int& quitCode) {
    auto queue = OwnQueue();
    WindowingState& state = Windowing();
    const ULONGLONG start = MachineMilliseconds();
    for (;;) {
        std::shared_ptr<SentMessage> message;
        {
            std::lock_guard lock(state.mutex);
            // Refreshed on every pass, so a thread busy pumping never counts as hung.
            queue->lastLooked = MachineMilliseconds();
            // Queued messages come before a quit: the quit is reported only once the queue is
            // empty.
            if (!queue->sent.empty()) {
                message = std::move(queue->sent.front());
                queue->sent.pop_front();
            } else if (queue->quit) {
                quitCode = queue->quitCode;
                // PumpMessages leaves the flag set, so a later RunMessageLoop still sees the quit.
                // RunMessageLoop clears it.
                if (consumeQuit) queue->quit = false;
                return PumpEnd::Quit;
            }
        }
        // The deadline is checked only when the queue is empty, so a steady stream of messages
        // keeps the loop handling them.
        if (message) {
            HandleSent(*message);
            ++handled;
            continue;
        }
        DWORD wait = INFINITE;
        if (milliseconds != INFINITE) {
            // Example: a limit of 100 with 40 already spent waits 60 more. With a limit of 0 the
            // loop returns Timeout after draining the queue once.
            const ULONGLONG spent = MachineMilliseconds() - start;
            if (spent >= milliseconds) return PumpEnd::Timeout;
            wait = static_cast<DWORD>(milliseconds - spent);
        }
        KernelObject* arrived = queue->arrived.get();
        // Marked as waiting so a sender with abortIfHung does not see this thread as hung while it
        // sleeps.
        SetWaiting(*queue, true);
        // The wait result is ignored: whether signaled or timed out, the loop rechecks the queue
        // and the deadline.
        WaitForObjects(1, &arrived, true, wait);
        SetWaiting(*queue, false);
    }
}

}  // namespace

ThreadWindowsCleanup::~ThreadWindowsCleanup() {
    if (threadId == 0) return;
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    // Handles are collected first because DestroyWindowLocked erases from state.windows, which
    // would break this iteration.
    std::vector<HWND> owned;
    for (const auto& [handle, window] : state.windows) {
        if (window->ownerThreadId == threadId) owned.push_back(handle);
    }
    for (HWND handle : owned) DestroyWindowLocked(state, handle);
    auto it = state.queues.find(threadId);
    if (it == state.queues.end()) return;
    // Anything still queued for the ending thread is answered 0 so no sender waits forever. A
    // later QueueForLocked for the same ID makes a fresh queue.
    for (auto& message : it->second->sent) CompleteLocked(*message, 0);
    state.queues.erase(it);
}

void DestroyWindowLocked(WindowingState& state, HWND handle) {
    auto it = state.windows.find(handle);
    if (it == state.windows.end()) return;
    // Removed from the desktop's list as well, keeping that list and state.windows in step.
    auto& list = it->second->desktop->windows;
    std::erase(list, handle);
    state.windows.erase(it);
    // Each queue is scanned, and each message for the window is answered 0 and removed, waking its
    // blocked sender.
    for (auto& [threadId, queue] : state.queues) {
        for (auto message = queue->sent.begin(); message != queue->sent.end();) {
            if ((*message)->window == handle) {
                CompleteLocked(**message, 0);
                message = queue->sent.erase(message);
            } else {
                ++message;
            }
        }
    }
}

void DestroyWindowsLocked(WindowingState& state) {
    while (!state.windows.empty()) DestroyWindowLocked(state, state.windows.begin()->first);
    // Queues and their quit flags survive; only their waiting messages are answered 0 and dropped.
    for (auto& [threadId, queue] : state.queues) {
        for (auto& message : queue->sent) CompleteLocked(*message, 0);
        queue->sent.clear();
    }
}

int WindowsOwnedByCallerLocked(WindowingState& state) {
    const DWORD threadId = GetCurrentThreadId();
    int count = 0;
    for (const auto& [handle, window] : state.windows) {
        if (window->ownerThreadId == threadId) ++count;
    }
    return count;
}

// Registering the thread means the window is destroyed when its creating thread ends. Returns null
// when the session or desktop is unknown.
HWND CreateTestWindow(DWORD sessionId, const std::wstring& desktop, WindowProcedure procedure) {
    const DWORD threadId = GetCurrentThreadId();
    threadCleanup.threadId = threadId;
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    auto data = FindDesktopLocked(state, sessionId, desktop);
    if (!data) return nullptr;
    auto window = std::make_shared<WindowData>();
    // Handles advance by 0x10 from 0x10000: the first is 0x10010, the next 0x10020.
    state.nextWindow += 0x10;
    window->handle = reinterpret_cast<HWND>(state.nextWindow);
    window->desktop = data;
    window->ownerThreadId = threadId;
    window->procedure = procedure;
    // Makes sure the owner's queue exists before any sender looks for it.
    QueueForLocked(state, threadId);
    data->windows.push_back(window->handle);
    state.windows.emplace(window->handle, window);
    return window->handle;
}

// False for an unknown handle.
bool DestroyTestWindow(HWND window) {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    if (!FindWindowLocked(state, window)) return false;
    DestroyWindowLocked(state, window);
    return true;
}

// 0 for an unknown handle.
DWORD WindowOwnerThread(HWND handle) {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    WindowData* window = FindWindowLocked(state, handle);
    return window ? window->ownerThreadId : 0;
}

// Returns how many messages were handled. A quit ends the pump early but stays pending.
int PumpMessages(DWORD milliseconds) {
    int handled = 0, code = 0;
    Pump(milliseconds, false, handled, code);
    return handled;
}

// Runs until a quit, consumes it and returns its code.
int RunMessageLoop() {
    int handled = 0, code = 0;
    Pump(INFINITE, true, handled, code);
    return code;
}

// May create the queue of a thread that has none yet, so the quit waits for it. Signaling arrived
// wakes a pump that is waiting.
void PostQuit(DWORD threadId, int exitCode) {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    auto queue = QueueForLocked(state, threadId);
    queue->quit = true;
    queue->quitCode = exitCode;
    KernelLockGuard kernel;
    queue->arrived->SetLocked();
}

// Reports whether a message or quit is waiting, without handling it.
bool WaitForMessage(DWORD milliseconds) {
    auto queue = OwnQueue();
    WindowingState& state = Windowing();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::lock_guard lock(state.mutex);
            if (!queue->sent.empty() || queue->quit) return true;
        }
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (milliseconds != INFINITE && spent.count() >= milliseconds) return false;
        KernelObject* arrived = queue->arrived.get();
        const DWORD wait = milliseconds == INFINITE ? INFINITE : static_cast<DWORD>(milliseconds - spent.count());
        // Example: a limit of 100 with 30 spent waits 70. If that times out, the next pass sees
        // spent at or past the limit and returns false.
        if (WaitForObjects(1, &arrived, true, wait) == WAIT_OBJECT_0) {
            // Put the signal back for the pump that handles the message.
            KernelLockGuard kernel;
            // The auto-reset wait consumed the signal. Setting it again keeps the next Pump from
            // sleeping past the message.
            queue->arrived->SetLocked();
            return true;
        }
    }
}

// Creates the queue if needed, so the flag can be set before the thread ever pumps.
void MarkThreadHung(DWORD threadId, bool hung) {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    QueueForLocked(state, threadId)->markedHung = hung;
}

std::vector<DeliveredMessage> DeliveredMessages() {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    // Returns a copy taken under the lock.
    return state.delivered;
}

int PendingMessages() {
    WindowingState& state = Windowing();
    std::lock_guard lock(state.mutex);
    int count = 0;
    // Counts waiting messages across all threads.
    for (const auto& [threadId, queue] : state.queues) count += static_cast<int>(queue->sent.size());
    return count;
}

}  // namespace kwin

using kwin::WindowingState;

namespace {

bool InvalidName(LPCWSTR name) {
    // Only a null name is rejected.
    if (name) return false;
    kwin::SetLastErrorValue(ERROR_INVALID_PARAMETER);
    return true;
}

// The caller holds the lock. An unknown handle sets ERROR_INVALID_WINDOW_HANDLE.
kwin::WindowData* WindowOrError(WindowingState& state, HWND window) {
    kwin::WindowData* data = kwin::FindWindowLocked(state, window);
    if (!data) kwin::SetLastErrorValue(ERROR_INVALID_WINDOW_HANDLE);
    return data;
}

// Names match ignoring ASCII case, so "Prop" and "PROP" are one entry. The pointer into the vector
// is valid until the vector changes.
std::pair<std::wstring, HANDLE>* FindProperty(kwin::WindowData& window, LPCWSTR name) {
    const std::wstring wanted(name);
    for (auto& property : window.properties) {
        if (kwin::EqualsIgnoringAsciiCase(property.first, wanted)) return &property;
    }
    return nullptr;
}

}  // namespace

// Null both for a property that is absent and for one whose value is null.
extern "C" HANDLE WINAPI GetPropW(HWND hWnd, LPCWSTR lpString) {
    // ShouldFail is consulted first; when it returns true the call returns null without touching
    // any window.
    if (kwin::ShouldFail("GetPropW") || InvalidName(lpString)) return nullptr;
    WindowingState& state = kwin::Windowing();
    std::lock_guard lock(state.mutex);
    kwin::WindowData* window = WindowOrError(state, hWnd);
    if (!window) return nullptr;
    auto* property = FindProperty(*window, lpString);
    return property ? property->second : nullptr;
}

extern "C" BOOL WINAPI SetPropW(HWND hWnd, LPCWSTR lpString, HANDLE hData) {
    if (kwin::ShouldFail("SetPropW") || InvalidName(lpString)) return FALSE;
    WindowingState& state = kwin::Windowing();
    std::lock_guard lock(state.mutex);
    kwin::WindowData* window = WindowOrError(state, hWnd);
    if (!window) return FALSE;
    // An existing name in any case is overwritten and keeps its first spelling.
    if (auto* property = FindProperty(*window, lpString)) {
        property->second = hData;
        return TRUE;
    }
    try {
        window->properties.emplace_back(lpString, hData);
    } catch (const std::bad_alloc&) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

extern "C" HANDLE WINAPI RemovePropW(HWND hWnd, LPCWSTR lpString) {
    if (kwin::ShouldFail("RemovePropW") || InvalidName(lpString)) return nullptr;
    WindowingState& state = kwin::Windowing();
    std::lock_guard lock(state.mutex);
    kwin::WindowData* window = WindowOrError(state, hWnd);
    if (!window) return nullptr;
    auto* property = FindProperty(*window, lpString);
    if (!property) return nullptr;
    HANDLE value = property->second;
    // The pointer becomes an index by subtracting data(), and the order of the other properties is
    // kept.
    window->properties.erase(window->properties.begin() + (property - window->properties.data()));
    return value;
}

namespace {

enum class SendEnd { Answered, TimedOut, Failed };

// Sends the message and waits up to the time given (INFINITE: without a
// bound) for the owner's answer; with `abortIfHung` a hung owner is not
// waited for. A window destroyed or an owner that ends meanwhile answers 0.
SendEnd Send(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, DWORD milliseconds, bool abortIfHung,
             LRESULT* result) {
    *result = 0;
    WindowingState& state = kwin::Windowing();
    std::shared_ptr<kwin::SentMessage> message;
    try {
        // Held by shared_ptr because a timed-out message stays in the owner's queue after Send
        // returns and is still completed later.
        message = std::make_shared<kwin::SentMessage>();
        message->done = std::make_shared<kwin::KernelEvent>(true, false);
    } catch (const std::bad_alloc&) {
        kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
        return SendEnd::Failed;
    }
    message->window = hWnd;
    message->message = Msg;
    message->wParam = wParam;
    message->lParam = lParam;
    message->senderProcessId = kwin::CurrentProcessIdValue();
    message->senderThreadId = GetCurrentThreadId();
    bool direct = false;
    kwin::WindowProcedure procedure = nullptr;
    {
        std::lock_guard lock(state.mutex);
        kwin::WindowData* window = WindowOrError(state, hWnd);
        if (!window) return SendEnd::Failed;
        // A send from the owner thread calls the procedure directly, since the sender would
        // otherwise wait on a queue that only it pumps.
        if (window->ownerThreadId == message->senderThreadId) {
            kwin::RecordDeliveryLocked(state, *message);
            direct = true;
            procedure = window->procedure;
        } else {
            // Windows of another desktop are out of the sender's reach.
            if (kwin::CallerDesktopLocked(state) != window->desktop) {
                // The desktop check applies only to sends from another thread.
                kwin::SetLastErrorValue(ERROR_ACCESS_DENIED);
                return SendEnd::Failed;
            }
            try {
                // May create the owner's queue if the owner never pumped.
                auto queue = kwin::QueueForLocked(state, window->ownerThreadId);
                // The hung check comes before queuing, so an aborted send leaves nothing queued.
                if (abortIfHung && kwin::IsHungLocked(*queue)) {
                    kwin::SetLastErrorValue(ERROR_TIMEOUT);
                    return SendEnd::TimedOut;
                }
                // The message is queued and arrived is signaled under both locks, so the owner's
                // pump wakes.
                queue->sent.push_back(message);
                kwin::KernelLockGuard kernel;
                queue->arrived->SetLocked();
            } catch (const std::bad_alloc&) {
                kwin::SetLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
                return SendEnd::Failed;
            }
        }
    }
    if (direct) {
        *result = procedure ? procedure(hWnd, Msg, wParam, lParam) : 0;
        return SendEnd::Answered;
    }
    kwin::KernelObject* done = message->done.get();
    if (kwin::WaitForObjects(1, &done, true, milliseconds) != WAIT_OBJECT_0) {
        // The message stays queued: the owner handles it when it looks again.
        kwin::SetLastErrorValue(ERROR_TIMEOUT);
        return SendEnd::TimedOut;
    }
    // Locked because CompleteLocked writes result under the mutex.
    std::lock_guard lock(state.mutex);
    *result = message->result;
    return SendEnd::Answered;
}

}  // namespace

// Waits, without a bound, until the owner thread has handled the message, as
// Windows does.
extern "C" LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // When ShouldFail returns true, nothing is sent and the answer is 0.
    if (kwin::ShouldFail("SendMessageW")) return 0;
    LRESULT result = 0;
    // A failed send leaves result at 0, which only the last error tells apart from a real 0
    // answer.
    Send(hWnd, Msg, wParam, lParam, INFINITE, false, &result);
    return result;
}

// Nonzero once answered (the answer in *lpdwResult); 0 with ERROR_TIMEOUT when
// the time ran out, or at once when the owner is hung and SMTO_ABORTIFHUNG
// was given.
extern "C" LRESULT WINAPI SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags,
                                              UINT uTimeout, PDWORD_PTR lpdwResult) {
    if (kwin::ShouldFail("SendMessageTimeoutW")) return 0;
    LRESULT result = 0;
    // With SMTO_NOTIMEOUTIFNOTHUNG, uTimeout is ignored and the wait is unbounded. Example:
    // SMTO_ABORTIFHUNG with a uTimeout of 200 returns 0 at once for a hung owner, otherwise it
    // waits up to 200 ms.
    const DWORD milliseconds = (fuFlags & SMTO_NOTIMEOUTIFNOTHUNG) ? INFINITE : uTimeout;
    if (Send(hWnd, Msg, wParam, lParam, milliseconds, (fuFlags & SMTO_ABORTIFHUNG) != 0, &result) !=
        SendEnd::Answered) {
        return 0;
    }
    // A null lpdwResult is allowed; the answer is then dropped.
    if (lpdwResult) *lpdwResult = static_cast<DWORD_PTR>(result);
    return 1;
}
