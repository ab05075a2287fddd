// The simulated machine's settings, cards, files and status (machine.h).
// A value that is not one the setting takes refuses the card: there is none,
// and the driver's "not present" message names the setting instead.
#include "tests/wine/simcard/machine.h"

#include "sim/devctl.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace korvex::simcard {
namespace {

// File id of the other client whose claim MakeCard sets when the card is in use; nextFile_ starts
// at 2, so no id from OpenFile ever equals it.
constexpr uint64_t kOtherClientFile = 1;
// Upper bound for KORVEX_SIMCARD_REMOVE_AT and KORVEX_SIMCARD_RETURN_AT, one day in seconds.
constexpr double kLatestRemovalSeconds = 86400;

// GetEnvironmentVariableA returns 0 when the variable is unset and the needed size when the value
// does not fit, so both an unset variable and a value of 1024 characters or more come back empty.
std::string Env(const char* name) {
    char value[1024];
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

// A setting's value; nullopt when it is not set (or empty).
std::optional<std::string> Setting(const char* name) {
    std::string text = Env(name);
    if (text.empty()) return std::nullopt;
    return text;
}

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads the settings and keeps the first refused one, as the driver's
// message shows it.
class SettingErrors {
public:
    bool ok() const { return error_.empty(); }
    const std::string& text() const { return error_; }
    // Only the first refusal is kept, so the message names the earliest bad setting in the order
    // the constructor reads them, e.g. "KORVEX_SIMCARD_RATE=abc: not a whole number from 8000 to
    // 384000".
    void Refuse(const char* name, const std::string& value, const std::string& why) {
        if (error_.empty()) error_ = std::string(name) + "=" + value + ": " + why;
    }

    // Returns nullopt both when the setting is unset and when it is refused; only ok() tells these
    // apart. The range test is written negated so that a NaN, which fails every comparison, is
    // refused too, and "12abc" is refused because strtod leaves end at the 'a'.
    std::optional<double> Real(const char* name, double minimum, double maximum, const char* range) {
        const std::optional<std::string> text = Setting(name);
        if (!text) return std::nullopt;
        char* end = nullptr;
        const double value = std::strtod(text->c_str(), &end);
        if (*end != '\0' || !(value >= minimum && value <= maximum)) {
            Refuse(name, *text, std::string("not a number ") + range);
            return std::nullopt;
        }
        return value;
    }
    // The fallback is used both when the setting is unset and when it is refused.
    double Real(const char* name, double fallback, double minimum, double maximum, const char* range) {
        return Real(name, minimum, maximum, range).value_or(fallback);
    }
    // strtol clamps an out-of-range number to LONG_MAX or LONG_MIN, which then fails the range
    // check; KORVEX_SIMCARD_RATE=500000 is refused and 48000 is returned.
    long Whole(const char* name, long fallback, long minimum, long maximum) {
        const std::optional<std::string> text = Setting(name);
        if (!text) return fallback;
        char* end = nullptr;
        const long value = std::strtol(text->c_str(), &end, 10);
        if (*end != '\0' || value < minimum || value > maximum) {
            Refuse(name, *text,
                   "not a whole number from " + std::to_string(minimum) + " to " + std::to_string(maximum));
            return fallback;
        }
        return value;
    }
    // Only the exact texts "1" and "0" are accepted; "true" or "yes" is refused and read as false.
    bool Flag(const char* name) {
        const std::optional<std::string> text = Setting(name);
        if (!text || *text == "0") return false;
        if (*text == "1") return true;
        Refuse(name, *text, "neither 1 nor 0");
        return false;
    }
    // Matched in any case; Six is used both when the setting is unset and when it is refused.
    sim::CardModel Model() {
        const std::optional<std::string> text = Setting("KORVEX_SIMCARD_MODEL");
        if (!text) return sim::CardModel::Six;
        const std::string lower = Lower(*text);
        if (lower == "pico") return sim::CardModel::Pico;
        if (lower == "six") return sim::CardModel::Six;
        if (lower == "duo0") return sim::CardModel::Duo0;
        if (lower == "duo") return sim::CardModel::Duo;
        if (lower == "eight") return sim::CardModel::Eight;
        Refuse("KORVEX_SIMCARD_MODEL", *text, "not one of pico, six, duo0, duo, eight");
        return sim::CardModel::Six;
    }
    // True for a query-remove, false for a surprise removal (the default).
    bool QueryRemoval() {
        const std::optional<std::string> text = Setting("KORVEX_SIMCARD_REMOVAL");
        if (!text) return false;
        const std::string lower = Lower(*text);
        if (lower == "query") return true;
        // "Surprise" in any case is accepted as false; any other text is refused.
        if (lower != "surprise") Refuse("KORVEX_SIMCARD_REMOVAL", *text, "neither surprise nor query");
        return false;
    }

private:
    std::string error_;
};

}  // namespace

Machine& Machine::Get() {
    static Machine* machine = new Machine();  // lives until the process ends: the clock may outlive a release
    return *machine;
}

// Every setting is read before any card is made, and any refusal leaves the machine without a
// card. noCard is read first but acted on only after the refusal check, so a bad setting is still
// reported with KORVEX_SIMCARD_NO_CARD=1.
Machine::Machine() {
    SettingErrors settings;
    const bool noCard = settings.Flag("KORVEX_SIMCARD_NO_CARD");
    inUse_ = settings.Flag("KORVEX_SIMCARD_IN_USE");
    config_.model = settings.Model();
    config_.sampleRate = static_cast<uint32_t>(settings.Whole("KORVEX_SIMCARD_RATE", 48000, 8000, 384000));
    config_.bufferMs = static_cast<uint32_t>(settings.Whole("KORVEX_SIMCARD_BUFFER_MS", 10, 1, 100));
    // The bound depends on the rate read just above: at 48000 Hz a tone up to 23999 Hz is
    // accepted.
    config_.tone.frequencyHz = settings.Real("KORVEX_SIMCARD_TONE_HZ", 1000, 0, config_.sampleRate / 2.0 - 1,
                                             "from 0 to below half the rate");
    config_.tone.levelDbfs = settings.Real("KORVEX_SIMCARD_TONE_DBFS", -6, -140, 0, "from -140 to 0");
    config_.stampCapacity = kStatusStamps;
    // The model's channel counts bound the loopback cable and the WAV length below.
    const sim::ModelInfo& model = sim::Model(config_.model);
    if (const std::optional<std::string> cable = Setting("KORVEX_SIMCARD_LOOPBACK")) {
        int output = 0, input = 0;
        char rest = 0;
        // sscanf returns 3 when anything follows the input number, since %c catches it, so exactly
        // 2 means the text ended there and "0:1x" is refused.
        if (std::sscanf(cable->c_str(), "%d:%d%c", &output, &input, &rest) == 2 && output >= 0 &&
            output < model.outputs && input >= 0 && input < model.inputs) {
            config_.loopback = sim::LoopbackCable{output, input};
        } else {
            settings.Refuse("KORVEX_SIMCARD_LOOPBACK", *cable,
                            "not OUT:IN with an output from 0 to " + std::to_string(model.outputs - 1) +
                                " and an input from 0 to " + std::to_string(model.inputs - 1));
        }
    }
    // An empty path means no WAV file or stamp file is written.
    wavPath_ = Env("KORVEX_SIMCARD_WAV");
    stampsPath_ = Env("KORVEX_SIMCARD_STAMPS");
    // What a WAV file holds: 4 GiB of every output.
    const double wavSeconds = 4294000000.0 / (4.0 * model.outputs * config_.sampleRate);
    // For example, with 8 outputs at 48000 Hz, wavSeconds is 4294000000 / (4 × 8 × 48000) ≈ 2795.6
    // s, so the default is 20 s and anything up to 2795.6 s is accepted.
    const double recordSeconds =
        settings.Real("KORVEX_SIMCARD_RECORD_SECONDS", std::min(20.0, wavSeconds), 0.01, wavSeconds,
                      "from 0.01 to what a WAV file of every output holds at this rate");
    // Truncates to whole frames: the 0.01 s minimum at 8000 Hz gives 80 frames.
    recordFrames_ = static_cast<size_t>(recordSeconds * config_.sampleRate);

    // This setting has no fallback: it stays nullopt unless it is set and accepted, and nullopt
    // keeps AfterRequest from ever starting the schedule.
    removeAtSeconds_ = settings.Real("KORVEX_SIMCARD_REMOVE_AT", 0.01, kLatestRemovalSeconds, "from 0.01 to 86400");
    // The raw text is kept because Real returns only the number, while Refuse needs the text; it
    // is present whenever returnAtSeconds_ holds a value.
    const std::optional<std::string> returnText = Setting("KORVEX_SIMCARD_RETURN_AT");
    returnAtSeconds_ = settings.Real("KORVEX_SIMCARD_RETURN_AT", 0.01, kLatestRemovalSeconds, "from 0.01 to 86400");
    // The test is whether KORVEX_SIMCARD_REMOVE_AT is set, not whether it was accepted; a refused
    // KORVEX_SIMCARD_REMOVE_AT was already recorded first. The return must be strictly later, so
    // REMOVE_AT=5 with RETURN_AT=5 is refused.
    if (returnAtSeconds_ && !Setting("KORVEX_SIMCARD_REMOVE_AT")) {
        settings.Refuse("KORVEX_SIMCARD_RETURN_AT", *returnText, "set without KORVEX_SIMCARD_REMOVE_AT");
    } else if (returnAtSeconds_ && removeAtSeconds_ && !(*returnAtSeconds_ > *removeAtSeconds_)) {
        settings.Refuse("KORVEX_SIMCARD_RETURN_AT", *returnText,
                        "not later than KORVEX_SIMCARD_REMOVE_AT=" + Env("KORVEX_SIMCARD_REMOVE_AT"));
    }
    queryRemoval_ = settings.QueryRemoval();
    // The log is opened only when every setting so far was accepted; a failed open becomes the
    // refusal, with Open's reason.
    if (const std::optional<std::string> eventsPath = Setting("KORVEX_SIMCARD_EVENTS"); eventsPath && settings.ok()) {
        std::string why;
        if (!events_.Open(*eventsPath, &why)) settings.Refuse("KORVEX_SIMCARD_EVENTS", *eventsPath, why);
    }
    if (!settings.ok()) {
        settingError_ = settings.text();
        return;
    }
    // No card also means no status mapping and no setting error.
    if (noCard) return;

    cards_.push_back(MakeCard());
    sim::Card* card = cards_.back().get();
    // Interface paths are taken from the first card only; NamesCardInterface compares against this
    // list.
    for (int i = 0; i < config_.audioInterfaces; ++i) interfacePaths_.push_back(card->InterfacePath(i));
    published_ = card;
    // A named mapping backed by the paging file, named from this process ID; if the mapping or its
    // view fails, status_ stays null and Publish writes no status.
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Status),
                                  StatusName(GetCurrentProcessId()).c_str());
    if (mapping_ != nullptr) {
        status_ = static_cast<Status*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Status)));
        if (status_ != nullptr) {
            // A mapping kept by an earlier load of the DLL in this process holds that card's figures.
            std::memset(status_, 0, sizeof(Status));
            status_->magic = kStatusMagic;
        }
    }
    Publish(card, false);
    events_.CardMade(Describe());
    // Stored last with release order, so a thread that loads it with acquire sees the card fully
    // made and its status published.
    enumerated_.store(card, std::memory_order_release);
}

