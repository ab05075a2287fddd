// korvex-sim stream: a host streaming through the driver on the card's
// real-time clock. It writes a sine to every output, measures the card's
// tone on the inputs, and times each callback against the card's half-ready
// signal: live on Linux, where the simulated card is in reach; on Windows
// from the status that the simulated card inside the test build of the
// driver publishes, matched with the callbacks after stop.
#include "tools/korvex-sim/commands/host_cli.h"
#include "tools/korvex-sim/commands/host_session.h"
#include "tools/korvex-sim/commands/host_stream.h"
#include "tools/korvex-sim/commands/removal_report.h"
#include "tools/korvex-sim/commands/stream_report.h"

#include "sim/card_config.h"
#include "sim/models.h"
#include "tools/korvex-sim/commands/host_view_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace korvex::cli {
namespace {

// The parsed choices that are not session options. RunStream clears playMask before parsing when
// the program is not the simulator, so the 0xFF default (outputs 0 to 7) holds only for the
// simulator.
struct StreamChoices {
    uint32_t playMask = 0xFF;  // the outputs that carry the test tone
    host::HostConduct conduct;  // how the host misbehaves on purpose
    // The card taken away (and back): its options, checked together at the end.
    std::optional<double> removeAt, returnAt;
    // Set by --query; CheckRemoval rejects it unless --remove-at is also given, and passes it into
    // the removal plan.
    bool query = false;
};

// --remove-at, --return-at and --query into the session's plan.
void CheckRemoval(Options& options, const StreamChoices& c, host::SessionOptions* o) {
    // With no removal planned, the two options that only refine a removal are errors, and the
    // session gets no plan.
    if (!c.removeAt) {
        if (c.returnAt) options.Fail("--return-at needs --remove-at");
        if (c.query) options.Fail("--query needs --remove-at");
        return;
    }
    // Formats seconds with %g for the messages below: 2.5 prints as "2.5 s" and 5 as "5 s".
    auto text = [](double seconds) {
        char buffer[32];
        snprintf(buffer, sizeof buffer, "%g s", seconds);
        return std::string(buffer);
    };
    // The card must go while the stream still runs: with the default 5 s stream, --remove-at 5
    // fails and 4.9 passes.
    if (*c.removeAt >= o->streamSeconds) {
        options.Fail("--remove-at: " + text(*c.removeAt) + " is not within the stream's " + text(o->streamSeconds));
    }
    // The host is told of the removal within half a second; a card back
    // sooner would come before the host has torn its stream down.
    if (c.returnAt && !(*c.returnAt >= *c.removeAt + 1.0 && *c.returnAt < o->streamSeconds)) {
        // With a 5 s stream and --remove-at 2, --return-at is accepted from 3 up to but not
        // including 5.
        options.Fail("--return-at: " + text(*c.returnAt) + " is not from 1 s after --remove-at (" + text(*c.removeAt) +
                     ") to before the stream's end (" + text(o->streamSeconds) + ")");
    }
    // Checked here, after every option is read, so the order of --wav and --remove-at on the
    // command line does not matter.
    if (!o->wav.empty()) options.Fail("--wav: not with --remove-at (a recording is of one card)");
    // These Fail calls do not return, so the plan is written even after a failed check;
    // ParseStream's Finish still rejects the run then.
    o->removal = host::CardRemovalPlan{*c.removeAt, c.returnAt, c.query};
}

// MS@SECONDS: a callback of MS milliseconds at SECONDS after start.
bool ParseStall(const std::string& text, host::HostConduct::Stall* stall) {
    const size_t at = text.find('@');
    if (at == std::string::npos) return false;
    char* end = nullptr;
    // Split at the first '@', so "5@1@2" leaves "1@2" as the seconds, where strtod stops at '@'
    // and the end check fails it.
    const std::string ms = text.substr(0, at), seconds = text.substr(at + 1);
    stall->ms = strtod(ms.c_str(), &end);
    // The range test also rejects 0, negatives and NaN, since every comparison with NaN is false.
    if (ms.empty() || *end != '\0' || !(stall->ms > 0 && stall->ms <= 10000)) return false;
    stall->atSeconds = strtod(seconds.c_str(), &end);
    // For the seconds the empty test is what rejects "250@": strtod of an empty string returns 0
    // with end on the terminator, and 0 s is otherwise a valid start.
    return !seconds.empty() && *end == '\0' && stall->atSeconds >= 0 && stall->atSeconds <= 86400;
}

// "all", "none" or a list of output numbers ("0,1"): the outputs that carry
// the host's test tone.
bool ParsePlay(Options& options, uint32_t* mask) {
    // Text fails on a missing or empty value, so the loop never sees empty text.
    std::string text;
    if (!options.Text(&text)) return false;
    if (text == "all" || text == "none") {
        *mask = text == "all" ? 0xFF : 0;
        return true;
    }
    uint32_t chosen = 0;
    size_t at = 0;
    // For "0,2": the first pass takes "0" and moves at to 2, the second takes "2" and moves at to
    // 4, past the end. The <= lets a trailing comma yield an empty last item, which fails below,
    // so "0," is rejected.
    while (at <= text.size()) {
        // find gives npos for the last item; min clamps it to the text's end so substr takes the
        // rest.
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        // Only single digits 0 to 7 pass: "10" or " 1" fail, while a repeated digit such as "1,1"
        // just sets the same bit again.
        if (item.size() != 1 || item[0] < '0' || item[0] > '7') {
            options.Fail("--play: '" + text + "' is not all, none or a list of outputs from 0 to 7");
            return false;
        }
        // Output n sets bit n, so "0,2" gives binary 101, a mask of 5.
        chosen |= 1u << (item[0] - '0');
        at = comma + 1;
    }
    *mask = chosen;
    return true;
}

// Parses the stream command's arguments into the session options and the choices; returns false
// when any option failed, with the error and usage already printed by Finish. --help only sets
// *help; the caller acts on it once parsing has succeeded.
bool ParseStream(const std::vector<std::string>& args, host::SessionOptions* o, StreamChoices* choices, bool* help) {
    Options options(args);
    std::string name;
    // Set before the loop so --seconds, wherever it appears, overrides the 5 s default, and the
    // checks after the loop read the final length.
    o->streamSeconds = 5.0;
    // Next returns false once an option has failed, so parsing stops at the first error.
    while (options.Next(&name)) {
        double number = 0;
        if (name == "--help" || name == "-h") {
            *help = true;
        } else if (host::ParseSessionOption(name, options, o)) {
        } else if (name == "--seconds") {
            if (options.Number(&number, 0.05, 86400)) o->streamSeconds = number;
        } else if (name == "--play") {
            ParsePlay(options, &choices->playMask);
        } else if (!CurrentProgram().simulator) {
            options.Fail("unknown option '" + name + "'");
        } else if (host::ParseCardOption(name, options, o)) {
        } else if (name == "--wav") {
            options.Text(&o->wav);
        } else if (name == "--tone") {
            if (options.Number(&number, 0, 100000)) o->tone.frequencyHz = number;
        } else if (name == "--host-stall") {
            std::string text;
            host::HostConduct::Stall stall;
            if (options.Text(&text)) {
                if (ParseStall(text, &stall)) {
                    choices->conduct.stalls.push_back(stall);
                } else {
                    options.Fail("--host-stall takes MS@SECONDS (0 < MS <= 10000), not '" + text + "'");
                }
            }
        } else if (name == "--no-output-ready") {
            choices->conduct.outputReady = false;
        } else if (name == "--output-ready-late") {
            if (options.Number(&number, 0.001, 10000)) choices->conduct.outputReadyLateMs = number;
        } else if (name == "--remove-at" || name == "--return-at") {
            // One branch serves both options, assigning whichever member the name picks; their
            // relation to each other and to the stream's length is checked in CheckRemoval.
            if (options.Number(&number, 0.01, 86400)) (name == "--remove-at" ? choices->removeAt : choices->returnAt) = number;
        } else if (name == "--query") {
            choices->query = true;
        } else {
            options.Fail("unknown option '" + name + "'");
        }
    }
    // The tone must lie under half the rate: at 48000 Hz, 23999 passes and 24000 fails. Checked
    // after the loop so --rate and --tone may come in either order.
    if (o->tone.frequencyHz >= o->rate / 2.0) {
        options.Fail("--tone: " + std::to_string(static_cast<long>(o->tone.frequencyHz)) +
                     " Hz is not below half the rate (" + std::to_string(o->rate / 2) + " Hz)");
    }
    CheckRemoval(options, *choices, o);
    // Puts the stalls in start-time order whatever order the --host-stall options came in;
    // std::sort is not stable, so stalls with equal times keep no set order.
    std::sort(choices->conduct.stalls.begin(), choices->conduct.stalls.end(),
              [](const auto& a, const auto& b) { return a.atSeconds < b.atSeconds; });
    // Finish prints the recorded error with the stream usage and returns false when any option
    // failed.
    return options.Finish("stream", PrintStreamUsage);
}

// The recording's file, tried before the stream: it must be writable, and
// what the card will play must fit a WAV file (its sizes are 32-bit).
bool CheckRecording(const host::SessionOptions& o) {
    if (o.wav.empty()) return true;
    // What the card records: the stream, the halves around stop and a margin
    // (the simulated card inside the Windows test build gets that much room).
    const double bytes = (o.streamSeconds * 1.05 + 0.5) * o.rate * sim::Model(o.model).outputs * 4.0;
    // A little under 2^32 (4294967296), the most a 32-bit size counts.
    constexpr double kWavLimit = 4294000000.0;
    if (bytes > kWavLimit) {
        // The longest stream shown inverts the byte formula: with 8 outputs at 48000 Hz,
        // 4294000000 / 1536000 = 2795.57, less 0.5 is 2795.07, divided by 1.05 and floored is 2661
        // s.
        fprintf(stderr,
                "%s stream: --wav: %.0f s of %d outputs at %u Hz is %.1f GB; a WAV file holds at most 4 GiB "
                "(at most %.0f s here)\n",
                CurrentProgram().name, o.streamSeconds, sim::Model(o.model).outputs, o.rate, bytes / 1e9,
                std::floor((kWavLimit / (o.rate * sim::Model(o.model).outputs * 4.0) - 0.5) / 1.05));
        return false;
    }
    std::string reason;
    // Checked before streaming, so a bad path fails at once rather than after a long stream.
    if (!CheckWritable(o.wav, &reason)) {
        fprintf(stderr, "%s stream: --wav: cannot write %s: %s\n", CurrentProgram().name, o.wav.c_str(),
                reason.c_str());
        return false;
    }
    return true;
}

// Runs one stream: opens the session, builds a stream host, prepares it, streams with progress,
// then prints the summaries and gathers faults. Returns kExitUsage when setup, the run itself or
// saving the recording fails, kExitFault when the stream ran but showed a fault or the driver was
// not released cleanly, else kExitOk.
int Stream(const host::SessionOptions& o, const StreamChoices& choices) {
    const char* program = CurrentProgram().name;
    std::string error;
    bool found = false;
    std::unique_ptr<host::HostSession> session = host::HostSession::Open(o, &error, &found);
    if (!session) {
        fprintf(stderr, "%s stream: %s\n", program, error.c_str());
        return kExitUsage;
    }
    session->Describe(stdout);
    if (CurrentProgram().simulator) {
        printf("Card tone       %.0f Hz at %.1f dBFS on its inputs\n", o.tone.frequencyHz, o.tone.levelDbfs);
    }

    int status = kExitOk;
    std::vector<std::string> faults;
    std::string machineOverruns;
    {
        // The block ends before session->Close, so the stream host is destroyed before the session
        // closes.
        std::unique_ptr<host::StreamHost> host = session->NewStreamHost();
        if (!host) {
            fprintf(stderr, "%s stream: no card to stream on\n", program);
            return kExitUsage;
        }
        host->SetConduct(choices.conduct);
        // Prepare comes before BeforeStream, and || skips BeforeStream when Prepare fails, leaving
        // that failure's message in error; from here on each failure calls Dispose before
        // returning.
        if (!host->Prepare(o.streamSeconds, &error) || !session->BeforeStream(*host, &error)) {
            fprintf(stderr, "%s stream: %s\n", program, error.c_str());
            host->Dispose();
            return kExitUsage;
        }
        host->PlayOn(choices.playMask);
        PrintStreamSetup(*host);
        printf("Streaming       %.1f s ...\n", o.streamSeconds);
        fflush(stdout);
        // Progress reaches the terminal only when the session reports it live; the callback is
        // passed to Run either way.
        const bool live = session->LiveProgress();
        auto progress = [&](const host::StreamProgress& p) {
            if (!live) return;
            // Begins with \r and ends without a newline, so each update overwrites the last one on
            // a single line.
            printf("\r  %6.1f s   halves %-8llu  position %-10llu  overruns %llu   ", p.elapsedSeconds,
                   static_cast<unsigned long long>(p.halvesSignalled),
                   static_cast<unsigned long long>(p.samplePosition), static_cast<unsigned long long>(p.overruns));
            fflush(stdout);
        };
        const bool ran = host->Run(o.streamSeconds, progress, &error);
        // Blanks the progress line with 72 spaces and returns the cursor, so the summaries begin
        // on a clean line.
        if (live) printf("\r%-72s\r", "");
        // Dispose comes before the check on ran, so the host's buffers are disposed of whether Run
        // succeeded or not.
        host->Dispose();
        if (!ran) {
            fprintf(stderr, "%s stream: %s\n", program, error.c_str());
            return kExitUsage;
        }
        const host::CardRemovalSeen removal = session->RemovalSeen();
        // Decides below whether the card's own figures can be judged, or only the host's side.
        const bool cardSeen = session->CardVisible();
        if (cardSeen) PrintStreamSummary(*host);
        // A planned removal is judged by RemovalFaults; without one, any reset request from the
        // driver during the stream is a fault in itself.
        if (o.removal) {
            PrintRemovalSummary(*o.removal, removal, *host, stdout);
            for (std::string& fault : RemovalFaults(*o.removal, removal, *host)) faults.push_back(std::move(fault));
        } else if (!host->resets().empty()) {
            // Not planned: the card went (or the driver wants a restart for
            // another reason) during the stream.
            PrintResetRequests(*host, stdout);
            faults.push_back("the driver asked for a reset during the stream");
        }
        // Called in both cases, but its answer counts as a fault only when the card was not seen,
        // since otherwise StreamFaults judges the run.
        const bool hostSideClean = PrintHostView(*host, !cardSeen, stdout);
        // A failed save makes the status kExitUsage, which the fault check below then leaves as it
        // is.
        if (!session->SaveRecording(*host, stdout)) status = kExitUsage;
        if (cardSeen) {
            for (std::string& fault : StreamFaults(*host)) faults.push_back(std::move(fault));
            machineOverruns = MachineOverruns(*host);
        } else if (!hostSideClean) {
            faults.push_back("the host's side showed a fault (above)");
        }
        // Faults raise only an OK status, so an earlier kExitUsage is kept.
        if (!faults.empty() && status == kExitOk) status = kExitFault;
    }
    // Close runs even after faults; a failed release adds one more fault, again without replacing
    // an earlier kExitUsage.
    if (!session->Close(stdout)) {
        faults.push_back("the driver was not released cleanly");
        if (status == kExitOk) status = kExitFault;
    }
    // machineOverruns stays empty unless the card was seen.
    PrintStreamResult(status, faults, machineOverruns);
    return status;
}

}  // namespace

