// The card's lifetime, what tests set and read, and its clock. The requests
// themselves are handled in card_requests.cpp.
#include "sim/card.h"

#include "sim/card_mapping.h"
#include "sim/device_paths.h"
#include "sim/wav.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace sim {

// Seeds the settings tests can change later (rate, buffer length, open error, clock mode, tone)
// from the configuration, and sizes the clock's stamp ring from it.
Card::Card(const CardConfig& config, std::wstring instanceId, std::vector<std::wstring> hardwareIds)
    : config_(config),
      instanceId_(std::move(instanceId)),
      hardwareIds_(std::move(hardwareIds)),
      rate_(config.sampleRate),
      bufferMs_(config.bufferMs),
      openError_(config.openError),
      mode_(config.clock),
      tone_(config.tone),
      clock_(config.stampCapacity) {
    // Goes through the same check as a test's call: a configured cable outside the channel ranges
    // is dropped and the card starts unplugged. With nothing streaming yet, the apply step only
    // stops the idle clock.
    SetLoopback(config.loopback);
}

Card::~Card() {
    // Taken so that stopping the clock, which joins its thread, cannot overlap a request still
    // running on another thread.
    std::lock_guard lock(mutex_);
    clock_.Stop();
}

std::wstring Card::InterfacePath(int index) const { return sim::InterfacePath(instanceId_, KSCATEGORY_AUDIO, index); }

DWORD Card::Create(uint64_t fileId) {
    std::lock_guard lock(mutex_);
    // Removal is checked first, so a removed card answers ERROR_FILE_NOT_FOUND whatever open error
    // is set.
    if (removed_) return ERROR_FILE_NOT_FOUND;
    if (openError_ != ERROR_SUCCESS) return openError_;
    // A set, so a second Create with the same file ID still counts as one open file.
    openFiles_.insert(fileId);
    return ERROR_SUCCESS;
}

// Like a driver's cleanup of a file object: what the open held goes with it.
void Card::Close(uint64_t fileId) {
    // Declared before the lock, so the freed buffers are destroyed after the lock is released and
    // after the clock has been moved off them, since the clock's setup holds raw pointers into
    // them.
    std::vector<std::unique_ptr<Mapping>> freed;  // after the clock has let go of them
    std::lock_guard lock(mutex_);
    openFiles_.erase(fileId);
    // The claim is released only when this file held it; another file's claim stays.
    if (claimedBy_ == fileId) claimedBy_.reset();
    if (eventsRegistered_ && eventsOwner_ == fileId) StopStreamLocked();
    for (auto it = mappings_.begin(); it != mappings_.end();) {
        if ((*it)->owner == fileId) {
            freed.push_back(std::move(*it));
            it = mappings_.erase(it);
        } else {
            ++it;
        }
    }
    // Moves the clock to the newest remaining mapping or, with none left, to the fallback frame
    // count. It is skipped when this file mapped nothing.
    if (!freed.empty()) ApplyStreamLocked(false);
}

void Card::SetSampleRate(uint32_t hz) {
    std::lock_guard lock(mutex_);
    rate_ = hz;
    // A running clock is updated in place and keeps its position; with a rate of 0, ResumeThread
    // starts no thread.
    ApplyStreamLocked(false);
}

void Card::SetBufferMs(uint32_t ms) {
    std::lock_guard lock(mutex_);
    // Used only for the fallback frame count, when no mapping exists and no buffer-size command
    // has set a frame count.
    bufferMs_ = ms;
}

void Card::RefuseRateChange(bool refuse, DWORD error) {
    std::lock_guard lock(mutex_);
    refuseRate_ = refuse;
    refuseRateError_ = error;
}

void Card::SetOpenError(DWORD error) {
    std::lock_guard lock(mutex_);
    openError_ = error;
}

void Card::FailRequest(uint32_t propertyId, DWORD error, int count) {
    std::lock_guard lock(mutex_);
    // A count of 0 and any negative count other than kAlways are ignored; for example, -2 adds
    // nothing. kAlways is stored as is and never runs out.
    if (count == 0 || count < kAlways) return;
    failures_.push_back({propertyId, error, count});
}

void Card::ClearRequestFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

void Card::MarkRemoved() {
    std::lock_guard lock(mutex_);
    // Open files, the claim and the mappings stay; only the stream and the clock end.
    removed_ = true;
    streaming_ = false;
    clock_.Stop();
}