// The card's configuration and its removal's schedule, in a line.
std::string Machine::Describe() const {
    char text[160];
    std::snprintf(text, sizeof text, "%s, %u Hz, %u ms halves", sim::Model(config_.model).name,
                  static_cast<unsigned>(config_.sampleRate), static_cast<unsigned>(config_.bufferMs));
    std::string description = text;
    if (removeAtSeconds_) {
        // %g prints 2.5 as "2.5" and 5 as "5"; snprintf cuts anything longer than the 160-byte
        // buffer.
        std::snprintf(text, sizeof text, "; %s %g s after the first start", queryRemoval_ ? "query-remove" : "pulled",
                      *removeAtSeconds_);
        description += text;
    }
    if (returnAtSeconds_) {
        std::snprintf(text, sizeof text, ", back at %g s", *returnAtSeconds_);
        description += text;
    }
    return description;
}

// A card of the configuration, as it arrives: recording when asked, and
// claimed by another client when the card is in use.
std::unique_ptr<sim::Card> Machine::MakeCard() const {
    const std::wstring hardwareId = sim::Model(config_.model).hardwareId;
    // The instance ID is the hardware ID plus a fixed suffix, so every card made here, including
    // the returned one, has the same instance ID.
    auto card = std::make_unique<sim::Card>(config_, hardwareId + L"\\4&2A1B&0&00E0", std::vector<std::wstring>{hardwareId});
    if (!wavPath_.empty()) card->StartRecording(recordFrames_);
    // The claim is set through a file with id kOtherClientFile, which OpenFile never hands out.
    if (inUse_ && card->Create(kOtherClientFile) == ERROR_SUCCESS) {
        KSPROPERTY header = sim::devctl::MakeHeader(sim::devctl::kClaim, KSPROPERTY_TYPE_SET);
        uint8_t take = 1;
        DWORD returned = 0;
        card->IoControl(kOtherClientFile, IOCTL_KS_PROPERTY, &header, sizeof header, &take, 1, &returned);
    }
    return card;
}

