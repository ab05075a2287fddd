/*
 * Runs an ASIO driver's stream from the host side and measures it against the card's own signal
 * stamps. The driver's callbacks carry no context, so the free callback functions reach the single
 * StreamHost claimed in a process-wide atomic slot; OnHalf fills outputs with sines, meters inputs
 * and writes timing into arrays sized and touched in Prepare. The order of calls is construct,
 * Prepare, then Run one or more times, then Dispose (also run by the destructor). Run starts a
 * segment, polls for reset requests (tear down, retry init, reopen), reports progress and stops
 * just after a callback. FinishSegment matches callbacks to the card's halves, live or after stop,
 * and adds each segment's counts, lateness and HalfRecords to the totals.
 */
#include "tools/korvex-sim/commands/host_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <numbers>
#include <thread>

namespace korvex::host {
namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
// Per-half figures kept for the percentiles: the first million halves (at
// 192000 Hz with 2 ms halves about 45 minutes; about 70 MB); a longer stream
// counts the rest as beyond storage.
constexpr size_t kMaxStoredHalves = size_t{1} << 20;

// The host whose callbacks the driver reaches (ASIO callbacks carry no
// context). Set by Prepare before createBuffers, cleared by Dispose.
std::atomic<StreamHost*> activeHost{nullptr};

// One 64-bit nanosecond count of `clock`: whole seconds times 1e9 plus the nanosecond part.
uint64_t ClockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- The host's callbacks (on the driver's stream thread, except asioMessage
// and sampleRateDidChange) ------------------------------------------------------

// Real time: no allocation, no lock.
void BufferSwitch(int32_t index, ASIOBool /*directProcess*/) {
    // A null slot (no host prepared, or one already disposed) makes the callback do nothing.
    if (StreamHost* host = activeHost.load(std::memory_order_relaxed)) host->OnHalf(index, nullptr);
}

// Real time: no allocation, no lock.
ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool /*directProcess*/) {
    // The driver's own ASIOTime pointer is handed back unchanged.
    if (StreamHost* host = activeHost.load(std::memory_order_relaxed)) host->OnHalf(index, params);
    return params;
}

// Rate changes are ignored; the host keeps the rate it read in Prepare.
void SampleRateDidChange(ASIOSampleRate /*rate*/) {}

// How often the driver asked whether the host supports time info or time code; CreateBuffers
// zeroes both before createBuffers and reads them after, so they tell what the driver asked while
// creating buffers.
std::atomic<int> timeInfoQuestions{0};
std::atomic<int> timeCodeQuestions{0};

int32_t AsioMessage(int32_t selector, int32_t value, void* /*message*/, double* /*opt*/) {
    switch (selector) {
        // The host claims exactly four selectors, the same four handled by the cases below; every
        // other selector gets 0.
        case kAsioSelectorSupported:
            return (value == kAsioSupportsTimeInfo || value == kAsioSupportsTimeCode || value == kAsioEngineVersion ||
                    value == kAsioResetRequest)
                       ? 1
                       : 0;
        case kAsioEngineVersion: return 2;
        // Only flags the request on the active host; the teardown and reopen happen later on Run's
        // thread, not on the driver's thread that sent it.
        case kAsioResetRequest:
            if (StreamHost* host = activeHost.load(std::memory_order_acquire)) host->OnResetRequest();
            return 1;
        // Counted as well as answered yes, so CreateBuffers can tell whether the question was
        // asked.
        case kAsioSupportsTimeInfo: timeInfoQuestions.fetch_add(1, std::memory_order_relaxed); return 1;
        case kAsioSupportsTimeCode: timeCodeQuestions.fetch_add(1, std::memory_order_relaxed); return 1;
        default: return 0;
    }
}

// Level relative to kFullScale: half of full scale gives about -6.02 dBFS; zero or a negative
// value gives minus infinity.
double Dbfs(double value) { return value > 0 ? 20.0 * std::log10(value / kFullScale) : -INFINITY; }

}  // namespace

// The same clock as the simulated card's stamps (sim::MonotonicNs), on
// Windows too: both come from the same C runtime.
uint64_t MonotonicNs() { return ClockNs(CLOCK_MONOTONIC); }
// CPU time of the calling thread only; OnHalf takes it on the stream thread.
uint64_t ThreadCpuNs() { return ClockNs(CLOCK_THREAD_CPUTIME_ID); }
// CPU time of the whole process, every thread included; Run takes it around the stream.
uint64_t ProcessCpuNs() { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); }

// Nearest-rank percentiles on a sorted copy, leaving `values` as given. With 10 values, p50 takes
// ceil(5.0) = 5, the 5th smallest, and p99 takes ceil(9.9) = 10, the largest. An empty input
// returns only the count of 0.
Percentiles ComputePercentiles(std::span<const uint64_t> values) {
    Percentiles result;
    result.count = values.size();
    if (values.empty()) return result;
    std::vector<uint64_t> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    auto rank = [&](double q) {
        // The clamp to at least 1 keeps a rank of 0 from reading before the first element.
        const size_t index = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
        return static_cast<double>(sorted[std::clamp<size_t>(index, 1, sorted.size()) - 1]);
    };
    result.p50 = rank(0.50);
    result.p99 = rank(0.99);
    result.p999 = rank(0.999);
    result.max = static_cast<double>(sorted.back());
    return result;
}

