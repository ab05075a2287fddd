/*
 * Judges a stream only by what the host itself observed: callbacks and the intervals between them,
 * the sample position after stop, outputReady's answers and the latencies the driver reported.
 * PrintHostView writes one block of lines to out. It returns true only when there were callbacks,
 * no half is missing, the position equals callbacks times the buffer size, no time-info or half
 * errors occurred, outputReady was accepted or unused, and neither latency is below one half.
 */
#include "tools/korvex-sim/host_view_report.h"

#include "tools/korvex-sim/stream_report.h"

#include <algorithm>
#include <cmath>

namespace korvex::cli {

bool PrintHostView(const host::StreamHost& host, FILE* out) {
    const uint64_t callbacks = host.callbacks();
    const double period = host.periodNs();
    // The halves that fit between the first and the last callback of each
    // run: a driver that lost one calls back a period later than due.
    double between = 0;
    double longest = 0;
    for (uint64_t interval : host.intervals()) {
        between += static_cast<double>(interval);
        longest = std::max(longest, static_cast<double>(interval));
    }
    const uint64_t intervals = host.intervals().size();
    // Rounding the summed intervals to whole periods gives the halves they span, and the surplus
    // over the number of intervals is the count of missing halves: 99 intervals that sum to 100
    // periods give 1 missing.
    const long long missing = intervals > 0 ? std::llround(between / period) - static_cast<long long>(intervals) : 0;
    const auto size = static_cast<uint64_t>(host.bufferSize());
    // The host expects one half of samples per callback: 1000 callbacks of 256 samples should end
    // at 256000.
    const bool positionRight = host.finalPosition() == callbacks * size;
    const uint64_t refused = host.outputReadyRefused();

    fprintf(out, "\nHost's view     %llu callbacks; %llu intervals between them span %.3f s = %.1f halves of %s: ",
            static_cast<unsigned long long>(callbacks), static_cast<unsigned long long>(intervals), between / 1e9,
            between / period, Duration(period).c_str());
    if (missing > 0) {
        fprintf(out, "%lld MISSING\n", missing);
    } else {
        fprintf(out, "none missing\n");
    }
    fprintf(out, "                longest interval %s (%.2f halves)\n", Duration(longest).c_str(),
            period > 0 ? longest / period : 0.0);
    fprintf(out, "                sample position %llu after stop, %llu × %llu expected: %s\n",
            static_cast<unsigned long long>(host.finalPosition()), static_cast<unsigned long long>(callbacks),
            static_cast<unsigned long long>(size), positionRight ? "right" : "WRONG");
    if (host.positionErrors() || host.halfErrors()) {
        fprintf(out, "                %llu callbacks with a wrong time-info position, %llu with the wrong half\n",
                static_cast<unsigned long long>(host.positionErrors()),
                static_cast<unsigned long long>(host.halfErrors()));
    }
    // A driver that does not use outputReady answers ASE_NotPresent to every call.
    const bool unused = refused == callbacks && host.outputReadyAnswer() == ASE_NotPresent;
    // Anything else than every call answering ASE_NotPresent, with some refusal, falls to the
    // REFUSED line with the last answer.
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
    // Samples are converted to milliseconds by dividing by the rate: 256 samples at 48000 Hz is
    // 5.33 ms; a zero rate prints 0.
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
