// korvex-sim service: the service program on a simulated machine, driven by
// a script of steps that a person gives on the command line; after each step
// the new status reports, the device list as the machine sees it, the new
// event-log entries rendered as an event viewer shows them, and the processes
// the step started.
#include "platform/posix/machine/kernel.h"
#include "service_message_source.h"
#include "sim/control_panel.h"
#include "sim/machine.h"
#include "sim/marked_window_program.h"
#include "sim/message_table.h"
#include "sim/pnp.h"
#include "sim/service_process.h"
#include "tools/korvex-sim/commands/host_cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvex::cli {
namespace {

// Runs a service on a simulated machine for the `service` command. Command-line options and step
// names fill ServiceOptions. Cards and console programs are set up, and the service is started and
// must reach RUNNING within 10 s. Each step is then applied in order, and after start-up and after
// every step a Reporter prints only what is new since its last call: status reports, cards with
// the service's handles, event-log entries, started processes and control answer times. A script
// that never stops the service gets a stop at the end, then a summary, and the exit code is a
// fault when any check failed or a handle was left open.
struct ServiceOptions {
    // Cards created before the service starts; the parser limits this to 0 through 8, and 0 leaves
    // cardIds empty so the card-bound steps print "no card".
    int cards = 1;
    sim::CardModel model = sim::CardModel::Six;
    sim::Language language = sim::Language::English;
    // When false, SetSessions is given kNoSession instead of session 1 as the console session.
    bool console = true;
    bool locked = false;  // another program holds the cards present at start-up
    bool stale = false;   // each has a disabled interface of an earlier driver, listed first
    int slowWindows = 0;  // slow programs on the console holding the first card, listed before the panel
    std::vector<std::string> steps;
};

// One accepted step word and its help text; the table below both validates script words and feeds
// the usage listing, while RunService dispatches on the same names separately.
struct Step {
    const char* name;
    const char* help;
};

// Every entry has a matching branch in RunService, either through ControlOf or by name; a name
// added here without such a branch is accepted but does nothing except print the reports.
const Step kSteps[] = {
    {"interrogate", "SERVICE_CONTROL_INTERROGATE"},
    {"stop", "SERVICE_CONTROL_STOP (the script ends when the service has stopped)"},
    {"pause", "SERVICE_CONTROL_PAUSE (not handled: answered 120)"},
    {"continue", "SERVICE_CONTROL_CONTINUE (not handled)"},
    {"shutdown", "SERVICE_CONTROL_SHUTDOWN (not handled)"},
    {"paramchange", "SERVICE_CONTROL_PARAMCHANGE (not handled)"},
    {"control:N", "any control code N"},
    {"arrive", "a new card of the model arrives (one interface event per interface)"},
    {"arrive-slow", "a new card whose interfaces are enabled one by one, render and capture first"},
    {"arrive-locked", "a new card that another program holds at its first interface's arrival"},
    {"remove", "a removal request for the first card, granted"},
    {"refuse", "a removal request for the first card, refused by another program"},
    {"surprise", "the first card goes without warning"},
    {"stop-remove", "stop, and a removal request for the first card once its shut-down pass begins"},
    {"stop-logon", "a slow program on the console holds the first card; stop, and while its shut-down pass waits\n"
                   "               for that program, a logon and a new card's arrival"},
    {"unlock", "the other program holding the cards present at start-up (--locked) lets go of them"},
    {"other", "another vendor's audio device arrives and goes again"},
    {"logon", "a user logs on (session change WTS_SESSION_LOGON)"},
    {"connect", "a user connects to the console (WTS_CONSOLE_CONNECT)"},
    {"silent", "a program in session 2 opens the first card and marks a window that never answers"},
    {"decoy", "a program on the console marks a window with the first card's ID; it answers, holds nothing"},
};

// The service manager's bound on a control handler, and the service's own.
constexpr ULONGLONG kAnswerBoundMs = 20000;

// Encodes each wchar_t as UTF-8 by its value, one to four bytes: 0xE9 is under 0x800, giving
// 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9; 0x4E2D gives 0xE4, 0xB8, 0xAD. Used for every
// wide string the reports print.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Maps a service state to the word printed in the status table; any value outside the seven states
// prints "?".
const char* StateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "STOPPED";
        case SERVICE_START_PENDING: return "START_PENDING";
        case SERVICE_STOP_PENDING: return "STOP_PENDING";
        case SERVICE_RUNNING: return "RUNNING";
        case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
        case SERVICE_PAUSED: return "PAUSED";
        default: return "?";
    }
}