// ---- SignalMeter ------------------------------------------------------------------

void SignalMeter::Add(const int32_t* samples, size_t count) {
    // State carries over between calls, so one meter spans every half of the stream and a crossing
    // at the seam of two halves still counts.
    for (size_t i = 0; i < count; ++i) {
        const double x = samples[i];
        // The first sample ever has no predecessor, so it adds no step and no crossing.
        if (samples_ > 0) {
            maxStep_ = std::max(maxStep_, std::fabs(x - previous_));
            // An upward zero crossing, placed by linear interpolation between the two samples:
            // with samples_ = 10, a previous value of -1 and x = 3, the crossing lies at 9 + 1/4 =
            // 9.25.
            if (previous_ < 0 && x >= 0) {
                const double at = static_cast<double>(samples_ - 1) + (-previous_) / (x - previous_);
                if (crossings_ == 0) firstCrossing_ = at;
                lastCrossing_ = at;
                ++crossings_;
            }
        }
        sumSquares_ += x * x;
        peak_ = std::max(peak_, std::fabs(x));
        previous_ = x;
        ++samples_;
    }
}

double SignalMeter::FrequencyHz(double sampleRate) const {
    // At least two crossings are needed to span a cycle; otherwise 0.
    if (crossings_ < 2 || lastCrossing_ <= firstCrossing_) return 0.0;
    // Whole cycles between the first and last upward crossing over their span in samples: 11
    // crossings from sample 10.0 to 1010.0 at 48000 Hz give 10 × 48000 / 1000 = 480 Hz.
    return static_cast<double>(crossings_ - 1) * sampleRate / (lastCrossing_ - firstCrossing_);
}

double SignalMeter::PeakDbfs() const { return Dbfs(peak_); }

double SignalMeter::RmsDbfs() const {
    // RMS over every sample added so far; with none added, minus infinity.
    return samples_ ? Dbfs(std::sqrt(sumSquares_ / static_cast<double>(samples_))) : -INFINITY;
}

// ---- SineWriter -------------------------------------------------------------------

void SineWriter::Setup(double frequencyHz, double sampleRate, double levelDbfs) {
    // A phasor turned by a fixed angle per sample, so Fill needs no sin call per sample; it starts
    // at angle 0, so the first sample written is 0.
    const double step = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
    stepRe_ = std::cos(step);
    stepIm_ = std::sin(step);
    re_ = 1.0;
    im_ = 0.0;
    // Level from dBFS: -6 dBFS gives about 0.501 of kFullScale.
    amplitude_ = kFullScale * std::pow(10.0, levelDbfs / 20.0);
}

// Real time: no allocation.
void SineWriter::Fill(int32_t* out, size_t count) {
    // Works on locals and writes back once; the imaginary part times the amplitude is the sine
    // sample, and each step is a complex multiply by the step rotation.
    double re = re_, im = im_;
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<int32_t>(std::lrint(amplitude_ * im));
        const double nextRe = re * stepRe_ - im * stepIm_;
        im = re * stepIm_ + im * stepRe_;
        re = nextRe;
    }
    // Rounding in the repeated multiplies makes the magnitude drift; bringing it back to 1 once
    // per fill keeps the amplitude steady over a long stream.
    const double magnitude = std::sqrt(re * re + im * im);
    re_ = re / magnitude;
    im_ = im / magnitude;
}

// ---- StreamHost ---------------------------------------------------------------------

StreamHost::StreamHost(IASIO* driver, CardView& card) : driver_(driver), card_(card) { InitCallbacks(); }

// The table handed to createBuffers; every entry is a free function that finds this host through
// the active slot.
void StreamHost::InitCallbacks() {
    callbackTable_.bufferSwitch = &BufferSwitch;
    callbackTable_.sampleRateDidChange = &SampleRateDidChange;
    callbackTable_.asioMessage = &AsioMessage;
    callbackTable_.bufferSwitchTimeInfo = &BufferSwitchTimeInfo;
}

// Releases buffers and the active slot even when the caller never called Dispose.
StreamHost::~StreamHost() { Dispose(); }

