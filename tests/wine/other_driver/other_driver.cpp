// An ASIO driver that is not this product's: what another maker's driver is
// to the check tool. Registered under a name that sorts before ours, it must
// not be the one KorvexCheck opens; named with --driver, it streams, so that
// KorvexCheck stream is shown judging a driver whose card it cannot see.
//
// Two inputs and two outputs of Int32LSB at 48000 Hz; halves of the size the
// host asks for, switched by a thread of its own on the time that passed
// (late halves are delivered at once, none skipped); the inputs carry
// silence; outputReady is accepted. In-process COM server, apartment model.
#include "asio/driver/asio.h"
#include "tests/wine/other_driver/other_class.h"

#include <atomic>
#include <cstring>
#include <new>

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
extern "C" HRESULT WINAPI DllCanUnloadNow();

namespace {

// liveObjects counts OtherDriver instances alive, serverLocks the net LockServer calls;
// DllCanUnloadNow needs both at zero.
std::atomic<long> liveObjects{0};
std::atomic<long> serverLocks{0};

constexpr double kRate = 48000;
constexpr int32_t kChannels = 2;  // inputs and outputs each
// This is added to the buffer size in getLatencies; with the default 480 frames, both latencies
// are 512.
constexpr int32_t kLatencyExtra = 32;

// Gives an absolute time in seconds. It paces Stream and, scaled to nanoseconds, is the timestamp
// getSamplePosition returns.
double Seconds() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// createBuffers stores the callbacks and half size, start launches the Stream thread that calls
// the host's switch callback, and stop joins it. disposeBuffers stops first, so the thread never
// touches freed storage.
class OtherDriver final : public IASIO {
public:
    OtherDriver() { ++liveObjects; }
    ~OtherDriver() {
        stop();
        disposeBuffers();
        --liveObjects;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        // The driver's own CLSID is accepted as an interface id besides IUnknown; any other id
        // gets E_NOINTERFACE with the out pointer cleared.
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, korvex::test::kOtherDriverClsid)) {
            *object = static_cast<IASIO*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const long left = --references_;
        // Deleting at zero runs the destructor, which joins the stream thread and frees the
        // buffers.
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    ASIOBool init(void*) override { return ASIOTrue; }
    void getDriverName(char* name) override { std::strcpy(name, "Korvex Test Other Driver"); }
    int32_t getDriverVersion() override { return 1; }
    void getErrorMessage(char* text) override { text[0] = '\0'; }

    ASIOError start() override {
        // start needs createBuffers first, because callbacks_ is only set there; a second start
        // while streaming returns ASE_OK without a second thread.
        if (callbacks_ == nullptr) return ASE_InvalidMode;
        if (thread_ != nullptr) return ASE_OK;
        // Each start counts positions from 0 again.
        position_ = 0;
        running_ = true;
        thread_ = CreateThread(nullptr, 0, &OtherDriver::Run, this, 0, nullptr);
        return thread_ != nullptr ? ASE_OK : ASE_HWMalfunction;
    }
    ASIOError stop() override {
        if (thread_ == nullptr) return ASE_OK;
        // Clearing running_ lets both loops in Stream end; the wait then joins the thread before
        // its handle is closed.
        running_ = false;
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
        return ASE_OK;
    }

    ASIOError getChannels(int32_t* inputs, int32_t* outputs) override {
        *inputs = kChannels;
        *outputs = kChannels;
        return ASE_OK;
    }
    ASIOError getLatencies(int32_t* input, int32_t* output) override {
        // Before createBuffers size_ is 0, so the latencies are based on the preferred 480.
        const int32_t size = size_ > 0 ? size_ : 480;
        *input = size + kLatencyExtra;
        *output = size + kLatencyExtra;
        return ASE_OK;
    }
    ASIOError getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred, int32_t* granularity) override {
        *minimum = 64;
        *maximum = 4096;
        *preferred = 480;
        *granularity = 1;
        return ASE_OK;
    }
    ASIOError canSampleRate(ASIOSampleRate rate) override { return rate == kRate ? ASE_OK : ASE_NoClock; }
    ASIOError getSampleRate(ASIOSampleRate* rate) override {
        *rate = kRate;
        return ASE_OK;
    }
    ASIOError setSampleRate(ASIOSampleRate rate) override { return rate == kRate ? ASE_OK : ASE_NoClock; }
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* count) override {
        // The host must offer room for at least one entry; exactly one clock, "Internal", is
        // reported.
        if (clocks == nullptr || count == nullptr || *count < 1) return ASE_InvalidParameter;
        std::memset(clocks, 0, sizeof *clocks);
        clocks->isCurrentSource = ASIOTrue;
        std::strcpy(clocks->name, "Internal");
        *count = 1;
        return ASE_OK;
    }
    ASIOError setClockSource(int32_t reference) override { return reference == 0 ? ASE_OK : ASE_InvalidParameter; }
    // The position is the frames delivered so far, size_ per half, split into high and low 32-bit
    // words; the timestamp is split the same way.
    ASIOError getSamplePosition(ASIOSamples* samples, ASIOTimeStamp* stamp) override {
        const uint64_t position = position_.load();
        samples->hi = static_cast<uint32_t>(position >> 32);
        samples->lo = static_cast<uint32_t>(position);
        const uint64_t ns = static_cast<uint64_t>(Seconds() * 1e9);
        stamp->hi = static_cast<uint32_t>(ns >> 32);
        stamp->lo = static_cast<uint32_t>(ns);
        return ASE_OK;
    }
    ASIOError getChannelInfo(ASIOChannelInfo* info) override {
        // isInput is not read: inputs and outputs share the index range, names and type.
        if (info->channel < 0 || info->channel >= kChannels) return ASE_InvalidParameter;
        info->isActive = ASIOFalse;
        info->channelGroup = 0;
        info->type = ASIOSTInt32LSB;
        std::strcpy(info->name, info->channel == 0 ? "One" : "Two");
        return ASE_OK;
    }
    ASIOError createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t size, ASIOCallbacks* callbacks) override {
        // count may reach four, two inputs plus two outputs; size must lie in getBufferSize's 64
        // to 4096.
        if (size < 64 || size > 4096 || callbacks == nullptr || count < 1 || count > 2 * kChannels) {
            return ASE_InvalidParameter;
        }
        // Any stream is stopped and old storage freed before the new buffers are set up.
        disposeBuffers();
        // Each channel gets 2 × size zeroed samples with its halves adjacent. For example, count 4
        // and size 480 give 3840 values, and channel 1's halves begin at 960 and 1440.
        storage_ = new (std::nothrow) int32_t[static_cast<size_t>(count) * 2 * size]();
        if (storage_ == nullptr) return ASE_NoMemory;
        for (int32_t i = 0; i < count; ++i) {
            infos[i].buffers[0] = storage_ + static_cast<size_t>(i) * 2 * size;
            infos[i].buffers[1] = storage_ + (static_cast<size_t>(i) * 2 + 1) * size;
        }
        size_ = size;
        callbacks_ = callbacks;
        // bufferSwitchTimeInfo is used only when the host answers 1 both to the selector query and
        // to kAsioSupportsTimeInfo itself; otherwise Stream calls bufferSwitch.
        timeInfo_ = callbacks->asioMessage != nullptr &&
                    callbacks->asioMessage(kAsioSelectorSupported, kAsioSupportsTimeInfo, nullptr, nullptr) == 1 &&
                    callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1;
        return ASE_OK;
    }
    ASIOError disposeBuffers() override {
        stop();
        delete[] storage_;
        storage_ = nullptr;
        // With callbacks_ cleared, start returns ASE_InvalidMode until createBuffers runs again.
        callbacks_ = nullptr;
        size_ = 0;
        return ASE_OK;
    }
    ASIOError controlPanel() override { return ASE_NotPresent; }
    ASIOError future(int32_t, void*) override { return ASE_InvalidParameter; }
    ASIOError outputReady() override { return ASE_OK; }