// What the run has printed so far, so each step shows only what is new.
class Reporter {
public:
    // Keeps a reference to the message table, so the table must outlive the Reporter, as it does
    // in RunService where it is declared first.
    Reporter(const sim::MessageTable& messages, sim::Language language) : messages_(messages), language_(language) {}

    // Prints the statuses from index statusesShown_ on, assuming Statuses() only ever grows by
    // appending; the column header is printed once, before the first row.
    void Statuses(const sim::ServiceProcess& service) {
        const auto statuses = service.Statuses();
        // The loop advances the member cursor itself, so a second call with no new statuses prints
        // nothing.
        for (; statusesShown_ < statuses.size(); ++statusesShown_) {
            const SERVICE_STATUS& s = statuses[statusesShown_];
            if (!headerShown_) {
                printf("  %-14s %9s %9s %9s %10s\n", "status", "exit code", "wait hint", "accepted", "checkpoint");
                headerShown_ = true;
            }
            printf("  %-14s %9u %9u %9u %10u\n", StateName(s.dwCurrentState), s.dwWin32ExitCode, s.dwWaitHint,
                   s.dwControlsAccepted, s.dwCheckPoint);
        }
    }

    // Uses the same append-only cursor scheme as Statuses, over the machine-wide event log rather
    // than the service's own history.
    void Events() {
        const auto entries = kwin::EventLog();
        for (; eventsShown_ < entries.size(); ++eventsShown_) {
            const auto& entry = entries[eventsShown_];
            const char* type = entry.type == EVENTLOG_ERROR_TYPE         ? "Error"
                               : entry.type == EVENTLOG_INFORMATION_TYPE ? "Information"
                                                                         : "Other";
            std::string text;
            // A render that throws, taken as an event with no entry in the table, is shown with a
            // placeholder instead of ending the run.
            try {
                text = Narrow(messages_.Render(entry.eventId, language_, entry.strings));
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            } catch (const std::exception&) {
                text = "(no text for this event in the message table)";
            }
            // Only the low 16 bits of the event ID are printed, so an ID whose upper bits carry
            // flags still shows as a small number.
            printf("  event %-3u %-11s %s: %s\n", entry.eventId & 0xFFFFu, type, Narrow(entry.source).c_str(),
                   text.c_str());
        }
    }

    // Unlike the other cursors, this walks the whole history on each call and remembers printed
    // process IDs, skipping the service itself and any entry whose parent ID is 0.
    void Processes(DWORD serviceProcessId) {
        const auto processes = kwin::ProcessHistory();
        for (const auto& process : processes) {
            if (process.processId == serviceProcessId || process.parentProcessId == 0) continue;
            bool known = false;
            // A linear scan over every ID printed so far.
            for (DWORD id : processesShown_) known |= id == process.processId;
            if (known) continue;
            processesShown_.push_back(process.processId);
            // Keeps the text after the last backslash; with no backslash, find_last_of gives npos
            // and npos + 1 wraps to 0, so the whole path is kept.
            const std::wstring image = process.imagePath.substr(process.imagePath.find_last_of(L'\\') + 1);
            printf("  started %-11s in session %u on \"%s\" as %s (%zu privilege%s): %s", Narrow(image).c_str(),
                   process.sessionId, Narrow(process.desktop).c_str(), Narrow(process.user).c_str(),
                   process.privileges.size(), process.privileges.size() == 1 ? "" : "s",
                   Narrow(process.commandLine).c_str());
            // A process still running when the report is printed shows "(running)" and is never
            // reprinted, even after it exits.
            if (process.finished) {
                printf("  (exit code %u)\n", process.exitCode);
            } else {
                printf("  (running)\n");
            }
        }
    }