// False with `error` on every failure; each failure after the slot is claimed gives it back, so a
// later Prepare can claim it.
bool StreamHost::Prepare(double capacitySeconds, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what;
        return false;
    };
    StreamHost* expected = nullptr;
    // Only one host at a time can be reached by the context-free callbacks.
    if (!activeHost.compare_exchange_strong(expected, this)) return fail("another host is active");

    // The name is read before init so a refused init can still be reported by driver name.
    char name[32] = {};
    driver_->getDriverName(name);
    driverName_ = name;
    driverVersion_ = driver_->getDriverVersion();
    if (!driver_->init(nullptr)) {
        char message[128] = {};
        driver_->getErrorMessage(message);
        activeHost.store(nullptr);
        return fail(std::string("init refused: ") + message);
    }
    // Cleared first, so the name stored after init is whatever the driver writes now and keeps
    // nothing from the first read.
    name[0] = '\0';
    driver_->getDriverName(name);
    driverName_ = name;

    driver_->getChannels(&inputs_, &outputs_);
    // Negative counts become 0, and channel indices stay within 0..1 and 0..7, the indices used
    // below for inputHalves_, outputHalves_, sines_ and inputMeters_.
    inputs_ = std::clamp<int32_t>(inputs_, 0, 2);
    outputs_ = std::clamp<int32_t>(outputs_, 0, 8);
    // Pass 0 is inputs and pass 1 outputs, so sampleTypes_ lists inputs first; a channel whose
    // info call fails is named "?" with type -1.
    for (int pass = 0; pass < 2; ++pass) {
        const bool input = pass == 0;
        for (int32_t channel = 0; channel < (input ? inputs_ : outputs_); ++channel) {
            ASIOChannelInfo info{};
            info.channel = channel;
            info.isInput = input ? ASIOTrue : ASIOFalse;
            const bool known = driver_->getChannelInfo(&info) == ASE_OK;
            (input ? inputNames_ : outputNames_).push_back(known ? info.name : "?");
            sampleTypes_.push_back(known ? info.type : -1);
        }
    }
    // Any channel not Int32LSB, an unknown one included, refuses the stream, because the callbacks
    // read and write int32_t samples.
    for (ASIOSampleType type : sampleTypes_) {
        if (type != ASIOSTInt32LSB) {
            activeHost.store(nullptr);
            return fail("a channel is not Int32LSB; this host writes 32-bit integers only");
        }
    }
    driver_->getSampleRate(&sampleRate_);
    driver_->getBufferSize(&minimumSize_, &maximumSize_, &bufferSize_, &granularity_);
    driver_->getLatencies(&inputLatency_, &outputLatency_);
    // A zero rate or buffer size would make the halves-per-second figure and the storage below
    // meaningless.
    if (sampleRate_ <= 0 || bufferSize_ <= 0) {
        activeHost.store(nullptr);
        return fail("the driver reports no usable rate or buffer size");
    }

    // Every channel of the model: inputs first, then outputs.
    bufferInfos_.clear();
    // Inputs first, then outputs, each numbered from 0; CreateBuffers maps them back by isInput
    // and channelNum.
    for (int32_t i = 0; i < inputs_; ++i) bufferInfos_.push_back({ASIOTrue, i, {nullptr, nullptr}});
    for (int32_t o = 0; o < outputs_; ++o) bufferInfos_.push_back({ASIOFalse, o, {nullptr, nullptr}});
    const ASIOError created = CreateBuffers();
    if (created != ASE_OK) {
        activeHost.store(nullptr);
        return fail(std::string("createBuffers: ") + std::to_string(created));
    }
    // Each output has its own tone (OutputToneHz) at the same level.
    for (int32_t o = 0; o < outputs_; ++o) sines_[o].Setup(OutputToneHz(o), sampleRate_, kOutputLevelDbfs);

    // All storage the callbacks write, touched now so that no page fault
    // waits for the first callbacks either.
    const double halvesPerSecond = sampleRate_ / bufferSize_;
    // Room for the stream's halves plus 5% and 64 spare, capped at kMaxStoredHalves: at 48000 Hz
    // with 480-frame halves (100 per second), 10 seconds give ceil(1050) + 64 = 1114 entries.
    const size_t capacity = std::min<size_t>(
        static_cast<size_t>(std::ceil(capacitySeconds * halvesPerSecond * 1.05)) + 64, kMaxStoredHalves);
    latencies_.assign(capacity, 0);
    intervals_.assign(capacity, 0);
    cardLateness_.assign(capacity, 0);
    timings_.assign(capacity, CallbackTiming{});
    return true;
}

// Shared by Prepare and TryReopen. On success the driver's buffer pointers are copied into
// per-channel tables indexed by half, which is all OnHalf reads.
ASIOError StreamHost::CreateBuffers() {
    for (ASIOBufferInfo& info : bufferInfos_) info.buffers[0] = info.buffers[1] = nullptr;
    // Zeroed so the counts read after createBuffers show only questions asked during this call.
    timeInfoQuestions.store(0);
    timeCodeQuestions.store(0);
    const ASIOError created = driver_->createBuffers(bufferInfos_.data(), static_cast<int32_t>(bufferInfos_.size()),
                                                     bufferSize_, &callbackTable_);
    // On failure buffersCreated_ stays as it was and the half tables are left untouched.
    if (created != ASE_OK) return created;
    buffersCreated_ = true;
    timeInfoAsked_ = timeInfoQuestions.load() > 0;
    timeCodeAsked_ = timeCodeQuestions.load() > 0;
    for (const ASIOBufferInfo& info : bufferInfos_) {
        for (int half = 0; half < 2; ++half) {
            if (info.isInput) {
                inputHalves_[info.channelNum][half] = static_cast<const int32_t*>(info.buffers[half]);
            } else {
                outputHalves_[info.channelNum][half] = static_cast<int32_t*>(info.buffers[half]);
            }
        }
    }
    return ASE_OK;
}

