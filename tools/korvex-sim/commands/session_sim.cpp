// The Linux side of the host seam: a simulated machine with one card (or
// none), and the driver library loaded by path as a host loads a driver.
#include "platform/posix/machine/kernel.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/wav_writer.h"
#include "tools/korvex-sim/commands/card_report.h"
#include "tools/korvex-sim/commands/driver_module.h"
#include "tools/korvex-sim/commands/host_session.h"
#include "tools/korvex-sim/commands/host_stream.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace korvex::host {
namespace {

// Printable ASCII (0x20 to 0x7E) passes through unchanged, and every other wide character becomes
// one '?', so an instance ID prints byte for byte without any conversion.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

// Builds a sim::Machine with at most one card, loads the driver library and creates the driver
// through it. A writer thread and a remover thread can run beside the stream, and each is joined
// before its results are read.
class SimulatedSession final : public HostSession {
public:
    explicit SimulatedSession(const SessionOptions& options)
        : options_(options), library_(options.library.empty() ? DriverModule::DefaultPath() : options.library) {
        if (!options.noCard) {
            sim::CardConfig config;
            config.model = options.model;
            config.sampleRate = options.rate;
            config.bufferMs = options.bufferMs;
            config.loopback = options.loopback;
            config.tone = options.tone;
            if (options.streamSeconds > 0) {
                // rate/1000 is integer division (44100 gives 44), and the max keeps the divisor at
                // least 1. At 48000 Hz and 10 ms, framesGuess is 480, so a 60 s stream guesses
                // 6000 halves, and the capacity is 6000*1.1+1024 = 7624, capped at 2^20.
                const uint32_t framesGuess = std::max<uint32_t>(1, options.rate / 1000 * options.bufferMs);
                const double halvesGuess = options.streamSeconds * options.rate / framesGuess;
                config.stampCapacity = std::min<size_t>(static_cast<size_t>(halvesGuess * 1.1) + 1024, size_t{1} << 20);
            }
            card_ = &machine_.AddCard(config);
            // current_ starts at the first card; the remover later stores the card that comes
            // back.
            current_.store(card_);
            config_ = config;
        }
        // The other client claims the card before the driver is loaded, so the driver finds it
        // already held. The file id of the first request is kept so ReportCard can tell whose
        // claim it is.
        if (card_ != nullptr && options.cardInUse) {
            otherClaim_ = ClaimAsOtherClient(*card_, &otherFile_);
            if (card_->RequestCount() > 0) otherFileId_ = card_->Requests().front().fileId;
        }
        // Counted after the card and the other client's handle exist but before the module loads,
        // so the baseline excludes everything the driver opens.
        handlesBefore_ = kwin::OpenHandles();
        module_.emplace(library_);
    }

    // Must follow construction. `found` reports whether the library loaded, apart from whether the
    // factory produced a driver; created_ keeps the factory's result for the error text and
    // Describe.
    bool Create(std::string* error, bool* found) {
        *found = module_->loaded();
        if (!module_->loaded()) {
            *error = "cannot load " + library_ + ": " + module_->error();
            return false;
        }
        driver_ = module_->CreateDriver(&created_);
        if (driver_ == nullptr) {
            char text[96];
            snprintf(text, sizeof text, "the class factory did not create the driver (0x%08x)",
                     static_cast<unsigned>(created_));
            *error = text;
        }
        return driver_ != nullptr;
    }

    // Both threads are joined before the driver is released, so neither still touches the card or
    // the file when it goes.
    ~SimulatedSession() override {
        StopRemover();
        StopWriter();
        if (driver_ != nullptr) driver_->Release();
        if (otherFile_ != INVALID_HANDLE_VALUE) CloseHandle(otherFile_);
    }

    IASIO* driver() const override { return driver_; }

