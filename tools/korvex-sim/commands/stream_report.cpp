/*
 * Turns the counters a StreamHost gathered into the stream command's report on stdout.
 * PrintStreamSetup describes the setup, and PrintStreamSummary prints what the stream did.
 * StreamFaults and MachineOverruns reduce the host's state to short strings, and PrintStreamResult
 * prints the closing verdict from those strings and an exit status. Overruns are split per cause
 * into the machine's share and the driver's share: the driver's share is each cause's count minus
 * the machine's, and overruns whose stamps are gone are counted as the driver's. Duration is the
 * one time formatter used throughout.
 */
#include "tools/korvex-sim/commands/stream_report.h"

#include "tools/korvex-sim/commands/host_cli.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace korvex::cli {
namespace {

// An empty sample set prints a placeholder instead of percentiles that would rest on no data.
std::string PercentileLine(const host::Percentiles& p) {
    if (p.count == 0) return "(no samples)";
    // E.g. p50 12000, p99 80000, p99.9 200000 and max 1.5e6 ns over 900 samples prints "p50 12.0
    // µs, p99 80.0 µs, p99.9 200.0 µs, max 1.50 ms  (900)".
    return "p50 " + Duration(p.p50) + ", p99 " + Duration(p.p99) + ", p99.9 " + Duration(p.p999) + ", max " +
           Duration(p.max) + "  (" + std::to_string(p.count) + ")";
}

// Puts the separator between names and never before the first: {"in 1", "in 2"} gives "in 1, in
// 2", and an empty list gives "".
std::string Join(const std::vector<std::string>& names, const char* separator = ", ") {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : separator) + name;
    return out;
}

std::string Count(uint64_t n) { return std::to_string(n); }

// "card clock late 2, wake late 1" of the overruns counted in `counts`.
std::string Causes(const std::array<uint64_t, host::Attribution::kCauses>& counts) {
    std::vector<std::string> parts;
    for (size_t k = 0; k < counts.size(); ++k) {
        if (counts[k] > 0) parts.push_back(std::string(host::CauseName(static_cast<host::Cause>(k))) + " " + Count(counts[k]));
    }
    return Join(parts);
}

// Per cause, machine[k] is the part of count[k] that the machine's lateness explains, so the
// difference is what the driver caused: 5 overruns of a cause with 3 of them the machine's give 2.
std::array<uint64_t, host::Attribution::kCauses> DriverCounts(const host::Attribution& a) {
    std::array<uint64_t, host::Attribution::kCauses> counts{};
    for (size_t k = 0; k < counts.size(); ++k) counts[k] = a.count[k] - a.machine[k];
    return counts;
}

