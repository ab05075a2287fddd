// The simulated machine inside KorvexASIO-simcard.dll: its card (or none),
// configured from the environment when the driver first looks for cards, the
// files open on it, the status it publishes (status.h), and the card's
// removal and return on a thread of the machine (KORVEX_SIMCARD_REMOVE_AT).
//
// A card that was removed stays alive for the process: the driver may still
// hold files on it or be in the middle of a request. Each file maps to the
// card it was opened on; only the enumeration and the status follow the card
// of the moment.
#pragma once

#include "platform/win32.h"

#include "sim/card.h"
#include "tests/wine/simcard/events.h"
#include "tests/wine/simcard/status.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvex::simcard {

class Machine {
public:
    static Machine& Get();

    // The refused setting that kept the card from being made; empty when none.
    const std::string& settingError() const { return settingError_; }
    std::mutex& mutex() { return mutex_; }
    // KORVEX_SIMCARD_EVENTS; writes nothing when not set. Its lock is its own.
    EventLog& events() { return events_; }
    // The card was removed and none is back.
    bool CardAway() const { return away_.load(std::memory_order_acquire); }

    // The card in the SetupAPI enumeration: null when there is none, or while
    // it is removed and not back.
    sim::Card* EnumeratedCard() const { return enumerated_.load(std::memory_order_acquire); }
    // Whether `path` is one of the card's interface paths (present or not).
    bool NamesCardInterface(const wchar_t* path) const;

    // Files on a card, by the process handle that stands for each. Under the mutex.
    uint64_t OpenFile(HANDLE handle, sim::Card* card);
    struct File {
        uint64_t id = 0;
        sim::Card* card = nullptr;
    };
    bool FileOf(HANDLE handle, File* file) const;
    void ForgetFile(HANDLE handle);
    int FilesOn(const sim::Card* card) const;

    // After a request on `card`: its counts and stamps, and the recording when
    // the stream has stopped, if `card` is the one the status follows. Under
    // the mutex.
    void Publish(const sim::Card* card, bool streamEnded);
    // After a request on `card` was answered, holding nothing: the first start
    // of a stream begins the removal's schedule.
    void AfterRequest(sim::Card* card);

private:
    Machine();
    std::unique_ptr<sim::Card> MakeCard() const;
    std::string Describe() const;
    void WriteStamps(const sim::Card& card);

    // The removal's schedule (removal.cpp), on a thread of the machine.
    static DWORD WINAPI ScheduleThread(LPVOID parameter);
    void StartScheduleLocked();
    void RunSchedule();
    bool Remove(sim::Card* card);  // true when the card went
    void Return();
    void WaitUntil(uint64_t ns) const;
    void AnnounceInterfaces(const sim::Card& card, CM_NOTIFY_ACTION action) const;

    std::mutex mutex_;
    std::string settingError_;

    // The configuration, fixed once the settings are read.
    sim::CardConfig config_;
    bool inUse_ = false;  // another client holds the claim
    size_t recordFrames_ = 0;
    std::string wavPath_;
    std::string stampsPath_;
    std::optional<double> removeAtSeconds_;
    std::optional<double> returnAtSeconds_;
    bool queryRemoval_ = false;
    std::vector<std::wstring> interfacePaths_;

    std::vector<std::unique_ptr<sim::Card>> cards_;  // every card made, for the life of the process
    std::atomic<sim::Card*> enumerated_{nullptr};
    std::atomic<bool> away_{false};
    sim::Card* published_ = nullptr;                 // the card the status follows
    std::map<HANDLE, File> files_;
    uint64_t nextFile_ = 2;                          // 1: the other client's file
    bool scheduleStarted_ = false;
    uint64_t firstStartNs_ = 0;

    EventLog events_;
    HANDLE mapping_ = nullptr;  // with its view, held for the life of the process
    Status* status_ = nullptr;
};

// The Configuration Manager's notifications of the simulated machine
// (cm_notifications.cpp), reached through the driver's run-time lookup in
// cfgmgr32.dll. Each callback runs on the delivering thread, never with a
// lock of the machine held.
FARPROC CmExport(HMODULE module, LPCSTR name);
// One handle action to every registration on a file of `card`; true when a
// callback answered with an error (a veto of a query-remove).
bool DeliverHandleEvent(const sim::Card* card, CM_NOTIFY_ACTION action);
// One interface action to every registration for the class (or all classes).
void DeliverInterfaceEvent(const GUID& category, const std::wstring& path, CM_NOTIFY_ACTION action);

}  // namespace korvex::simcard
