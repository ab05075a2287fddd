// Losing the card under a host and taking it again: what the driver object
// gives up when its card goes (or is about to), how it answers afterwards,
// and how it finds the card again. The watch (card_watch.cpp) decides when.
#include "asio/driver/card_watch.h"
#include "asio/driver/driver.h"

#include <cstring>

namespace korvex {

CardLock::CardLock(AsioDriver& driver) : lock_(driver.cardMutex, std::defer_lock) {
    if (driver.OnStreamThread()) {
        // Whoever holds the lock may be waiting for this very thread to end.
        held_ = lock_.try_lock();
    } else {
        lock_.lock();
        held_ = true;
    }
}

bool AsioDriver::OnStreamThread() const {
    const DWORD id = streamThreadId.load(std::memory_order_relaxed);
    return id != 0 && id == GetCurrentThreadId();
}

// Under the card lock. Everything the claim held goes: the stream, the
// buffers (the host's table stays, so that the host can still be told), the
// claim, the timer period, avrt and the handle. True the first time only.
bool AsioDriver::LetGoOfCardLocked() {
    if (cardLost.load(std::memory_order_relaxed) || notPresent || devices == nullptr) return false;
    cardLost.store(true, std::memory_order_relaxed);

    StopStream();
    BufferMap map{};
    bool complete = true;
    for (int i = 0; i < kOutputChannels; ++i) {
        complete = complete && outputBuffers[i] != nullptr;
        map.address[i] = reinterpret_cast<uintptr_t>(outputBuffers[i]);
        outputBuffers[i] = nullptr;
        outputActive[i] = 0;
    }
    for (int j = 0; j < kInputChannels; ++j) {
        complete = complete && inputBuffers[j] != nullptr;
        map.address[kOutputChannels + j] = reinterpret_cast<uintptr_t>(inputBuffers[j]);
        inputBuffers[j] = nullptr;
        inputActive[j] = 0;
    }
    if (complete) SendProperty(DEVCTL_UNMAP_BUFFERS, KSPROPERTY_TYPE_SET, &map, sizeof(map));
    uint8_t giveBack = 0;
    SendProperty(DEVCTL_CLAIM, KSPROPERTY_TYPE_SET, &giveBack, sizeof(giveBack));
    notPresent = true;
    timeEndPeriod(1);
    if (avrtModule != nullptr) FreeLibrary(avrtModule);
    avrtModule = nullptr;
    avSetMmThreadCharacteristics = nullptr;
    avRevertMmThreadCharacteristics = nullptr;

    if (watch != nullptr) watch->ForgetHandle();
    DeviceEntry& selected = devices[deviceIndex];
    if (selected.device != nullptr && selected.device != INVALID_HANDLE_VALUE) CloseHandle(selected.device);
    selected.device = INVALID_HANDLE_VALUE;
    return true;
}

bool AsioDriver::LetGoOfCard() {
    CardLock lock(*this);
    return lock.held() && LetGoOfCardLocked();
}

// The stream stalled: one request tells a slow card (it answers) from a lost
// one.
bool AsioDriver::LetGoOfUnansweringCard() {
    CardLock lock(*this);
    if (!lock.held() || cardLost.load(std::memory_order_relaxed) || notPresent) return false;
    uint8_t inUse = 0;
    if (SendProperty(DEVCTL_IN_USE, KSPROPERTY_TYPE_GET, &inUse, sizeof(inUse))) return false;
    return LetGoOfCardLocked();
}

// Under the card lock, once the card was lost: the old device table goes and
// discovery runs again, as at construction.
bool AsioDriver::TakeCardAgainLocked() {
    if (!cardLost.load(std::memory_order_relaxed)) return false;
    if (devices != nullptr) {
        for (int32_t i = 0; i < deviceCount; ++i) {
            HANDLE device = devices[i].device;
            if (device != nullptr && device != INVALID_HANDLE_VALUE) CloseHandle(device);
            delete[] devices[i].instanceId;
        }
        delete[] devices;
        devices = nullptr;
    }
    deviceCount = 0;
    deviceIndex = 0;
    Discover();
    if (notPresent) return false;
    cardLost.store(false, std::memory_order_relaxed);
    return true;
}

bool AsioDriver::TakeCardAgain() {
    CardLock lock(*this);
    return lock.held() && TakeCardAgainLocked();
}

}  // namespace korvex