void PrintOverruns(const host::StreamHost& host) {
    const host::Attribution a = host.OverrunAttribution();
    const uint64_t gone = host.unattributedOverruns();
    // The driver's figure adds the unattributed overruns to the attributed driver ones, matching
    // the note printed below when there are any.
    printf("Overruns        %llu: the machine's %llu, the driver's %llu\n",
           static_cast<unsigned long long>(host.overruns()), static_cast<unsigned long long>(a.machineOverruns),
           static_cast<unsigned long long>(a.driverOverruns() + gone));
    // Prints one line per cause that had any overrun, with the machine's part and the worst value
    // for that cause.
    for (size_t k = 0; k < a.count.size(); ++k) {
        if (a.count[k] == 0) continue;
        printf("                %-19s %llu (the machine's %llu), worst %s\n", host::CauseName(static_cast<host::Cause>(k)),
               static_cast<unsigned long long>(a.count[k]), static_cast<unsigned long long>(a.machine[k]),
               Duration(static_cast<double>(a.worst[k])).c_str());
    }
    if (gone > 0) {
        printf("                %llu whose stamps the card no longer keeps: counted as the driver's\n",
               static_cast<unsigned long long>(gone));
    }
    // Medians over no overruns would mean nothing, so the usual-per-half line appears only when
    // some overrun was attributed.
    if (a.overruns > 0) {
        printf("                usual per half: card clock late %s, wake %s, callback to outputReady %s\n",
               Duration(a.clockMedian).c_str(), Duration(a.wakeMedian).c_str(), Duration(a.callbackMedian).c_str());
    }
    // Each overrun, its times from the half's deadline: signalled, callback
    // entered, outputReady called and returned, and the card's check.
    std::vector<host::Overrun> each;
    // Attribute fills each with one entry per overrun; each entry's record is an index into
    // halfRecords, used below to fetch that half's stamps.
    host::Attribute(host.halfRecords(), host.periodNs(), &each);
    // At most 20 halves are detailed so that a badly overrunning stream does not flood the report;
    // the rest are only counted.
    constexpr size_t kShown = 20;
    for (size_t i = 0; i < each.size() && i < kShown; ++i) {
        const host::HalfRecord& r = host.halfRecords()[each[i].record];
        // Each stamp is printed relative to the half's deadline, so "+1.20 ms" means that event
        // came 1.2 ms after dueNs.
        auto at = [&](uint64_t ns) { return Duration(static_cast<double>(host::Since(ns, r.dueNs))); };
        printf("                half %zu: signal +%s, ", each[i].record, at(r.signalNs).c_str());
        // A half whose callback never ran has no entry, outputReady or done stamp to show.
        if (r.called) {
            printf("callback +%s, outputReady +%s..%s, ", at(r.entryNs).c_str(), at(r.readyNs).c_str(),
                   at(r.doneNs).c_str());
        } else {
            printf("no callback, ");
        }
        printf("check +%s: %s, the %s\n", at(r.checkNs).c_str(), host::CauseName(each[i].cause),
               each[i].machine ? "machine's" : "driver's");
    }
    // E.g. 27 overruns show 20 halves and then "... and 7 more".
    if (each.size() > kShown) printf("                ... and %zu more\n", each.size() - kShown);
}

}  // namespace

// Below a millisecond it prints microseconds to one decimal, otherwise milliseconds to two: 12345
// ns gives "12.3 µs", 1234567 ns gives "1.23 ms", and 999999 ns still takes the first branch as
// "1000.0 µs".
std::string Duration(double ns) {
    char text[32];
    if (ns < 1e6) {
        snprintf(text, sizeof text, "%.1f µs", ns / 1e3);
    } else {
        snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    }
    return text;
}

void PrintStreamSetup(const host::StreamHost& host) {
    std::vector<std::string> outputs;
    // Bit i of playMask selects output i: a mask of 0b101 lists outputs 0 and 2 with their tones
    // and skips output 1.
    for (int32_t i = 0; i < host.outputs(); ++i) {
        if (((host.playMask() >> i) & 1) == 0) continue;
        char text[64];
        snprintf(text, sizeof text, "%s %.0f Hz", host.outputNames()[i].c_str(), host::OutputToneHz(i));
        outputs.push_back(text);
    }
    printf("Driver          %s, version %d\n", host.driverName().c_str(), host.driverVersion());
    printf("Channels        %d in (%s), %d out, all Int32LSB\n", host.inputs(), Join(host.inputNames()).c_str(),
           host.outputs());
    // The half's length in milliseconds comes from periodNs; e.g. 256 samples at 48 kHz is about
    // 5333333 ns, printed as 5.33 ms.
    printf("Buffers         %d samples per half (%.2f ms), created for all %d channels; min %d, max %d\n",
           host.bufferSize(), host.periodNs() / 1e6, host.inputs() + host.outputs(), host.minimumSize(),
           host.maximumSize());
    printf("Latencies       in %d, out %d samples\n", host.inputLatency(), host.outputLatency());
    // With no output selected, nothing is printed after the silence line.
    if (outputs.empty()) {
        printf("Host writes     silence on every output (--play OUTPUTS plays a test tone)\n");
        return;
    }
    printf("Host writes     a %.0f dBFS sine on %s:", host::kOutputLevelDbfs,
           static_cast<int32_t>(outputs.size()) == host.outputs() ? "each output" : "outputs");
    for (size_t i = 0; i < outputs.size(); ++i) {
        // A newline and indent start the list and every fourth entry after it, so outputs wrap
        // four to a line.
        printf("%s%s", i % 4 == 0 ? "\n                " : ", ", outputs[i].c_str());
    }
    printf("\n");
}

