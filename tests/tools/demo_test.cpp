// korvex-sim run as a person runs it: the binary, its text and its exit
// status, and the WAV file it writes read back and measured here, apart from
// the host's own meters.
#include "asio/driver/models.h"
#include "sim/wav.h"
#include "tools/korvex-sim/commands/host_stream.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

struct SimRun {
    int status = -1;
    std::string text;  // stdout and stderr
};

SimRun RunSim(const std::string& arguments) {
    SimRun run;
    const std::string command = std::string("'") + KORVEX_SIM_BINARY + "' " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.text.append(buffer, got);
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

// The numbers of the first line that matches; empty when none does.
std::vector<double> Match(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) return {};
    std::vector<double> numbers;
    for (size_t i = 1; i < match.size(); ++i) numbers.push_back(std::stod(match[i].str()));
    return numbers;
}

// What the WAV file holds on one channel, measured without the host's code
// over the given pieces of it (each [begin, end) in frames): frequency from
// the first and last upward zero crossing of each piece, peak, RMS, and the
// largest step between neighbouring samples within a piece.
struct Measured {
    double frequencyHz = 0, peakDbfs = -INFINITY, rmsDbfs = -INFINITY, maxStep = 0;
};

using Pieces = std::vector<std::pair<size_t, size_t>>;

Measured MeasureChannel(const sim::WavData& wav, int channel, const Pieces& pieces) {
    Measured m;
    double sumSquares = 0, peak = 0, cycles = 0, span = 0;
    size_t frames = 0;
    for (const auto& [begin, end] : pieces) {
        double first = -1, last = -1;
        long crossings = 0;
        for (size_t f = begin; f < end; ++f) {
            const double x = wav.samples[f * wav.channels + channel];
            sumSquares += x * x;
            peak = std::max(peak, std::fabs(x));
            ++frames;
            if (f == begin) continue;
            const double prev = wav.samples[(f - 1) * wav.channels + channel];
            m.maxStep = std::max(m.maxStep, std::fabs(x - prev));
            if (prev < 0 && x >= 0) {
                const double at = static_cast<double>(f - 1) + -prev / (x - prev);
                if (first < 0) first = at;
                last = at;
                ++crossings;
            }
        }
        if (crossings >= 2) {
            cycles += static_cast<double>(crossings - 1);
            span += last - first;
        }
    }
    if (span > 0) m.frequencyHz = cycles * static_cast<double>(wav.sampleRate) / span;
    if (peak > 0) m.peakDbfs = 20 * std::log10(peak / korvex::host::kFullScale);
    if (frames > 0) m.rmsDbfs = 20 * std::log10(std::sqrt(sumSquares / frames) / korvex::host::kFullScale);
    return m;
}

// The card records a half that overran as silence on every output: the
// pieces of the recording between such halves, and how many there were.
Pieces PlayedPieces(const sim::WavData& wav, size_t halfFrames, size_t* silentHalves) {
    Pieces pieces;
    *silentHalves = 0;
    const size_t frames = wav.Frames();
    size_t begin = 0;
    for (size_t at = 0; at < frames; at += halfFrames) {
        const size_t end = std::min(at + halfFrames, frames);
        bool silent = true;
        for (size_t i = at * wav.channels; i < end * wav.channels && silent; ++i) silent = wav.samples[i] == 0;
        if (!silent) continue;
        ++*silentHalves;
        if (at > begin) pieces.emplace_back(begin, at);
        begin = end;
    }
    if (frames > begin) pieces.emplace_back(begin, frames);
    return pieces;
}

