// The card's removal and return (KORVEX_SIMCARD_REMOVE_AT, _RETURN_AT,
// _REMOVAL), timed from the first start of a stream on the card, on a thread
// of the simulated machine as Windows' Plug and Play manager does it:
//
//   surprise  the card is pulled: its clock stops and its requests fail, it
//             leaves the enumeration, and the registrations on its files get
//             CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE.
//   query     the registrations on its files get the query first; once every
//             callback has returned, a file still open on the card (or a
//             callback's veto) fails the removal (the query-remove-failed to
//             the same registrations, and the card stays); otherwise it goes
//             as above.
//
// At the return a new card of the same configuration and instance ID enters
// the enumeration and each of its audio interfaces is announced.
#include "tests/wine/simcard/machine.h"

namespace korvex::simcard {

void Machine::StartScheduleLocked() {
    scheduleStarted_ = true;
    firstStartNs_ = sim::MonotonicNs();
    // The thread keeps the DLL loaded while it runs its code, and lets go of
    // it on its way out.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Machine::ScheduleThread),
                            &module)) {
        return;
    }
    HANDLE thread = CreateThread(nullptr, 0, &Machine::ScheduleThread, module, 0, nullptr);
    if (thread == nullptr) {
        FreeLibrary(module);
        return;
    }
    CloseHandle(thread);
}

DWORD WINAPI Machine::ScheduleThread(LPVOID parameter) {
    Get().RunSchedule();
    FreeLibraryAndExitThread(static_cast<HMODULE>(parameter), 0);
}

void Machine::WaitUntil(uint64_t ns) const {
    for (uint64_t now = sim::MonotonicNs(); now < ns; now = sim::MonotonicNs()) {
        const uint64_t ms = (ns - now + 999'999) / 1'000'000;
        Sleep(static_cast<DWORD>(ms > 1000 ? 1000 : ms));
    }
}

void Machine::RunSchedule() {
    WaitUntil(firstStartNs_ + static_cast<uint64_t>(*removeAtSeconds_ * 1e9));
    sim::Card* card = EnumeratedCard();
    if (card == nullptr || !Remove(card) || !returnAtSeconds_) return;
    WaitUntil(firstStartNs_ + static_cast<uint64_t>(*returnAtSeconds_ * 1e9));
    Return();
}

bool Machine::Remove(sim::Card* card) {
    const uint64_t beganNs = sim::MonotonicNs();
    {
        std::lock_guard lock(mutex_);
        if (status_ != nullptr) status_->removalNs = beganNs;
    }
    RemovalOutcome outcome = kSurpriseRemoved;
    if (queryRemoval_) {
        events_.RemovalBegan(card, true, returnAtSeconds_.has_value(), card->OpenFiles());
        const bool vetoed = DeliverHandleEvent(card, CM_NOTIFY_ACTION_DEVICEQUERYREMOVE);
        const uint64_t answeredNs = sim::MonotonicNs();
        // Files the owners closed on the query no longer count.
        const int open = card->OpenFiles();
        const bool fails = vetoed || open > 0;
        events_.QueryAnswered(open, vetoed);
        if (fails) {
            events_.RemovalFailed(open, vetoed);
            DeliverHandleEvent(card, CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED);
        }
        std::lock_guard lock(mutex_);
        if (status_ != nullptr) {
            status_->queryAnsweredNs = answeredNs;
            status_->handlesOpenAtQuery = static_cast<uint32_t>(open);
            if (fails) status_->removalOutcome = kQueryFailed;
        }
        if (fails) return false;
        outcome = kQueryCompleted;
    }
    card->MarkRemoved();
    if (!queryRemoval_) events_.RemovalBegan(card, false, returnAtSeconds_.has_value(), card->OpenFiles());
    enumerated_.store(nullptr, std::memory_order_release);
    away_.store(true, std::memory_order_release);
    events_.Removed();
    DeliverHandleEvent(card, CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE);
    AnnounceInterfaces(*card, CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL);
    std::lock_guard lock(mutex_);
    if (status_ != nullptr) status_->removalOutcome = outcome;
    Publish(card, false);
    return true;
}

void Machine::Return() {
    std::unique_ptr<sim::Card> made = MakeCard();
    sim::Card* card = made.get();
    {
        std::lock_guard lock(mutex_);
        cards_.push_back(std::move(made));
        published_ = card;
        Publish(card, false);
    }
    // Before a look for cards can find it.
    events_.CardBack(card, card->config().audioInterfaces);
    away_.store(false, std::memory_order_release);
    enumerated_.store(card, std::memory_order_release);
    AnnounceInterfaces(*card, CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL);
    std::lock_guard lock(mutex_);
    if (status_ != nullptr) {
        status_->cardGeneration = 1;
        status_->returnNs = sim::MonotonicNs();
    }
}

void Machine::AnnounceInterfaces(const sim::Card& card, CM_NOTIFY_ACTION action) const {
    for (int i = 0; i < card.config().audioInterfaces; ++i) {
        DeliverInterfaceEvent(KSCATEGORY_AUDIO, card.InterfacePath(i), action);
    }
}

}  // namespace korvex::simcard
