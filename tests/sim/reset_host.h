// A host for the tests of a card that goes away: it records its halves and
// the messages it is sent, answers each half with outputReady, and says
// whether it supports kAsioResetRequest. One host at a time (the callbacks
// are plain functions).
#pragma once

#include "asio/driver/asio.h"
#include "platform/win32.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace simtest {

using Clock = std::chrono::steady_clock;

// Elapsed time since `start` on the steady clock, in fractional milliseconds: a start 1500
// microseconds ago gives 1.5.
inline double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class ResetHost {
public:
    // Registers this object as the one the static callbacks reach; constructing a second host
    // takes that place, and destroying either host clears it.
    ResetHost() {
        Current() = this;
        table_.bufferSwitch = &BufferSwitch;
        table_.sampleRateDidChange = &RateChanged;
        table_.asioMessage = &Message;
        // Left null: Message answers kAsioSelectorSupported with 1 only for kAsioResetRequest.
        table_.bufferSwitchTimeInfo = nullptr;
    }
    ~ResetHost() { Current() = nullptr; }

    ASIOCallbacks* table() { return &table_; }
    std::atomic<IASIO*> driver{nullptr};
    // The answer Message gives when the driver asks whether kAsioResetRequest is supported; it may
    // be changed while the stream runs.
    std::atomic<bool> supportsReset{true};
    // Runs on the thread that brings the reset request, inside the message.
    std::function<void()> onReset;

    size_t Halves() {
        std::lock_guard lock(mutex_);
        return halves_;
    }
    // The count is the total since construction, not since this call; returns false if it is not
    // reached within `ms`.
    bool WaitHalves(size_t count, int ms = 3000) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return halves_ >= count; });
    }
    bool WaitResets(int count, int ms = 3000) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return resets_ >= count; });
    }
    int Resets() {
        std::lock_guard lock(mutex_);
        return resets_;
    }
    // How often the driver asked whether the reset request is supported, counted whether the
    // answer was yes or no.
    int Asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    Clock::time_point LastHalf() {
        std::lock_guard lock(mutex_);
        return lastHalf_;
    }
    Clock::time_point LastReset() {
        std::lock_guard lock(mutex_);
        return lastReset_;
    }
    // Thread of the most recent buffer switch, 0 before any; tests compare it with ResetThread.
    DWORD HalfThread() {
        std::lock_guard lock(mutex_);
        return halfThread_;
    }
    DWORD ResetThread() {
        std::lock_guard lock(mutex_);
        return resetThread_;
    }

private:
    static std::atomic<ResetHost*>& Current() {
        static std::atomic<ResetHost*> current{nullptr};
        return current;
    }
    // Both arguments are ignored; the counters change under the lock, waiters are woken after it
    // is released, and outputReady is sent only once `driver` has been set.
    static void BufferSwitch(int32_t, ASIOBool) {
        ResetHost& host = *Current().load();
        {
            std::lock_guard lock(host.mutex_);
            ++host.halves_;
            host.lastHalf_ = Clock::now();
            host.halfThread_ = GetCurrentThreadId();
        }
        host.changed_.notify_all();
        if (IASIO* driver = host.driver.load()) driver->outputReady();
    }
    static void RateChanged(ASIOSampleRate) {}
    static int32_t Message(int32_t selector, int32_t value, void*, double*) {
        ResetHost& host = *Current().load();
        if (selector == kAsioSelectorSupported) {
            std::lock_guard lock(host.mutex_);
            if (value == kAsioResetRequest) ++host.asked_;
            return value == kAsioResetRequest && host.supportsReset.load() ? 1 : 0;
        }
        if (selector != kAsioResetRequest) return 0;
        {
            std::lock_guard lock(host.mutex_);
            // The count rises before onReset runs, so Resets() can already include this request
            // while onReset is still running.
            ++host.resets_;
            host.lastReset_ = Clock::now();
            host.resetThread_ = GetCurrentThreadId();
        }
        if (host.onReset) host.onReset();
        host.changed_.notify_all();
        return 1;
    }

    // Zero-initialised, so any callback member the constructor does not set is null.
    ASIOCallbacks table_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t halves_ = 0;
    int resets_ = 0;
    int asked_ = 0;
    Clock::time_point lastHalf_{};
    Clock::time_point lastReset_{};
    DWORD halfThread_ = 0;
    DWORD resetThread_ = 0;
};

}  // namespace simtest
