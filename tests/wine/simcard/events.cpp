// The simulated machine's events file (events.h).
#include "tests/wine/simcard/events.h"

#include "sim/devctl.h"

#include <atomic>
#include <cstdio>

namespace korvex::simcard {
namespace {

// The log whose summary is due at detach, if the process ends first.
std::atomic<EventLog*> openLog{nullptr};
// A static object: its destructor runs as the DLL's statics are destroyed and hands the log
// registered in openLog, if any, to AtDetach.
struct SummaryAtDetach {
    ~SummaryAtDetach() {
        if (EventLog* log = openLog.load()) log->AtDetach();
    }
} summaryAtDetach;

// The difference is computed in doubles, so a `from` later than `to` prints negative instead of
// wrapping; 1,000,000 to 3,500,000 ns gives "2.5 ms".
std::string Ms(uint64_t fromNs, uint64_t toNs) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", (static_cast<double>(toNs) - static_cast<double>(fromNs)) / 1e6);
    return text;
}

// Names a property in the refusal lines; any property not listed is "unknown".
const char* PropertyName(uint32_t property) {
    switch (property) {
        case sim::devctl::kControl: return "control";
        case sim::devctl::kInUse: return "in-use";
        case sim::devctl::kClaim: return "claim";
        case sim::devctl::kSampleRate: return "sample rate";
        case sim::devctl::kBufferMs: return "buffer length";
        case sim::devctl::kMapBuffers: return "buffer map";
        case sim::devctl::kUnmapBuffers: return "buffer unmap";
        case sim::devctl::kEvents: return "events";
        case sim::devctl::kStop: return "stop";
        case sim::devctl::kPosition: return "position";
        default: return "unknown";
    }
}

}  // namespace

bool EventLog::Open(const std::string& path, std::string* why) {
    // Truncates or creates the file. The sharing flags let other processes read, rename or delete
    // it while lines are written.
    file_ = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
        *why = "cannot be written (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    std::lock_guard lock(mutex_);
    // The first line is stamped with madeNs_ itself, so it reads 0.0.
    madeNs_ = sim::MonotonicNs();
    LineLocked(madeNs_, "ms since the card was made until the first start of a stream, since that first start "
                        "from then on (monotonic clock, as the card's stamps)");
    // Registered for the summary at detach only once the file is open.
    openLog.store(this);
    return true;
}

// One WriteFile per line, with no buffer of our own: the line is in the
// file when the call returns.
void EventLog::LineLocked(uint64_t ns, const char* text) {
    // With no file open, nothing is written.
    if (file_ == INVALID_HANDLE_VALUE) return;
    // Only the first half's line is written after the fact; should its
    // stamp fall before a line already written, it takes that line's time
    // (its text gives its own).
    if (ns < lastLineNs_) ns = lastLineNs_;
    lastLineNs_ = ns;
    // The base is the first start once there is one and the stamp is not earlier, otherwise
    // madeNs_. With madeNs_ 1e9, first start 3e9 and a line at 3.5e9 ns, the line reads 500.0.
    const uint64_t base = firstStartNs_ != 0 && ns >= firstStartNs_ ? firstStartNs_ : madeNs_;
    char line[1024];
    const int length =
        std::snprintf(line, sizeof line, "%10.1f  %s\n", static_cast<double>(ns - base) / 1e6, text);
    // A format error writes nothing. A line longer than the buffer is cut to 1023 bytes, losing
    // its newline.
    if (length <= 0) return;
    DWORD written = 0;
    WriteFile(file_, line, static_cast<DWORD>(length < static_cast<int>(sizeof line) ? length : sizeof line - 1),
              &written, nullptr);
}

// The card that came back: its first half, from its stamps, once it has
// signalled one. Halves are not followed as they happen (the clock's path
// stays as it is); the line carries the half's own time.
void EventLog::NoteFirstHalfLocked() {
    // Records at most once: it needs a card that came back, no first half recorded yet, and at
    // least one half signalled. Stamp 0 is that first half.
    if (returnedCard_ == nullptr || firstHalfNs_ != 0 || returnedCard_->HalvesSignalled() == 0) return;
    const std::optional<sim::HalfStamp> stamp = returnedCard_->SignalStamp(0);
    if (!stamp) return;
    firstHalfNs_ = stamp->ns;
    LineLocked(firstHalfNs_, ("first half on the card that came back, " + Ms(returnNs_, firstHalfNs_) +
                              " after it was back").c_str());
}

