/*
 * Keeps Machine's bookkeeping in step with kwin's Plug and Play announcements. Arrivals add the
 * device to the machine first and then announce it. Removals ask kwin first and drop the card from
 * the machine only when kwin reports it removed. ArriveCardInterfaceByInterface adds a card with
 * every interface disabled and announces them one at a time in a set order.
 */
#include "sim/pnp.h"

namespace sim {

Card& ArriveCard(Machine& machine, const CardConfig& config) {
    Card& card = machine.AddCard(config);
    kwin::AnnounceDeviceArrival(card.InstanceId());
    return card;
}

int ArriveInterface(const Card& card, size_t index) { return kwin::AnnounceInterfaceArrival(card.InstanceId(), index); }

Card& ArriveCardInterfaceByInterface(Machine& machine, CardConfig config,
                                     const std::function<void(size_t)>& beforeEach) {
    config.interfacesEnabled = false;
    Card& card = machine.AddCard(config);
    // Stale interfaces come first in the device's list and stay disabled.
    const size_t stale = static_cast<size_t>(config.staleAudioInterfaces);
    // For example, with 1 stale, 2 audio and streaming interfaces: index 0 is stale, 1 and 2 are
    // audio, 3 and 4 are render and capture. The order is 3, 4, 1, 2, and 0 is never announced.
    const size_t audio = stale + static_cast<size_t>(config.audioInterfaces);
    const size_t all = audio + (config.streamingInterfaces ? 2 : 0);
    std::vector<size_t> order;
    for (size_t i = audio; i < all; ++i) order.push_back(i);
    for (size_t i = stale; i < audio; ++i) order.push_back(i);
    for (size_t k = 0; k < order.size(); ++k) {
        if (beforeEach) beforeEach(k);
        ArriveInterface(card, order[k]);
    }
    return card;
}

std::wstring ArriveOtherDevice(Machine& machine, const std::vector<std::wstring>& hardwareIds, int audioInterfaces) {
    std::wstring instanceId = machine.AddOtherDevice(hardwareIds, audioInterfaces);
    kwin::AnnounceDeviceArrival(instanceId);
    return instanceId;
}

kwin::RemovalResult RequestRemoval(Machine& machine, Card& card, bool vetoedByOtherProgram) {
    kwin::RemovalResult result = kwin::RequestDeviceRemoval(card.InstanceId(), vetoedByOtherProgram);
    // A vetoed request leaves the card in the machine.
    if (result.removed) machine.RemoveCard(card);
    return result;
}

kwin::RemovalResult QueryRemoval(Machine&, Card& card, bool vetoedByOtherProgram) {
    // Only the query; the machine's bookkeeping is untouched until CompleteRemoval.
    return kwin::QueryDeviceRemoval(card.InstanceId(), vetoedByOtherProgram);
}

kwin::RemovalResult CompleteRemoval(Machine& machine, Card& card) {
    kwin::RemovalResult result = kwin::CompleteDeviceRemoval(card.InstanceId());
    if (result.removed) machine.RemoveCard(card);
    return result;
}

kwin::RemovalResult SurpriseRemoval(Machine& machine, Card& card) {
    kwin::RemovalResult result = kwin::SurpriseRemoveDevice(card.InstanceId());
    if (result.removed) machine.RemoveCard(card);
    return result;
}

bool DepartOtherDevice(Machine& machine, const std::wstring& instanceId) {
    const bool removed = kwin::AnnounceDeviceRemoval(instanceId);
    // The machine drops the ID whether or not kwin announced a removal.
    machine.RemoveDevice(instanceId);
    return removed;
}

}  // namespace sim