    void Describe(FILE* out) const override {
        if (card_ == nullptr) {
            fprintf(out, "Machine         no card\n");
        } else {
            fprintf(out, "Machine         one card: %s, %u Hz, %u ms buffers", card_->model().name, options_.rate,
                    options_.bufferMs);
            if (const auto cable = card_->Loopback()) {
                fprintf(out, "; loopback cable from output %d to input %d", cable->output, cable->input);
            }
            fprintf(out, "\n                instance %s\n", Narrow(card_->InstanceId()).c_str());
        }
        if (options_.cardInUse && card_ != nullptr) {
            fprintf(out, "Other client    opened the card and claimed it: %s\n",
                    otherClaim_ == ERROR_SUCCESS ? "claimed" : ("failed, error " + std::to_string(otherClaim_)).c_str());
        }
        fprintf(out, "Library         %s\n", library_.c_str());
        fprintf(out, "Driver object   DllGetClassObject, IClassFactory::CreateInstance: created (0x%08x)\n",
                static_cast<unsigned>(created_));
    }

    std::unique_ptr<StreamHost> NewStreamHost() override {
        // With no card there is no stream host. The stream host gets current_, so it follows a
        // card that comes back.
        return card_ ? std::make_unique<StreamHost>(driver_, current_) : nullptr;
    }

    // The recording goes to its file as the stream runs: the card records
    // into a ring of two seconds, and a thread of ours empties it into the
    // file every 50 ms.
    bool BeforeStream(const StreamHost& host, std::string* error) override {
        // The remover starts before the --wav check, so a removal also runs when nothing is
        // recorded.
        if (options_.removal) StartRemover(*options_.removal);
        if (options_.wav.empty()) return true;
        // Every output is recorded, in order 0 to outputs-1, which is also the WAV channel count.
        for (int32_t i = 0; i < host.outputs(); ++i) played_.push_back(i);
        if (!wav_.Open(options_.wav, card_->SampleRate(), static_cast<uint16_t>(played_.size()), error)) {
            *error = "--wav: " + options_.wav + ": " + *error;
            return false;
        }
        // At 48000 Hz with 256-frame buffers the ring holds 96000 + 2048 = 98048 frames.
        card_->StartStreamingRecording(2 * static_cast<size_t>(card_->SampleRate()) +
                                       8 * static_cast<size_t>(host.bufferSize()));
        // Set before the thread starts, so its loop does not end at once.
        writing_ = true;
        writer_ = std::thread([this] {
            while (writing_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                WriteRecorded();
            }
        });
        return true;
    }

    bool CardVisible() const override { return true; }

    // Live progress is shown only when stdout is a terminal.
    bool LiveProgress() const override { return isatty(fileno(stdout)) != 0; }

    bool SaveRecording(const StreamHost& host, FILE* out) override {
        if (options_.wav.empty()) return true;
        // The writer is stopped first, so pending_ and wav_ belong to this thread alone. The last
        // WriteRecorded picks up frames since the thread's final pass.
        StopWriter();
        WriteRecorded();
        std::string closing;
        const bool closed = wav_.Close(&closing);
        // Only the first error is kept: a close failure does not replace an append failure, and
        // lost frames are reported only if nothing failed before.
        if (writeError_.empty() && !closed) writeError_ = closing;
        const size_t lost = card_->RecordingLost();
        if (writeError_.empty() && lost > 0) writeError_ = std::to_string(lost) + " frames lost: the writer fell behind";
        if (writeError_.empty()) {
            fprintf(out, "WAV             %s: %d outputs, %llu frames, %u Hz, 32-bit\n", options_.wav.c_str(),
                    host.outputs(), static_cast<unsigned long long>(wav_.frames()), card_->SampleRate());
            return true;
        }
        fprintf(out, "WAV             %s: NOT WRITTEN whole: %s\n", options_.wav.c_str(), writeError_.c_str());
        return false;
    }

    CardRemovalSeen RemovalSeen() override {
        // Joining the remover is what makes seen_ safe to read here; called mid-stream, it also
        // abandons a pending removal or return.
        StopRemover();
        return seen_;
    }

