// Initialisation, identity, channels and clock sources.
#include "asio/driver/driver.h"
#include "asio/driver/models.h"

#include <cstring>

namespace korvex {

// Scans the rows in table order and returns the first whose hardware ID matches the first
// kHardwareIdLength characters, ignoring ASCII case; a null ID gives -1 without a scan.
int CardModelRow(const WCHAR* instanceId) {
    if (instanceId == nullptr) return -1;
    for (size_t row = 0; row < kSupportedHardwareIdCount; ++row) {
        if (StartsWithIgnoringAsciiCase(instanceId, kCardModels[row].hardwareId, kHardwareIdLength)) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

// Copies at most capacity - 1 characters and always terminates; with capacity 32 and a
// 40-character source, 31 characters land and byte 31 is zero.
void CopyBounded(char* destination, size_t capacity, const char* source) {
    size_t length = strnlen(source, capacity - 1);
    memcpy(destination, source, length);
    destination[length] = '\0';
}

// Without a device table or with an unfilled entry there is no model.
int AsioDriver::ModelRow() const {
    // The device table changes only under the lock (a card taken again).
    CardLock lock(const_cast<AsioDriver&>(*this));
    const DeviceEntry* selected = SelectedDevice();
    return selected == nullptr ? -1 : CardModelRow(selected->instanceId);
}

ASIOBool AsioDriver::init(void* /*sysHandle*/) {
    CardLock lock(*this);
    // After a loss, init is how a host comes back: the card is looked for,
    // opened and claimed again.
    if (cardLost.load(std::memory_order_relaxed) && !TakeCardAgainLocked()) {
        // A loss that TakeCardAgainLocked could not undo reports removal, ahead of the other
        // messages.
        CopyBounded(errorMessage, sizeof(errorMessage), kRemovedMessage);
        return ASIOFalse;
    }
    if (deviceCount == 0 || notPresent) {
        // The message tells a card held by another program apart from one not found at all.
        CopyBounded(errorMessage, sizeof(errorMessage), cardInUse ? kInUseMessage : kNotPresentMessage);
        return ASIOFalse;
    }
    uint32_t rate = 0;
    if (!SendProperty(DEVCTL_SAMPLE_RATE, KSPROPERTY_TYPE_GET, &rate, sizeof(rate))) return ASIOFalse;
    // The rate stored is the card's own, read back as a whole number of hertz.
    sampleRate.store(static_cast<double>(rate), std::memory_order_relaxed);
    rateChangeRefused = false;  // the rate is the card's own again
    int32_t milliseconds = 0;
    if (!SendProperty(DEVCTL_BUFFER_MS, KSPROPERTY_TYPE_GET, &milliseconds, sizeof(milliseconds))) return ASIOFalse;
    // getBufferSize and getLatencies derive the host's sizes from this value together with the
    // rate.
    bufferMs = milliseconds;
    return ASIOTrue;
}

void AsioDriver::getDriverName(char* name) {
    int row = ModelRow();
    // The host's buffer must hold 32 bytes; with no model, the name is left as the host passed it.
    if (row >= 0 && name != nullptr) CopyBounded(name, 32, kCardModels[row].driverName);
}

int32_t AsioDriver::getDriverVersion() { return 2; }

void AsioDriver::getErrorMessage(char* string) {
    if (string != nullptr) CopyBounded(string, sizeof(errorMessage), errorMessage);
    // Cleared after each read, even when `string` is null, so a message is reported once.
    errorMessage[0] = '\0';
}

ASIOError AsioDriver::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    int row = ModelRow();
    // With no model the counts are left unwritten, yet the call still succeeds.
    if (row >= 0) {
        if (numInputChannels != nullptr) *numInputChannels = kCardModels[row].inputs;
        if (numOutputChannels != nullptr) *numOutputChannels = kCardModels[row].outputs;
    }
    return ASE_OK;
}

// The bounds are those of the control block, whatever the model reports.
ASIOError AsioDriver::getChannelInfo(ASIOChannelInfo* info) {
    if (info == nullptr) return ASE_InvalidParameter;
    const bool input = info->isInput != 0;
    const int32_t channel = info->channel;
    if (channel < 0 || channel >= (input ? kInputChannels : kOutputChannels)) return ASE_InvalidParameter;
    info->type = ASIOSTInt32LSB;
    info->channelGroup = 0;
    CopyBounded(info->name, sizeof(info->name), input ? kInputChannelNames[channel] : kOutputChannelNames[channel]);
    // Reports the flag held in inputActive or outputActive for this channel.
    info->isActive = input ? inputActive[channel] : outputActive[channel];
    return ASE_OK;
}

ASIOError AsioDriver::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    // Exactly one clock source is written, so `clocks` needs room for one entry.
    if (clocks == nullptr || numSources == nullptr) return ASE_InvalidParameter;
    clocks[0].index = 0;
    clocks[0].associatedChannel = 0;
    clocks[0].associatedGroup = 0;
    clocks[0].isCurrentSource = ASIOTrue;
    CopyBounded(clocks[0].name, sizeof(clocks[0].name), kClockSourceName);
    *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDriver::setClockSource(int32_t reference) {
    if (reference != 0) return ASE_NoClock;
    // Atomic because the stream thread writes these flags too; HalfStep's next half replaces them,
    // so the bit shows until then.
    std::atomic_ref<uint32_t>(asioTime.timeInfo.flags).fetch_or(kClockSourceChanged, std::memory_order_relaxed);
    return ASE_OK;
}

ASIOError AsioDriver::controlPanel() { return ASE_NotPresent; }

ASIOError AsioDriver::future(int32_t selector, void* /*opt*/) {
    switch (selector) {
        case kAsioEnableTimeCodeRead:
            // HalfStep fills the time code only while this and timeCodeSupported are both set.
            timeCodeRead.store(1, std::memory_order_relaxed);
            return ASE_SUCCESS;
        case kAsioDisableTimeCodeRead:
            timeCodeRead.store(0, std::memory_order_relaxed);
            return ASE_SUCCESS;
        // Both are answered as supported without any state changing.
        case kAsioCanTimeInfo:
        case kAsioCanTimeCode:
            return ASE_SUCCESS;
        default:
            return ASE_NotPresent;
    }
}

}  // namespace korvex