// On the card that came back, the time since it came back; otherwise since the removal began.
std::string EventLog::SinceLocked(const sim::Card* card, uint64_t ns) const {
    // With no removal and no returned card the suffix is empty.
    if (card != nullptr && card == returnedCard_) return " (" + Ms(returnNs_, ns) + " after it was back)";
    return AfterRemovalLocked() ? " (" + Ms(removalNs_, ns) + " after the removal began)" : std::string();
}

const char* EventLog::NameLocked(const sim::Card* card) const {
    // The name "the removed card" is used only once a card has come back; until then every card is
    // "the card".
    if (card == returnedCard_ && returnedCard_ != nullptr) return "the card that came back";
    if (card == removedCard_ && returnedCard_ != nullptr) return "the removed card";
    return "the card";
}

void EventLog::CardMade(const std::string& description) {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    LineLocked("card made: " + description);
}

void EventLog::Started(const sim::Card* card) {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    NoteFirstHalfLocked();
    const uint64_t now = sim::MonotonicNs();
    // The first start becomes the base of every later line and is written without a card name.
    if (firstStartNs_ == 0) {
        firstStartNs_ = now;
        LineLocked(now, "first start of a stream (times count from here)");
        return;
    }
    // A start on the card whose removal failed marks it restarted, which lets a later close write
    // the summary.
    if (removedCard_ != nullptr && card == removedCard_ && removalFailed_) restartedOnFailedCard_ = true;
    LineLocked(now, (std::string("start on ") + NameLocked(card) + SinceLocked(card, now)).c_str());
}

void EventLog::Stopped(const sim::Card* card, uint32_t halves) {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    NoteFirstHalfLocked();
    LineLocked(std::string("stop on ") + NameLocked(card) + " after " + std::to_string(halves) + " halves");
}

void EventLog::RemovalBegan(const sim::Card* card, bool query, bool returnDue, int filesOpen) {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    // Setting removalNs_ makes AfterRemovalLocked true, which turns on the lines for opens,
    // claims, unmaps and closes.
    removalNs_ = sim::MonotonicNs();
    removedCard_ = card;
    query_ = query;
    returnDue_ = returnDue;
    const std::string files = std::to_string(filesOpen) + (filesOpen == 1 ? " file" : " files") + " open on it";
    LineLocked(removalNs_, (query ? "removal: query-remove sent to the registrations on the card's files; " + files
                                  : "removal: the card pulled without asking, its clock stopped; " + files)
                               .c_str());
}

void EventLog::QueryAnswered(int filesOpen, bool vetoed) {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    const uint64_t now = sim::MonotonicNs();
    LineLocked(now, ("every registration answered the query, " + Ms(removalNs_, now) + " after it was sent; " +
                     std::to_string(filesOpen) + (filesOpen == 1 ? " file" : " files") +
                     " still open on the card" + (vetoed ? "; a callback refused the removal" : ""))
                        .c_str());
}

void EventLog::Removed() {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    LineLocked("removed: the card left the enumeration; the registrations on its files and interfaces are told next" +
               SinceLocked(nullptr, sim::MonotonicNs()));
}

void EventLog::RemovalFailed(int filesOpen, bool vetoed) {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    removalFailed_ = true;
    LineLocked(std::string("the removal failed (") + (vetoed ? "refused by a callback" : "a file still open") +
               ", " + std::to_string(filesOpen) + " open): query-remove-failed sent, the card stays");
}

void EventLog::LookedForCards() {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    // Only the first look is written; every later one only raises the count that CardBack and the
    // summary report.
    if (++looks_ != 1) return;
    looksNoted_ = 1;
    LineLocked("the driver looks for cards and finds none" + SinceLocked(nullptr, sim::MonotonicNs()) +
               "; further looks are counted, not listed");
}

void EventLog::CardBack(const sim::Card* card, int interfaces) {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    returnedCard_ = card;
    returnNs_ = sim::MonotonicNs();
    LineLocked(returnNs_, ("card back in the enumeration, its " + std::to_string(interfaces) +
                           " audio interfaces announced next; the driver looked for cards " + std::to_string(looks_) + " times while it was away" +
                           SinceLocked(nullptr, returnNs_))
                              .c_str());
    // The looks counted so far are marked as written in this line.
    looksNoted_ = looks_;
}