std::vector<CardRequest> Card::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void Card::ClearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::vector<uint32_t> Card::RequestIds() const {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    for (const auto& request : requests_) ids.push_back(request.id);
    return ids;
}

size_t Card::RequestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::optional<uint64_t> Card::ClaimedBy() const {
    std::lock_guard lock(mutex_);
    return claimedBy_;
}

int Card::OpenFiles() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(openFiles_.size());
}

uint32_t Card::SampleRate() const {
    std::lock_guard lock(mutex_);
    return rate_;
}

uint32_t Card::BufferMs() const {
    std::lock_guard lock(mutex_);
    return bufferMs_;
}

uint32_t Card::BufferFrames() const {
    std::lock_guard lock(mutex_);
    return bufferFrames_;
}

devctl::Enables Card::ChannelEnables() const {
    std::lock_guard lock(mutex_);
    return enables_;
}

bool Card::Streaming() const {
    std::lock_guard lock(mutex_);
    return streaming_;
}

devctl::BufferMap Card::MappedBuffers() const {
    std::lock_guard lock(mutex_);
    // Only the newest mapping, the one the clock plays from, is reported.
    return mappings_.empty() ? devctl::BufferMap{} : mappings_.back()->Addresses();
}

int Card::Mappings() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(mappings_.size());
}

std::optional<devctl::ControlBlock> Card::LastControlBlock() const {
    std::lock_guard lock(mutex_);
    return lastControl_;
}

bool Card::EventsRegistered() const {
    std::lock_guard lock(mutex_);
    return eventsRegistered_;
}

std::array<uint64_t, 4> Card::RegisteredEventHandles() const {
    std::lock_guard lock(mutex_);
    return eventHandles_;
}

// ---- Clock -----------------------------------------------------------------

StreamSetup Card::SetupLocked() {
    StreamSetup setup;
    // Events 0 and 1 are the halves' ready signals to the host; events 2 and 3 are the host's
    // answers.
    setup.halfReady = {events_[0], events_[1]};
    setup.outputReady = {events_[2], events_[3]};
    setup.rate = rate_;
    setup.enables = enables_;
    setup.tone = tone_;
    // A disabled recorder is not handed over, so the clock records nothing.
    setup.recorder = recorder_.Enabled() ? &recorder_ : nullptr;
    if (cable_) {
        setup.loopback = &loopback_;
        setup.cable = *cable_;
    }
    // For the fallback, at 48000 Hz and 10 ms this gives 48000/1000*10 = 480 frames. At 44100 Hz
    // it gives 440, because the division truncates first. A rate below 1000 gives 0, which is
    // raised to 1.
    if (!mappings_.empty()) {
        const Mapping& mapping = *mappings_.back();
        setup.frames = mapping.frames;
        for (int c = 0; c < devctl::kChannels; ++c) setup.buffers[c] = mapping.buffers[c].get();
    } else {
        // Without buffers the clock still keeps time, at the length last asked for.
        setup.frames = bufferFrames_ ? bufferFrames_ : std::max<uint32_t>(1, rate_ / 1000 * bufferMs_);
    }
    return setup;
}

void Card::ApplyStreamLocked(bool newStream) {
    // Stopping also accepts an answer the host already gave to the pending half.
    if (!streaming_) {
        clock_.Stop();
        return;
    }
    // Start resets the half order and the tone position; Update keeps them, so a change of rate or
    // tone does not restart the stream.
    if (newStream || !clock_.Active()) {
        clock_.Start(SetupLocked());
    } else {
        clock_.Update(SetupLocked());
    }
    // Start and Update leave the thread paused, so in Stepped mode halves fire only through
    // FireHalf.
    if (mode_ == ClockMode::RealTime) clock_.ResumeThread();
}

void Card::SetClockMode(ClockMode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    // The thread is always paused first. ResumeThread then starts it only when a stream is active
    // and both the rate and the frame count are nonzero.
    clock_.PauseThread();
    if (mode_ == ClockMode::RealTime) clock_.ResumeThread();
}

ClockMode Card::clockMode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

bool Card::FireHalf() {
    std::lock_guard lock(mutex_);
    if (mode_ != ClockMode::Stepped) return false;
    // The clock also refuses while its thread is running, so a real-time thread and a manual step
    // never both fire a deadline.
    return clock_.FireHalf();
}