// Compares case-insensitively and whole: the loop stops at the first difference or at the end of
// either string, and a match needs both to end together, so a path that is a prefix of a known one
// does not match.
bool Machine::NamesCardInterface(const wchar_t* path) const {
    if (path == nullptr) return false;
    for (const std::wstring& known : interfacePaths_) {
        size_t i = 0;
        for (; i < known.size() && path[i] != L'\0'; ++i) {
            if (std::towlower(known[i]) != std::towlower(path[i])) break;
        }
        if (i == known.size() && path[i] == L'\0') return true;
    }
    return false;
}

// Ids count up from 2; opening the same handle again replaces its entry with a new id.
uint64_t Machine::OpenFile(HANDLE handle, sim::Card* card) {
    const uint64_t id = nextFile_++;
    files_[handle] = File{id, card};
    return id;
}

bool Machine::FileOf(HANDLE handle, File* file) const {
    auto it = files_.find(handle);
    if (it == files_.end()) return false;
    *file = it->second;
    return true;
}

void Machine::ForgetFile(HANDLE handle) { files_.erase(handle); }

// Counts by a linear walk over every open file.
int Machine::FilesOn(const sim::Card* card) const {
    int count = 0;
    for (const auto& [handle, file] : files_) count += file.card == card ? 1 : 0;
    return count;
}

