// The driver's watch over its own card: the card may go away under a host.
//
// Windows tells of a removal through the Configuration Manager's device
// notifications (cfgmgr32.dll, looked up at run time: without them the watch
// relies on the stream alone). One registration on the card's handle brings
// the query before a removal (the handle must be closed before the answer,
// or Windows refuses the removal), its failure, and the removal itself; one
// on the audio interface class brings the card's return. A card that goes
// without any of these (a crash or reset of its driver) shows in the stream:
// the stream thread waits for a half only so long (StallTimeoutMs) and then
// hands over here, and one request to the card tells a lost card from a slow
// one.
//
// The watch thread, owned by the driver object, lets go of a lost card and
// tells the host (kAsioResetRequest, when the host says it supports it); it
// holds nothing while the host handles the message, which may stop, dispose,
// init again or even release the object from inside it. The notification
// callbacks run on threads of the system; they only let go of the card on a
// query (they must, before they answer) and hand the rest to the watch thread.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace korvex {

class AsioDriver;

// How long the stream thread waits for a half before it asks the watch to
// look at the card: four halves, and never less than 200 ms.
DWORD StallTimeoutMs(int32_t bufferFrames, double sampleRate);

class CardWatch {
public:
    // A watch with its interface registration, or null when it could not be
    // allocated. Its thread is made when there is first something to do.
    static CardWatch* Create(AsioDriver& driver);
    // Ends the notifications: no callback runs after it returns.
    void StopNotifications();
    // Ends the thread and frees the watch. Not on the watch thread (see
    // ReleasedOnWatchThread).
    void Destroy();

    // From the stream thread: no half came within StallTimeoutMs.
    void ReportStall();

    // Registers for the notifications of the card's opened handle. May run
    // under the driver's card lock: it never waits for a callback.
    void WatchHandle(HANDLE device);
    // The handle is closed or about to be: its registration stays until the
    // watch thread drops it (it still brings the end of a removal). May run
    // under the card lock and in a callback.
    void ForgetHandle();
    // Drops the registrations of closed handles. Holding no lock (it waits
    // for their callbacks), never in a callback.
    void DropClosedHandleRegistrations();

    bool OnWatchThread() const;
    // The host released the object from inside a message on the watch
    // thread: the watch thread frees the object once the host returns.
    void ReleasedOnWatchThread() { releasedOnThread_.store(true, std::memory_order_relaxed); }

    // For tests: the messages the host was sent, and when the last reset
    // request was (GetTickCount64).
    int ResetRequestsSent() const { return resetRequests_.load(std::memory_order_relaxed); }
    ULONGLONG LastResetRequestMs() const { return lastResetMs_.load(std::memory_order_relaxed); }

private:
    explicit CardWatch(AsioDriver& driver);
    ~CardWatch() = default;
    void Start();
    bool EnsureThread();

    static DWORD CALLBACK HandleCallback(HCMNOTIFICATION notify, PVOID context, CM_NOTIFY_ACTION action,
                                         PCM_NOTIFY_EVENT_DATA data, DWORD size);
    static DWORD CALLBACK InterfaceCallback(HCMNOTIFICATION notify, PVOID context, CM_NOTIFY_ACTION action,
                                            PCM_NOTIFY_EVENT_DATA data, DWORD size);
    static DWORD WINAPI ThreadProc(LPVOID parameter);
    void Run();
    void CheckStalledCard();
    void Handle(unsigned bits, bool* arrivalTold);
    bool TellHost();
    void Unregister(HCMNOTIFICATION* notify);
    bool Request(unsigned bit);

    AsioDriver& driver_;
    HMODULE cfgmgr32_ = nullptr;
    CM_Register_Notification_t register_ = nullptr;
    CM_Unregister_Notification_t unregister_ = nullptr;
    HCMNOTIFICATION interfaceNotify_ = nullptr;
    std::atomic<HCMNOTIFICATION> handleNotify_{nullptr};
    // Registrations of handles closed since: dropped by the watch thread
    // (a callback must not drop its own registration, and a callback on a
    // query waits for the card lock).
    static constexpr int kClosedSlots = 4;
    std::atomic<HCMNOTIFICATION> closedHandleNotify_[kClosedSlots] = {};

    std::mutex threadMutex_;          // guards the making of the thread
    bool ending_ = false;             // Destroy has begun: no new thread
    HANDLE thread_ = nullptr;
    HMODULE threadModule_ = nullptr;  // the thread's reference on this library
    std::atomic<DWORD> threadId_{0};
    HANDLE wake_ = nullptr;           // auto-reset: a request bit was set
    std::atomic<unsigned> requests_{0};
    std::atomic<bool> releasedOnThread_{false};
    std::atomic<int> resetRequests_{0};
    std::atomic<ULONGLONG> lastResetMs_{0};
};

}  // namespace korvex