// Calls disposeBuffers at most once however often it runs.
void StreamHost::Dispose() {
    if (buffersCreated_) {
        driver_->disposeBuffers();
        buffersCreated_ = false;
    }
    StreamHost* self = this;
    // Clears the slot only if this host holds it, so disposing a host that never claimed it leaves
    // another host's claim intact.
    activeHost.compare_exchange_strong(self, nullptr);
}

// The last signal of half `index` set at or before `entry`, among the
// card's sequences below `end` (searched back from there). An event holds
// one signal, so when the card sets it twice before the host wakes, the
// earlier half never reaches the host and the n-th callback is no longer the
// n-th half. Real time when the view is live.
uint64_t StreamHost::FindSignal(uint64_t end, int32_t index, uint64_t entry, uint64_t fallback) const {
    // Searches at most 64 sequences back and never below this segment's first: with end = 100 and
    // runFirstSequence_ = 90 it tries 99 down to 90, then gives `fallback`.
    for (uint64_t k = end; k > runFirstSequence_ && end - k < 64; --k) {
        const auto candidate = card_.Signal(k - 1);
        if (candidate && candidate->half == index && candidate->ns <= entry) return k - 1;
    }
    return fallback;
}

// Real time when the view is live: no allocation, no lock.
void StreamHost::RecordLatency(uint64_t sequence, int32_t index, uint64_t entry) {
    // A latency is kept only when the stamp exists, is for the same half and is not after the
    // callback's entry; otherwise the callback counts as unmatched, and beyond storage as dropped.
    const auto stamp = card_.Signal(sequence);
    if (stamp && stamp->half == index && entry >= stamp->ns) {
        if (latencyCount_ < latencies_.size()) {
            latencies_[latencyCount_++] = entry - stamp->ns;
        } else {
            ++dropped_;
        }
    } else {
        ++unmatched_;
    }
}

// A view that is complete only after stop: this run's callbacks (from
// `firstTiming` on) matched with the card's halves now, in order.
void StreamHost::MatchRunAfterStop(size_t firstTiming) {
    // Callback entries rise, so `end` only moves forward: for each callback it stops at the first
    // kept stamp after the entry, and FindSignal then searches back from there. A stamp the card
    // no longer keeps does not stop the advance.
    const uint64_t signalled = card_.HalvesSignalled();
    uint64_t end = runFirstSequence_;  // the first half signalled after the callback's entry
    for (size_t i = firstTiming; i < timingCount_; ++i) {
        CallbackTiming& t = timings_[i];
        for (; end < signalled; ++end) {
            const auto s = card_.Signal(end);
            if (s && s->ns > t.entryNs) break;
        }
        // Falls back to the guess OnHalf stored, runFirstSequence_ + n.
        t.sequence = FindSignal(end, t.index, t.entryNs, t.sequence);
        RecordLatency(t.sequence, t.index, t.entryNs);
    }
}