    // Each card with the handles the service holds on it.
    static void Devices(const sim::Machine& machine, DWORD serviceProcessId, const std::vector<std::wstring>& ids) {
        // Looked up once per call and matched by device instance ID; a card counts as present only
        // while machine.Cards() still lists it, so removed cards stay in the report as "removed".
        const auto handles = kwin::OpenHandlesOf(serviceProcessId);
        for (const auto& id : ids) {
            bool present = false;
            for (const sim::Card* card : machine.Cards()) present |= card->InstanceId() == id;
            int files = 0;
            int notifications = 0;
            for (const auto& handle : handles) {
                if (handle.deviceInstanceId != id) continue;
                // The bool comparisons add 1 or 0; only whether a count is nonzero is printed.
                files += handle.type == "device file";
                notifications += handle.type == "device notification";
            }
            printf("  card %s: %s; service's handle %s; handle notification %s\n", Narrow(id).c_str(),
                   present ? "present" : "removed", files ? "open" : "closed",
                   notifications ? "registered" : "none");
        }
    }

    // How long each new control took to be answered; false when one took
    // longer than the bound.
    bool Answers(DWORD serviceProcessId) {
        bool inBound = true;
        const auto controls = kwin::ServiceControls(serviceProcessId);
        for (; controlsShown_ < controls.size(); ++controlsShown_) {
            const auto& control = controls[controlsShown_];
            // Unsigned difference: sent at 1000 ms and answered at 21500 ms gives 20500, above the
            // 20000 ms bound, so it is marked late.
            const ULONGLONG took = control.answeredAt - control.sentAt;
            // A control the log flags as timed out is late whatever its measured time.
            const bool late = took > kAnswerBoundMs || control.timedOut;
            printf("  control %u (event 0x%x) answered in %llu ms%s\n", control.control, control.eventType,
                   static_cast<unsigned long long>(took), late ? ": LATER THAN THE BOUND" : "");
            // Accumulates over all new controls, so one late answer makes the whole call return
            // false.
            inBound &= !late;
        }
        return inBound;
    }

private:
    // Cursor into kwin::ServiceControls, advanced by Answers.
    size_t controlsShown_ = 0;
    const sim::MessageTable& messages_;
    sim::Language language_;
    size_t statusesShown_ = 0;
    size_t eventsShown_ = 0;
    bool headerShown_ = false;
    // IDs already printed by Processes; it only grows.
    std::vector<DWORD> processesShown_;
};

