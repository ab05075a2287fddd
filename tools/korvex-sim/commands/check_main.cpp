// KorvexCheck.exe: the check tool that ships with the driver, for a person
// with a SAVANTIX Lyrenta Vazozo card. The host commands of korvex-sim.exe
// without the simulator: the driver is the installed one, found by its class.
//
//     KorvexCheck probe     is the card there, free, and what the driver reports
//     KorvexCheck stream    stream every channel and judge it from the host's side
//     KorvexCheck loopback  the round trip through a cable against the reported latencies
#include "tools/korvex-sim/commands/host_cli.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr korvex::cli::Program kCheck{"KorvexCheck", false};

void PrintUsage(FILE* out) {
    fprintf(out,
            "Usage: KorvexCheck <command> [options]\n"
            "\n"
            "Checks a SAVANTIX Lyrenta Vazozo sound card and its ASIO driver as an audio\n"
            "program uses them. The driver is found under HKLM\\SOFTWARE\\ASIO by its class,\n"
            "whatever its entry is called.\n"
            "\n"
            "Commands:\n"
            "  probe     is the card present, free or in use by another program, and what\n"
            "            the driver reports (channels, rates, buffer sizes, latencies)\n"
            "  stream    stream every channel for a while and check that no half went\n"
            "            missing, the sample position and the latencies; --play 0,1 plays\n"
            "            a test tone on outputs 0 and 1\n"
            "  loopback  with a cable from an output to an input: the measured round trip\n"
            "            beside the driver's reported input + output latency\n"
            "\n"
            "KorvexCheck <command> --help shows the options of a command.\n"
            "Start with: KorvexCheck probe\n");
}

}  // namespace

int main(int argc, char** argv) {
    korvex::cli::SetProgram(kCheck);
    if (argc < 2) {
        PrintUsage(stderr);
        return korvex::cli::kExitUsage;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help" || command == "/?") {
        PrintUsage(stdout);
        if (command == "help" && !args.empty()) {
            if (args[0] == "probe") korvex::cli::PrintProbeUsage(stdout);
            if (args[0] == "stream") korvex::cli::PrintStreamUsage(stdout);
            if (args[0] == "loopback") korvex::cli::PrintLoopbackUsage(stdout);
        }
        return korvex::cli::kExitOk;
    }
    if (command == "probe") return korvex::cli::RunProbe(args);
    if (command == "stream") return korvex::cli::RunStream(args);
    if (command == "loopback") return korvex::cli::RunLoopback(args);
    fprintf(stderr, "KorvexCheck: unknown command '%s'\n\n", command.c_str());
    PrintUsage(stderr);
    return korvex::cli::kExitUsage;
}
