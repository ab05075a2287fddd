// korvex-sim stream: a host streaming through the driver on the card's
// real-time clock. It writes a sine to every output, measures the card's
// tone on the inputs, and times each callback against the card's half-ready
// signal: live on Linux, where the simulated card is in reach; on Windows
// from the status that the simulated card inside the test build of the
// driver publishes, matched with the callbacks after stop.
#include "tools/korvex-sim/host_cli.h"
#include "tools/korvex-sim/host_session.h"
#include "tools/korvex-sim/host_stream.h"
#include "tools/korvex-sim/stream_report.h"

#include <string>

namespace korvex::cli {
namespace {

// Parses the stream command's options, streams through the driver for a set time, then reports
// what happened and turns any faults into an exit status. RunStream parses with ParseStream and
// returns before any session opens when parsing fails or help is asked. Stream opens a
// HostSession, gets a StreamHost from it, prepares that host and lets the session act on it, then
// runs it with a progress callback. The host is disposed before its summary, recording and faults
// are read. The session is closed last, after the host's scope ends, and a close that is not clean
// counts as a fault.
bool ParseStream(const std::vector<std::string>& args, host::SessionOptions* o, bool* help) {
    Options options(args);
    std::string name;
    // Set before the loop so that a --seconds anywhere on the line overrides it; the other fields
    // keep whatever SessionOptions starts with.
    o->streamSeconds = 5.0;
    while (options.Next(&name)) {
        long integer = 0;
        double number = 0;
        if (name == "--help" || name == "-h") {
            *help = true;
        } else if (host::ParseSessionOption(name, options, o)) {
        } else if (name == "--model") {
            options.Model(&o->model);
        } else if (name == "--rate") {
            // The field changes only when Integer accepts the value, so a rejected rate leaves the
            // earlier setting in place.
            if (options.Integer(&integer, 8000, 384000)) o->rate = static_cast<uint32_t>(integer);
        } else if (name == "--buffer-ms") {
            if (options.Integer(&integer, 1, 100)) o->bufferMs = static_cast<uint32_t>(integer);
        } else if (name == "--seconds") {
            if (options.Number(&number, 0.05, 86400)) o->streamSeconds = number;
        } else if (name == "--wav") {
            options.Value(&o->wav);
        } else if (name == "--tone") {
            // Zero is inside the accepted range; the usage text gives 0 as silence on the card's
            // inputs.
            if (options.Number(&number, 0, 100000)) o->tone.frequencyHz = number;
        } else {
            options.Fail("unknown option '" + name + "'");
        }
    }
    return options.Finish("stream", PrintStreamUsage);
}

int Stream(const host::SessionOptions& o) {
    std::string error;
    bool found = false;
    std::unique_ptr<host::HostSession> session = host::HostSession::Open(o, &error, &found);
    if (!session) {
        fprintf(stderr, "korvex-sim stream: %s\n", error.c_str());
        // A session that cannot be opened is reported as a setup failure (kExitUsage), not as a
        // fault.
        return kExitUsage;
    }
    session->Describe(stdout);
    printf("Card tone       %.0f Hz at %.1f dBFS on its inputs\n", o.tone.frequencyHz, o.tone.levelDbfs);

    int status = kExitOk;
    std::vector<std::string> faults;
    std::string machineOverruns;
    {
        std::unique_ptr<host::StreamHost> host = session->NewStreamHost();
        if (!host) {
            fprintf(stderr, "korvex-sim stream: no card to stream on\n");
            return kExitUsage;
        }
        // BeforeStream runs only when Prepare succeeded; on either failure the host is still
        // disposed before returning, although no stream was started.
        if (!host->Prepare(o.streamSeconds, &error) || !session->BeforeStream(*host, &error)) {
            fprintf(stderr, "korvex-sim stream: %s\n", error.c_str());
            host->Dispose();
            return kExitUsage;
        }
        PrintStreamSetup(*host);
        printf("Streaming       %.1f s ...\n", o.streamSeconds);
        fflush(stdout);
        const bool live = session->LiveProgress();
        // Captures live by reference; without live progress it prints nothing. With it, each
        // report overwrites the same console line through the leading carriage return.
        auto progress = [&](const host::StreamProgress& p) {
            if (!live) return;
            printf("\r  %6.1f s   halves %-8llu  position %-10llu  overruns %llu   ", p.elapsedSeconds,
                   static_cast<unsigned long long>(p.halvesSignalled),
                   static_cast<unsigned long long>(p.samplePosition), static_cast<unsigned long long>(p.overruns));
            fflush(stdout);
        };
        const bool ran = host->Run(o.streamSeconds, progress, &error);
        // Blanks the progress line with 72 spaces between carriage returns so that the summary
        // starts on a clean line.
        if (live) printf("\r%-72s\r", "");
        // Dispose comes before the check of ran, so the host is released whether Run succeeded or
        // failed.
        host->Dispose();
        if (!ran) {
            fprintf(stderr, "korvex-sim stream: %s\n", error.c_str());
            return kExitUsage;
        }
        PrintStreamSummary(*host);
        // A failed save sets kExitUsage; the fault check below only raises kExitOk, so that code
        // then stays even when faults are also found.
        if (!session->SaveRecording(*host, stdout)) status = kExitUsage;
        faults = StreamFaults(*host);
        machineOverruns = MachineOverruns(*host);
        if (!faults.empty() && status == kExitOk) status = kExitFault;
    }
    // Runs even after faults, so the driver is always released and a dirty release is added to the
    // fault list.
    if (!session->Close(stdout)) {
        faults.push_back("the driver was not released cleanly");
        if (status == kExitOk) status = kExitFault;
    }
    PrintStreamResult(status, faults, machineOverruns);
    return status;
}

}  // namespace

void PrintStreamUsage(FILE* out) {
    PrintCardCommandUsageHead(out, "stream");
    fprintf(out,
            "  --seconds S                  how long to stream (default 5)\n"
            "  --tone HZ                    the tone the card puts on its inputs (default 1000; 0: silence)\n"
            "  --wav PATH                   write what the card played, every output, as a WAV file\n"
            "\n"
            "On Windows the card is the simulated one inside the test build of the driver\n"
            "(KorvexASIO-simcard.dll). Output i carries a sine of 440 + 110 i Hz at -12 dBFS.\n"
            "Every overrun is attributed: card clock late, wake late, host callback long,\n"
            "outputReady late, card's check late or no callback. It is the machine's when\n"
            "the lateness of the card's clock, of the wake and the callback's time off the\n"
            "CPU explain it; otherwise the driver's.\n"
            "Exit status 1 when a half was lost, the driver caused an overrun, the sample\n"
            "position is wrong or the driver was not released cleanly; 2 when the stream\n"
            "could not be set up.\n");
}

int RunStream(const std::vector<std::string>& args) {
    host::SessionOptions o;
    bool help = false;
    if (!ParseStream(args, &o, &help)) return kExitUsage;
    if (help) {
        PrintStreamUsage(stdout);
        return kExitOk;
    }
    return Stream(o);
}

}  // namespace korvex::cli