    void ReportCard(FILE* out) const override {
        if (card_ == nullptr) {
            fprintf(out, "Card            not present: the machine has no card to claim\n");
            return;
        }
        // The claim is the other client's only when its holder matches the file id that client
        // opened; any other holder is reported as the driver.
        const std::optional<uint64_t> holder = card_->ClaimedBy();
        if (!holder) {
            fprintf(out, "Claim           not claimed: the card is free\n");
        } else if (otherFileId_ && *holder == *otherFileId_) {
            fprintf(out, "Claim           not taken by the driver: the card answered in use, held by the other client\n");
        } else {
            fprintf(out, "Claim           claimed by the driver\n");
        }
    }

    bool Close(FILE* out) override {
        // Handles are counted while the driver still holds its own and again after release; only
        // equality with the baseline counts as all closed.
        const kwin::HandleCounts during = kwin::OpenHandles();
        // The request count is taken before Release and handed to PrintRequests as the point where
        // release began.
        const size_t releasedAt = card_ ? card_->RequestCount() : 0;
        // Release returns the references left; zero means this was the last one.
        const ULONG references = driver_ != nullptr ? driver_->Release() : 0;
        driver_ = nullptr;
        const kwin::HandleCounts after = kwin::OpenHandles();
        const bool closed = after == handlesBefore_;
        if (!options_.fullReport) {
            fprintf(out, "Release         IASIO::Release -> %lu; handles %s\n", static_cast<unsigned long>(references),
                    closed ? "all closed" : "LEFT OPEN");
            // The short report passes only if the object was freed and no handles remain; the full
            // report's result rests on the handles alone.
            return references == 0 && closed;
        }
        fprintf(out, "Release         IASIO::Release -> %lu\n", static_cast<unsigned long>(references));
        // PrintRequests takes no stream, so `out` is flushed first to keep the lines in order.
        fflush(out);
        if (card_ != nullptr) PrintRequests(card_->Requests(), releasedAt, otherFileId_);
        const HRESULT unload = module_->CanUnloadNow();
        fprintf(out, "\nOpen handles    before the driver %s\n", Counts(handlesBefore_).c_str());
        fprintf(out, "                with the driver   %s\n", Counts(during).c_str());
        fprintf(out, "                after release     %s\n", Counts(after).c_str());
        fprintf(out, "DllCanUnloadNow %s\n", unload == S_OK ? "S_OK" : unload == S_FALSE ? "S_FALSE" : "other");
        fprintf(out, "Result          %s\n", closed ? "every handle the driver opened is closed"
                                                  : "HANDLES LEFT OPEN by the driver");
        return closed;
    }

private:
    // The machine's Plug and Play on a thread of its own: it waits for the
    // card to start streaming, then removes it at the planned time, and
    // brings a card with the same instance ID back when asked to.
    void StartRemover(const CardRemovalPlan& plan) {
        // known is set before the thread starts, so RemovalSeen reports it even if the thread ends
        // before removing anything.
        removing_ = true;
        seen_.known = true;
        remover_ = std::thread([this, plan] {
            // Sleeps in steps of at most 10 ms so StopRemover is noticed promptly. It returns
            // false when stopped rather than when the time is reached.
            auto waitUntil = [this](uint64_t ns) {
                for (uint64_t now = MonotonicNs(); now < ns && removing_.load(); now = MonotonicNs()) {
                    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(ns - now, 10'000'000)));
                }
                return removing_.load();
            };
            while (removing_.load() && !card_->Streaming()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Planned times count from the moment the card first streams, not from session start:
            // removeAtSeconds 2.5 means startNs + 2.5e9.
            const uint64_t startNs = MonotonicNs();
            if (!waitUntil(startNs + static_cast<uint64_t>(plan.removeAtSeconds * 1e9))) return;
            seen_.removalNs = MonotonicNs();
            if (plan.query) {
                const kwin::RemovalResult query = sim::QueryRemoval(machine_, *card_, false);
                seen_.queryAnsweredNs = MonotonicNs();
                seen_.handlesOpenAtQuery = query.handlesOpenAtQuery;
                // Consent needs no handle still open and no veto. Without it the outcome is
                // QueryFailed and the thread ends with the card in place, so no return is tried.
                const bool consented = query.handlesOpenAtQuery == 0 && !query.vetoedByRecipient;
                if (consented) sim::CompleteRemoval(machine_, *card_);
                seen_.outcome = consented ? CardRemovalSeen::Outcome::QueryCompleted
                                          : CardRemovalSeen::Outcome::QueryFailed;
                if (!consented) return;
            } else {
                card_->MarkRemoved();  // the hardware is gone before Windows says so
                sim::SurpriseRemoval(machine_, *card_);
                seen_.outcome = CardRemovalSeen::Outcome::Surprise;
            }
            // The return time is measured from the same startNs, not from the removal.
            if (!plan.returnAtSeconds || !waitUntil(startNs + static_cast<uint64_t>(*plan.returnAtSeconds * 1e9))) {
                return;
            }
            // The card that comes back gets the first card's config and instance ID. The release
            // store publishes it fully built to any thread loading current_ with acquire.
            sim::CardConfig config = config_;
            config.instanceId = card_->InstanceId();
            current_.store(&sim::ArriveCard(machine_, config), std::memory_order_release);
            // returnNs is stamped only after the new card is published.
            seen_.returnNs = MonotonicNs();
        });
    }
    void StopRemover() {
        removing_ = false;
        if (remover_.joinable()) remover_.join();
    }
    void StopWriter() {
        writing_ = false;
        if (writer_.joinable()) writer_.join();
    }
    // The frames the card recorded since the last call, into the file.
    void WriteRecorded() {
        // The buffer is reused between calls and cleared first, so only frames taken this time are
        // appended.
        pending_.clear();
        card_->TakeRecorded(played_, &pending_);
        std::string error;
        // Once one append has failed, nothing more is appended.
        if (!pending_.empty() && writeError_.empty() && !wav_.Append(pending_, &error)) writeError_ = error;
    }