// Real time: no allocation, no lock; a live card's stamps are read lock-free.
void StreamHost::OnHalf(int32_t index, const ASIOTime* params) {
    const uint64_t entry = MonotonicNs();
    const uint64_t cpuIn = ThreadCpuNs();
    // Callbacks so far in this segment; StartSegment resets it before start, so the first callback
    // sees 0.
    const uint64_t n = runCallbacks_;

    // The default guess: the n-th callback serves the n-th half signalled since the segment
    // started.
    uint64_t sequence = runFirstSequence_ + n;
    // A live view is matched now; a view complete only after stop is matched in FinishSegment.
    if (card_.Live()) {
        sequence = FindSignal(card_.HalvesSignalled(), index, entry, sequence);
        RecordLatency(sequence, index, entry);
    }
    if (params != nullptr) {
        // Each callback is for the card's half at the time: the position
        // moves on by whole halves, and the index goes with it.
        ++timeInfoCallbacks_;
        const uint64_t position = static_cast<uint64_t>(params->timeInfo.samplePosition.hi) << 32 |
                                  params->timeInfo.samplePosition.lo;
        const uint64_t size = static_cast<uint64_t>(bufferSize_);
        // The position must be a whole number of halves and must rise every callback;
        // previousPosition_ is 0 at each segment start.
        if (position % size != 0 || position <= previousPosition_) ++positionErrors_;
        // The half that just finished decides the index: with 480-frame halves, position 480
        // expects index 0 and 960 expects 1; positions below one half are not checked.
        if (position >= size && index != static_cast<int32_t>((position / size - 1) & 1)) ++halfErrors_;
        previousPosition_ = position;
    } else if (index != static_cast<int32_t>(n & 1)) {
        ++halfErrors_;
    }
    // Intervals start at the second callback, since the first has no predecessor in the segment.
    if (n > 0 && intervalCount_ < intervals_.size()) intervals_[intervalCount_++] = entry - lastEntryNs_;
    lastEntryNs_ = entry;
    lastCallbackNs_.store(entry, std::memory_order_relaxed);
    // Kept so OnResetRequest can tell whether a reset request came on the stream thread.
    streamThread_.store(GetCurrentThreadId(), std::memory_order_relaxed);
    // The first and last entry CPU stamps; FinishSegment divides their difference by the callbacks
    // after the first.
    if (n == 0) runFirstCpuNs_ = cpuIn;
    runLastCpuNs_ = cpuIn;

    const int half = index & 1;
    for (int32_t o = 0; o < outputs_; ++o) {
        int32_t* out = outputHalves_[o][half];
        if (out == nullptr) continue;
        // Bit `o` of playMask_ plays the tone on output `o`; a clear bit writes silence so the
        // half does not replay old samples.
        if ((playMask_ >> o) & 1) {
            sines_[o].Fill(out, static_cast<size_t>(bufferSize_));
        } else {
            std::memset(out, 0, static_cast<size_t>(bufferSize_) * sizeof(int32_t));
        }
    }
    for (int32_t i = 0; i < inputs_; ++i) {
        if (const int32_t* in = inputHalves_[i][half]) inputMeters_[i].Add(in, static_cast<size_t>(bufferSize_));
    }

    // At most one stall per callback, taken in list order once the time since Run started passes
    // its atSeconds; the sleep inside the callback makes the host late on purpose.
    if (nextStall_ < conduct_.stalls.size() &&
        entry - runStartNs_ >= static_cast<uint64_t>(conduct_.stalls[nextStall_].atSeconds * 1e9)) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(conduct_.stalls[nextStall_].ms * 1e6)));
        ++nextStall_;
        // FinishSegment leaves out overruns within two periods after this time.
        lastStallEndNs_.store(MonotonicNs(), std::memory_order_relaxed);
    }

    runCallbacks_ = n + 1;
    const uint64_t cpuReady = ThreadCpuNs();
    const uint64_t ready = MonotonicNs();
    // A positive lateness leaves outputReady to the AnswerLate thread instead.
    if (conduct_.outputReady && conduct_.outputReadyLateMs <= 0) {
        const ASIOError answered = driver_->outputReady();
        if (answered != ASE_OK) {
            ++outputReadyRefused_;
            outputReadyAnswer_ = answered;
        }
    }
    // Each increment is one callback for AnswerLate to answer; release pairs with its acquire
    // load.
    returned_.fetch_add(1, std::memory_order_release);
    if (timingCount_ < timings_.size()) {
        // Sequence, entry, ready, done and the thread CPU spent up to ready, with the index.
        timings_[timingCount_++] = {sequence, entry, ready, MonotonicNs(), cpuReady - cpuIn, index};
    }
    // Counted once answered: Run stops the stream right after a count.
    callbacks_.fetch_add(1, std::memory_order_release);
    callbackCpuNs_ += ThreadCpuNs() - cpuIn;
}

// Called from the driver's thread that tells the host; the host's own
// thread acts on it (Run).
void StreamHost::OnResetRequest() {
    // True when the request arrived on the thread that last ran a callback.
    lastResetOnStreamThread_.store(streamThread_.load(std::memory_order_relaxed) == GetCurrentThreadId(),
                                   std::memory_order_relaxed);
    lastResetNs_.store(MonotonicNs(), std::memory_order_relaxed);
    // Release, so Run's acquire load of the count also sees the two stores above.
    resetsTold_.fetch_add(1, std::memory_order_release);
}

// The card is followed and its signal count taken before start, so sequences from
// runFirstSequence_ on belong to this segment and none are missed.
ASIOError StreamHost::StartSegment() {
    card_.Follow();
    runFirstSequence_ = card_.HalvesSignalled();
    runCallbacks_ = 0;
    previousPosition_ = 0;
    segmentFirstTiming_ = timingCount_;
    segmentOverrunsBefore_ = card_.Overruns();
    lastCallbackNs_.store(0, std::memory_order_relaxed);
    segmentStartNs_ = MonotonicNs();
    const ASIOError started = driver_->start();
    // Only started segments are counted.
    if (started == ASE_OK) ++segments_;
    return started;
}

// Waits for a new callback to finish so stop lands between halves rather than inside one, giving
// up after two periods plus 100 ms; returns when stop was called, which FinishSegment compares
// with the card's stamps.
uint64_t StreamHost::StopAfterCallback() {
    const uint64_t seen = callbacks();
    const uint64_t giveUp = MonotonicNs() + static_cast<uint64_t>(2 * periodNs()) + 100'000'000;
    while (callbacks() == seen && MonotonicNs() < giveUp) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const uint64_t stopNs = MonotonicNs();
    driver_->stop();
    return stopNs;
}