void PrintStreamSummary(const host::StreamHost& host) {
    const uint64_t callbacks = host.callbacks();
    const auto size = static_cast<uint64_t>(host.bufferSize());
    // Callbacks and halves signalled are printed side by side so that any gap between them shows.
    printf("\nCallbacks       %llu (halves the card signalled: %llu)",
           static_cast<unsigned long long>(callbacks), static_cast<unsigned long long>(host.halvesSignalled()));
    if (host.halvesDuringStop() > 0) {
        printf("; %llu signalled while stop was under way",
               static_cast<unsigned long long>(host.halvesDuringStop()));
    }
    printf("\n                %llu through bufferSwitchTimeInfo; time info asked: %s, time code asked: %s\n",
           static_cast<unsigned long long>(host.timeInfoCallbacks()), host.timeInfoAsked() ? "yes" : "no",
           host.timeCodeAsked() ? "yes" : "no");
    // Integer division turns the card's expected position back into halves: 256000 expected with
    // 256-sample halves gives 1000.
    const uint64_t cardHalves = host.expectedPosition() / size;
    // WRONG appears only when the final position is more than one half from the card's: with
    // 256-sample halves, a final 255744 against 256000 is off by -256 and still passes.
    printf("Sample position %llu (the card's halves before stop: %llu × %llu = %llu; off by %lld samples)%s\n",
           static_cast<unsigned long long>(host.finalPosition()), static_cast<unsigned long long>(cardHalves),
           static_cast<unsigned long long>(size), static_cast<unsigned long long>(host.expectedPosition()),
           static_cast<long long>(host.finalPosition()) - static_cast<long long>(host.expectedPosition()),
           std::llabs(static_cast<long long>(host.finalPosition()) - static_cast<long long>(host.expectedPosition())) <=
                   static_cast<long long>(size)
               ? ""
               : "  WRONG");
    // This line is printed only when either error count is nonzero.
    if (host.positionErrors() || host.halfErrors()) {
        printf("                %llu callbacks with a wrong time-info position, %llu with the wrong half\n",
               static_cast<unsigned long long>(host.positionErrors()),
               static_cast<unsigned long long>(host.halfErrors()));
    }
    if (host.lostHalves() > 0) {
        printf("Lost halves     %llu signalled but never reached the host\n",
               static_cast<unsigned long long>(host.lostHalves()));
    }
    PrintOverruns(host);
    const host::HostConduct& conduct = host.conduct();
    // The conduct line lists each stall, a missing outputReady and a late outputReady, with a
    // separator before each item except the first.
    if (conduct.Misbehaves()) {
        printf("Host conduct    ");
        const char* separator = "";
        for (const host::HostConduct::Stall& stall : conduct.stalls) {
            printf("%sa %.0f ms callback at %.2f s", separator, stall.ms, stall.atSeconds);
            separator = ", ";
        }
        if (!conduct.outputReady) {
            printf("%snever calls outputReady", separator);
            separator = ", ";
        }
        if (conduct.outputReadyLateMs > 0) {
            printf("%scalls outputReady %.2f ms after each callback", separator, conduct.outputReadyLateMs);
        }
        // Which window the overrun count covers depends on whether any stall was set: after the
        // first two halves, or from two halves after the last stall.
        printf("\n                %llu overruns %s\n", static_cast<unsigned long long>(host.overrunsAfterStalls()),
               conduct.stalls.empty() ? "after the first two halves" : "from two halves after the last stall");
    }
    for (int32_t i = 0; i < host.inputs(); ++i) {
        const host::SignalMeter& meter = host.inputMeter(i);
        // An input with no crossings has no frequency to report, so only its peak is shown.
        if (meter.Crossings() == 0) {
            printf("Input %d %-7s silent (peak %.2f dBFS)\n", i, host.inputNames()[i].c_str(), meter.PeakDbfs());
            continue;
        }
        printf("Input %d %-7s %.2f Hz, peak %.2f dBFS, RMS %.2f dBFS\n", i, host.inputNames()[i].c_str(),
               meter.FrequencyHz(host.sampleRate()), meter.PeakDbfs(), meter.RmsDbfs());
    }
    printf("Wake→callback   %s\n", PercentileLine(host::ComputePercentiles(host.wakeLatencies())).c_str());
    printf("                from the card setting the half's ready event to the host's callback\n");
    const std::vector<uint64_t> jitter = host.Jitter();
    printf("Interval jitter %s\n", PercentileLine(host::ComputePercentiles(jitter)).c_str());
    printf("                |callback interval - %s|\n", Duration(host.periodNs()).c_str());
    const host::Percentiles card_late = host::ComputePercentiles(host.cardLateness());
    uint64_t lateSignals = 0;
    // A signal counts as late when the card's lateness exceeds a whole period: with 5.33 ms
    // halves, 6 ms late counts and 5 ms does not.
    for (uint64_t late : host.cardLateness()) lateSignals += static_cast<double>(late) > host.periodNs();
    printf("Card clock      %llu signals more than a half behind schedule; lateness p99 %s, max %s\n",
           static_cast<unsigned long long>(lateSignals), Duration(card_late.p99).c_str(),
           Duration(card_late.max).c_str());
    printf("                %llu deadlines skipped, woken too late for; %.3f s streamed\n",
           static_cast<unsigned long long>(host.deadlinesSkipped()), host.streamedSeconds());
    // All three CPU figures are per half: the stream thread, the callback's part of it, and the
    // whole process.
    printf("CPU per half    stream thread %s (of it the host's callback %s); whole process %s\n",
           Duration(host.streamThreadCpuPerHalfNs()).c_str(), Duration(host.callbackCpuPerHalfNs()).c_str(),
           Duration(host.processCpuPerHalfNs()).c_str());
    // This line appears only when some callback lacked a card stamp or some latencies did not fit
    // in storage.
    if (host.unmatchedStamps() > 0 || host.samplesDropped() > 0) {
        printf("                %llu callbacks without a matching card stamp, %llu latencies beyond storage\n",
               static_cast<unsigned long long>(host.unmatchedStamps()),
               static_cast<unsigned long long>(host.samplesDropped()));
    }
}