// "200", "0x80": a control code, a DWORD.
std::optional<DWORD> ParseControlCode(const std::string& text) {
    // Requiring a leading digit rejects a sign or leading blanks, which strtoull would otherwise
    // accept.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    // Base 0 chooses the base from the prefix: "200" gives 200, "0x80" gives 128.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Trailing characters, an overflow of unsigned long long (errno is ERANGE) and values above
    // the DWORD range are all rejected.
    if (*end != '\0' || errno != 0 || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<DWORD>(value);
}

// Option words and step words may be interleaved; every word not starting with "--" is taken as a
// step in command-line order, and Finish decides the final result and prints usage through
// PrintServiceUsage.
bool ParseServiceOptions(const std::vector<std::string>& args, ServiceOptions* options) {
    Options parser(args);
    std::string name;
    while (parser.Next(&name)) {
        if (name == "--cards") {
            long cards = 0;
            // Values outside 0 to 8 are left to the parser to reject, and options->cards keeps its
            // default.
            if (parser.Integer(&cards, 0, 8)) options->cards = static_cast<int>(cards);
        } else if (name == "--model") {
            parser.Model(&options->model);
        } else if (name == "--lang") {
            std::string tag;
            if (parser.Value(&tag)) {
                if (auto language = sim::LanguageFromTag(tag)) {
                    options->language = *language;
                } else {
                    parser.Fail("--lang takes en, zh-Hans or zh-Hant");
                }
            }
        } else if (name == "--no-console") {
            options->console = false;
        } else if (name == "--locked") {
            options->locked = true;
        } else if (name == "--stale") {
            options->stale = true;
        } else if (name == "--slow-windows") {
            long count = 0;
            // Up to 32 slow programs, all created later on the first card.
            if (parser.Integer(&count, 0, 32)) options->slowWindows = static_cast<int>(count);
        } else if (name.rfind("--", 0) == 0) {
            parser.Fail("unknown option " + name);
        } else {
            bool known = false;
            for (const Step& step : kSteps) known |= name == step.name;
            // A "control:" word is accepted on its prefix and then checked: "control:0x80" passes,
            // "control:abc" and "control:" fail with the message below.
            if (name.rfind("control:", 0) == 0) {
                known = true;
                if (!ParseControlCode(name.substr(8))) {
                    parser.Fail("step " + name + ": the control code is not a whole number from 0 to 4294967295 "
                                "(decimal, or hexadecimal with 0x)");
                }
            }
            if (!known) parser.Fail("unknown step " + name);
            // The word is kept even after a Fail, so the failure is left to Finish.
            options->steps.push_back(name);
        }
    }
    return parser.Finish("service", PrintServiceUsage);
}

// Waits (at most 10 s) until the service has reported stop-pending `count` times.
bool WaitForStopPendingReports(const sim::ServiceProcess& service, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        size_t reported = 0;
        for (const auto& status : service.Statuses()) reported += status.dwCurrentState == SERVICE_STOP_PENDING;
        if (reported >= count) return true;
        // Past the 10 s deadline it returns false, and callers then skip the action they meant to
        // take during the pass.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Returns the control code for the six named control steps and for "control:N"; any other step
// yields nullopt and RunService matches it by name instead.
std::optional<DWORD> ControlOf(const std::string& step) {
    if (step == "interrogate") return SERVICE_CONTROL_INTERROGATE;
    if (step == "stop") return SERVICE_CONTROL_STOP;
    if (step == "pause") return SERVICE_CONTROL_PAUSE;
    if (step == "continue") return SERVICE_CONTROL_CONTINUE;
    if (step == "shutdown") return SERVICE_CONTROL_SHUTDOWN;
    if (step == "paramchange") return SERVICE_CONTROL_PARAMCHANGE;
    if (step.rfind("control:", 0) == 0) return ParseControlCode(step.substr(8));
    return std::nullopt;
}

}  // namespace

// Help text for the service command, followed by one line per entry of kSteps.
void PrintServiceUsage(FILE* out) {
    fprintf(out,
            "Usage: korvex-sim service [options] [step...]\n"
            "\n"
            "Starts the service KorvexS on a simulated machine as the service control\n"
            "manager does, waits until it runs, applies the steps in order, and prints\n"
            "after each one the new status reports, the cards with the handles the\n"
            "service holds on them, the new event-log entries and the processes the\n"
            "step started. Without steps: interrogate, stop. A script that does not\n"
            "stop the service stops it at the end.\n"
            "\n"
            "Options:\n"
            "  --cards N       cards present at start-up (0 to 8, default 1)\n"
            "  --model NAME    their model: pico, six, duo or eight (default six)\n"
            "  --lang TAG      event-log language: en, zh-Hans or zh-Hant (default en)\n"
            "  --no-console    no session attached to the console\n"
            "  --locked        another program holds the cards present at start-up, so\n"
            "                  that the service cannot open them (step unlock ends that)\n"
            "  --stale         each card present at start-up keeps a disabled audio\n"
            "                  interface of an earlier driver, listed first\n"
            "  --slow-windows N  N programs on the console hold the first card, each\n"
            "                  taking 2 s over \"ForceClose\"; their windows are listed\n"
            "                  before the control panel's\n"
            "\n"
            "The storm: korvex-sim service --storm N [--seed S] [--seeds K] [--fail-every FUNCTION]\n"
            "                              [--verbose]\n"
            "  N random steps (cards of every model arriving, whole or interface by\n"
            "  interface, and leaving: granted, refused, surprise; logons, logoffs and\n"
            "  console connects; control panels that answer slowly or never; decoy\n"
            "  windows; interrogations), what must hold checked after each, then a stop;\n"
            "  for seeds S to S+K-1 (default 1, one seed), each in a process of its own.\n"
            "  A failing seed prints the shortest sequence found that still fails.\n"
            "  --fail-every FUNCTION makes every call of that Win32 function by the\n"
            "  service fail during the steps: a fault for the storm to catch.\n"
            "\n"
            "Steps:\n");
    // Names are padded to 12 columns after two spaces and followed by a space, so help text starts
    // at column 15; the stop-logon help continues after its newline with 15 spaces to line up.
    for (const Step& step : kSteps) fprintf(out, "  %-12s %s\n", step.name, step.help);
}

int RunService(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        // Checked before anything else, so --help or -h anywhere among the arguments wins over
        // every other option.
        if (arg == "--help" || arg == "-h") {
            PrintServiceUsage(stdout);
            return kExitOk;
        }
    }
    for (const std::string& arg : args) {
        // The storm mode takes the full argument list and none of the parsing below runs.
        if (arg == "--storm" || arg.rfind("--storm=", 0) == 0) return RunServiceStorm(args);
    }
    ServiceOptions options;
    if (!ParseServiceOptions(args, &options)) return kExitUsage;
    // With no steps, the script is interrogate then stop.
    if (options.steps.empty()) options.steps = {"interrogate", "stop"};

    // The message table is parsed from the text built into the program; the Reporter renders
    // event-log entries with it.
    const sim::MessageTable messages =
        sim::MessageTable::Parse(std::string_view(kServiceMessageSource, kServiceMessageSourceSize));
    sim::Machine machine;
    machine.InstallService(KORVEXS_IMAGE);
    // The services' session and a user at the console, whose control panels
    // hold the cards and let go of them when asked.
    kwin::SetSessions({{0, L"Services", WTSDisconnected},
                       {1, L"Console", WTSActive, L"alice"},
                       {2, L"RDP-Tcp#0", WTSActive, L"bob"}},
                      options.console ? 1 : kwin::kNoSession);
    std::unique_ptr<sim::MarkedWindowProgram> silent;  // session 2, holds the card, never answers
    std::unique_ptr<sim::MarkedWindowProgram> decoy;   // the console, holds nothing
    // Set by any check during the steps or the reports; it alone turns the exit code into a fault
    // even when no handle was left.
    bool fault = false;
    sim::ControlPanelProgram panels;
    std::vector<std::wstring> cardIds;
    for (int i = 0; i < options.cards; ++i) {
        // A stale interface is added per card only with --stale, and per the option's comment is
        // listed before the card's own.
        sim::CardConfig config{.model = options.model, .staleAudioInterfaces = options.stale ? 1 : 0};
        // The card's opens fail with a sharing violation until the unlock step clears it.
        if (options.locked) config.openError = ERROR_SHARING_VIOLATION;
        cardIds.push_back(machine.AddCard(config).InstanceId());
    }

    std::vector<std::unique_ptr<sim::MarkedWindowProgram>> slowPrograms;
    // Every slow program holds the first card through its first interface in session 1; with no
    // cards none are made.
    for (int i = 0; i < options.slowWindows && !cardIds.empty(); ++i) {
        slowPrograms.push_back(std::make_unique<sim::MarkedWindowProgram>(
            sim::MarkedWindowProgram::Slow, 1, cardIds.front(), machine.card(0).InterfacePath(0)));
    }

    Reporter report(messages, options.language);
    printf("start: the service control manager starts KorvexS (%d card%s present)\n", options.cards,
           options.cards == 1 ? "" : "s");
    sim::ServiceProcess service;
    // The service must be started and reach RUNNING within 10000 ms; otherwise the statuses and
    // events so far are printed and a stop is sent before returning a fault.
    if (!service.started() || !service.WaitForState(SERVICE_RUNNING, 10000)) {
        report.Statuses(service);
        report.Events();
        fprintf(stderr, "korvex-sim: the service did not reach RUNNING\n");
        service.Control(SERVICE_CONTROL_STOP);
        return kExitFault;
    }
    // The reporting sequence after start-up and each step: statuses, the card list with the
    // service's handles, new events, new processes, then answer times, whose lateness feeds fault.
    auto show = [&] {
        report.Statuses(service);
        Reporter::Devices(machine, service.processId(), cardIds);
        report.Events();
        report.Processes(service.processId());
        fault |= !report.Answers(service.processId());
    };
    show();

    bool stopped = false;
    for (const std::string& step : options.steps) {
        // Once the service has stopped, the rest of the script is skipped.
        if (stopped) break;
        printf("\n%s\n", step.c_str());
        if (auto control = ControlOf(step)) {
            const DWORD answer = service.Control(*control);
            printf("  answer %u\n", answer);
            // Only the plain stop control waits for the process to exit; other control codes,
            // including a "control:N" whose N equals the stop code, take this same path.
            if (*control == SERVICE_CONTROL_STOP) {
                service.WaitForExit();
                stopped = true;
            }
        } else if (step == "arrive") {
            const std::wstring id = machine.AddCard({.model = options.model}).InstanceId();
            cardIds.push_back(id);
            // AnnounceDeviceArrival returns the number of interface events delivered, one per
            // interface of the new card.
            printf("  %d interface events delivered\n", kwin::AnnounceDeviceArrival(id));
        } else if (step == "arrive-slow" || step == "arrive-locked") {
            const bool locked = step == "arrive-locked";
            // The locked variant has no streaming interfaces and starts with its opens failing.
            sim::CardConfig config{.model = options.model, .streamingInterfaces = !locked};
            if (locked) config.openError = ERROR_SHARING_VIOLATION;
            sim::Card& card = sim::ArriveCardInterfaceByInterface(machine, config, [&](size_t k) {
                // When the callback runs for k == 1, printed as interface 2, the locked card's
                // open error is cleared; the card is taken as the last in machine.Cards(), the one
                // just added.
                if (k == 1 && locked) {
                    machine.Cards().back()->SetOpenError(ERROR_SUCCESS);
                    printf("  the other program lets go of the card\n");
                }
                printf("  interface %zu announced\n", k + 1);
            });
            cardIds.push_back(card.InstanceId());
        } else if (step == "stop-remove") {
            printf("  answer %u\n", service.Control(SERVICE_CONTROL_STOP));
            // The stop's own report, then the one before the first card's pass.
            if (!machine.Cards().empty() && WaitForStopPendingReports(service, 2)) {
                // A granted removal request: false here is the refuse flag.
                const kwin::RemovalResult result =
                    kwin::RequestDeviceRemoval(machine.Cards().front()->InstanceId(), false);
                if (result.removed) machine.RemoveCard(*machine.Cards().front());
                // Unlike the remove step, no handle is excused here, so any handle still open on a
                // removed card is a fault.
                if (result.removed && result.handlesStillOpen > 0) {
                    printf("  FAULT: the card was removed while the service or a program that answers held it\n");
                    fault = true;
                }
                printf("  card %s; %d handle%s still open on it\n", result.removed ? "removed" : "stays",
                       result.handlesStillOpen, result.handlesStillOpen == 1 ? "" : "s");
            }
            service.WaitForExit();
            stopped = true;
        } else if (step == "stop-logon") {
            std::unique_ptr<sim::MarkedWindowProgram> slow;
            if (!cardIds.empty()) {
                slow = std::make_unique<sim::MarkedWindowProgram>(sim::MarkedWindowProgram::Slow, 1, cardIds.front(),
                                                                  machine.card(0).InterfacePath(0));
                printf("  a program on the console holds %s and takes %u ms over \"ForceClose\"\n",
                       Narrow(cardIds.front()).c_str(), sim::MarkedWindowProgram::kSlowAnswerMs);
            }
            // The process history is measured before the stop, so only processes started from the
            // stop on are counted below.
            const size_t processesBefore = kwin::ProcessHistory().size();
            printf("  answer %u\n", service.Control(SERVICE_CONTROL_STOP));
            // The logon and the card arrival are sent only while a slow program exists and the
            // pass has begun.
            if (slow && WaitForStopPendingReports(service, 2)) {
                printf("  logon during the pass: answer %u\n",
                       kwin::SendServiceControl(service.processId(), SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON));
                const std::wstring id = machine.AddCard({.model = options.model}).InstanceId();
                cardIds.push_back(id);
                printf("  a new card arrives during the pass: %d interface events delivered\n",
                       kwin::AnnounceDeviceArrival(id));
            }
            // Waits up to 60000 ms, leaving room for the slow program's answer to ForceClose.
            service.WaitForExit(60000);
            int panelsStarted = 0;
            const auto history = kwin::ProcessHistory();
            for (size_t i = processesBefore; i < history.size(); ++i) {
                // Processes are counted as control panels by comparing their full image path.
                panelsStarted += history[i].imagePath == sim::ControlPanelImagePath();
            }
            printf("  control panels started once the stop had begun: %d\n", panelsStarted);
            // Any control panel started once the stop has begun is a fault.
            fault |= panelsStarted > 0;
            stopped = true;
        } else if (step == "remove" || step == "refuse" || step == "surprise") {
            if (machine.Cards().empty()) {
                printf("  no card present\n");
            } else {
                const std::wstring id = machine.Cards().front()->InstanceId();
                // A surprise removal takes the card without a request; remove and refuse both send
                // a request, with refuse passing true so another program turns it down.
                const kwin::RemovalResult result = step == "surprise"
                                                       ? kwin::SurpriseRemoveDevice(id)
                                                       : kwin::RequestDeviceRemoval(id, step == "refuse");
                // The simulated machine drops the card only when the removal went through, so a
                // refused card stays first.
                if (result.removed) machine.RemoveCard(*machine.Cards().front());
                printf("  card %s; %d handle%s still open on it\n", result.removed ? "removed" : "stays",
                       result.handlesStillOpen, result.handlesStillOpen == 1 ? "" : "s");
                // Only a program whose window never answers may still hold a removed card.
                const int excused = silent && silent->HoldsCard() && id == cardIds.front() ? 1 : 0;
                // With one excused handle, a count of 1 passes with the note below and a count of
                // 2 is a fault.
                if (result.removed && result.handlesStillOpen > excused) {
                    printf("  FAULT: the card was removed while the service or a program that answers held it\n");
                    fault = true;
                } else if (result.removed && excused && result.handlesStillOpen > 0) {
                    printf("  the handle left is the silent program's, whose window never answers (the one exception)\n");
                }
            }
        } else if (step == "unlock") {
            // Clears the open error on every card now present, including cards added by later
            // steps, and tells the service nothing; per the usage text this ends what --locked
            // began.
            for (sim::Card* card : machine.Cards()) card->SetOpenError(ERROR_SUCCESS);
            printf("  the other program lets go of the cards; the service is not told\n");
        } else if (step == "other") {
            // A device that is not one of the machine's cards arrives and is removed within the
            // same step, so the service sees both notifications before the reports.
            const std::wstring id = machine.AddOtherDevice({L"PCI\\VEN_8086&DEV_2668&SUBSYS_01271028"});
            printf("  %d interface events delivered for %s\n", kwin::AnnounceDeviceArrival(id), Narrow(id).c_str());
            kwin::AnnounceDeviceRemoval(id);
            machine.RemoveDevice(id);
        } else if (step == "silent" || step == "decoy") {
            if (cardIds.empty()) {
                printf("  no card\n");
            } else if (step == "silent" && !silent) {
                // The silent program runs in session 2 and is given the first card's interface
                // path, so it holds the card.
                silent = std::make_unique<sim::MarkedWindowProgram>(sim::MarkedWindowProgram::Silent, 2, cardIds.front(),
                                                                     machine.card(0).InterfacePath(0));
                printf("  a window in session 2 marked with %s; its thread never answers\n",
                       Narrow(cardIds.front()).c_str());
            } else if (step == "decoy" && !decoy) {
                // The decoy runs on the console and is given no interface path; per the step's
                // help it marks a window with the card's ID but holds nothing.
                decoy = std::make_unique<sim::MarkedWindowProgram>(sim::MarkedWindowProgram::Decoy, 1, cardIds.front());
                printf("  a window on the console marked with %s\n", Narrow(cardIds.front()).c_str());
            }
        } else if (step == "logon" || step == "connect") {
            // A session-change control whose event type is the logon or the console connect.
            const DWORD answer =
                service.Control(SERVICE_CONTROL_SESSIONCHANGE, step == "logon" ? WTS_SESSION_LOGON : WTS_CONSOLE_CONNECT);
            printf("  answer %u\n", answer);
        }
        // Reports run after every step, including the stop steps, so the final statuses and events
        // appear before the summary.
        show();
    }
    // A script that never stopped the service sends a plain stop and waits for the exit.
    if (!stopped) {
        printf("\nstop (end of the script)\n");
        service.Control(SERVICE_CONTROL_STOP);
        service.WaitForExit();
        show();
    }
    // handlesLeftAtExit also decides the exit code at the end.
    printf("\nexit code %u; handles the service left open: %d\n", service.ExitCode(),
           service.Record().handlesLeftAtExit);
    ULONGLONG longestAnswer = 0;
    for (const auto& control : kwin::ServiceControls(service.processId())) {
        // Controls whose answer time is not after their send time are left out of the maximum.
        if (control.answeredAt > control.sentAt) longestAnswer = std::max(longestAnswer, control.answeredAt - control.sentAt);
    }
    ULONGLONG largestGap = 0;
    const auto statuses = service.Statuses();
    const auto times = kwin::ServiceStatusTimes(service.processId());
    // Statuses and their times are paired by index, bounded by the shorter list; each gap measured
    // runs from a stop-pending report to the next report. Times 100, 2100 and 5100 for RUNNING,
    // STOP_PENDING and STOPPED give one gap, 3000 ms.
    for (size_t i = 1; i < statuses.size() && i < times.size(); ++i) {
        if (statuses[i - 1].dwCurrentState == SERVICE_STOP_PENDING) largestGap = std::max(largestGap, times[i] - times[i - 1]);
    }
    printf("longest answer to any control: %llu ms; largest gap between the stop's status reports: %llu ms\n",
           static_cast<unsigned long long>(longestAnswer), static_cast<unsigned long long>(largestGap));
    for (size_t i = 0; i < slowPrograms.size(); ++i) {
        // Asked() is the count of ForceClose messages a slow program received; HoldsCard() says
        // whether it kept the card.
        printf("slow program %zu: \"ForceClose\" %d time%s, %s the card\n", i + 1, slowPrograms[i]->Asked(),
               slowPrograms[i]->Asked() == 1 ? "" : "s", slowPrograms[i]->HoldsCard() ? "still holds" : "let go of");
    }
    // The slow programs are destroyed before the control panels are reported.
    slowPrograms.clear();
    for (const auto& panel : panels.Panels()) {
        printf("control panel for %s in session %u: card %s, \"ForceClose\" %d time%s%s\n",
               Narrow(panel.commandLine).c_str(), panel.sessionId, panel.cardOpened ? "opened" : "not opened",
               panel.forceCloseMessages, panel.forceCloseMessages == 1 ? "" : "s",
               panel.cardClosedOnForceClose ? ", closed its handle when asked" : "");
    }
    if (decoy) {
        // The decoy's count is read before it is destroyed.
        const int asked = decoy->Asked();
        printf("decoy window: \"ForceClose\" %d time%s\n", asked, asked == 1 ? "" : "s");
        decoy.reset();
    }
    silent.reset();
    // Success needs both no handle left open by the service at exit and no fault recorded during
    // the steps or the reports.
    return service.Record().handlesLeftAtExit == 0 && !fault ? kExitOk : kExitFault;
}

}  // namespace korvex::cli
