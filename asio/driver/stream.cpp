// The streaming engine: start and stop, the stream thread that turns the
// card's half-ready events into the host's buffer switches, and outputReady,
// which turns the host's answer into events for the card and the thread.
#include "asio/driver/card_watch.h"
#include "asio/driver/driver.h"

#include <cstring>

namespace korvex {
namespace {

constexpr DWORD kStopWaitMs = 1000;
// Termination completes after TerminateThread returns; the thread may run on
// until then.
constexpr DWORD kTerminateWaitMs = 100;

uint64_t HandleValue(HANDLE handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }

bool IsStopOrTimeout(DWORD result) { return result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT; }

}  // namespace

ASIOError AsioDriver::start() {
    CardLock lock(*this);
    if (!lock.held()) return ASE_InvalidMode;
    if (cardLost.load(std::memory_order_relaxed)) return ASE_HWMalfunction;
    if (callbacks.load(std::memory_order_relaxed) == nullptr) return ASE_NotPresent;
    if (streamThread != nullptr) {
        const bool alive = WaitForSingleObject(streamThread, 0) == WAIT_TIMEOUT;
        // Never a second stream thread over the first: a running stream is
        // left as it is.
        if (alive && running.load(std::memory_order_relaxed)) return ASE_OK;
        // A stream stopped from inside its own callback is still ending; it
        // cannot be waited for from that same thread.
        if (alive && GetCurrentThreadId() == streamThreadId.load(std::memory_order_relaxed)) return ASE_InvalidMode;
        // A terminated thread that has still not ended cannot be replaced yet.
        if (!EndStreamThread()) return ASE_InvalidMode;
    }
    // Without its events the stream thread could only fail its waits.
    for (HANDLE* event : events) {
        if (*event == nullptr) return ASE_NoMemory;
    }

    // The thread keeps the library loaded until it has left it: a host may
    // unload it as soon as the object is gone, which the thread itself may
    // bring about (Destroy). Without that reference there is no stream.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&AsioDriver::StreamThreadProc), &module)) {
        return ASE_NoMemory;
    }

    // The card's half count; without it every half signal counts as one.
    uint64_t counterAddress = 0;
    cardCounter = SendProperty(DEVCTL_POSITION, KSPROPERTY_TYPE_GET, &counterAddress, sizeof(counterAddress))
                      ? reinterpret_cast<const HalfCounter*>(static_cast<uintptr_t>(counterAddress))
                      : nullptr;

    EventRegistration registration{{HandleValue(half0ReadyEvent), HandleValue(half1ReadyEvent),
                                    HandleValue(output0ReadyEvent), HandleValue(output1ReadyEvent)}};
    if (!SendProperty(DEVCTL_EVENTS, KSPROPERTY_TYPE_SET, &registration, sizeof(registration))) {
        FreeLibrary(module);
        return ASE_NoMemory;
    }
    for (HANDLE* event : events) ResetEvent(*event);

    // A card that sends no half for this long is looked at by the watch.
    stallTimeoutMs = watch != nullptr ? StallTimeoutMs(bufferSize.load(std::memory_order_relaxed),
                                                       sampleRate.load(std::memory_order_relaxed))
                                      : INFINITE;
    running.store(true, std::memory_order_relaxed);
    hostAnswers.store(false, std::memory_order_relaxed);
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &AsioDriver::StreamThreadProc, this, CREATE_SUSPENDED, &threadId);
    if (thread == nullptr) {
        running.store(false, std::memory_order_relaxed);
        FreeLibrary(module);
        return ASE_NoMemory;
    }
    streamThread = thread;
    streamModule = module;
    streamThreadId.store(threadId, std::memory_order_relaxed);
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
    ResumeThread(thread);

    totalSamples.store(0, std::memory_order_relaxed);
    position.Store(0, 0);
    half0Pending.store(1, std::memory_order_relaxed);

    control.command = DEVCTL_CMD_CHANNELS;
    for (int i = 0; i < kOutputChannels; ++i) control.outputEnable[i] = static_cast<uint8_t>(outputActive[i]);
    for (int j = 0; j < kInputChannels; ++j) control.inputEnable[j] = static_cast<uint8_t>(inputActive[j]);
    SendControlBlock();
    return ASE_OK;
}

ASIOError AsioDriver::stop() {
    CardLock lock(*this);
    // Whoever holds the lock is stopping the stream anyway; a lost card has
    // nothing left to stop.
    if (!lock.held() || cardLost.load(std::memory_order_relaxed)) return ASE_OK;
    return StopStream();
}