private:
    static DWORD WINAPI Run(void* self) {
        static_cast<OtherDriver*>(self)->Stream();
        return 0;
    }

    // Each half at its time from the start; a late one at once.
    void Stream() {
        // This is the length of one half in seconds: 480 / 48000 = 0.01 s.
        const double period = size_ / kRate;
        const double began = Seconds();
        for (uint64_t half = 0; running_; ++half) {
            // Due times count from began, not from the previous switch, so delays do not add up; a
            // late half is already due and skips the wait.
            const double due = began + static_cast<double>(half + 1) * period;
            for (double now = Seconds(); now < due && running_; now = Seconds()) {
                // Sleeps one millisecond short of the remaining time, or 0 when at most 1 ms
                // remains, then checks again. For example, 9.6 ms left gives Sleep(8).
                Sleep(static_cast<DWORD>((due - now) * 1000) > 1 ? static_cast<DWORD>((due - now) * 1000) - 1 : 0);
            }
            // A stop during the wait ends the stream without a further switch.
            if (!running_) break;
            // The position is advanced before the callback, so both the time info and
            // getSamplePosition report the end of this half.
            position_ += static_cast<uint64_t>(size_);
            // Even halves use buffer index 0 and odd halves use index 1.
            const int32_t index = static_cast<int32_t>(half & 1);
            if (timeInfo_) {
                ASIOTime time{};
                const uint64_t position = position_.load();
                time.timeInfo.samplePosition = {static_cast<uint32_t>(position >> 32), static_cast<uint32_t>(position)};
                time.timeInfo.sampleRate = kRate;
                time.timeInfo.speed = 1.0;
                time.timeInfo.flags = kSamplePositionValid | kSampleRateValid | kSpeedValid;
                callbacks_->bufferSwitchTimeInfo(&time, index, ASIOFalse);
            } else {
                callbacks_->bufferSwitch(index, ASIOFalse);
            }
        }
    }

    std::atomic<long> references_{1};
    ASIOCallbacks* callbacks_ = nullptr;
    int32_t* storage_ = nullptr;
    int32_t size_ = 0;
    // timeInfo_ is set only in createBuffers, before start, and the stream thread only reads it.
    bool timeInfo_ = false;
    HANDLE thread_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> position_{0};
};

// The single global factory is never deleted, so AddRef and Release only return fixed counts.
class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* driver = new (std::nothrow) OtherDriver();
        if (driver == nullptr) return E_OUTOFMEMORY;
        // QueryInterface adds a reference to the constructor's, which Release then drops. On
        // failure the driver is deleted; on success the caller holds its only reference.
        const HRESULT result = driver->QueryInterface(iid, object);
        driver->Release();
        return result;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        // Each lock adds one and each unlock subtracts one, so DllCanUnloadNow sees the net count.
        serverLocks += lock ? 1 : -1;
        return S_OK;
    }
};

Factory factory;

}  // namespace

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Only the driver's CLSID is served, and the out pointer stays null for any other.
    if (!IsEqualGUID(clsid, korvex::test::kOtherDriverClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(iid, object);
}

// Returns S_OK only when no driver object is alive and no lock is held.
extern "C" HRESULT WINAPI DllCanUnloadNow() { return liveObjects == 0 && serverLocks == 0 ? S_OK : S_FALSE; }