// Each check adds its own message, so one stream can carry several faults; an empty result means
// none of these checks fired.
std::vector<std::string> StreamFaults(const host::StreamHost& host) {
    std::vector<std::string> faults;
    const host::Attribution a = host.OverrunAttribution();
    if (host.callbacks() == 0) faults.push_back("no callback reached the host");
    if (host.callbacks() > host.halvesSignalled()) faults.push_back("more callbacks than halves signalled");
    if (host.lostHalves() > 0) faults.push_back(Count(host.lostHalves()) + " halves lost");
    // Only the driver's share of attributed overruns is a fault here; the machine's share is
    // reported through MachineOverruns instead.
    if (a.driverOverruns() > 0) {
        faults.push_back(Count(a.driverOverruns()) + " overruns by the driver (" + Causes(DriverCounts(a)) + ")");
    }
    if (host.unattributedOverruns() > 0) {
        faults.push_back(Count(host.unattributedOverruns()) + " overruns whose stamps are gone");
    }
    // The last callback may be for the half before the card's last one
    // (signalled just before stop): within one half is in step.
    if (host.largestPositionGap() > host.bufferSize()) faults.push_back("the sample position is not the card's");
    if (host.positionErrors() > 0) {
        faults.push_back(Count(host.positionErrors()) + " callbacks with a wrong time-info position");
    }
    if (host.halfErrors() > 0) faults.push_back(Count(host.halfErrors()) + " callbacks with the wrong half");
    return faults;
}

// Returns "" when the machine caused no overrun, which PrintStreamResult takes to mean the plain
// OK line.
std::string MachineOverruns(const host::StreamHost& host) {
    const host::Attribution a = host.OverrunAttribution();
    if (a.machineOverruns == 0) return "";
    return Count(a.machineOverruns) + " overruns the machine's, not the driver's (" + Causes(a.machine) + ")";
}

void PrintStreamResult(int status, const std::vector<std::string>& faults, const std::string& machineOverruns) {
    // A fault status with no messages prints "?", and a status that is neither fault nor OK prints
    // no result line at all.
    if (status == kExitFault) {
        printf("Result          FAULT: %s\n", faults.empty() ? "?" : Join(faults, "; ").c_str());
    } else if (status == kExitOk) {
        if (machineOverruns.empty()) {
            printf("Result          OK: every half reached the host in time, position right\n");
        } else {
            printf("Result          OK: the driver lost no half and caused no overrun, position right; %s\n",
                   machineOverruns.c_str());
        }
    }
}

}  // namespace korvex::cli
