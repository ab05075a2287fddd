// stream_latency on Linux: the driver library through dlopen and its class
// factory on a simulated machine, with the demo's streaming host (a sine on
// every output, the inputs measured, outputReady from the callback).
//
// Floor: a thread sleeping to absolute deadlines at the same period
// (clock_nanosleep TIMER_ABSTIME, timer slack 1 ns, like the card's clock)
// stamps the time and wakes a second thread through a raw futex; the second
// thread stamps on wake.
#include "bench/latency_platform.h"
#include "sim/machine.h"
#include "tools/korvex-sim/commands/driver_module.h"
#include "tools/korvex-sim/commands/host_stream.h"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <thread>

namespace bench {
namespace {

using korvex::host::MonotonicNs;

// Blocks only while the word still holds `expected`, and the kernel checks this atomically, so a
// store and wake that land between the caller's load and this call make it return at once instead
// of sleeping through the signal. The result is ignored because the caller's loop reloads the word
// either way.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes at most one waiter, which is enough here because only the Waker thread ever waits on the
// word.
void FutexWake(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Splits an absolute CLOCK_MONOTONIC time into whole seconds and the remainder, the form
// clock_nanosleep needs for an absolute deadline; for example 2'500'000'123 ns becomes 2 s and
// 500'000'123 ns.
timespec ToTimespec(uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

// Builds an owned vector from the span, so DriverFigures holds its own values rather than a view
// into the host.
template <typename T>
std::vector<T> Copy(std::span<const T> values) {
    return {values.begin(), values.end()};
}

// The raw two-thread wake. Its storage is allocated up front, for every run.
class RawWakeFloor final : public Floor {
public:
    // The signal and deadline arrays are indexed by sequence number, which starts at 1, so they
    // get two more slots than the sample arrays. The sample arrays hold at most `capacity` entries
    // across all runs together, and anything past that is dropped.
    RawWakeFloor(double periodNs, size_t capacity) : periodNs_(periodNs) {
        signalNs_.assign(capacity + 2, 0);
        deadlineNs_.assign(capacity + 2, 0);
        wake_.assign(capacity, 0);
        jitter_.assign(capacity, 0);
        timerLate_.assign(capacity, 0);
    }

    const char* label() const override { return "floor (raw futex wake)"; }
    const char* name() const override { return "floor"; }

    // Truncates to whole periods; for example 2 s at a 10'000'000 ns period gives 200. Only
    // `word_` is reset between runs, so the samples and counters go on accumulating across every
    // segment. Both threads are joined before returning, and the function always reports success.
    bool Run(double seconds) override {
        const uint64_t periods = static_cast<uint64_t>(seconds * 1e9 / periodNs_);
        word_.store(0);
        std::thread waker([&] { Waker(periods); });
        std::thread sleeper([&] { Sleeper(periods); });
        sleeper.join();
        waker.join();
        return true;
    }

    // Copies only the filled prefix of each sample array. The CPU figure is both threads' CPU time
    // over all runs divided by all periods; for example 4 ms over 1000 periods gives 4000 ns. It
    // is 0 before any run.
    FloorFigures Figures() const override {
        FloorFigures f;
        f.wake.assign(wake_.begin(), wake_.begin() + static_cast<ptrdiff_t>(wakeCount_));
        f.jitter.assign(jitter_.begin(), jitter_.begin() + static_cast<ptrdiff_t>(jitterCount_));
        f.timerLate.assign(timerLate_.begin(), timerLate_.begin() + static_cast<ptrdiff_t>(timerLateCount_));
        f.periods = periods_;
        f.wakes = wakeCount_;
        f.coalesced = coalesced_;
        f.lateWakes = lateWakes_;
        f.lateTimer = lateTimer_;
        f.cpuPerPeriodNs = periods_ ? static_cast<double>(cpuNs_.load()) / static_cast<double>(periods_) : 0.0;
        return f;
    }

private:
    // Sequence numbers start at 1 in each run; the word carries the latest.
    void Sleeper(uint64_t periods) {
        // A timer slack of 1 ns keeps the kernel from deferring each absolute wakeup by the
        // thread's default slack, which would add to the measured floor.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        const uint64_t start = MonotonicNs();
        for (uint64_t k = 1; k <= periods && k < signalNs_.size(); ++k) {
            // Each deadline is measured from `start` rather than from the previous one, so neither
            // rounding nor a late wake drifts the schedule. For example, with a 2'000'000.5 ns
            // period, k = 3 gives start + 6'000'002.
            const uint64_t deadline = start + static_cast<uint64_t>(std::llround(periodNs_ * static_cast<double>(k)));
            const timespec until = ToTimespec(deadline);
            // EINTR restarts the sleep with the same absolute deadline, which is harmless because
            // the deadline is absolute; any other return ends the wait.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
            // The stamps are written before `k` is published; the release store below pairs with
            // the Waker's acquire load, so the Waker reads them complete.
            const uint64_t now = MonotonicNs();
            signalNs_[k] = now;
            deadlineNs_[k] = deadline;
            if (timerLateCount_ < timerLate_.size()) timerLate_[timerLateCount_++] = now - deadline;
            // Counts only wakes of the timer itself that came more than one whole period past the
            // deadline.
            if (static_cast<double>(now - deadline) > periodNs_) ++lateTimer_;
            word_.store(static_cast<uint32_t>(k), std::memory_order_release);
            FutexWake(&word_);
        }
        // Adds the end bit on top of the last sequence number rather than replacing it. This way
        // the Waker still sees any final period it has not handled, and it stops even if it had
        // already seen that period.
        word_.fetch_add(0x80000000u, std::memory_order_release);  // wakes the other thread for good
        FutexWake(&word_);
        // Each thread adds its own CPU time once its loop is done, so `cpuNs_` sums both threads.
        cpuNs_.fetch_add(korvex::host::ThreadCpuNs());
    }

    void Waker(uint64_t periods) {
        // `seen` is the last sequence number handled in this run; it matches the 0 that Run stored
        // in the word.
        uint32_t seen = 0;
        uint64_t previousWake = 0;
        for (;;) {
            const uint32_t current = word_.load(std::memory_order_acquire);
            // Nothing new has arrived, so the thread sleeps until the word changes. The loop
            // reloads the word because the futex call can return without a change.
            if (current == seen) {
                FutexWait(&word_, seen);
                continue;
            }
            const uint64_t now = MonotonicNs();
            const uint32_t last = current & 0x7FFFFFFFu;
            // The end bit arrived with no newer period behind it, for example word 0x80000005
            // while seen is 5.
            if (last == seen) break;  // the end, nothing new before it
            // Periods whose signals arrived before this thread woke get no wake of their own. If
            // the word jumps from 4 to 7, periods 5 and 6 are counted as coalesced, and the
            // latency is taken only against period 7's signal.
            coalesced_ += last - seen - 1;
            if (wakeCount_ < wake_.size()) wake_[wakeCount_++] = now - signalNs_[last];
            // Periods whose signal was coalesced into this wake are late too.
            for (uint32_t k = seen + 1; k <= last; ++k) {
                if (static_cast<double>(now - deadlineNs_[k]) > periodNs_) ++lateWakes_;
            }
            // Jitter starts from the second wake of the run. Two wakes 10'030'000 ns apart at a
            // 10'000'000 ns period record 30'000.
            if (previousWake != 0 && jitterCount_ < jitter_.size()) {
                jitter_[jitterCount_++] = static_cast<uint64_t>(
                    std::llround(std::fabs(static_cast<double>(now - previousWake) - periodNs_)));
            }
            previousWake = now;
            seen = last;
            // A newer period arrived together with the end bit, so it is handled first and then
            // the loop stops.
            if (current & 0x80000000u) break;
        }
        periods_ += periods;
        cpuNs_.fetch_add(korvex::host::ThreadCpuNs());
    }

    const double periodNs_;
    // The low 31 bits hold the latest sequence number and the top bit marks the end of the run.
    std::atomic<uint32_t> word_{0};
    std::vector<uint64_t> signalNs_, deadlineNs_;
    std::vector<uint64_t> wake_, jitter_, timerLate_;
    // These counts are never reset, so each run appends to the samples of the ones before it.
    size_t wakeCount_ = 0, jitterCount_ = 0, timerLateCount_ = 0;
    uint64_t periods_ = 0, coalesced_ = 0, lateWakes_ = 0, lateTimer_ = 0;
    std::atomic<uint64_t> cpuNs_{0};
};

// Any name other than pico, duo or eight gives the Six model, including a misspelt one.
sim::CardModel Model(const std::string& name) {
    return name == "pico"    ? sim::CardModel::Pico
           : name == "duo"   ? sim::CardModel::Duo
           : name == "eight" ? sim::CardModel::Eight
                             : sim::CardModel::Six;
}

// A machine of its own per setting, its card read live by the host.
class SimulatedDriver final : public DriverPath {
public:
    SimulatedDriver(const Setting& setting, const Options& options) {
        sim::CardConfig config;
        config.model = Model(options.model);
        config.sampleRate = setting.rate;
        config.bufferMs = setting.ms;
        // Halves expected in the whole run: samples per half come from rate/1000*ms, clamped to at
        // least 1. For example, at 48000/10 there are 480 samples per half, so 10 s gives 1000
        // halves and a stamp capacity of 2124.
        const double halves = options.seconds * setting.rate / std::max<uint32_t>(1, setting.rate / 1000 * setting.ms);
        config.stampCapacity = static_cast<size_t>(halves * 1.1) + 1024;
        // `card_` points into `machine_` and is valid only as long as this object lives.
        card_ = &machine_.AddCard(config);
    }

    ~SimulatedDriver() override {
        // The host is destroyed before the driver's reference is released, so the host is finished
        // with the driver before the driver can go away.
        host_.reset();
        if (driver_ != nullptr) driver_->Release();
    }

    bool Open(const korvex::host::DriverModule& module, double seconds, std::string* error) {
        // Starts at E_FAIL, so the error text has a failure code even if the factory never sets
        // it.
        HRESULT created = E_FAIL;
        driver_ = module.CreateDriver(&created);
        if (driver_ == nullptr) {
            char text[96];
            snprintf(text, sizeof text, "the class factory did not create the driver (0x%08x)",
                     static_cast<unsigned>(created));
            *error = text;
            return false;
        }
        host_ = std::make_unique<korvex::host::StreamHost>(driver_, *card_);
        // `host_` exists even when Prepare fails; the destructor still tears down the host and
        // then the driver.
        return host_->Prepare(seconds, error);
    }

    const std::string& name() const override { return host_->driverName(); }
    double periodNs() const override { return host_->periodNs(); }
    // For example, 2 inputs with a 480-frame buffer give 960.
    size_t Samples(bool inputs) const override {
        return static_cast<size_t>(inputs ? host_->inputs() : host_->outputs()) *
               static_cast<size_t>(host_->bufferSize());
    }
    bool Run(double seconds, std::string* error) override { return host_->Run(seconds, nullptr, error); }
    std::string StampsSource() const override { return "the simulated card"; }

    DriverFigures Finish() override {
        // Disposes the buffers first, then reads what the host and the card recorded.
        host_->Dispose();
        const double period = host_->periodNs();
        DriverFigures d;
        d.wake = Copy(host_->wakeLatencies());
        d.jitter = host_->Jitter();
        d.records = CollectHalves();
        d.callbacks = host_->callbacks();
        d.overruns = host_->overruns();
        d.halvesSignalled = host_->halvesSignalled();
        // True when no step in the reported sample position exceeded one buffer.
        d.positionRight = host_->largestPositionGap() <= host_->bufferSize();
        uint64_t late = 0;
        // Adds 1 for each card signal that came more than one period behind its own schedule.
        for (uint64_t lateness : host_->cardLateness()) late += static_cast<double>(lateness) > period;
        d.cardClockLate = late;
        d.cpu = DriverCpu{host_->processCpuPerHalfNs(), host_->streamThreadCpuPerHalfNs(),
                          host_->callbackCpuPerHalfNs()};
        return d;
    }

private:
    // Every half the card signalled, with the host's callback for it.
    std::vector<HalfRecord> CollectHalves() const {
        // One record per signalled half. The card's half index and the callback's sequence number
        // both index the same record; halves with no stamp keep default fields, and callbacks past
        // the last signalled half are dropped.
        const uint64_t signalled = card_->HalvesSignalled();
        std::vector<HalfRecord> records(signalled);
        for (uint64_t k = 0; k < signalled; ++k) {
            const auto stamp = card_->SignalStamp(k);
            if (!stamp) continue;
            HalfRecord& r = records[k];
            r.dueNs = stamp->dueNs;
            r.signalNs = stamp->ns;
            r.checkNs = stamp->checkNs;
            // A zero check time is taken to mean the half was never checked.
            r.checked = stamp->checkNs != 0;
            r.answered = stamp->answered;
        }
        for (const korvex::host::CallbackTiming& t : host_->callbackTimings()) {
            if (t.sequence >= signalled) continue;
            HalfRecord& r = records[t.sequence];
            r.called = true;
            r.entryNs = t.entryNs;
            r.readyNs = t.readyNs;
            r.doneNs = t.doneNs;
        }
        return records;
    }

    sim::Machine machine_;
    sim::Card* card_ = nullptr;
    IASIO* driver_ = nullptr;
    std::unique_ptr<korvex::host::StreamHost> host_;
};

class LinuxPlatform final : public Platform {
public:
    // There are no options of its own; `--driver` is parsed by the common option parser.
    bool ParseOption(const std::string&, const char*, bool*, bool*) override { return false; }
    const char* UsageSynopsis() const override { return "[--driver LIBRARY]"; }
    void PrintOptionUsage(FILE* out) const override {
        fprintf(out, "  --driver LIBRARY   the driver library (default: the one built)\n");
    }

    bool Start(const Options& options, std::string* error) override {
        // The module is loaded once here and reused by OpenDriver for every setting.
        path_ = options.driver.empty() ? korvex::host::DriverModule::DefaultPath() : options.driver;
        module_.emplace(path_);
        if (!module_->loaded()) {
            *error = "cannot load " + path_ + ": " + module_->error();
            return false;
        }
        return true;
    }

    std::string Heading(const Options&) const override {
        return "stream_latency: wake → callback through libKorvexASIO.so on the simulated card, against a raw\n"
               "futex wake between two threads (the floor), in the same process, alternating.\n";
    }

    std::unique_ptr<DriverPath> OpenDriver(const Setting& setting, const Options& options,
                                           std::string* error) override {
        auto driver = std::make_unique<SimulatedDriver>(setting, options);
        // On failure the partly opened driver is destroyed here, which releases anything it
        // created.
        if (!driver->Open(*module_, options.seconds, error)) return nullptr;
        return driver;
    }

    std::vector<std::unique_ptr<Floor>> MakeFloors(double periodNs, double seconds,
                                                   const DriverPath*) const override {
        std::vector<std::unique_ptr<Floor>> floors;
        // Sized for the full per-path time, since every segment's Run appends to the same floor.
        // For example, 10 s at a 2'000'000 ns period gives 5250 + 64 = 5314 samples.
        floors.push_back(
            std::make_unique<RawWakeFloor>(periodNs, static_cast<size_t>(seconds * 1e9 / periodNs * 1.05) + 64));
        return floors;
    }

    // Driver p99 at most 1.3 times the floor's, and p99.9 at most 2 times.
    Targets targets() const override { return {1.3, 2.0}; }

    std::string NoteContext() const override {
        char host[128] = "?";
        gethostname(host, sizeof host);
        return std::string(", host ") + host;
    }

private:
    std::string path_;
    std::optional<korvex::host::DriverModule> module_;
};

}  // namespace

std::unique_ptr<Platform> Platform::Create() { return std::make_unique<LinuxPlatform>(); }

}  // namespace bench
