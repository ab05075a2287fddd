#include "tools/korvex-sim/commands/host_view_report.h"

#include "tools/korvex-sim/commands/stream_report.h"

#include <algorithm>
#include <cmath>

namespace korvex::cli {

namespace {

// Halves that never came, from the callbacks' entry times: callback k of a
// stream that loses nothing enters at k periods after the first, plus a
// lateness that comes and goes; a lost half moves every later callback a
// period on for good. So the earliest offset among the last callbacks,
// against the earliest among the first, counts the halves lost in between,
// whatever a late wake did to single callbacks.
long long MissingHalves(std::span<const host::CallbackTiming> timings, double period) {
    constexpr size_t kWindow = 16;
    if (timings.size() < 2 * kWindow || period <= 0) return 0;
    auto offset = [&](size_t k) {
        return static_cast<double>(timings[k].entryNs - timings[0].entryNs) - static_cast<double>(k) * period;
    };
    double head = offset(0), tail = offset(timings.size() - 1);
    for (size_t k = 0; k < kWindow; ++k) {
        head = std::min(head, offset(k));
        tail = std::min(tail, offset(timings.size() - 1 - k));
    }
    return std::llround((tail - head) / period);
}

}  // namespace

bool PrintHostView(const host::StreamHost& host, bool decides, FILE* out) {
    const uint64_t callbacks = host.callbacks();
    const double period = host.periodNs();
    double between = 0;
    double longest = 0;
    for (uint64_t interval : host.intervals()) {
        between += static_cast<double>(interval);
        longest = std::max(longest, static_cast<double>(interval));
    }
    // Each start on its own; a start cut short by a reset request has no
    // position to judge (the driver may have lost its card).
    const auto size = static_cast<uint64_t>(host.bufferSize());
    long long missing = 0;
    uint64_t expected = 0;
    for (const host::StreamHost::Segment& segment : host.segmentList()) {
        const auto timings = host.callbackTimings();
        const size_t end = std::min(segment.endTiming, timings.size());
        const long long lost =
            segment.firstTiming < end ? MissingHalves(timings.subspan(segment.firstTiming, end - segment.firstTiming), period)
                                      : 0;
        missing += lost;
        // A driver that keeps step with its card counts the halves that went
        // missing too; the last callback may be a half behind the card at stop.
        if (!segment.cut) expected += (segment.callbacks + static_cast<uint64_t>(std::max(lost, 0LL))) * size;
    }
    const uint64_t off = host.finalPosition() > expected ? host.finalPosition() - expected
                                                         : expected - host.finalPosition();
    const bool positionRight = off <= size;
    const uint64_t refused = host.outputReadyRefused();

    fprintf(out, "\nHost's view     %s\n",
            decides ? "what a host sees of the stream without sight of the card"
                    : "for comparison (the card's own figures above decide)");
    fprintf(out, "                %llu callbacks over %.3f s of %s halves: ", static_cast<unsigned long long>(callbacks),
            between / 1e9, Duration(period).c_str());
    if (missing > 0) {
        fprintf(out, "%lld MISSING (later callbacks a period behind for good)\n", missing);
    } else {
        fprintf(out, "none missing\n");
    }
    fprintf(out, "                longest interval %s (%.2f halves)\n", Duration(longest).c_str(),
            period > 0 ? longest / period : 0.0);
    fprintf(out, "                sample position %llu after stop, %llu halves × %llu expected (within one half): %s\n",
            static_cast<unsigned long long>(host.finalPosition()),
            static_cast<unsigned long long>(expected / std::max<uint64_t>(size, 1)),
            static_cast<unsigned long long>(size), positionRight ? "right" : "WRONG");
    if (host.positionErrors() || host.halfErrors()) {
        fprintf(out, "                %llu callbacks with a wrong time-info position, %llu with the wrong half\n",
                static_cast<unsigned long long>(host.positionErrors()),
                static_cast<unsigned long long>(host.halfErrors()));
    }
    // A driver that does not use outputReady answers ASE_NotPresent to every call.
    const bool unused = refused == callbacks && host.outputReadyAnswer() == ASE_NotPresent;
    if (unused) {
        fprintf(out, "                outputReady not used by this driver (ASE_NotPresent)\n");
    } else if (refused == 0) {
        fprintf(out, "                outputReady accepted %llu of %llu\n", static_cast<unsigned long long>(callbacks),
                static_cast<unsigned long long>(callbacks));
    } else {
        fprintf(out, "                outputReady REFUSED %llu of %llu (last answer %d)\n",
                static_cast<unsigned long long>(refused), static_cast<unsigned long long>(callbacks),
                static_cast<int>(host.outputReadyAnswer()));
    }
    const double rate = host.sampleRate();
    fprintf(out, "                latencies reported: in %d, out %d samples (%.2f ms, %.2f ms) for %d-sample halves\n",
            host.inputLatency(), host.outputLatency(), rate > 0 ? host.inputLatency() * 1000.0 / rate : 0.0,
            rate > 0 ? host.outputLatency() * 1000.0 / rate : 0.0, host.bufferSize());
    if (host.inputLatency() < host.bufferSize() || host.outputLatency() < host.bufferSize()) {
        fprintf(out, "                a latency SHORTER than one half: the driver cannot deliver it\n");
    }
    return callbacks > 0 && missing <= 0 && positionRight && host.positionErrors() == 0 && host.halfErrors() == 0 &&
           (refused == 0 || unused) && host.inputLatency() >= host.bufferSize() && host.outputLatency() >= host.bufferSize();
}

}  // namespace korvex::cli
