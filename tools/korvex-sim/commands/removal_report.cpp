/*
 * Turns a run's card-removal record (a CardRemovalSeen), the removal plan and the host's reset
 * records into report lines and a list of fault strings. PrintReset renders one reset record,
 * placing the time it was told against the card's removal or return when those are known.
 * PrintResetRequests and PrintRemovalSummary call it for every record; the summary first adds
 * lines on how the removal went. RemovalFaults judges the same inputs: it finds the first reset
 * told at or after the removal and the first restart at or after the return, then checks the
 * thread, the teardown answers, init and later callbacks. Stamps are in nanoseconds, and a zero
 * removal, return, init or restart stamp is read as that event not having happened.
 */
#include "tools/korvex-sim/commands/removal_report.h"

#include "tools/korvex-sim/commands/driver_info.h"
#include "tools/korvex-sim/commands/stream_report.h"

#include <algorithm>

namespace korvex::cli {
namespace {

using Outcome = host::CardRemovalSeen::Outcome;

// True only for the two outcomes in which the card actually left the machine: a failed query
// leaves it in place, and None means nothing was removed.
bool CardWent(const host::CardRemovalSeen& seen) {
    return seen.outcome == Outcome::Surprise || seen.outcome == Outcome::QueryCompleted;
}

// The first request told at or after `ns`; null when none.
const host::ResetRecord* FirstTold(const host::StreamHost& host, uint64_t ns) {
    // The first match in the order resets() gives is returned: with requests told at 1.0 s and 3.0
    // s and `ns` at 2.0 s, the 3.0 s record comes back.
    for (const host::ResetRecord& r : host.resets()) {
        if (r.toldNs >= ns) return &r;
    }
    return nullptr;
}

// The first time the host streamed again at or after `ns`; null when never.
const host::ResetRecord* FirstRestart(const host::StreamHost& host, uint64_t ns) {
    // A record that never restarted has restartedNs zero, so it cannot match a nonzero `ns`.
    for (const host::ResetRecord& r : host.resets()) {
        if (r.restartedNs >= ns) return &r;
    }
    return nullptr;
}

double Seconds(const host::StreamHost& host, uint64_t ns) {
    // Two branches because the stamps are unsigned and subtracting a later start would wrap: with
    // the first start at 5e9 ns and `ns` at 4.5e9, the result is -0.5 s.
    return ns >= host.firstStartNs() ? (ns - host.firstStartNs()) / 1e9 : -(host.firstStartNs() - ns) / 1e9;
}

// Duration only ever gets the non-negative gap; a negative gap is shown as a leading minus on its
// magnitude, e.g. later 1 s before earlier gives "-" plus Duration(1e9).
std::string Since(uint64_t later, uint64_t earlier) {
    if (later >= earlier) return Duration(static_cast<double>(later - earlier));
    std::string text(1, '-');
    text += Duration(static_cast<double>(earlier - later));
    return text;
}

void PrintReset(const host::ResetRecord& r, const host::CardRemovalSeen& seen, const host::StreamHost& host, FILE* out) {
    fprintf(out, "Host told       kAsioResetRequest at %.3f s", Seconds(host, r.toldNs));
    // A request is placed against the removal only if it came while the card was away, at or after
    // the removal and before any return. A request after the return is placed against the return
    // instead, and one before the removal gets neither clause.
    if (seen.removalNs != 0 && r.toldNs >= seen.removalNs && (seen.returnNs == 0 || r.toldNs < seen.returnNs)) {
        fprintf(out, ", %s after the card went", Since(r.toldNs, seen.removalNs).c_str());
    } else if (seen.returnNs != 0 && r.toldNs >= seen.returnNs) {
        fprintf(out, ", %s after the card came back", Since(r.toldNs, seen.returnNs).c_str());
    }
    // lastCallbackNs zero means no callback time is known, so the clause is left out.
    if (r.lastCallbackNs != 0) fprintf(out, " and %s after its last callback", Since(r.toldNs, r.lastCallbackNs).c_str());
    fprintf(out, "; %s the stream thread\n", r.onStreamThread ? "ON" : "not on");
    // Stop and disposeBuffers answers are printed only when the host actually tore the stream
    // down.
    if (r.tornDown) {
        fprintf(out, "                stop %s in %s, disposeBuffers %s in %s\n", host::AsioErrorName(r.stopAnswer),
                Duration(static_cast<double>(r.stopNs)).c_str(), host::AsioErrorName(r.disposeAnswer),
                Duration(static_cast<double>(r.disposeNs)).c_str());
    }
    // Init never succeeded. The record holds a refusal message and the try count, and nothing
    // after init can be reported, hence the early return.
    if (r.initNs == 0) {
        fprintf(out, "                init ASIOFalse: \"%s\"; tried %u times, every 100 ms, until the stream ended\n",
                r.initMessage.c_str(), r.initTries);
        return;
    }
    fprintf(out, "                init ASIOTrue at %.3f s", Seconds(host, r.initNs));
    // With more than one try, the successful try's number is shown next to the first refusal's
    // message.
    if (r.initTries > 1) fprintf(out, " (try %u; the first: \"%s\")", r.initTries, r.initMessage.c_str());
    // When there was no restart, the stored createBuffers and start answers are printed. Otherwise
    // both are written as ASE_OK without reading the stored answers.
    if (r.restartedNs == 0) {
        fprintf(out, ", createBuffers %s, start %s: NOT streaming again\n", host::AsioErrorName(r.createAnswer),
                host::AsioErrorName(r.startAnswer));
    } else {
        fprintf(out, ", createBuffers ASE_OK, start ASE_OK: streaming again from %.3f s\n", Seconds(host, r.restartedNs));
    }
}

}  // namespace

void PrintResetRequests(const host::StreamHost& host, FILE* out) {
    for (const host::ResetRecord& r : host.resets()) PrintReset(r, host::CardRemovalSeen{}, host, out);
}

void PrintRemovalSummary(const host::CardRemovalPlan& plan, const host::CardRemovalSeen& seen,
                         const host::StreamHost& host, FILE* out) {
    // Nothing is known of a removal when there is no simulated card, so only the plain reset list
    // is printed.
    if (!seen.known) {
        fprintf(out, "Card removal    none: the driver has no simulated card to take away\n");
        PrintResetRequests(host, out);
        return;
    }
    switch (seen.outcome) {
        case Outcome::None:
            // Known but None: a removal was planned, but its time never came before the stream
            // ended.
            fprintf(out, "Card removal    not done: planned at %.3f s, and the stream ended first\n", plan.removeAtSeconds);
            break;
        case Outcome::Surprise:
            fprintf(out, "Card removed    at %.3f s, pulled without asking\n", Seconds(host, seen.removalNs));
            break;
        case Outcome::QueryCompleted:
        case Outcome::QueryFailed:
            // Both query outcomes share one line. The gap between asking and the last answer goes
            // through Since, and the final clause splits completed from failed.
            fprintf(out, "Card removal    asked at %.3f s (a query-remove); every owner answered in %s, with %d "
                    "handle%s still open on the card: %s\n",
                    Seconds(host, seen.removalNs), Since(seen.queryAnsweredNs, seen.removalNs).c_str(),
                    seen.handlesOpenAtQuery, seen.handlesOpenAtQuery == 1 ? "" : "s",
                    seen.outcome == Outcome::QueryCompleted ? "removed"
                                                            : "the removal FAILED (Windows asks for a restart)");
            break;
    }
    if (seen.returnNs != 0) fprintf(out, "Card back       at %.3f s\n", Seconds(host, seen.returnNs));
    if (host.resets().empty()) fprintf(out, "Host told       nothing\n");
    // Each reset gets `seen`, so every request is placed against the removal and the return.
    for (const host::ResetRecord& r : host.resets()) PrintReset(r, seen, host, out);
    // streamingAtEnd separates a host that stopped while streaming from one left waiting for a
    // card that never came back; segments counts its starts.
    fprintf(out, "Stream ended    %s, after %llu start%s\n",
            host.streamingAtEnd() ? "by the host, streaming" : "with the card gone: the host was waiting for it",
            static_cast<unsigned long long>(host.segments()), host.segments() == 1 ? "" : "s");
}

std::vector<std::string> RemovalFaults(const host::CardRemovalPlan& plan, const host::CardRemovalSeen& seen,
                                       const host::StreamHost& host) {
    std::vector<std::string> faults;
    // With no knowledge of the card, or no removal, a single fault is returned and the checks
    // below are skipped, since they need removal stamps.
    if (!seen.known) return {"no simulated card to take away: the driver is not the simulated card's test build"};
    if (seen.outcome == Outcome::None) return {"the card was not taken away"};
    // A failed query is a fault on its own. The card stays, so CardWent is false and none of the
    // reset checks below run.
    if (seen.outcome == Outcome::QueryFailed) {
        faults.push_back("the removal failed: " + std::to_string(seen.handlesOpenAtQuery) +
                         " handle(s) still open on the card once every owner had answered");
    }
    if (CardWent(seen)) {
        // The reset judged as the answer to the loss is the first one told at or after the removal
        // stamp.
        const host::ResetRecord* loss = FirstTold(host, seen.removalNs);
        if (loss == nullptr) {
            faults.push_back("the host was never told kAsioResetRequest after the card went");
        } else {
            if (loss->onStreamThread) faults.push_back("kAsioResetRequest came on the stream thread");
            // Judged only when the host tore down; either answer other than ASE_OK yields one
            // fault naming both.
            if (loss->tornDown && (loss->stopAnswer != ASE_OK || loss->disposeAnswer != ASE_OK)) {
                faults.push_back(std::string("after the loss stop answered ") + host::AsioErrorName(loss->stopAnswer) +
                                 " and disposeBuffers " + host::AsioErrorName(loss->disposeAnswer));
            }
            // Init succeeding counts against the driver if the card was still away: it never
            // returned, or init came first. With removal at 2 s and return at 4 s, init at 3 s is
            // a fault and init at 5 s is not.
            if (loss->initNs != 0 && (seen.returnNs == 0 || loss->initNs < seen.returnNs)) {
                faults.push_back("init answered ASIOTrue with the card gone");
            }
        }
    }
    // Checked only when a return was planned and the card actually left.
    if (plan.returnAtSeconds && CardWent(seen)) {
        // Only restarts at or after the return count; FirstRestart is not called when the card
        // never came back.
        const host::ResetRecord* back = seen.returnNs != 0 ? FirstRestart(host, seen.returnNs) : nullptr;
        if (seen.returnNs == 0) {
            faults.push_back("the card did not come back before the stream ended");
        } else if (back == nullptr) {
            faults.push_back("the host did not stream again after the card came back");
        } else {
            // At least one callback must be entered strictly after the restart stamp; one entered
            // at exactly restartedNs does not count.
            const auto timings = host.callbackTimings();
            const bool called = std::any_of(timings.begin(), timings.end(),
                                            [&](const host::CallbackTiming& t) { return t.entryNs > back->restartedNs; });
            if (!called) faults.push_back("no callback came after the host started again");
        }
    }
    return faults;
}

}  // namespace korvex::cli