// On a loaded machine the card's clock or the stream thread may run late and
// a half overrun: the command then passes only when the machine's lateness
// explains every overrun, and what the test measures is judged around those
// halves, as strictly as elsewhere.
TEST(DemoStream, EveryHalfReachesTheHostAndTheCardPlaysWhatTheHostWrote) {
    const std::string wavPath = testing::TempDir() + "korvex-demo-" + std::to_string(getpid()) + ".wav";
    const SimRun run = RunSim("stream --seconds 5 --rate 48000 --buffer-ms 10 --tone 997 --wav '" + wavPath + "'");
    SCOPED_TRACE(run.text);
    ASSERT_EQ(run.status, 0);

    // The summary: callbacks, halves, position and overruns agree.
    const auto halves = Match(run.text, R"(Callbacks\s+(\d+) \(halves the card signalled: (\d+)\))");
    const auto position =
        Match(run.text, R"(Sample position (\d+) \(the card's halves before stop: (\d+) × (\d+) = (\d+); off by (-?\d+) samples\))");
    const auto overruns = Match(run.text, R"(\nOverruns\s+(\d+): the machine's (\d+), the driver's (\d+)\n)");
    const auto pace = Match(run.text, R"((\d+) deadlines skipped, woken too late for; ([\d.]+) s streamed)");
    ASSERT_EQ(halves.size(), 2u);
    ASSERT_EQ(position.size(), 5u);
    ASSERT_EQ(overruns.size(), 3u);
    ASSERT_EQ(pace.size(), 2u);
    const double callbacks = halves[0], signalled = halves[1], size = position[2];
    const double machineOverruns = overruns[1], skipped = pace[0], streamed = pace[1];
    EXPECT_EQ(size, 480);
    EXPECT_EQ(overruns[0], machineOverruns);
    EXPECT_EQ(overruns[2], 0);
    // Every half reached the host but those the machine's lateness kept from it.
    EXPECT_EQ(run.text.find("Lost halves"), std::string::npos);
    EXPECT_LE(callbacks, signalled);
    EXPECT_LE(signalled - callbacks, machineOverruns);
    // The position is the card's count (halves the machine kept from the host
    // included), within one half.
    EXPECT_LE(std::fabs(position[4]), size);
    // 5 s of 10 ms halves, give or take the stop: the card's clock signals
    // each deadline or skips it when it wakes too late for it.
    EXPECT_GE(streamed, 5.0);
    EXPECT_GE(signalled + skipped, 495);
    EXPECT_LE(signalled + skipped, streamed * 100 + 2);

    // The card's tone as the host measured it on both inputs. A half lost
    // to the machine moves the phase and so at most one zero crossing.
    const double lost = signalled - callbacks;
    for (int input = 0; input < 2; ++input) {
        const auto measured =
            Match(run.text, "Input " + std::to_string(input) +
                                R"( \w+\s+([\d.]+) Hz, peak (-?[\d.]+) dBFS, RMS (-?[\d.]+) dBFS)");
        ASSERT_EQ(measured.size(), 3u) << "input " << input;
        EXPECT_NEAR(measured[0], 997.0, 0.05 + lost / streamed) << "input " << input;
        EXPECT_NEAR(measured[1], -6.0, 0.02) << "input " << input;
        EXPECT_NEAR(measured[2], -6.0 - 10 * std::log10(2.0), 0.02) << "input " << input;
    }
    EXPECT_NE(run.text.find("Wake→callback   p50 "), std::string::npos);
    EXPECT_NE(run.text.find("Interval jitter p50 "), std::string::npos);

    // What the card played: every output's sine, unbroken across the halves
    // but those that overran, which it played (and recorded) as silence.
    const std::optional<sim::WavData> wav = sim::ReadWav(wavPath);
    std::remove(wavPath.c_str());
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->sampleRate, 48000u);
    EXPECT_EQ(wav->bitsPerSample, 32);
    ASSERT_EQ(wav->channels, 6);
    EXPECT_EQ(static_cast<double>(wav->Frames()), signalled * size);
    size_t silentHalves = 0;
    const Pieces pieces = PlayedPieces(*wav, 480, &silentHalves);
    EXPECT_EQ(static_cast<double>(silentHalves), machineOverruns);
    const double amplitude = korvex::host::kFullScale * std::pow(10.0, korvex::host::kOutputLevelDbfs / 20);
    for (int output = 0; output < wav->channels; ++output) {
        SCOPED_TRACE("output " + std::to_string(output));
        const double hz = korvex::host::OutputToneHz(output);
        const Measured m = MeasureChannel(*wav, output, pieces);
        EXPECT_NEAR(m.frequencyHz, hz, hz * 1e-5);
        EXPECT_NEAR(m.peakDbfs, korvex::host::kOutputLevelDbfs, 0.01);
        EXPECT_NEAR(m.rmsDbfs, korvex::host::kOutputLevelDbfs - 10 * std::log10(2.0), 0.01);
        // A lost, repeated or restarted half would jump further than the
        // sine's steepest slope.
        EXPECT_LE(m.maxStep, amplitude * 2 * std::numbers::pi * hz / 48000 * 1.001 + 2);
    }
}

