// The Windows side of the host seam: the driver registered under
// HKLM\SOFTWARE\ASIO, created with CoCreateInstance in this thread's
// single-threaded apartment, as every ASIO host finds a driver. The card
// options go to the test build of the driver with the simulated card inside
// (KorvexASIO-simcard.dll), read when it first looks for cards; a real
// driver and a real card ignore them.
#include "tests/wine/simcard/simcard_class.h"
#include "tests/wine/simcard/status_view.h"
#include "tools/korvex-sim/commands/driver_registry.h"
#include "tools/korvex-sim/commands/host_session.h"
#include "tools/korvex-sim/commands/host_stream.h"

#include <cstdio>
#include <string>

namespace korvex::host {
namespace {

// Each option becomes a process environment variable. A null value deletes the variable, so an
// unset option leaves no value behind from an earlier one. This must run before the driver is
// created.
void ConfigureSimulatedCard(const SessionOptions& o) {
    SetEnvironmentVariableA("KORVEX_SIMCARD_MODEL", cli::ModelOptionName(o.model));
    SetEnvironmentVariableA("KORVEX_SIMCARD_RATE", std::to_string(o.rate).c_str());
    SetEnvironmentVariableA("KORVEX_SIMCARD_BUFFER_MS", std::to_string(o.bufferMs).c_str());
    SetEnvironmentVariableA("KORVEX_SIMCARD_NO_CARD", o.noCard ? "1" : nullptr);
    SetEnvironmentVariableA("KORVEX_SIMCARD_IN_USE", o.cardInUse ? "1" : nullptr);
    const std::string cable =
        o.loopback ? std::to_string(o.loopback->output) + ":" + std::to_string(o.loopback->input) : std::string();
    // The cable is written as "output:input": output 2 to input 0 gives "2:0".
    SetEnvironmentVariableA("KORVEX_SIMCARD_LOOPBACK", o.loopback ? cable.c_str() : nullptr);
    SetEnvironmentVariableA("KORVEX_SIMCARD_TONE_HZ", std::to_string(o.tone.frequencyHz).c_str());
    SetEnvironmentVariableA("KORVEX_SIMCARD_WAV", o.wav.empty() ? nullptr : o.wav.c_str());
    // Three decimals: 2.5 becomes "2.500".
    auto seconds = [](double value) {
        char text[32];
        snprintf(text, sizeof text, "%.3f", value);
        return std::string(text);
    };
    const std::string removeAt = o.removal ? seconds(o.removal->removeAtSeconds) : std::string();
    const std::string returnAt =
        o.removal && o.removal->returnAtSeconds ? seconds(*o.removal->returnAtSeconds) : std::string();
    SetEnvironmentVariableA("KORVEX_SIMCARD_REMOVE_AT", removeAt.empty() ? nullptr : removeAt.c_str());
    SetEnvironmentVariableA("KORVEX_SIMCARD_RETURN_AT", returnAt.empty() ? nullptr : returnAt.c_str());
    SetEnvironmentVariableA("KORVEX_SIMCARD_REMOVAL", o.removal ? (o.removal->query ? "query" : "surprise") : nullptr);
    // Room for the whole stream and the halves around stop.
    SetEnvironmentVariableA("KORVEX_SIMCARD_RECORD_SECONDS",
                            o.streamSeconds > 0 ? std::to_string(o.streamSeconds * 1.05 + 0.5).c_str() : nullptr);
}

// " (registered: A, B)", or that nothing is.
std::string Listing(const std::vector<RegisteredDriver>& drivers) {
    // The names are narrowed and joined with ", " inside the parentheses.
    if (drivers.empty()) return " (nothing is registered under HKLM\\SOFTWARE\\ASIO)";
    std::string text = " (registered: ";
    for (size_t i = 0; i < drivers.size(); ++i) text += (i ? ", " : "") + Narrow(drivers[i].name);
    return text + ")";
}

// Maps three HRESULTs to a reason appended after the hex code; any other code adds nothing.
const char* WhatFailed(HRESULT result) {
    switch (static_cast<unsigned>(result)) {
        case 0x80040154u: return ": the class is not registered";
        case 0x8007007Eu: return ": its DLL could not be loaded";
        case 0x80004002u: return ": the object is not an ASIO driver of this class";
        default: return "";
    }
}

// The card as the status it publishes shows it: complete after stop.
class PublishedCard final : public CardView {
public:
    // Reads the status the simulated card publishes. With no status open, both counts are zero;
    // Live is false because the status is read only as a whole after stop.
    explicit PublishedCard(const simcard::StatusView& status) : status_(status) {}
    uint64_t HalvesSignalled() const override { return status_ ? status_->halvesSignalled : 0; }
    uint64_t Overruns() const override { return status_ ? status_->overruns : 0; }
    std::optional<CardSignal> Signal(uint64_t sequence) const override {
        CardSignal signal;
        // nullopt when the status has no stamp for that sequence.
        if (!status_.Stamp(sequence, &signal.ns, &signal.half, &signal.dueNs, &signal.checkNs, &signal.answered)) {
            return std::nullopt;
        }
        return signal;
    }
    bool Live() const override { return false; }

private:
    // A reference: the StatusView must outlive this object. In RegisteredSession, published_ is
    // declared before card_ and so is constructed first.
    const simcard::StatusView& status_;
};

class RegisteredSession final : public HostSession {
public:
    explicit RegisteredSession(const SessionOptions& options) : options_(options) {}

