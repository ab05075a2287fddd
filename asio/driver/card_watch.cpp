// The watch over the card: its notifications, its thread, and what it tells
// the host. What letting go of the card and taking it again involve is the
// driver's (card_loss.cpp).
#include "asio/driver/card_watch.h"

#include "asio/driver/driver.h"
#include "common/hardware_ids.h"

#include <new>

namespace korvex {
namespace {

// What the watch thread is asked to do; several may be pending at once.
constexpr unsigned kStalled = 1u;       // no half for a while: look at the card
constexpr unsigned kRemoved = 2u;       // the card was removed (its handle's notification)
constexpr unsigned kLetGo = 4u;         // let go on a query: tell the host
constexpr unsigned kQueryFailed = 8u;   // the removal did not happen: take the card again
constexpr unsigned kArrived = 16u;      // a card's interface arrived
constexpr unsigned kQuit = 32u;

constexpr DWORD kMinimumStallMs = 200;
// The watch thread also looks for requests this often, so that a wake-up
// that could not be signalled is late, never lost.
constexpr DWORD kWatchPollMs = 100;
constexpr int kStallHalves = 4;

// An interface path names its device: "\\?\" then the instance ID with '#'
// for '\', then '#' and the class. A supported card's path starts with one
// of the supported hardware IDs in that form.
bool NamesSupportedCard(const WCHAR* path) {
    if (path == nullptr) return false;
    WCHAR id[kHardwareIdLength + 1] = {};
    for (size_t i = 0; i < 4; ++i) {
        if (path[i] == 0) return false;
    }
    for (size_t i = 0; i < kHardwareIdLength; ++i) {
        const WCHAR c = path[4 + i];
        if (c == 0) return false;
        id[i] = c == L'#' ? L'\\' : c;
    }
    return IsSupportedHardwareId(id);
}

}  // namespace

DWORD StallTimeoutMs(int32_t bufferFrames, double sampleRate) {
    if (bufferFrames <= 0 || !(sampleRate > 0.0)) return kMinimumStallMs;
    const double halvesMs = kStallHalves * 1000.0 * bufferFrames / sampleRate;
    return halvesMs > kMinimumStallMs ? static_cast<DWORD>(halvesMs + 0.5) : kMinimumStallMs;
}

CardWatch::CardWatch(AsioDriver& driver) : driver_(driver) {}

CardWatch* CardWatch::Create(AsioDriver& driver) {
    CardWatch* watch = new (std::nothrow) CardWatch(driver);
    if (watch != nullptr) watch->Start();
    return watch;
}

void CardWatch::Start() {
    // Without the Configuration Manager's notifications (an older system)
    // the stream alone shows a lost card.
    cfgmgr32_ = LoadLibraryW(L"cfgmgr32.dll");
    if (cfgmgr32_ != nullptr) {
        register_ = ProcAddressAs<CM_Register_Notification_t>(GetProcAddress(cfgmgr32_, "CM_Register_Notification"));
        unregister_ =
            ProcAddressAs<CM_Unregister_Notification_t>(GetProcAddress(cfgmgr32_, "CM_Unregister_Notification"));
    }
    if (register_ == nullptr || unregister_ == nullptr) {
        register_ = nullptr;
        unregister_ = nullptr;
        return;
    }
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof(filter);
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = KSCATEGORY_AUDIO;
    if (register_(&filter, this, &CardWatch::InterfaceCallback, &interfaceNotify_) != CR_SUCCESS) {
        interfaceNotify_ = nullptr;
    }
}

// The thread, made the first time there is something to do; false when it
// could not be made (a later request tries again).
bool CardWatch::EnsureThread() {
    std::lock_guard lock(threadMutex_);
    if (thread_ != nullptr) return true;
    if (ending_) return false;
    if (wake_ == nullptr) wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (wake_ == nullptr) return false;
    // The thread keeps the library loaded while it runs its code: it may be
    // the one that frees the object (ReleasedOnWatchThread).
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&CardWatch::ThreadProc),
                            &module)) {
        return false;
    }
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &CardWatch::ThreadProc, this, CREATE_SUSPENDED, &id);
    if (thread == nullptr) {
        FreeLibrary(module);
        return false;
    }
    threadModule_ = module;
    threadId_.store(id, std::memory_order_relaxed);
    thread_ = thread;
    ResumeThread(thread);
    return true;
}

void CardWatch::Unregister(HCMNOTIFICATION* notify) {
    if (*notify != nullptr && unregister_ != nullptr) unregister_(*notify);
    *notify = nullptr;
}

void CardWatch::StopNotifications() {
    // Each waits for its callbacks under way; none comes after.
    Unregister(&interfaceNotify_);
    HCMNOTIFICATION current = handleNotify_.exchange(nullptr, std::memory_order_acq_rel);
    Unregister(&current);
    DropClosedHandleRegistrations();
}

void CardWatch::Destroy() {
    StopNotifications();
    HANDLE thread = nullptr;
    {
        std::lock_guard lock(threadMutex_);
        ending_ = true;
        thread = thread_;
    }
    if (thread != nullptr) {
        requests_.fetch_or(kQuit, std::memory_order_acq_rel);
        SetEvent(wake_);
        // The thread polls too: it ends even when the wake-up could not be set.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        FreeLibrary(threadModule_);
    }
    if (wake_ != nullptr) CloseHandle(wake_);
    if (cfgmgr32_ != nullptr) FreeLibrary(cfgmgr32_);
    delete this;
}

void CardWatch::ReportStall() { Request(kStalled); }