ASIOError AsioDriver::StopStream() {
    memset(&control, 0, kChannelCommandBytes);
    SendControlBlock();
    if (streamThread != nullptr) {
        running.store(false, std::memory_order_relaxed);
        SetEvent(stopHalf0Event);
        SetEvent(stopHalf1Event);
        SetEvent(stopOutputEvent);
        // Called from inside the host's callback, the thread ends by itself
        // once the callback returns; the next start or stop reaps it.
        if (GetCurrentThreadId() != streamThreadId.load(std::memory_order_relaxed)) EndStreamThread();
    }
    return SendProperty(DEVCTL_STOP, KSPROPERTY_TYPE_SET, nullptr, 0) ? ASE_OK : ASE_NoMemory;
}

// Waits for the stream thread, terminates it when it does not end in time,
// and closes its handle once it has ended. False when a terminated thread
// had still not ended: its handle is kept, and the next start or stop, or
// destruction, waits for it again.
bool AsioDriver::EndStreamThread() {
    DWORD result = WaitForSingleObject(streamThread, kStopWaitMs);
    if (result == WAIT_TIMEOUT || result == WAIT_FAILED) {
        TerminateThread(streamThread, 0);
        result = WaitForSingleObject(streamThread, kTerminateWaitMs);
        if (result == WAIT_TIMEOUT) return false;
    }
    CloseHandle(streamThread);
    streamThread = nullptr;
    streamThreadId.store(0, std::memory_order_relaxed);
    if (streamModule != nullptr) FreeLibrary(streamModule);
    streamModule = nullptr;
    return true;
}

// Real time: allocates nothing, takes no lock.
ASIOError AsioDriver::outputReady() {
    if (!running.load(std::memory_order_relaxed)) return ASE_OK;
    hostAnswers.store(true, std::memory_order_relaxed);
    SetEvent(half0Pending.load(std::memory_order_relaxed) != 0 ? output0ReadyEvent : output1ReadyEvent);
    SetEvent(hostOutputEvent);
    return ASE_OK;
}

ASIOError AsioDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    if (sPos == nullptr || tStamp == nullptr) return ASE_InvalidParameter;
    uint64_t samples = 0, nanoseconds = 0;
    position.Load(&samples, &nanoseconds);
    *sPos = ASIOSamples{static_cast<uint32_t>(samples >> 32), static_cast<uint32_t>(samples)};
    *tStamp = ASIOTimeStamp{static_cast<uint32_t>(nanoseconds >> 32), static_cast<uint32_t>(nanoseconds)};
    return ASE_OK;
}

// Not noexcept: a terminated thread unwinds through here on some platforms.
// The object may be gone once RunStream returns.
DWORD WINAPI AsioDriver::StreamThreadProc(LPVOID parameter) {
    static_cast<AsioDriver*>(parameter)->RunStream();
    return 0;
}

void AsioDriver::RunStream() {
    timeBeginPeriod(1);
    HANDLE mmcss = nullptr;
    DWORD taskIndex = 0;
    if (avSetMmThreadCharacteristics != nullptr) mmcss = avSetMmThreadCharacteristics(L"Pro Audio", &taskIndex);

    // The cycle follows the card, not a fixed alternation: `served` is the
    // card's count of halves at the last callback. Each wake asks the card
    // which half it is on; a signal it has already gone past (the events
    // hold one signal each, so a late thread finds old ones) is dropped, and
    // after a stall the host is called for the card's latest half at once.
    const HANDLE stopHalf[2] = {stopHalf0Event, stopHalf1Event};
    const HANDLE halfReady[2] = {half0ReadyEvent, half1ReadyEvent};
    // A card that sends nothing in time (no half, and no answer from the
    // host either) is handed over to the card watch, and the wait goes on.
    const DWORD stallWaitMs = stallTimeoutMs;
    auto waitBounded = [&](DWORD count, const HANDLE* handles) {
        for (;;) {
            const DWORD result = WaitForMultipleObjects(count, handles, FALSE, stallWaitMs);
            if (result != WAIT_TIMEOUT) return result;
            watch->ReportStall();
        }
    };
    uint64_t served = 0;
    bool signalled = false;  // the next half's signal was taken while waiting for the host
    bool lastWaitFailed = true;  // a wait for a half that fails now ends the thread
    for (;;) {
        const int next = static_cast<int>(served & 1);
        if (!signalled) {
            const HANDLE waitHalf[2] = {stopHalf[next], halfReady[next]};
            const DWORD result = waitBounded(2, waitHalf);
            if (IsStopOrTimeout(result)) break;
            // Failing again at once, it would spin at time-critical priority.
            if (result == WAIT_FAILED && lastWaitFailed) break;
            lastWaitFailed = result == WAIT_FAILED;
            if (lastWaitFailed) continue;
        }
        signalled = false;

        const uint64_t halves = CardHalves(served);
        if (halves <= served) continue;  // a signal of a half already served
        ASIOCallbacks* host = callbacks.load(std::memory_order_relaxed);
        // Halves went by without a callback: the host's timeline jumps.
        if (halves > served + 1 && host != nullptr && resyncSupported.load(std::memory_order_relaxed)) {
            host->asioMessage(kAsioResyncRequest, 0, nullptr, nullptr);
        }
        served = halves;
        HalfStep(halves);
        if (releasedInCallback.load(std::memory_order_relaxed)) break;
        // A host that does not call outputReady must not stall the card.
        if (!hostAnswers.load(std::memory_order_relaxed)) {
            SetEvent((halves & 1) != 0 ? output0ReadyEvent : output1ReadyEvent);
        }

        // The host's answer, or the card's next half if that comes first.
        const HANDLE waitHost[3] = {stopOutputEvent, hostOutputEvent, halfReady[served & 1]};
        const DWORD result = waitBounded(3, waitHost);
        if (IsStopOrTimeout(result)) break;
        lastWaitFailed = result == WAIT_FAILED;
        signalled = result == WAIT_OBJECT_0 + 2;
    }

    streamThreadId.store(0, std::memory_order_relaxed);
    if (mmcss != nullptr && avRevertMmThreadCharacteristics != nullptr) avRevertMmThreadCharacteristics(mmcss);
    timeEndPeriod(1);
    // The host let go of the object inside its callback (see Destroy). This
    // frees it; nothing of it may be touched afterwards, and the thread gives
    // back its reference on the library only as it leaves the library's code.
    if (releasedInCallback.load(std::memory_order_relaxed)) {
        HMODULE module = streamModule;
        delete this;
        if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    }
}

