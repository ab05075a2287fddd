// The simulated machine's account of what happened around the card, for a
// person testing a host that knows nothing of the simulated card
// (KORVEX_SIMCARD_EVENTS): one line per event, appended as it happens, each
// written through to the file before the call returns, so that a host that
// hangs or is killed leaves the lines so far.
//
// Each line starts with milliseconds: since the card was made until the
// first start of a stream, since that first start from then on. Events come
// from the driver's threads, the removal's thread and the notifications'
// callbacks; one lock serialises them. It is a leaf: nothing here calls into
// the driver or takes a lock of the machine. The card clock's halves are not
// followed: the first half of the card that came back is read from the
// card's stamps when the next event is written (or the summary).
#pragma once

#include "platform/win32.h"

#include "sim/card.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace korvex::simcard {

class EventLog {
public:
    // Creates or truncates `path`; false, with the reason, when it cannot be written.
    bool Open(const std::string& path, std::string* why);
    bool on() const { return file_ != INVALID_HANDLE_VALUE; }

    void CardMade(const std::string& description);
    void Started(const sim::Card* card);
    void Stopped(const sim::Card* card, uint32_t halves);
    // `returnDue`: the card comes back later (the account waits for it).
    void RemovalBegan(const sim::Card* card, bool query, bool returnDue, int filesOpen);
    void QueryAnswered(int filesOpen, bool vetoed);
    void Removed();
    void RemovalFailed(int filesOpen, bool vetoed);
    // The driver's SetupAPI enumeration while the card is away.
    void LookedForCards();
    void CardBack(const sim::Card* card, int interfaces);

    // The driver's files and requests: each start and stop always, the rest
    // from the removal on.
    void FileOpened(const sim::Card* card);
    void Claim(const sim::Card* card, bool taken);
    void Unmapped(const sim::Card* card);
    // Each kind of request once in a line; all of them counted in the summary.
    void RequestRefused(const sim::Card* card, uint32_t property);
    // A file of the driver closed: what went with it, and the driver's files
    // left on that card. The last one may complete the account (the summary).
    void FileClosed(const sim::Card* card, bool claimWent, int mappingsFreed, bool streamEnded, int filesLeft);

    // At process detach (DllMain, through the DLL's static destructors): the
    // summary if none was written, only when the lock is free at once. No
    // thread is waited for.
    void AtDetach();

private:
    struct Summary;
    void LineLocked(uint64_t ns, const char* text);
    void LineLocked(const std::string& text) { LineLocked(sim::MonotonicNs(), text.c_str()); }
    void NoteFirstHalfLocked();
    bool AfterRemovalLocked() const { return removalNs_ != 0; }
    std::string SinceLocked(const sim::Card* card, uint64_t ns) const;
    const char* NameLocked(const sim::Card* card) const;
    void SummaryLocked();

    std::mutex mutex_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    uint64_t madeNs_ = 0;
    uint64_t firstStartNs_ = 0;  // 0: no start yet
    uint64_t lastLineNs_ = 0;

    const sim::Card* removedCard_ = nullptr;
    const sim::Card* returnedCard_ = nullptr;
    bool query_ = false;
    bool returnDue_ = false;
    uint64_t removalNs_ = 0;
    uint64_t letGoNs_ = 0;       // the driver's last file on the removed card closed
    bool removalFailed_ = false;
    uint64_t looks_ = 0;         // enumerations while the card was away
    uint64_t looksNoted_ = 0;    // of those, already in a line
    uint64_t returnNs_ = 0;
    uint64_t firstHalfNs_ = 0;   // of the card that came back
    bool restartedOnFailedCard_ = false;
    std::set<uint32_t> refused_;  // properties refused as removed, already in a line
    uint64_t refusals_ = 0;
    bool summaryWritten_ = false;
};

}  // namespace korvex::simcard