// Prints the common head, then the options both programs take; without the simulator it ends with
// the host-side description, and with it adds the simulator-only options and how a run is judged.
// The --play default shown matches the one RunStream sets.
void PrintStreamUsage(FILE* out) {
    PrintCardCommandUsageHead(out, "stream");
    fprintf(out,
            "  --seconds S                  how long to stream (default 5)\n"
            "  --play OUTPUTS               the outputs that carry a -12 dBFS test tone (output i:\n"
            "                               440 + 110 i Hz): all, none, or a list such as 0,1\n"
            "                               (default %s; probe lists the outputs)\n",
            CurrentProgram().simulator ? "all" : "none");
    if (!CurrentProgram().simulator) {
        fprintf(out,
                "\nStreams through the SAVANTIX Lyrenta Vazozo driver (found as probe finds it) with\n"
                "buffers for every channel, and judges the stream from the host's side: the\n"
                "callbacks against the time that passed, the sample position against the halves,\n"
                "outputReady accepted, the latencies the driver reports. Exit status 0 when no\n"
                "half went missing and the position is right; 1 when the stream showed a fault;\n"
                "2 when it could not be set up.\n");
        return;
    }
    fprintf(out,
            "  --tone HZ                    the tone the card puts on its inputs (default 1000; 0: silence)\n"
            "  --wav PATH                   write what the card played, every output, as a WAV file\n"
            "  --host-stall MS@SECONDS      the host's first callback at or after SECONDS takes MS ms\n"
            "                               (repeatable)\n"
            "  --no-output-ready            the host never calls outputReady\n"
            "  --output-ready-late MS       the host calls outputReady MS ms after each callback returned\n"
            "  --remove-at S                the card is pulled S seconds after the stream started\n"
            "  --query                      ... after Windows asks to remove it (a query-remove)\n"
            "  --return-at S                the card comes back S seconds after the stream started\n"
            "                               (from 1 s after --remove-at)\n"
            "\n"
            "On Windows the card's own figures (halves signalled, overruns, wake-to-callback\n"
            "latency) come from the simulated card inside the test build of the driver\n"
            "(KorvexASIO-simcard.dll); any other driver is judged from the host's side alone.\n"
            "Every overrun is attributed: card clock late, wake late, host callback long,\n"
            "outputReady late, card's check late or no callback. It is the machine's when\n"
            "the lateness of the card's clock, of the wake and the callback's time off the\n"
            "CPU explain it; otherwise the driver's.\n"
            "Exit status 1 when a half was lost, the driver caused an overrun, the sample\n"
            "position is not the card's (within one half) or the driver was not released\n"
            "cleanly; 2 when the stream could not be set up. With the host options above\n"
            "the halves lost to the host's own stalls are the host's.\n"
            "\n"
            "The host supports kAsioResetRequest as hosts commonly do: told, it stops,\n"
            "disposes of its buffers and calls init again, and streams again when init\n"
            "succeeds; while init fails it tries again every 100 ms. With --remove-at the run is\n"
            "a fault unless the driver let go of the card (a query-remove succeeded), told\n"
            "the host once the card went (not on the stream thread), answered stop and\n"
            "disposeBuffers with ASE_OK and refused init while the card was gone, and, with\n"
            "--return-at, the host streamed again on the card that came back.\n");
}

// Parses, answers --help, checks the recording file, then streams; a parsing error or an unusable
// recording path returns kExitUsage before any session opens.
int RunStream(const std::vector<std::string>& args) {
    host::SessionOptions o;
    StreamChoices choices;
    // Set before parsing, so an explicit --play still wins.
    if (!CurrentProgram().simulator) choices.playMask = 0;
    bool help = false;
    if (!ParseStream(args, &o, &choices, &help)) return kExitUsage;
    // Honoured only when parsing succeeded, so --help next to a bad option still fails with
    // kExitUsage.
    if (help) {
        PrintStreamUsage(stdout);
        return kExitOk;
    }
    if (!CheckRecording(o)) return kExitUsage;
    return Stream(o, choices);
}

}  // namespace korvex::cli