TEST(DemoProbe, ShowsTheDriversPageTheClaimAndTheRequestsAndClosesEveryHandle) {
    struct Case {
        const char* model;
        int row;  // in the driver's model table
        const char* channels;
    } cases[] = {{"six", 1, "2 in, 6 out"}, {"eight", 4, "2 in, 8 out"}, {"pico", 0, "2 in, 2 out"}};
    for (const Case& c : cases) {
        const SimRun run = RunSim(std::string("probe --model ") + c.model);
        SCOPED_TRACE(run.text);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.text.find(std::string("Driver          ") + korvex::kCardModels[c.row].driverName),
                  std::string::npos);
        EXPECT_NE(run.text.find("init            ASIOTrue"), std::string::npos);
        EXPECT_NE(run.text.find(std::string("Channels        ") + c.channels), std::string::npos);
        EXPECT_NE(run.text.find("Claim           claimed by the driver"), std::string::npos);
        // The request log in order: the claim and init's two reads, then what
        // the release sends, claim given back last.
        const std::regex log(
            R"(1\s+driver\s+DEVCTL_IN_USE\s+GET\s+00[^\n]*\n\s+2\s+driver\s+DEVCTL_CLAIM\s+SET\s+01[^\n]*\n)"
            R"(\s+3\s+driver\s+DEVCTL_SAMPLE_RATE\s+GET[^\n]*48000 Hz\n)"
            R"(\s+4\s+driver\s+DEVCTL_BUFFER_MS\s+GET[^\n]*10 ms\n)"
            R"(\s+--- the driver is released ---\n(.*\n)*?\s+\d+\s+driver\s+DEVCTL_CLAIM\s+SET\s+00\s+give back\n\n)");
        EXPECT_TRUE(std::regex_search(run.text, log));
        EXPECT_NE(run.text.find("DllCanUnloadNow S_OK"), std::string::npos);
        const auto before = Match(run.text, R"(before the driver (\d+) )");
        const auto during = Match(run.text, R"(with the driver\s+(\d+) )");
        const auto after = Match(run.text, R"(after release\s+(\d+) )");
        ASSERT_EQ(before.size(), 1u);
        ASSERT_EQ(during.size(), 1u);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_GT(during[0], before[0]);  // the driver's events and device file
        EXPECT_EQ(after[0], before[0]);
    }
}

// The driver answers "not present" either way; the probe tells the two apart
// by whether the driver named the card, says which with the next step, and
// exits 1: the driver cannot be used.
TEST(DemoProbe, WithoutACardOrWithTheCardInUseTheDriverReportsItNotPresent) {
    const SimRun none = RunSim("probe --no-card");
    {
        SCOPED_TRACE(none.text);
        EXPECT_EQ(none.status, 1);
        EXPECT_NE(none.text.find("Card            NOT FOUND"), std::string::npos);
        EXPECT_NE(none.text.find("Next step       check that the card sits firmly"), std::string::npos);
        EXPECT_NE(none.text.find("Machine         no card"), std::string::npos);
        EXPECT_NE(none.text.find(std::string("init            ASIOFalse: ") + korvex::kNotPresentMessage),
                  std::string::npos);
        EXPECT_NE(none.text.find("Card            not present"), std::string::npos);
        EXPECT_NE(none.text.find("DllCanUnloadNow S_OK"), std::string::npos);
    }
    const SimRun inUse = RunSim("probe --card-in-use");
    {
        SCOPED_TRACE(inUse.text);
        EXPECT_EQ(inUse.status, 1);
        EXPECT_NE(inUse.text.find("Card            IN USE by another program: the driver found the SAVANTIX Lyrenta Six"),
                  std::string::npos);
        EXPECT_NE(inUse.text.find("Next step       close the other programs"), std::string::npos);
        EXPECT_NE(inUse.text.find("init            ASIOFalse: "), std::string::npos);
        EXPECT_NE(inUse.text.find("held by the other client"), std::string::npos);
        // The other client's claim, then the driver finding the card in use
        // and taking nothing.
        EXPECT_TRUE(std::regex_search(inUse.text, std::regex(R"(1\s+other\s+DEVCTL_CLAIM\s+SET\s+01\s+take\n)"
                                                             R"(\s+2\s+driver\s+DEVCTL_IN_USE\s+GET\s+01\s+in use\n)")));
        EXPECT_EQ(inUse.text.find("driver  DEVCTL_CLAIM"), std::string::npos);
    }
}