bool Card::WaitHostAnswer(DWORD milliseconds) {
    kernel::EventRef answer;
    int half = -1;
    {
        std::lock_guard lock(mutex_);
        if (mode_ != ClockMode::Stepped) return false;
        // The answer event is taken under the lock, and the wait happens outside it, so the
        // product's requests are not blocked while the test waits.
        answer = clock_.PendingAnswer(&half);
    }
    if (!answer || !kernel::WaitEvent(answer, milliseconds)) return false;
    std::lock_guard lock(mutex_);
    int stillPending = -1;
    // The clock may have judged, stopped or restarted meanwhile; the answer is accepted only if
    // the same half of the same event is still pending. The call still returns true, because the
    // host answered in time.
    if (clock_.PendingAnswer(&stillPending) == answer && stillPending == half) clock_.AcceptAnswer(half);
    return true;
}

bool Card::WaitHalves(uint64_t count, DWORD milliseconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Polled every 200 µs without the card's lock; a count already reached returns true at once.
    while (clock_.HalvesSignalled() < count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

int Card::NextHalf() const {
    std::lock_guard lock(mutex_);
    return clock_.NextHalf();
}

void Card::SetTone(const ToneConfig& tone) {
    std::lock_guard lock(mutex_);
    tone_ = tone;
    ApplyStreamLocked(false);
}

bool Card::SetLoopback(std::optional<LoopbackCable> cable) {
    // An invalid cable returns before the lock and changes nothing; nullopt always passes.
    if (cable && (cable->output < 0 || cable->output >= devctl::kOutputChannels || cable->input < 0 ||
                  cable->input >= devctl::kInputChannels)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    clock_.PauseThread();
    cable_ = cable;
    ApplyStreamLocked(false);
    return true;
}

std::optional<LoopbackCable> Card::Loopback() const {
    std::lock_guard lock(mutex_);
    return cable_;
}

ToneConfig Card::Tone() const {
    std::lock_guard lock(mutex_);
    return tone_;
}

// ---- Recording ---------------------------------------------------------------

void Card::StartRecording(size_t capacityFrames) {
    std::lock_guard lock(mutex_);
    // The thread appends to the recorder, so it is paused before the recorder is reset.
    clock_.PauseThread();
    recorder_.Reset(capacityFrames);
    ApplyStreamLocked(false);
}

void Card::StartStreamingRecording(size_t ringFrames) {
    std::lock_guard lock(mutex_);
    clock_.PauseThread();
    recorder_.Reset(ringFrames, true);
    ApplyStreamLocked(false);
}

size_t Card::TakeRecorded(const std::vector<int>& outputs, std::vector<int32_t>* interleaved) {
    return recorder_.Take(outputs, interleaved);
}

size_t Card::RecordingLost() const { return recorder_.Lost(); }

void Card::StopRecording() { StartRecording(0); }

size_t Card::RecordedFrames() const {
    std::lock_guard lock(mutex_);
    return recorder_.Frames();
}

std::vector<int32_t> Card::RecordedOutput(int output) const {
    std::lock_guard lock(mutex_);
    return recorder_.Output(output);
}

// Taken by value, so an empty list can be filled with the enabled outputs.
bool Card::SaveRecording(const std::string& path, std::vector<int> outputs, uint16_t bitsPerSample) const {
    std::vector<std::vector<int32_t>> channels;
    uint32_t rate = 0;
    {
        std::lock_guard lock(mutex_);
        if (outputs.empty()) {
            for (int o = 0; o < devctl::kOutputChannels; ++o) {
                if (enables_[o]) outputs.push_back(o);
            }
        }
        for (int output : outputs) channels.push_back(recorder_.Output(output));
        rate = rate_;
    }
    // False when no output is given and none is enabled.
    if (channels.empty()) return false;
    size_t frames = channels[0].size();
    // Interleaving stops at the shortest channel. With lengths of 100 and 90, the result is 90
    // frames, or 180 samples ordered o0,o1,o0,o1 and so on.
    for (const auto& channel : channels) frames = std::min(frames, channel.size());
    std::vector<int32_t> interleaved;
    interleaved.reserve(frames * channels.size());
    for (size_t f = 0; f < frames; ++f) {
        for (const auto& channel : channels) interleaved.push_back(channel[f]);
    }
    // The rate was copied under the lock together with the samples, so the file carries the rate
    // that was current when they were copied.
    return WriteWav(path, rate, static_cast<uint16_t>(channels.size()), bitsPerSample, interleaved);
}

}  // namespace sim
