/*
 * Sets up the simulated machine's devices for tests. The constructor resets kwin's global state.
 * Cards and foreign devices are registered with kwin as devices whose interface paths are built
 * here. The instance IDs this machine added are tracked in present_, so removal and destruction
 * touch only those. Cards stay in cards_ after removal, so references handed out remain valid, and
 * Cards() filters them by presence.
 */
#include "sim/machine.h"

#include "platform/posix/machine/kernel.h"
#include "sim/device_paths.h"
#include "sim/program_image.h"
#include "sim/service_process.h"

#include <algorithm>
#include <cwchar>

namespace sim {
namespace {

// A device we do not drive: it can be opened, and answers nothing.
class ForeignDriver final : public kwin::DeviceDriver {
public:
    // Every open succeeds and every control request fails with ERROR_NOT_SUPPORTED, so nothing
    // probing it gets the card's answers.
    DWORD Create(uint64_t) override { return ERROR_SUCCESS; }
    DWORD IoControl(uint64_t, DWORD, const void*, DWORD, void*, DWORD, DWORD*) override { return ERROR_NOT_SUPPORTED; }
    void Close(uint64_t) override {}
};

// Audio interfaces are numbered from 0, so their reference strings run topology, wave, wave2. With
// streamingInterfaces a render and a capture interface are added, both at reference index 1, and
// all share one driver.
kwin::DeviceInfo AudioDevice(const std::wstring& instanceId, const std::vector<std::wstring>& hardwareIds,
                             int audioInterfaces, const std::shared_ptr<kwin::DeviceDriver>& driver,
                             bool streamingInterfaces = false) {
    kwin::DeviceInfo device;
    device.instanceId = instanceId;
    device.hardwareIds = hardwareIds;
    for (int i = 0; i < audioInterfaces; ++i) {
        device.interfaces.push_back({KSCATEGORY_AUDIO, InterfacePath(instanceId, KSCATEGORY_AUDIO, i), driver});
    }
    if (streamingInterfaces) {
        for (const GUID& category : {kKsCategoryRender, kKsCategoryCapture}) {
            device.interfaces.push_back({category, InterfacePath(instanceId, category, 1), driver});
        }
    }
    return device;
}

}  // namespace

Machine::Machine() {
    // Each piece of kwin global state a previous machine could have left is reset, so every
    // Machine starts from an empty system at time scale 1.
    kwin::SetTimeScale(1);
    kwin::ClearDevices();
    kwin::ClearInjectedFailures();
    kwin::SetClassDevsHook(nullptr);
    kwin::ClearPrograms();
    kwin::ResetProcessHistory();
    kwin::ClearEventLog();
    kwin::ClearSessionFailures();
    kwin::SetServiceControlHook(nullptr);
    kwin::SetDeviceNotificationHook(nullptr);
    kwin::ResetDeviceEventHistory();
    kwin::ResetDeviceNotificationCalls();
    kwin::ResetSessions();
}

void Machine::InstallService(const std::string& sharedObjectPath) {
    kwin::RegisterProgram(ServiceImagePath(), SharedObjectProgram(sharedObjectPath));
}

Machine::~Machine() {
    // Processes are waited for before the hooks are cleared and this machine's devices removed.
    // After that every card, including ones already removed, is marked removed.
    kwin::WaitAllProcessesEnded(20000);
    kwin::SetServiceControlHook(nullptr);
    kwin::SetDeviceNotificationHook(nullptr);
    for (const auto& instanceId : present_) kwin::RemoveDevice(instanceId);
    for (const auto& card : cards_) card->MarkRemoved();
    kwin::SetTimeScale(1);
}

// Instance ID suffixes as the PCI bus gives them: one slot per card.
std::wstring Machine::NextInstanceSuffix() {
    wchar_t text[32];
    // Slots step by 8 from 0x00E0: the first call gives \4&2A1B&0&00E0, the second \4&2A1B&0&00E8.
    std::swprintf(text, sizeof text / sizeof text[0], L"\\4&2A1B&0&%04X", 0x00E0 + 8 * nextSlot_++);
    return text;
}

Card& Machine::AddCard(const CardConfig& config) {
    std::vector<std::wstring> hardwareIds = config.hardwareIds;
    // With no hardware IDs given, the model's ID is used, and the first hardware ID prefixes a
    // generated instance ID.
    if (hardwareIds.empty()) hardwareIds.push_back(Model(config.model).hardwareId);
    std::wstring instanceId = config.instanceId.empty() ? hardwareIds.front() + NextInstanceSuffix() : config.instanceId;
    auto card = std::make_shared<Card>(config, instanceId, hardwareIds);

    kwin::DeviceInfo device =
        AudioDevice(instanceId, hardwareIds, config.audioInterfaces, card, config.streamingInterfaces);
    device.present = config.present;
    for (auto& interface : device.interfaces) interface.enabled = config.interfacesEnabled;
    // Stale interfaces are inserted at the front from the highest number down, so with 2 the list
    // starts legacy1, legacy2. They are added after interfacesEnabled was applied and stay
    // disabled.
    for (int i = config.staleAudioInterfaces; i > 0; --i) {
        kwin::DeviceInterfaceInfo stale{KSCATEGORY_AUDIO,
                                        InterfacePath(instanceId, KSCATEGORY_AUDIO, L"legacy" + std::to_wstring(i)), card};
        stale.enabled = false;
        device.interfaces.insert(device.interfaces.begin(), stale);
    }
    device.hardwareIdQueryError = config.hardwareIdQueryError;
    device.hardwareIdReadError = config.hardwareIdReadError;
    kwin::AddDevice(device);
    present_.push_back(instanceId);
    cards_.push_back(card);
    return *card;
}

std::wstring Machine::AddOtherDevice(const std::vector<std::wstring>& hardwareIds, int audioInterfaces,
                                     std::wstring instanceId) {
    if (instanceId.empty()) {
        instanceId = (hardwareIds.empty() ? std::wstring(L"ROOT\\UNKNOWN") : hardwareIds.front()) + NextInstanceSuffix();
    }
    kwin::AddDevice(AudioDevice(instanceId, hardwareIds, audioInterfaces, std::make_shared<ForeignDriver>()));
    present_.push_back(instanceId);
    return instanceId;
}

bool Machine::RemoveDevice(const std::wstring& instanceId) {
    auto it = std::find(present_.begin(), present_.end(), instanceId);
    // Only devices this machine added are removed; an unknown ID returns false without reaching
    // kwin.
    if (it == present_.end()) return false;
    present_.erase(it);
    return kwin::RemoveDevice(instanceId);
}

void Machine::RemoveCard(Card& card) {
    // The card is marked removed even when its ID had already left present_.
    RemoveDevice(card.InstanceId());
    card.MarkRemoved();
}

// Removed cards are left out, though their objects live on in cards_.
std::vector<Card*> Machine::Cards() const {
    std::vector<Card*> cards;
    for (const auto& card : cards_) {
        if (std::find(present_.begin(), present_.end(), card->InstanceId()) != present_.end()) cards.push_back(card.get());
    }
    return cards;
}

}  // namespace sim