void CardWatch::WatchHandle(HANDLE device) {
    ForgetHandle();
    if (register_ == nullptr || device == nullptr || device == INVALID_HANDLE_VALUE) return;
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof(filter);
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
    filter.u.DeviceHandle.hTarget = device;
    HCMNOTIFICATION notify = nullptr;
    if (register_(&filter, this, &CardWatch::HandleCallback, &notify) != CR_SUCCESS) return;
    handleNotify_.store(notify, std::memory_order_release);
}

void CardWatch::ForgetHandle() {
    HCMNOTIFICATION notify = handleNotify_.exchange(nullptr, std::memory_order_acq_rel);
    if (notify == nullptr) return;
    for (auto& slot : closedHandleNotify_) {
        HCMNOTIFICATION empty = nullptr;
        if (slot.compare_exchange_strong(empty, notify, std::memory_order_acq_rel)) {
            return;
        }
    }
    // Every slot taken (the watch thread has not come round yet): the
    // registration stays current, and goes with the next handle or the watch.
    handleNotify_.store(notify, std::memory_order_release);
}

void CardWatch::DropClosedHandleRegistrations() {
    for (auto& slot : closedHandleNotify_) {
        HCMNOTIFICATION notify = slot.exchange(nullptr, std::memory_order_acq_rel);
        Unregister(&notify);
    }
}

bool CardWatch::OnWatchThread() const { return GetCurrentThreadId() == threadId_.load(std::memory_order_relaxed); }

bool CardWatch::Request(unsigned bit) {
    requests_.fetch_or(bit, std::memory_order_acq_rel);
    return EnsureThread() && SetEvent(wake_) != FALSE;
}

DWORD CALLBACK CardWatch::HandleCallback(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                         PCM_NOTIFY_EVENT_DATA, DWORD) {
    auto* watch = static_cast<CardWatch*>(context);
    switch (action) {
        case CM_NOTIFY_ACTION_DEVICEQUERYREMOVE:
            // Windows removes the card only once no handle is open: let go
            // now, before answering. The host hears of it from the watch.
            if (watch->driver_.LetGoOfCard()) watch->Request(kLetGo);
            break;
        case CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED:
            watch->Request(kQueryFailed);
            break;
        case CM_NOTIFY_ACTION_DEVICEREMOVEPENDING:
        case CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE:
            watch->Request(kRemoved);
            break;
        default:
            break;
    }
    return ERROR_SUCCESS;
}

DWORD CALLBACK CardWatch::InterfaceCallback(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                            PCM_NOTIFY_EVENT_DATA data, DWORD size) {
    auto* watch = static_cast<CardWatch*>(context);
    if (action != CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL || data == nullptr ||
        size <= sizeof(CM_NOTIFY_EVENT_DATA) - sizeof(WCHAR)) {
        return ERROR_SUCCESS;
    }
    if (NamesSupportedCard(data->u.DeviceInterface.SymbolicLink)) watch->Request(kArrived);
    return ERROR_SUCCESS;
}

// Not noexcept: see the stream thread.
DWORD WINAPI CardWatch::ThreadProc(LPVOID parameter) {
    static_cast<CardWatch*>(parameter)->Run();
    return 0;
}

void CardWatch::Run() {
    bool arrivalTold = false;
    for (;;) {
        const DWORD woken = WaitForSingleObject(wake_, kWatchPollMs);
        if (woken == WAIT_FAILED) Sleep(kWatchPollMs);
        const unsigned bits = requests_.exchange(0, std::memory_order_acq_rel);
        if (bits == 0) continue;
        if (bits & kQuit) break;

        Handle(bits, &arrivalTold);

        if (releasedOnThread_.load(std::memory_order_relaxed)) {
            // The host let go of the object inside the message: everything
            // it held was given back then; the rest goes here, on the way out.
            StopNotifications();
            driver_.watch = nullptr;
            delete &driver_;
            CloseHandle(thread_);
            CloseHandle(wake_);
            if (cfgmgr32_ != nullptr) FreeLibrary(cfgmgr32_);
            HMODULE module = threadModule_;
            delete this;
            FreeLibraryAndExitThread(module, 0);
        }
    }
}

// One message per event, in the order they happened: let go on a query,
// then taken again when the removal failed. Nothing more once the host has
// released the object inside a message.
void CardWatch::Handle(unsigned bits, bool* arrivalTold) {
    bool tell = false;
    if ((bits & kStalled) && driver_.LetGoOfUnansweringCard()) {
        DropClosedHandleRegistrations();
        tell = true;
    }
    if (bits & kRemoved) {
        tell = driver_.LetGoOfCard() || tell;
        DropClosedHandleRegistrations();
    }
    if (bits & kLetGo) tell = true;
    if (tell && !TellHost()) return;
    if (bits & kQueryFailed) {
        DropClosedHandleRegistrations();
        if (driver_.TakeCardAgain()) {
            *arrivalTold = false;
            if (!TellHost()) return;
        }
    }
    if ((bits & kArrived) && driver_.cardLost.load(std::memory_order_relaxed) && !*arrivalTold) {
        *arrivalTold = true;
        if (!TellHost()) return;
    }
    if (!driver_.cardLost.load(std::memory_order_relaxed)) *arrivalTold = false;
}

// From the watch thread, holding nothing: the host may stop, dispose, init
// or release inside.
// False when the host released the object meanwhile.
bool CardWatch::TellHost() {
    ASIOCallbacks* host = driver_.callbacks.load(std::memory_order_relaxed);
    if (host != nullptr && host->asioMessage != nullptr &&
        host->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) == 1) {
        lastResetMs_.store(GetTickCount64(), std::memory_order_relaxed);
        resetRequests_.fetch_add(1, std::memory_order_relaxed);
        host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
    return !releasedOnThread_.load(std::memory_order_relaxed);
}

}  // namespace korvex