bool StreamHost::Run(double seconds, const std::function<void(const StreamProgress&)>& progress,
                     std::string* error) {
    if (!buffersCreated_) {
        if (error) *error = "no buffers";
        return false;
    }
    // The stall list is replayed from its start on each Run.
    nextStall_ = 0;
    lastStallEndNs_.store(0, std::memory_order_relaxed);
    // Answers that come after the callback has returned, from this thread.
    std::thread lateAnswers;
    stopLateAnswers_.store(false, std::memory_order_relaxed);
    // The thread exists only when outputReady answers are configured late.
    if (conduct_.outputReady && conduct_.outputReadyLateMs > 0) lateAnswers = std::thread([this] { AnswerLate(); });
    // Used on every exit path: a std::thread still joinable when destroyed ends the program.
    auto endLateAnswers = [&] {
        stopLateAnswers_.store(true, std::memory_order_relaxed);
        if (lateAnswers.joinable()) lateAnswers.join();
    };
    // Baselines, so progress covers only this run across its segments.
    const uint64_t callbacksBefore = callbacks();
    const uint64_t halvesBefore = halvesSignalled_;
    const uint64_t overrunsBefore = overruns_;
    uint64_t resetsSeen = resetsTold_.load(std::memory_order_acquire);

    const uint64_t cpuBefore = ProcessCpuNs();
    const uint64_t startNs = MonotonicNs();
    runStartNs_ = startNs;
    // Set once, on the first Run only.
    if (firstStartNs_ == 0) firstStartNs_ = startNs;
    const ASIOError started = StartSegment();
    if (started != ASE_OK) {
        endLateAnswers();
        if (error) *error = "start: " + std::to_string(started);
        return false;
    }
    bool streaming = true;
    const uint64_t endNs = startNs + static_cast<uint64_t>(seconds * 1e9);
    // Totals of finished segments since the run began, plus the current segment's live counts
    // while streaming; the sample position is asked only while the driver runs.
    auto report = [&](uint64_t now) {
        if (!progress) return;
        StreamProgress p;
        p.elapsedSeconds = (now - startNs) / 1e9;
        p.callbacks = callbacks() - callbacksBefore;
        p.halvesSignalled = halvesSignalled_ - halvesBefore;
        p.overruns = overruns_ - overrunsBefore;
        if (streaming) {
            p.halvesSignalled += card_.HalvesSignalled() - runFirstSequence_;
            p.overruns += card_.Overruns() - segmentOverrunsBefore_;
            ASIOSamples position{};
            ASIOTimeStamp stamp{};
            driver_->getSamplePosition(&position, &stamp);
            p.samplePosition = static_cast<uint64_t>(position.hi) << 32 | position.lo;
        }
        progress(p);
    };
    constexpr uint64_t kReportNs = 200'000'000;
    // A request to reset is acted on within 50 ms, as a host's own timer or
    // message loop would; seldom enough that this thread's wakes add next to
    // nothing to the process's CPU per half that the benchmark reports.
    constexpr uint64_t kPollNs = 50'000'000;
    constexpr uint64_t kInitRetryNs = 100'000'000;
    uint64_t nextReport = startNs + kReportNs;
    bool reopening = false;  // torn down, and init not yet answered ASIOTrue
    uint64_t nextInit = 0;
    // Sleeps at most 50 ms at a time and never past the end.
    for (uint64_t now = MonotonicNs(); now < endNs; now = MonotonicNs()) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(endNs - now, kPollNs)));
        const uint64_t told = resetsTold_.load(std::memory_order_acquire);
        // Several requests told during one sleep are handled as one teardown, but each teardown
        // adds a ResetRecord.
        if (told != resetsSeen) {
            resetsSeen = told;
            TearDown(streaming);
            streaming = false;
            reopening = true;
            nextInit = 0;
        }
        // Init is retried every 100 ms; once init succeeds, retrying stops even if createBuffers
        // or start then failed, leaving the host not streaming.
        if (reopening && MonotonicNs() >= nextInit) {
            streaming = TryReopen();
            // Once init succeeded the host has done what it can.
            reopening = resets_.back().initNs == 0;
            nextInit = MonotonicNs() + kInitRetryNs;
        }
        if (MonotonicNs() >= nextReport) {
            report(MonotonicNs());
            nextReport += kReportNs;
        }
    }
    // A stream still running ends with a normal stop, so its position is checked (cut is false).
    if (streaming) FinishSegment(StopAfterCallback(), false);
    streamingAtEnd_ = streaming;
    endLateAnswers();
    // Process CPU covers the whole run, this thread's polling and any late-answer thread included.
    processCpuNs_ += ProcessCpuNs() - cpuBefore;
    report(MonotonicNs());
    return true;
}

// Stops and disposes as far as needed, timing each driver answer, and records it all as one
// ResetRecord; a stop here cuts the segment, so its position is not judged.
void StreamHost::TearDown(bool streaming) {
    ResetRecord r;
    r.toldNs = lastResetNs_.load(std::memory_order_relaxed);
    r.onStreamThread = lastResetOnStreamThread_.load(std::memory_order_relaxed);
    r.lastCallbackNs = streaming ? lastCallbackNs_.load(std::memory_order_relaxed) : 0;
    // False when nothing was running and no buffers existed, so there was nothing to tear down.
    r.tornDown = streaming || buffersCreated_;
    if (streaming) {
        const uint64_t stopNs = MonotonicNs();
        r.stopAnswer = driver_->stop();
        r.stopNs = MonotonicNs() - stopNs;
        FinishSegment(stopNs, true);
    }
    if (buffersCreated_) {
        const uint64_t disposeNs = MonotonicNs();
        r.disposeAnswer = driver_->disposeBuffers();
        r.disposeNs = MonotonicNs() - disposeNs;
        buffersCreated_ = false;
    }
    resets_.push_back(r);
}