void Machine::Publish(const sim::Card* card, bool streamEnded) {
    // published_ is set only in the constructor and in Return, so a removed card stays the
    // published one until a card returns.
    if (card == nullptr || card != published_) return;
    if (streamEnded && !wavPath_.empty()) {
        std::vector<int> outputs;
        for (int o = 0; o < card->model().outputs; ++o) outputs.push_back(o);
        // Each save writes every output at 32 bits; wavWrites counts only the saves that
        // succeeded.
        if (card->SaveRecording(wavPath_, outputs, 32) && status_) ++status_->wavWrites;
    }
    if (streamEnded && !stampsPath_.empty()) WriteStamps(*card);
    if (!status_) return;
    const uint64_t signalled = card->HalvesSignalled();
    // Copies at most the last kStatusStamps stamps into a ring keyed by sequence modulo its size:
    // with signalled = kStatusStamps + 5, first is 5 and sequence kStatusStamps + 4 lands in slot
    // 4.
    const uint64_t first = signalled > kStatusStamps ? signalled - kStatusStamps : 0;
    for (uint64_t sequence = first; sequence < signalled; ++sequence) {
        if (auto stamp = card->SignalStamp(sequence)) {
            // Each time is shifted left one bit, with the half or the answered flag in the low
            // bit; a reader recovers the time with a right shift.
            status_->stamps[sequence % kStatusStamps] = stamp->ns << 1 | static_cast<uint64_t>(stamp->half);
            status_->dues[sequence % kStatusStamps] = stamp->dueNs;
            status_->checks[sequence % kStatusStamps] = stamp->checkNs << 1 | (stamp->answered ? 1u : 0u);
        }
    }
    status_->sampleRate = card->SampleRate();
    status_->bufferFrames = card->BufferFrames();
    status_->overruns = card->Overruns();
    status_->answers = card->Answers();
    status_->recordedFrames = card->RecordedFrames();
    status_->halvesSignalled = signalled;
}

// Written whole to a temporary name and moved over the file, so that a
// reader never sees half of it.
void Machine::WriteStamps(const sim::Card& card) {
    const std::string temporary = stampsPath_ + ".part";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) return;
    const uint64_t signalled = card.HalvesSignalled();
    // The file holds one line per stamp: sequence, half, due time, signal time, check time and the
    // answered flag.
    const uint64_t first = signalled > kStatusStamps ? signalled - kStatusStamps : 0;
    bool ok = true;
    for (uint64_t sequence = first; sequence < signalled && ok; ++sequence) {
        const std::optional<sim::HalfStamp> stamp = card.SignalStamp(sequence);
        if (!stamp) continue;
        ok = std::fprintf(file, "%llu %d %llu %llu %llu %d\n", static_cast<unsigned long long>(stamp->sequence),
                          stamp->half, static_cast<unsigned long long>(stamp->dueNs),
                          static_cast<unsigned long long>(stamp->ns),
                          static_cast<unsigned long long>(stamp->checkNs), stamp->answered ? 1 : 0) > 0;
    }
    // fclose is checked as well, since buffered output can fail only when it is flushed; on any
    // failure the temporary is deleted and the previous file stays as it was.
    ok = std::fclose(file) == 0 && ok;
    if (!ok || !MoveFileExA(temporary.c_str(), stampsPath_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileA(temporary.c_str());
    }
}

void Machine::AfterRequest(sim::Card* card) {
    // Tested without the lock because removeAtSeconds_ is fixed once the constructor ends. Only
    // the first card, and only while it streams, starts the schedule, and scheduleStarted_ keeps
    // it to one start, so a returned card never starts another.
    if (!removeAtSeconds_) return;
    std::lock_guard lock(mutex_);
    if (scheduleStarted_ || cards_.empty() || card != cards_.front().get() || !card->Streaming()) return;
    StartScheduleLocked();
}

}  // namespace korvex::simcard