// The card taken away under the streaming host, pulled or after Windows
// asked, and back: the driver lets go and tells the host at once (it hears of
// the removal from Windows), not on the stream thread; the host's stop and
// disposeBuffers are answered ASE_OK, init is refused while the card is away
// and succeeds once it is back, and the host streams again (exit status 0:
// no half lost but those the machine's lateness explains).
TEST(DemoStream, CardTakenAwayTellsTheHostWhichStreamsAgainWhenItIsBack) {
    struct Case {
        const char* options;
        const char* removalLine;
        bool back;
    };
    const Case cases[] = {
        {"--remove-at 0.5 --return-at 1.8", R"(Card removed    at \d+\.\d+ s, pulled without asking)", true},
        {"--remove-at 0.5 --return-at 1.8 --query",
         R"(asked at \d+\.\d+ s \(a query-remove\); every owner answered in [^,]+, with 0 handles still open on the card: removed)",
         true},
        {"--remove-at 0.5", R"(Card removed    at \d+\.\d+ s, pulled without asking)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const SimRun run = RunSim(std::string("stream --seconds 2.6 ") + c.options);
        EXPECT_EQ(run.status, 0) << run.text;
        EXPECT_TRUE(std::regex_search(run.text, std::regex(c.removalLine))) << run.text;
        // Told of the loss once, within a second of the card going, and not on the stream thread.
        const std::string told = R"(Host told       kAsioResetRequest at [\d.]+ s, ([\d.]+) )";
        const std::string after = R"( after the card went.*; not on the stream thread)";
        std::vector<double> toldMs = Match(run.text, told + "ms" + after);
        if (const std::vector<double> us = Match(run.text, told + "µs" + after); !us.empty()) toldMs = {us[0] / 1000};
        ASSERT_FALSE(toldMs.empty()) << run.text;
        EXPECT_LT(toldMs[0], 1000.0);
        EXPECT_TRUE(std::regex_search(run.text, std::regex(R"(stop ASE_OK in [^,]+, disposeBuffers ASE_OK in)")));
        if (c.back) {
            EXPECT_TRUE(std::regex_search(
                run.text, std::regex(R"(init ASIOTrue at [\d.]+ s \(try \d+; the first: "SAVANTIX Lyrenta Vazozo was removed"\), )"
                                     R"(createBuffers ASE_OK, start ASE_OK: streaming again)")))
                << run.text;
            EXPECT_NE(run.text.find("Stream ended    by the host, streaming, after 2 starts"), std::string::npos);
        } else {
            EXPECT_NE(run.text.find("init ASIOFalse: \"SAVANTIX Lyrenta Vazozo was removed\""), std::string::npos);
            EXPECT_NE(run.text.find("with the card gone: the host was waiting for it"), std::string::npos);
        }
        EXPECT_NE(run.text.find("IASIO::Release -> 0; handles all closed"), std::string::npos) << run.text;
    }
}

TEST(DemoCommandLine, HelpAndBadOptions) {
    const SimRun help = RunSim("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.text.find("probe"), std::string::npos);
    EXPECT_NE(help.text.find("stream"), std::string::npos);
    for (const char* bad : {"stream --model nine", "stream --seconds", "probe --rate fast", "probe --frobnicate",
                            "dance", "stream --library /nonexistent/libKorvexASIO.so --seconds 1"}) {
        const SimRun run = RunSim(bad);
        EXPECT_EQ(run.status, 2) << bad << "\n" << run.text;
    }
}

}  // namespace
