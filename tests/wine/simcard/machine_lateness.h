// How late the machine ran a thread while the probe lived: a thread that
// sleeps 1 ms at a time adds up every wake more than 3 ms late. A bound on
// how long the driver took may grow by that much (the machine's lateness,
// not the driver's); an idle machine adds about nothing.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace korvex::wine_test {

inline uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec);
}

// A thread of the system's own, not a std::thread: joining one makes the
// C++ thread library keep handles for the life of the joining thread, which
// a test that counts the process's handles would take for a leak.
class MachineLateness {
public:
    MachineLateness() { thread_ = CreateThread(nullptr, 0, &MachineLateness::Probe, this, 0, nullptr); }
    ~MachineLateness() { StopMs(); }
    MachineLateness(const MachineLateness&) = delete;
    MachineLateness& operator=(const MachineLateness&) = delete;

    // Ends the probe; the lateness it added up, in ms.
    double StopMs() {
        stop_.store(true, std::memory_order_relaxed);
        if (thread_ != nullptr) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
            thread_ = nullptr;
        }
        return static_cast<double>(lateNs_.load(std::memory_order_relaxed)) / 1e6;
    }
    // So far, while it runs.
    double SoFarMs() const { return static_cast<double>(lateNs_.load(std::memory_order_relaxed)) / 1e6; }

private:
    static DWORD WINAPI Probe(LPVOID parameter) {
        auto* self = static_cast<MachineLateness*>(parameter);
        while (!self->stop_.load(std::memory_order_relaxed)) {
            const uint64_t before = MonotonicNs();
            Sleep(1);
            const uint64_t slept = MonotonicNs() - before;
            if (slept > 3'000'000) self->lateNs_.fetch_add(slept - 3'000'000, std::memory_order_relaxed);
        }
        return 0;
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> lateNs_{0};
    HANDLE thread_ = nullptr;
};

}  // namespace korvex::wine_test