// Works on the ResetRecord TearDown just added; only the first refusal's message is kept. A
// successful init stamps initNs, which ends Run's retries; true only once buffers and start have
// both succeeded.
bool StreamHost::TryReopen() {
    ResetRecord& r = resets_.back();
    ++r.initTries;
    if (driver_->init(nullptr) == ASIOFalse) {
        if (r.initTries == 1) {
            char message[128] = {};
            driver_->getErrorMessage(message);
            r.initMessage = message;
        }
        return false;
    }
    r.initNs = MonotonicNs();
    r.createAnswer = CreateBuffers();
    if (r.createAnswer == ASE_OK) r.startAnswer = StartSegment();
    if (r.createAnswer == ASE_OK && r.startAnswer == ASE_OK) r.restartedNs = MonotonicNs();
    return r.restartedNs != 0;
}

void StreamHost::FinishSegment(uint64_t stopNs, bool cut) {
    // A view complete only after stop is matched now, before the counts below read the card.
    if (!card_.Live()) MatchRunAfterStop(segmentFirstTiming_);
    const uint64_t signalled = card_.HalvesSignalled() - runFirstSequence_;
    uint64_t duringStop = 0;
    // Counts back from the newest half while stamps are at or after stop: with 100 signalled and
    // the last two stamped after stopNs, duringStop is 2 and the expected position is 98 halves.
    for (uint64_t k = signalled; k > 0; --k) {
        const auto s = card_.Signal(runFirstSequence_ + k - 1);
        if (!s || s->ns < stopNs) break;
        ++duringStop;
    }
    halvesSignalled_ += signalled;
    halvesDuringStop_ += duringStop;
    overruns_ += card_.Overruns() - segmentOverrunsBefore_;
    // Only a normal stop compares positions; a segment cut by a reset is left out.
    if (!cut) {
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        driver_->getSamplePosition(&position, &stamp);
        const uint64_t runPosition = static_cast<uint64_t>(position.hi) << 32 | position.lo;
        finalPosition_ += runPosition;
        // The card's count: the halves it signalled before stop.
        expectedPosition_ += (signalled - duringStop) * static_cast<uint64_t>(bufferSize_);
        // Driver position minus the card's count for this segment: with 480-frame halves, 98
        // halves expect 47040, and a driver reporting 47520 gives +480; largestGap_ keeps the
        // biggest size across segments.
        positionGap_ = static_cast<int64_t>(runPosition) -
                       static_cast<int64_t>((signalled - duringStop) * static_cast<uint64_t>(bufferSize_));
        largestGap_ = std::max<int64_t>(largestGap_, positionGap_ < 0 ? -positionGap_ : positionGap_);
    }
    // Overruns of the halves signalled from two halves after the last stall.
    const uint64_t settledNs = lastStallEndNs_.load(std::memory_order_relaxed) + static_cast<uint64_t>(2 * periodNs());
    // Halves the card checked but found unanswered. With no stall lastStallEndNs_ is 0, so the
    // threshold is just two periods and every half counts.
    for (uint64_t k = 0; k < signalled; ++k) {
        const auto s = card_.Signal(runFirstSequence_ + k);
        if (s && s->ns >= settledNs && s->checkNs != 0 && !s->answered) ++overrunsAfterStalls_;
    }
    // CPU between the first and last entry spans callbacks after the first, so one callback gives
    // nothing.
    if (runCallbacks_ > 1) {
        streamThreadCpuNs_ += runLastCpuNs_ - runFirstCpuNs_;
        streamThreadHalves_ += runCallbacks_ - 1;
    }
    streamedNs_ += stopNs - segmentStartNs_;
    segmentList_.push_back({segmentFirstTiming_, timingCount_, runCallbacks_, cut});
    AnalyseCardClock(runFirstSequence_, signalled);
    CollectHalves(runFirstSequence_, signalled, segmentFirstTiming_);
}

