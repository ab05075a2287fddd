// korvex-sim probe: the driver loaded and its object created the way a host
// does it, and the host's driver-info page. On Linux the machine is a
// simulated one with one card (or none): the tool also says what the card
// answered to the claim, lists every request the card received, and proves
// that releasing the driver closed every handle. On Windows the driver is the
// registered one; the card options reach the test build of the driver with
// the simulated card inside, and the shipped driver ignores them.
#include "tools/korvex-sim/commands/driver_info.h"
#include "tools/korvex-sim/commands/host_cli.h"
#include "tools/korvex-sim/commands/host_session.h"

#include <string>

namespace korvex::cli {
namespace {

bool ParseProbe(const std::vector<std::string>& args, host::SessionOptions* o, bool* help) {
    Options options(args);
    std::string name;
    while (options.Next(&name)) {
        if (name == "--help" || name == "-h") {
            *help = true;
        } else if (host::ParseSessionOption(name, options, o)) {
        } else if (!CurrentProgram().simulator) {
            options.Fail("unknown option '" + name + "'");
        } else if (host::ParseCardOption(name, options, o)) {
        } else if (name == "--no-card") {
            o->noCard = true;
        } else if (name == "--card-in-use") {
            o->cardInUse = true;
        } else {
            options.Fail("unknown option '" + name + "'");
        }
    }
    if (o->noCard && o->cardInUse) options.Fail("--no-card and --card-in-use exclude each other");
    return options.Finish("probe", PrintProbeUsage);
}

// What the probe found, in plain words, with the next step; false when the
// driver cannot be used. The driver names the card's model once it found a
// card, and refuses init when there is none or another program holds it
// (the card's driver does not say which program).
bool PrintVerdict(IASIO* driver, bool ready, const std::string& message, FILE* out) {
    char name[32] = {};
    driver->getDriverName(name);
    const char* program = CurrentProgram().name;
    if (ready) {
        fprintf(out,
                "\nCard            PRESENT and ready: %s.\n"
                "Next step       %s stream --seconds 10 checks that it streams; then choose the\n"
                "                driver in your audio program.\n",
                name, program);
        return true;
    }
    if (name[0] != '\0') {
        fprintf(out,
                "\nCard            IN USE by another program: the driver found the %s, but\n"
                "                another program holds it (the system does not say which one).\n"
                "Next step       close the other programs that play or record through this card\n"
                "                (audio and recording programs, players), then run %s probe again.\n",
                name, program);
        return false;
    }
    fprintf(out,
            "\nCard            NOT FOUND: the driver found no SAVANTIX Lyrenta card in this computer%s%s%s.\n"
            "Next step       check that the card sits firmly in its slot and that Device Manager\n"
            "                lists it under \"Sound, video and game controllers\" without a warning\n"
            "                sign (if it does not, reinstall its kernel driver), then run %s probe again.\n",
            message.empty() ? "" : " (\"", message.c_str(), message.empty() ? "" : "\")", program);
    return false;
}

}  // namespace

void PrintProbeUsage(FILE* out) {
    PrintCardCommandUsageHead(out, "probe");
    if (!CurrentProgram().simulator) {
        fprintf(out,
                "\nFinds the SAVANTIX Lyrenta Vazozo driver under HKLM\\SOFTWARE\\ASIO by its class,\n"
                "whatever its entry is called, creates it as an audio program does, prints what\n"
                "it reports, and says whether the card is present, in use by another program or\n"
                "missing, with the next step. Exit status 0 when the card is ready; 1 when the\n"
                "driver cannot use it; 2 when no driver could be created.\n");
        return;
    }
    fprintf(out,
            "  --no-card                    no card at all\n"
            "  --card-in-use                another client opens and claims the card first\n"
            "\n"
            "The card options make the simulated card on Linux; on Windows they reach the\n"
            "test build of the driver with the simulated card inside (KorvexASIO-simcard.dll),\n"
            "and the shipped driver ignores them. Exit status 0 when the card is ready and\n"
            "the driver was released cleanly (on Linux: every handle it opened closed again);\n"
            "1 when the card is missing or in use, or the release was not clean.\n");
}

int RunProbe(const std::vector<std::string>& args) {
    host::SessionOptions o;
    o.fullReport = true;
    bool help = false;
    if (!ParseProbe(args, &o, &help)) return kExitUsage;
    if (help) {
        PrintProbeUsage(stdout);
        return kExitOk;
    }
    std::string error;
    bool found = false;
    std::unique_ptr<host::HostSession> session = host::HostSession::Open(o, &error, &found);
    if (!session) {
        fprintf(stderr, "%s probe: %s\n", CurrentProgram().name, error.c_str());
        return found ? kExitFault : kExitUsage;
    }
    session->Describe(stdout);
    printf("\n");
    std::string message;
    const bool ready = host::PrintDriverInfo(session->driver(), stdout, &message) != ASIOFalse;
    const bool usable = PrintVerdict(session->driver(), ready, message, stdout);
    printf("\n");
    session->ReportCard(stdout);
    const bool closed = session->Close(stdout);
    return usable && closed ? kExitOk : kExitFault;
}

}  // namespace korvex::cli