void EventLog::FileOpened(const sim::Card* card) {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    // Before a removal, opens are not written.
    if (!AfterRemovalLocked()) return;
    LineLocked(std::string("the driver opened a file on ") + NameLocked(card) + SinceLocked(card, sim::MonotonicNs()));
}

void EventLog::Claim(const sim::Card* card, bool taken) {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    if (!AfterRemovalLocked()) return;
    LineLocked(std::string(taken ? "the driver claimed " : "the driver gave back the claim on ") + NameLocked(card) +
               SinceLocked(card, sim::MonotonicNs()));
}

void EventLog::Unmapped(const sim::Card* card) {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    if (!AfterRemovalLocked()) return;
    LineLocked(std::string("the driver unmapped its buffers on ") + NameLocked(card) +
               SinceLocked(card, sim::MonotonicNs()));
}

void EventLog::RequestRefused(const sim::Card* card, uint32_t property) {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    ++refusals_;
    // insert is false for a property already written, so each kind gets one line while refusals_
    // counts them all.
    if (!refused_.insert(property).second) return;
    LineLocked(std::string("a ") + PropertyName(property) + " request refused: " + NameLocked(card) + " is gone" +
               SinceLocked(card, sim::MonotonicNs()));
}

void EventLog::FileClosed(const sim::Card* card, bool claimWent, int mappingsFreed, bool streamEnded, int filesLeft) {
    if (!on()) return;
    std::lock_guard lock(mutex_);
    NoteFirstHalfLocked();
    // Before a removal, a close is written only when it ended a stream.
    if (!AfterRemovalLocked() && !streamEnded) return;
    const uint64_t now = sim::MonotonicNs();
    std::string went;
    if (streamEnded) went += ", the stream ended";
    if (claimWent) went += ", the claim given back";
    if (mappingsFreed > 0) went += ", its buffers unmapped";
    LineLocked(now, (std::string("the driver closed its file on ") + NameLocked(card) + SinceLocked(card, now) +
                     (went.empty() ? "" : "; with it" + went) + "; " + std::to_string(filesLeft) +
                     (filesLeft == 1 ? " file" : " files") + " of the driver left on it")
                        .c_str());
    // Only the driver's last file on a card can complete the account.
    if (filesLeft != 0) return;
    // The last close on the removed card records the let-go time once. The summary follows at once
    // unless a return is due; in that case it waits for the returned card's close.
    if (card == removedCard_ && !removalFailed_) {
        if (letGoNs_ == 0) letGoNs_ = now;
        if (!returnDue_) SummaryLocked();
        return;
    }
    // The account is whole when the card that came back (or the one that
    // stayed) has streamed and the driver let go of it.
    if ((card == returnedCard_ && firstHalfNs_ != 0) || (removalFailed_ && restartedOnFailedCard_)) SummaryLocked();
}

void EventLog::SummaryLocked() {
    // The summary is written once, and only after a removal began.
    if (summaryWritten_ || !AfterRemovalLocked()) return;
    summaryWritten_ = true;
    std::string text = std::string("summary: ") + (query_ ? "query-remove" : "surprise removal");
    if (removalFailed_) {
        text += " failed, the card stayed";
        text += restartedOnFailedCard_ ? "; the driver streamed on it again" : "; no stream on it since";
    } else {
        // letGoNs_ 0 means the driver's last file on the removed card never closed.
        text += letGoNs_ != 0 ? "; the driver let go (its last file closed) " + Ms(removalNs_, letGoNs_) +
                                    " after the removal began"
                              : "; the driver never closed its file on the removed card";
        if (returnNs_ == 0) {
            text += "; the card did not come back";
        } else {
            text += "; the card back " + Ms(removalNs_, returnNs_) + " after the removal began";
            text += firstHalfNs_ != 0 ? ", streaming again (first half) " + Ms(returnNs_, firstHalfNs_) + " after that"
                                      : ", no stream on it since";
        }
    }
    // looks_ counts only enumerations while the card was away, since LookedForCards is called only
    // then.
    text += "; the driver looked for cards " + std::to_string(looks_) + " times while it was away";
    if (refusals_ != 0) text += "; " + std::to_string(refusals_) + " requests refused as removed";
    LineLocked(text);
}

void EventLog::AtDetach() {
    // try_lock instead of lock, so a lock held at detach skips the summary rather than waiting on
    // a thread that may never release it.
    if (!on() || !mutex_.try_lock()) return;
    NoteFirstHalfLocked();
    SummaryLocked();
    mutex_.unlock();
}

}  // namespace korvex::simcard
