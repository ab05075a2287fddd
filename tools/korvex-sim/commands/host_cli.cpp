/*
 * Holds the running program's description and the command-line parser the commands share.
 * SetProgram stores the description in a file-local global that every command reads through
 * CurrentProgram. Options walks the arguments in order: Next yields an option name, splitting
 * "--name=value", and the caller then takes the value with Value, Text, Number, Integer or Model,
 * each reading the inline value or else the next argument. Once a failure is recorded Next returns
 * false, and Finish prints it with the command's usage. ParseCardOption adds the simulated card's
 * --model, --rate and --buffer-ms to a session's options.
 */
#include "tools/korvex-sim/commands/host_cli.h"

#include "tools/korvex-sim/commands/host_session.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace korvex::cli {
namespace {

Program currentProgram;

}  // namespace

void SetProgram(const Program& program) { currentProgram = program; }
const Program& CurrentProgram() { return currentProgram; }

bool CheckWritable(const std::string& path, std::string* reason) {
    // Notes whether the file existed, so the test removes only a file it created itself.
    FILE* existing = std::fopen(path.c_str(), "rb");
    const bool existed = existing != nullptr;
    if (existing != nullptr) std::fclose(existing);
    // Cleared so an errno left by the read attempt above is not reported for the write attempt.
    errno = 0;
    // Append mode opens for writing without truncating a file that already exists.
    FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        *reason = errno != 0 ? std::strerror(errno) : "cannot be opened for writing";
        return false;
    }
    std::fclose(file);
    // A file that did not exist was created by this test; removing it leaves nothing behind.
    if (!existed) std::remove(path.c_str());
    return true;
}

std::optional<sim::CardModel> ParseModel(const std::string& text) {
    std::string lower;
    // Lowercased first, so "Duo" and "DUO" both give Duo.
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "pico") return sim::CardModel::Pico;
    if (lower == "six") return sim::CardModel::Six;
    if (lower == "duo") return sim::CardModel::Duo;
    if (lower == "eight") return sim::CardModel::Eight;
    return std::nullopt;
}

const char* ModelOptionName(sim::CardModel model) {
    switch (model) {
        case sim::CardModel::Pico: return "pico";
        case sim::CardModel::Six: return "six";
        // Duo0 and Duo share the option name "duo", though ParseModel maps "duo" back to Duo only.
        case sim::CardModel::Duo0:
        case sim::CardModel::Duo: return "duo";
        case sim::CardModel::Eight: return "eight";
    }
    // Reached only for a value that is none of the enum's named ones.
    return "?";
}

bool Options::Next(std::string* name) {
    if (failed() || next_ >= args_.size()) return false;
    const std::string& arg = args_[next_++];
    const size_t equals = arg.find('=');
    // Only arguments starting with "--" split at '=': "--seconds=3" gives the name "--seconds"
    // with inline value "3", while "-h" or a bare "--seconds" has no inline value.
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
        current_ = arg.substr(0, equals);
        inlineValue_ = arg.substr(equals + 1);
    } else {
        current_ = arg;
        // Cleared so an option never sees the inline value of the one before it.
        inlineValue_.reset();
    }
    *name = current_;
    return true;
}

bool Options::Value(std::string* value) {
    // An inline value is used once; after it a value comes from the following arguments.
    if (inlineValue_) {
        *value = *inlineValue_;
        inlineValue_.reset();
        return true;
    }
    if (next_ >= args_.size()) {
        Fail(current_ + " needs a value");
        return false;
    }
    *value = args_[next_++];
    return true;
}

bool Options::Number(double* value, double minimum, double maximum) {
    std::string text;
    if (!Value(&text)) return false;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    // strtod accepts "inf" and "nan", so isfinite rejects them; errno catches a range error, and
    // end must reach the terminator, so "3x" fails. With --seconds 0.01 against 0.05 to 86400 the
    // message ends "from 0.05 to 86400".
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(parsed) || parsed < minimum || parsed > maximum) {
        char range[64];
        snprintf(range, sizeof range, "from %g to %g", minimum, maximum);
        Fail(current_ + ": '" + text + "' is not a number " + range);
        return false;
    }
    *value = parsed;
    return true;
}

bool Options::Model(sim::CardModel* model) {
    std::string text;
    if (!Value(&text)) return false;
    std::optional<sim::CardModel> parsed = ParseModel(text);
    if (!parsed) {
        Fail(current_ + ": '" + text + "' is none of pico, six, duo, eight");
        return false;
    }
    *model = *parsed;
    return true;
}

bool Options::Finish(const char* command, void (*printUsage)(FILE* out)) const {
    if (!failed()) return true;
    // The error and the usage both go to stderr.
    fprintf(stderr, "%s %s: %s\n\n", CurrentProgram().name, command, error_.c_str());
    printUsage(stderr);
    return false;
}

bool Options::Text(std::string* value) {
    if (!Value(value)) return false;
    if (value->empty()) {
        Fail(current_ + " needs a value that is not empty");
        return false;
    }
    return true;
}

bool Options::Integer(long* value, long minimum, long maximum) {
    std::string text;
    if (!Value(&text)) return false;
    char* end = nullptr;
    errno = 0;
    // Base 10, so "0x10" stops at 'x' and fails; a value beyond long's range sets errno and fails
    // too.
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || parsed < minimum || parsed > maximum) {
        Fail(current_ + ": '" + text + "' is not a whole number from " + std::to_string(minimum) + " to " +
             std::to_string(maximum));
        return false;
    }
    *value = parsed;
    return true;
}

void PrintCardCommandUsageHead(FILE* out, const char* command) {
    fprintf(out,
            "Usage: %s %s [options]\n"
            "\n",
            CurrentProgram().name, command);
    host::PrintSessionUsage(out);
    // The card options exist only in the simulator, so other programs stop after the session
    // options.
    if (!CurrentProgram().simulator) return;
    fprintf(out,
            "  --model pico|six|duo|eight   the simulated card (default six)\n"
            "  --rate HZ                    its sample rate (default 48000)\n"
            "  --buffer-ms MS               its preferred buffer length (default 10)\n");
}

}  // namespace korvex::cli

namespace korvex::host {

// Returns true whenever name is a card option, even when its value failed; that failure stays
// recorded in options, so the caller does not report the option as unknown. With --rate 4000 the
// range 8000 to 384000 fails, and the session's rate keeps its earlier value.
bool ParseCardOption(const std::string& name, cli::Options& options, SessionOptions* session) {
    long integer = 0;
    if (name == "--model") {
        options.Model(&session->model);
    } else if (name == "--rate") {
        if (options.Integer(&integer, 8000, 384000)) session->rate = static_cast<uint32_t>(integer);
    } else if (name == "--buffer-ms") {
        if (options.Integer(&integer, 1, 100)) session->bufferMs = static_cast<uint32_t>(integer);
    } else {
        return false;
    }
    return true;
}

}  // namespace korvex::host