    SessionOptions options_;
    std::string library_;
    sim::WavWriter wav_;
    std::vector<int> played_;
    std::vector<int32_t> pending_;  // the writer thread's, then the caller's after it stopped
    std::string writeError_;
    std::atomic<bool> writing_{false};
    std::thread writer_;
    sim::Machine machine_;
    sim::Card* card_ = nullptr;  // the first card
    sim::CardConfig config_;
    // The card the machine has now: the first, or the one that came back.
    std::atomic<sim::Card*> current_{nullptr};
    std::atomic<bool> removing_{false};
    std::thread remover_;
    CardRemovalSeen seen_;  // the remover's until it is joined
    HANDLE otherFile_ = INVALID_HANDLE_VALUE;
    DWORD otherClaim_ = ERROR_SUCCESS;
    std::optional<uint64_t> otherFileId_;
    kwin::HandleCounts handlesBefore_;
    std::optional<DriverModule> module_;
    HRESULT created_ = E_FAIL;
    IASIO* driver_ = nullptr;
};

}  // namespace

// If Create fails, the session is destroyed here, and `error` and `found` tell the caller why.
std::unique_ptr<HostSession> HostSession::Open(const SessionOptions& options, std::string* error, bool* found) {
    auto session = std::make_unique<SimulatedSession>(options);
    if (!session->Create(error, found)) return nullptr;
    return session;
}

// Returns true only for --library, after taking its value; any other name is left for other
// parsers.
bool ParseSessionOption(const std::string& name, cli::Options& options, SessionOptions* session) {
    if (name != "--library") return false;
    options.Text(&session->library);
    return true;
}

void PrintSessionUsage(FILE* out) {
    fprintf(out, "  --library PATH               the driver library (default: the one built)\n");
}

}  // namespace korvex::host