// The card's count of halves since start, as the wrapping count the card
// publishes extended past `served`; served + 1 when the card has no count.
// Real time: one atomic load.
uint64_t AsioDriver::CardHalves(uint64_t served) const {
    if (cardCounter == nullptr) return served + 1;
    const uint32_t ahead = cardCounter->halves.load(std::memory_order_acquire) - static_cast<uint32_t>(served);
    // A count behind `served` would be a card that started over: nothing new.
    return ahead < 0x80000000u ? served + ahead : served;
}

// The callback for the card's `halves`-th half since start (1 for the first):
// its index and the position of its end.
// Real time: allocates nothing, takes no lock, calls only timeGetTime and the
// host.
void AsioDriver::HalfStep(uint64_t halves) {
    const int32_t half = (halves & 1) != 0 ? 0 : 1;
    const uint64_t total = halves * static_cast<uint32_t>(bufferSize.load(std::memory_order_relaxed));
    totalSamples.store(total, std::memory_order_relaxed);

    const DWORD milliseconds = timeGetTime();
    half0Pending.store(half == 0 ? 1 : 0, std::memory_order_relaxed);
    const uint64_t nanoseconds = static_cast<uint64_t>(milliseconds) * 1000000u;
    position.Store(total, nanoseconds);

    // Buffers disposed while streaming leave no table to call through.
    ASIOCallbacks* host = callbacks.load(std::memory_order_relaxed);
    if (host == nullptr) return;

    // A host that left one of the two entries empty gets the other one.
    const bool timeInfo = timeInfoMode.load(std::memory_order_relaxed) != 0 ? host->bufferSwitchTimeInfo != nullptr
                                                                           : host->bufferSwitch == nullptr;
    if (timeInfo) {
        const ASIOSamples samples{static_cast<uint32_t>(total >> 32), static_cast<uint32_t>(total)};
        AsioTimeInfo& info = asioTime.timeInfo;
        info.systemTime = ASIOTimeStamp{static_cast<uint32_t>(nanoseconds >> 32), static_cast<uint32_t>(nanoseconds)};
        info.samplePosition = samples;
        std::atomic_ref<double>(info.sampleRate).store(sampleRate.load(std::memory_order_relaxed),
                                                       std::memory_order_relaxed);
        std::atomic_ref<uint32_t>(info.flags).store(kSystemTimeValid | kSamplePositionValid | kSampleRateValid,
                                                    std::memory_order_relaxed);
        // Once time code is off, both halves show 0 from the next one on.
        const bool readTimeCode = timeCodeSupported.load(std::memory_order_relaxed) != 0 &&
                                  timeCodeRead.load(std::memory_order_relaxed) != 0;
        asioTime.timeCode.timeCodeSamples = readTimeCode ? samples : ASIOSamples{0, 0};
        if (host->bufferSwitchTimeInfo != nullptr) host->bufferSwitchTimeInfo(&asioTime, half, ASIOFalse);
    } else if (host->bufferSwitch != nullptr) {
        host->bufferSwitch(half, ASIOFalse);
    }
}

}  // namespace korvex
