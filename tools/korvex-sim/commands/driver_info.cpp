/*
 * Prints what a host's driver-info page shows: the driver's name and version, init's answer and
 * its message, and, only when init succeeds, the channels, clock sources, current rate, which
 * customary rates the driver accepts, buffer sizes and latencies. The queries all follow init and
 * are skipped when it fails. PrintChannels, SampleTypeName and AsioErrorName turn the driver's
 * answers into text.
 */
#include "tools/korvex-sim/commands/driver_info.h"

#include <cstring>

namespace korvex::host {
namespace {

// The rates offered to canSampleRate; only those answered with ASE_OK are printed, so a rate the
// driver accepts outside this list never shows.
constexpr double kCustomaryRates[] = {8000,  11025, 16000,  22050,  32000,  44100,
                                      48000, 88200, 96000, 176400, 192000, 384000};

void PrintChannels(IASIO* driver, FILE* out, bool input, int32_t count) {
    for (int32_t channel = 0; channel < count; ++channel) {
        ASIOChannelInfo info{};
        info.channel = channel;
        info.isInput = input ? ASIOTrue : ASIOFalse;
        // A channel the driver cannot describe gets its own line, and the loop goes on to the next
        // channel.
        if (driver->getChannelInfo(&info) != ASE_OK) {
            fprintf(out, "    %-6s %d  (no information)\n", input ? "in" : "out", channel);
            continue;
        }
        fprintf(out, "    %-6s %d  %-16s %s\n", input ? "in" : "out", channel, info.name, SampleTypeName(info.type));
    }
}

}  // namespace

// Every sample type but Int32LSB prints as "other".
const char* SampleTypeName(ASIOSampleType type) { return type == ASIOSTInt32LSB ? "Int32LSB" : "other"; }

const char* AsioErrorName(ASIOError error) {
    switch (error) {
        case ASE_OK: return "ASE_OK";
        // ASE_OK and ASE_SUCCESS must hold different values, or these two case labels would not
        // compile, so each is named on its own.
        case ASE_SUCCESS: return "ASE_SUCCESS";
        case ASE_NotPresent: return "ASE_NotPresent";
        case ASE_HWMalfunction: return "ASE_HWMalfunction";
        case ASE_InvalidParameter: return "ASE_InvalidParameter";
        case ASE_InvalidMode: return "ASE_InvalidMode";
        case ASE_SPNotAdvancing: return "ASE_SPNotAdvancing";
        case ASE_NoClock: return "ASE_NoClock";
        case ASE_NoMemory: return "ASE_NoMemory";
        default: return "unknown";
    }
}

ASIOBool PrintDriverInfo(IASIO* driver, FILE* out, std::string* initMessage) {
    // Starts as a default text, so a driver that writes no name leaves "(no name)" on the line.
    char name[32] = "(no name)";
    driver->getDriverName(name);
    fprintf(out, "Driver          %s, version %d\n", name, driver->getDriverVersion());

    ASIOBool ready = driver->init(nullptr);
    // Zeroed, so when the driver writes no message it stays empty and no ": " is printed after
    // init's answer.
    char message[128] = {};
    driver->getErrorMessage(message);
    if (initMessage != nullptr) *initMessage = message;
    fprintf(out, "init            %s%s%s\n", ready ? "ASIOTrue" : "ASIOFalse", message[0] ? ": " : "", message);
    // A failed init ends here with its answer; nothing else is asked of the driver.
    if (!ready) return ready;

    int32_t inputs = 0, outputs = 0;
    driver->getChannels(&inputs, &outputs);
    fprintf(out, "Channels        %d in, %d out\n", inputs, outputs);
    PrintChannels(driver, out, true, inputs);
    PrintChannels(driver, out, false, outputs);

    ASIOClockSource clocks[4]{};
    int32_t sources = 4;
    driver->getClockSources(clocks, &sources);
    // The driver gets a capacity of 4 in sources and may change it; bounding by both keeps the
    // loop inside the array.
    for (int32_t i = 0; i < sources && i < 4; ++i) {
        fprintf(out, "Clock source    %d %s%s\n", clocks[i].index, clocks[i].name,
                clocks[i].isCurrentSource ? " (current)" : "");
    }

    ASIOSampleRate rate = 0;
    driver->getSampleRate(&rate);
    fprintf(out, "Sample rate     %.0f Hz\n", rate);
    fprintf(out, "Rates accepted ");
    for (double customary : kCustomaryRates) {
        if (driver->canSampleRate(customary) == ASE_OK) fprintf(out, " %.0f", customary);
    }
    fprintf(out, "\n");

    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    driver->getBufferSize(&minimum, &maximum, &preferred, &granularity);
    fprintf(out, "Buffer sizes    min %d, max %d, preferred %d, granularity %d (samples)\n", minimum, maximum, preferred,
            granularity);
    int32_t inputLatency = 0, outputLatency = 0;
    driver->getLatencies(&inputLatency, &outputLatency);
    // Samples to milliseconds: 480 samples at 48000 Hz is 480 × 1000 / 48000 = 10.00 ms; a rate of
    // 0 prints 0.00 rather than dividing by zero.
    fprintf(out, "Latencies       in %d, out %d samples (%.2f ms, %.2f ms)\n", inputLatency, outputLatency,
            rate > 0 ? inputLatency * 1000.0 / rate : 0.0, rate > 0 ? outputLatency * 1000.0 / rate : 0.0);
    return ready;
}

}  // namespace korvex::host