    // `found` stays false until a driver class is chosen, so the caller can tell "not registered"
    // from "creation failed". comInitialised_ is set only after CoInitialize succeeds, so the
    // destructor balances it exactly once.
    bool Create(std::string* error, bool* found) {
        *found = false;
        if (FAILED(CoInitialize(nullptr))) {
            *error = "CoInitialize failed";
            return false;
        }
        comInitialised_ = true;
        // The environment is set before CoCreateInstance loads the driver.
        if (cli::CurrentProgram().simulator) ConfigureSimulatedCard(options_);
        const std::vector<RegisteredDriver> drivers = RegisteredDrivers();
        if (!options_.driver.empty()) {
            name_ = Widen(options_.driver);
            if (!FindDriverClass(name_, &clsid_)) {
                *error = "no driver registered as HKLM\\SOFTWARE\\ASIO\\" + options_.driver + Listing(drivers);
                return false;
            }
            how_ = "named with --driver";
        } else {
            // Without --driver, the search is by class: the driver's own class first, then the
            // simulated card's class, whatever the entries are called.
            const RegisteredDriver* ours = FindByClass(drivers, CLSID_KorvexAsio);
            if (ours == nullptr) ours = FindByClass(drivers, simcard::kSimulatedCardClsid);
            if (ours == nullptr) {
                *error = "the SAVANTIX Lyrenta Vazozo driver is not registered: no entry under "
                         "HKLM\\SOFTWARE\\ASIO names its class " +
                         GuidText(CLSID_KorvexAsio) + Listing(drivers) +
                         ".\nNext step: install the driver (KorvexSetup), or run its installer again to repair it.";
                return false;
            }
            name_ = ours->name;
            clsid_ = ours->clsid;
            // E.g. three entries give "found by its class among 3 entries", and one gives "1
            // entry".
            how_ = "found by its class among " + std::to_string(drivers.size()) + " entr" +
                   (drivers.size() == 1 ? "y" : "ies");
        }
        *found = true;
        driver_ = CreateRegisteredDriver(clsid_, &created_);
        if (driver_ == nullptr) {
            // The server path is read only for the error text, shown as "not registered" when
            // empty.
            const std::wstring server = DriverServerPath(clsid_);
            char text[64];
            snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(created_));
            *error = "HKLM\\SOFTWARE\\ASIO\\" + Narrow(name_) + " (class " + GuidText(clsid_) + ", server " +
                     (server.empty() ? std::string("not registered") : Narrow(server)) +
                     "): CoCreateInstance failed (" + text + WhatFailed(created_) + ")";
        }
        return driver_ != nullptr;
    }

    ~RegisteredSession() override {
        // The driver is released before CoUninitialize, while COM is still initialised on this
        // thread.
        if (driver_ != nullptr) driver_->Release();
        if (comInitialised_) CoUninitialize();
    }

    IASIO* driver() const override { return driver_; }

    void Describe(FILE* out) const override {
        // Outside the simulator no machine line is printed at all.
        if (!cli::CurrentProgram().simulator) {
        } else if (options_.noCard) {
            fprintf(out, "Machine         no card\n");
        } else {
            fprintf(out, "Machine         one simulated card in the driver: %s, %u Hz, %u ms buffers",
                    cli::ModelOptionName(options_.model), options_.rate, options_.bufferMs);
            if (options_.loopback) {
                fprintf(out, "; loopback cable from output %d to input %d", options_.loopback->output,
                        options_.loopback->input);
            }
            fprintf(out, "\n");
        }
        if (options_.cardInUse) fprintf(out, "Other client    holds the card's claim\n");
        // The driver is classed by CLSID: its own class, the simulated card's class, or anything
        // else.
        const bool simulated = IsEqualGUID(clsid_, simcard::kSimulatedCardClsid);
        fprintf(out, "ASIO key        HKLM\\SOFTWARE\\ASIO\\%s (%s): CLSID %s\n", Narrow(name_).c_str(), how_.c_str(),
                GuidText(clsid_).c_str());
        fprintf(out, "Opened          %s\n",
                IsEqualGUID(clsid_, CLSID_KorvexAsio) ? "the SAVANTIX Lyrenta Vazozo driver"
                : simulated ? "the SAVANTIX Lyrenta Vazozo driver's test build with a simulated card"
                            : "a driver of another class");
        fprintf(out, "Server          %s\n", Narrow(DriverServerPath(clsid_)).c_str());
        fprintf(out, "Driver object   CoCreateInstance, single-threaded apartment: created (0x%08x)\n",
                static_cast<unsigned>(created_));
    }

