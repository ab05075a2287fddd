// Where an overrun's time went, and whose it was. Platform-neutral: the
// stream command and the benchmark, on Linux and on Windows, fill the same
// records from their own clocks (all times in ns on one monotonic clock).
//
// A half s is due at D; the card sets its ready event at S, the stream
// thread enters the host's callback at W, the host calls outputReady at R
// (it returns at E), and the card judges the answer at C, when serving the
// next deadline (C is stamped just before the card looks). The host is late
// when R - D exceeds C - D; R - D splits into card clock lateness (S - D),
// wake (W - S) and callback (R - W). An overrun goes to the card's clock when
// its lateness is larger than the others' excess over their medians, else to
// the part that exceeded its median by most; except when the answer was being
// given as the card looked (R < C < E) or was given before the card looked
// and still not seen (E < C).
//
// An overrun is the machine's when the machine's lateness explains it: had
// the card's clock signalled as early as it ever did, and had the stream thread's
// wake not run beyond its median nor the host's callback been off the CPU,
// the answer would have been in place (E) before the card looked, and the
// card looked no earlier than the next deadline. A half that never reached
// the host is the machine's when the card's clock signalled it more than half
// a period late (the next signal comes at once), or when the stream thread
// first ran again after the same half's next signal (its event holds one
// signal) or after the next half's signal with that wake late too (the
// stream serves the card's latest half), or when the host was still in an
// earlier callback as the next half came (the stream goes on with the newest
// half: this one is the long callback's). Every other overrun is the driver's: with the clock and the wake
// on time, an answer late, lost or never asked for is a fault (an overrun
// their lateness does not explain goes to "clock and wake on time").
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace korvex::host {

struct HalfRecord {
    uint64_t dueNs = 0, signalNs = 0, checkNs = 0;
    bool checked = false, answered = false;
    bool called = false;  // the host's callback ran for this half
    uint64_t entryNs = 0, readyNs = 0, doneNs = 0;
    // The stream thread's CPU time from W to R, when its clock measured it.
    bool cpuKnown = false;
    uint64_t callbackCpuNs = 0;
};

enum class Cause { ClockLate, WakeLate, CallbackLong, OutputReadyLate, CheckLate, NoCallback, OnTime, Count };

inline const char* CauseName(Cause cause) {
    switch (cause) {
        case Cause::ClockLate: return "card clock late";
        case Cause::WakeLate: return "wake late";
        case Cause::CallbackLong: return "host callback long";
        case Cause::OutputReadyLate: return "outputReady late";
        case Cause::CheckLate: return "card's check late";
        case Cause::NoCallback: return "no callback";
        case Cause::OnTime: return "clock and wake on time";
        default: return "?";
    }
}

inline uint64_t Since(uint64_t later, uint64_t earlier) { return later > earlier ? later - earlier : 0; }

inline double Median(std::vector<uint64_t> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return static_cast<double>(values[values.size() / 2]);
}

// One overrun: which record, its cause, and whether the machine's lateness
// explains it.
struct Overrun {
    size_t record = 0;
    Cause cause = Cause::Count;
    bool machine = false;
};

struct Attribution {
    static constexpr size_t kCauses = static_cast<size_t>(Cause::Count);
    std::array<uint64_t, kCauses> count{};
    // Of them, the overruns the machine's lateness explains.
    std::array<uint64_t, kCauses> machine{};
    // Per cause, the worst value of the part that was blamed, and how the
    // whole half looked then: clock late, wake, callback, answer vs check.
    std::array<uint64_t, kCauses> worst{};
    double clockMedian = 0, wakeMedian = 0, callbackMedian = 0;
    // The card clock's earliest signal against its deadline: "on time".
    double clockEarliest = 0;
    uint64_t overruns = 0;
    uint64_t machineOverruns = 0;
    // Halves that never reached the host and were lost to the machine.
    uint64_t machineUncalled = 0;
    // The card's margin: how long after the next deadline it judged (p50, max).
    double checkAfterDueMedian = 0;
    uint64_t checkAfterDueMax = 0;
    // Halves whose host window (signal to check) was under half a period.
    uint64_t shortWindows = 0;

    uint64_t driverOverruns() const { return overruns - machineOverruns; }
};

// `each`, when given, receives every overrun in order.
inline Attribution Attribute(std::span<const HalfRecord> records, double periodNs,
                             std::vector<Overrun>* each = nullptr) {
    Attribution a;
    std::vector<uint64_t> clock, wake, callback, checkAfter;
    for (const HalfRecord& r : records) {
        clock.push_back(Since(r.signalNs, r.dueNs));
        if (r.called) {
            wake.push_back(Since(r.entryNs, r.signalNs));
            callback.push_back(Since(r.readyNs, r.entryNs));
        }
        if (r.checked) {
            const uint64_t nextDue = r.dueNs + static_cast<uint64_t>(periodNs);
            checkAfter.push_back(Since(r.checkNs, nextDue));
            if (static_cast<double>(Since(r.checkNs, r.signalNs)) < periodNs / 2) ++a.shortWindows;
        }
    }
    a.clockMedian = Median(clock);
    if (!clock.empty()) a.clockEarliest = static_cast<double>(*std::min_element(clock.begin(), clock.end()));
    a.wakeMedian = Median(wake);
    a.callbackMedian = Median(callback);
    a.checkAfterDueMedian = Median(checkAfter);
    if (!checkAfter.empty()) a.checkAfterDueMax = *std::max_element(checkAfter.begin(), checkAfter.end());

    // The stream thread's first callback entry after each record's signal:
    // the earliest entry among the later halves' callbacks and its own.
    std::vector<uint64_t> nextEntry(records.size() + 1, UINT64_MAX);
    for (size_t k = records.size(); k > 0; --k) {
        const HalfRecord& r = records[k - 1];
        nextEntry[k - 1] = std::min(nextEntry[k], r.called ? r.entryNs : UINT64_MAX);
    }
    auto excess = [](uint64_t value, double median) {
        return static_cast<double>(value) > median ? static_cast<double>(value) - median : 0.0;
    };

    for (size_t k = 0; k < records.size(); ++k) {
        const HalfRecord& r = records[k];
        if (!r.checked || r.answered) continue;
        ++a.overruns;
        Cause cause;
        uint64_t blamed;
        bool machine = false;
        if (!r.called) {
            // Overtaken by the next signal of the same half before the host
            // woke: after a late clock that one comes at once; after a late
            // wake the event was set again before the thread came.
            // With no callback after it at all, the stream was being stopped
            // (the host stops right after a callback) and the thread did not
            // come again before the stop: as late a wake.
            // The stream follows the card's count: a thread that first runs
            // after the next signal serves that half and drops this one. So a
            // next callback whose own wake ran late (a tenth of a period past
            // the usual) shows the thread was kept from running meanwhile; a
            // prompt one, that the thread was there and let the half go.
            const bool clockLate = static_cast<double>(Since(r.signalNs, r.dueNs)) > periodNs / 2;
            const HalfRecord* next = k + 1 < records.size() ? &records[k + 1] : nullptr;
            const bool nextWakeLate = next != nullptr && next->called &&
                                      static_cast<double>(Since(next->entryNs, next->signalNs)) >
                                          a.wakeMedian + periodNs / 10;
            const bool wakeLate = nextEntry[k + 1] == UINT64_MAX || nextWakeLate ||
                                  (k + 2 < records.size() && nextEntry[k + 1] >= records[k + 2].signalNs);
            bool hostBusy = false;
            for (size_t j = k; j > 0 && k + 1 < records.size(); --j) {
                const HalfRecord& p = records[j - 1];
                if (!p.called) continue;
                hostBusy = p.entryNs <= r.signalNs && p.doneNs >= records[k + 1].signalNs;
                break;
            }
            cause = clockLate  ? Cause::ClockLate
                    : hostBusy ? Cause::CallbackLong
                    : wakeLate ? Cause::WakeLate
                               : Cause::NoCallback;
            blamed = clockLate ? Since(r.signalNs, r.dueNs)
                               : Since(!hostBusy && wakeLate && nextEntry[k + 1] != UINT64_MAX ? nextEntry[k + 1] : r.checkNs,
                                       r.signalNs);
            machine = clockLate || wakeLate || hostBusy;
            if (machine) ++a.machineUncalled;
        } else if (r.doneNs < r.checkNs) {
            // Given before the card looked (C is stamped before the look), and not seen.
            cause = Cause::CheckLate;
            blamed = r.checkNs - r.doneNs;
        } else {
            // The answer was in place at E at the latest: under way as the
            // card looked (R < C), or late (C <= R).
            const uint64_t c = Since(r.signalNs, r.dueNs), w = Since(r.entryNs, r.signalNs),
                           b = Since(r.readyNs, r.entryNs);
            const double ew = excess(w, a.wakeMedian), eb = excess(b, a.callbackMedian);
            const double offCpu = r.cpuKnown ? static_cast<double>(Since(b, r.callbackCpuNs)) : 0.0;
            const double cd = excess(c, a.clockEarliest);
            // The card owes the host until the next deadline: a look before it
            // is never the machine's.
            const bool fairLook = static_cast<double>(r.checkNs) >= static_cast<double>(r.dueNs) + periodNs;
            machine = fairLook && static_cast<double>(r.doneNs) - (cd + ew + offCpu) < static_cast<double>(r.checkNs);
            if (r.readyNs < r.checkNs) {
                cause = Cause::OutputReadyLate;
                blamed = r.doneNs - r.readyNs;
            } else if (cd >= ew && cd >= eb) {
                cause = Cause::ClockLate;
                blamed = c;
            } else if (ew >= eb) {
                cause = Cause::WakeLate;
                blamed = w;
            } else {
                cause = Cause::CallbackLong;
                blamed = b;
            }
            // Late although the clock's and the wake's lateness do not explain it.
            if (!machine && (cause == Cause::ClockLate || cause == Cause::WakeLate)) {
                cause = Cause::OnTime;
                blamed = r.readyNs - r.checkNs;
            }
        }
        const size_t i = static_cast<size_t>(cause);
        ++a.count[i];
        a.worst[i] = std::max(a.worst[i], blamed);
        if (machine) {
            ++a.machine[i];
            ++a.machineOverruns;
        }
        if (each != nullptr) each->push_back({k, cause, machine});
    }
    return a;
}

// "clock 3, wake 1" (the causes that occurred), or "-".
inline std::string CauseSummary(const Attribution& a) {
    static constexpr const char* kShort[] = {"clock", "wake", "callback", "outputReady", "check", "no callback", "on time"};
    std::string text;
    for (size_t k = 0; k < a.count.size(); ++k) {
        if (a.count[k] == 0) continue;
        if (!text.empty()) text += ", ";
        text += kShort[k] + std::string(" ") + std::to_string(a.count[k]);
    }
    return text.empty() ? "-" : text;
}

inline void PrintAttribution(const Attribution& a, double periodNs, uint64_t floorLate, uint64_t floorLateTimer) {
    auto us = [](double ns) { return ns / 1e3; };
    printf("  overrun attribution     %llu overruns (floor: %llu late wakes, %llu of them the timer's)\n",
           static_cast<unsigned long long>(a.overruns), static_cast<unsigned long long>(floorLate),
           static_cast<unsigned long long>(floorLateTimer));
    for (size_t k = 0; k < a.count.size(); ++k) {
        if (a.count[k] == 0) continue;
        printf("    %-22s %5llu   worst %.1f µs\n", CauseName(static_cast<Cause>(k)),
               static_cast<unsigned long long>(a.count[k]), us(static_cast<double>(a.worst[k])));
    }
    printf("    medians per half: card clock late %.1f µs, wake %.1f µs, callback to outputReady %.1f µs;\n"
           "    card's check after the next deadline p50 %.1f µs, max %.1f µs; host windows under half a period: "
           "%llu (period %.1f µs)\n",
           us(a.clockMedian), us(a.wakeMedian), us(a.callbackMedian), us(a.checkAfterDueMedian),
           us(static_cast<double>(a.checkAfterDueMax)), static_cast<unsigned long long>(a.shortWindows),
           us(periodNs));
}

}  // namespace korvex::host