// This run's halves that the card still keeps, each with the callback that
// served it.
void StreamHost::CollectHalves(uint64_t firstSequence, uint64_t count, size_t firstTiming) {
    // slot maps each sequence offset to its record, or -1 when the card no longer keeps that half;
    // callbacks outside this segment's range are skipped, and a later callback on the same half
    // overwrites an earlier one.
    std::vector<int64_t> slot(count, -1);
    for (uint64_t k = 0; k < count; ++k) {
        const auto s = card_.Signal(firstSequence + k);
        if (!s) continue;
        slot[k] = static_cast<int64_t>(records_.size());
        HalfRecord r;
        r.dueNs = s->dueNs;
        r.signalNs = s->ns;
        r.checkNs = s->checkNs;
        r.checked = s->checkNs != 0;
        r.answered = s->answered;
        records_.push_back(r);
    }
    for (size_t i = firstTiming; i < timingCount_; ++i) {
        const CallbackTiming& t = timings_[i];
        // The second test runs only after the first has shown t.sequence is not below
        // firstSequence, so the unsigned subtraction cannot wrap.
        if (t.sequence < firstSequence || t.sequence - firstSequence >= count) continue;
        const int64_t at = slot[t.sequence - firstSequence];
        if (at < 0) continue;
        HalfRecord& r = records_[static_cast<size_t>(at)];
        r.called = true;
        r.entryNs = t.entryNs;
        r.readyNs = t.readyNs;
        r.doneNs = t.doneNs;
        r.cpuKnown = true;
        r.callbackCpuNs = t.cpuNs;
    }
}

// The card's clock sleeps to absolute deadlines from its start and skips
// the deadlines it woke too late for, so each stamp carries its own
// deadline. The earliest offset against it stands for "on time"; the rest is
// how late each signal came.
void StreamHost::AnalyseCardClock(uint64_t firstSequence, uint64_t count) {
    std::vector<double> offsets;
    uint64_t previousDue = 0;
    for (uint64_t k = 0; k < count; ++k) {
        const auto s = card_.Signal(firstSequence + k);
        if (!s) continue;
        offsets.push_back(static_cast<double>(s->ns) - static_cast<double>(s->dueNs));
        // A gap of three periods between deadlines means two deadlines were skipped.
        if (previousDue != 0 && s->dueNs > previousDue) {
            const auto periods = std::llround(static_cast<double>(s->dueNs - previousDue) / periodNs());
            if (periods > 1) deadlinesSkipped_ += static_cast<uint64_t>(periods - 1);
        }
        previousDue = s->dueNs;
    }
    if (offsets.empty()) return;
    // The earliest offset counts as on time, per segment: offsets of 50000, 52000 and 180000 ns
    // become lateness 0, 2000 and 130000 ns.
    const double earliest = *std::min_element(offsets.begin(), offsets.end());
    for (double offset : offsets) {
        if (cardLatenessCount_ < cardLateness_.size()) {
            cardLateness_[cardLatenessCount_++] = static_cast<uint64_t>(std::llround(offset - earliest));
        }
    }
}

// Each interval's distance from the nominal period, either way: with a 10 ms period, 10.3 ms and
// 9.7 ms both give 300000 ns.
std::vector<uint64_t> StreamHost::Jitter() const {
    const double period = periodNs();
    std::vector<uint64_t> jitter;
    jitter.reserve(intervalCount_);
    for (size_t i = 0; i < intervalCount_; ++i) {
        jitter.push_back(static_cast<uint64_t>(std::llround(std::fabs(static_cast<double>(intervals_[i]) - period))));
    }
    return jitter;
}

double StreamHost::streamThreadCpuPerHalfNs() const {
    // Stream thread CPU per half over all segments; 0 when no segment had two callbacks.
    return streamThreadHalves_ ? static_cast<double>(streamThreadCpuNs_) / streamThreadHalves_ : 0.0;
}

double StreamHost::callbackCpuPerHalfNs() const {
    // Divided by every callback counted, across all runs.
    const uint64_t n = callbacks();
    return n ? static_cast<double>(callbackCpuNs_) / n : 0.0;
}

double StreamHost::processCpuPerHalfNs() const {
    const uint64_t n = callbacks();
    return n ? static_cast<double>(processCpuNs_) / n : 0.0;
}

// Calls outputReady a set time after each callback has returned, as a host
// that hands its output to another thread does.
void StreamHost::AnswerLate() {
    // Starts at the current count, so callbacks from before this thread started are not answered.
    // Callbacks are answered one at a time in order, each after the full delay; whatever is still
    // pending when the stop flag is set stays unanswered.
    uint64_t answered = returned_.load(std::memory_order_acquire);
    const auto late = std::chrono::nanoseconds(static_cast<int64_t>(conduct_.outputReadyLateMs * 1e6));
    while (!stopLateAnswers_.load(std::memory_order_relaxed)) {
        if (returned_.load(std::memory_order_acquire) == answered) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        ++answered;
        std::this_thread::sleep_for(late);
        driver_->outputReady();
    }
}

// Overruns that OverrunAttribution does not account for, floored at 0.
uint64_t StreamHost::unattributedOverruns() const {
    const uint64_t attributed = OverrunAttribution().overruns;
    return overruns_ > attributed ? overruns_ - attributed : 0;
}

// The judged halves that no callback served, but those the machine's
// lateness explains; a half the card had not judged yet was still in flight
// when the stream stopped.
uint64_t StreamHost::lostHalves() const {
    // A half the card judged (checked) with no callback matched to it.
    uint64_t uncalled = 0;
    for (const HalfRecord& r : records_) uncalled += r.checked && !r.called;
    const uint64_t excused = OverrunAttribution().machineUncalled;
    return uncalled > excused ? uncalled - excused : 0;
}

}  // namespace korvex::host