    // The card inside a driver is out of the host's sight.
    void ReportCard(FILE*) const override {}

    // The stream host gets card_, which reads published_; that status is opened only in
    // BeforeStream.
    std::unique_ptr<StreamHost> NewStreamHost() override { return std::make_unique<StreamHost>(driver_, card_); }

    // The card exists once init has looked for it.
    // A driver on a real card publishes nothing: judged from the host's side.
    bool BeforeStream(const StreamHost&, std::string* error) override {
        // Open fails for a driver that publishes nothing. The stream then runs without a card
        // view, unless --wav asks for a recording only the simulated card makes.
        if (!published_.Open()) {
            published_.Close();
            if (!options_.wav.empty()) {
                *error = "--wav: only the simulated card records what it played, and this driver has none";
                return false;
            }
            return true;
        }
        // The write count is noted before the stream, so SaveRecording counts only writes made
        // during it.
        wavWritesBefore_ = published_->wavWrites;
        return true;
    }

    bool CardVisible() const override { return static_cast<bool>(published_); }

    bool LiveProgress() const override { return false; }

    bool SaveRecording(const StreamHost& host, FILE* out) override {
        if (options_.wav.empty()) return true;
        // The WAV counts as written only if the driver's write counter rose since BeforeStream.
        const bool written = published_ && published_->wavWrites > wavWritesBefore_;
        if (written) {
            fprintf(out, "WAV             %s: %d outputs, %llu frames, %u Hz, 32-bit\n", options_.wav.c_str(),
                    host.outputs(), static_cast<unsigned long long>(published_->recordedFrames),
                    published_->sampleRate);
        } else {
            fprintf(out, "WAV             %s: NOT WRITTEN\n", options_.wav.c_str());
        }
        return written;
    }

    // What the simulated card recorded of its removal; nothing is known of a
    // real card.
    CardRemovalSeen RemovalSeen() override {
        CardRemovalSeen seen;
        // With no status or no planned removal, a default-constructed CardRemovalSeen is returned.
        if (!published_ || !options_.removal) return seen;
        seen.known = true;
        switch (published_->removalOutcome) {
            case simcard::kSurpriseRemoved: seen.outcome = CardRemovalSeen::Outcome::Surprise; break;
            case simcard::kQueryCompleted: seen.outcome = CardRemovalSeen::Outcome::QueryCompleted; break;
            case simcard::kQueryFailed: seen.outcome = CardRemovalSeen::Outcome::QueryFailed; break;
            // A status value other than the three named ones leaves the outcome at its default.
            default: break;
        }
        seen.handlesOpenAtQuery = static_cast<int>(published_->handlesOpenAtQuery);
        seen.removalNs = published_->removalNs;
        seen.queryAnsweredNs = published_->queryAnsweredNs;
        seen.returnNs = published_->returnNs;
        return seen;
    }

    bool Close(FILE* out) override {
        const ULONG references = driver_ != nullptr ? driver_->Release() : 0;
        driver_ = nullptr;
        fprintf(out, "Release         IASIO::Release -> %lu\n", static_cast<unsigned long>(references));
        // Only the reference count decides the result here; no handles are counted.
        return references == 0;
    }

private:
    SessionOptions options_;
    bool comInitialised_ = false;
    std::wstring name_;
    std::string how_;
    CLSID clsid_{};
    HRESULT created_ = E_FAIL;
    IASIO* driver_ = nullptr;
    simcard::StatusView published_;
    PublishedCard card_{published_};
    uint32_t wavWritesBefore_ = 0;
};

}  // namespace

std::unique_ptr<HostSession> HostSession::Open(const SessionOptions& options, std::string* error, bool* found) {
    auto session = std::make_unique<RegisteredSession>(options);
    if (!session->Create(error, found)) return nullptr;
    return session;
}

// Returns true only for --driver, after taking its value; any other name is left for other
// parsers.
bool ParseSessionOption(const std::string& name, cli::Options& options, SessionOptions* session) {
    if (name != "--driver") return false;
    options.Text(&session->driver);
    return true;
}

void PrintSessionUsage(FILE* out) {
    fprintf(out,
            "  --driver NAME                the driver registered as HKLM\\SOFTWARE\\ASIO\\NAME\n"
            "                               (default: the SAVANTIX Lyrenta Vazozo driver, found by its\n"
            "                               class whatever its entry is called; else the simulated\n"
            "                               card's test build)\n");
}

}  // namespace korvex::host
