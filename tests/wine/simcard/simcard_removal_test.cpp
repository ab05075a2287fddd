// The card taken away under a streaming host, and brought back, under Wine.
//
// The host here is an ordinary third-party ASIO host: all it knows of the
// simulated card is the environment it sets before it creates the driver
// (KORVEX_SIMCARD_REMOVE_AT, _RETURN_AT, _REMOVAL); it finds the driver by
// its registry entry and class and uses IASIO through COM only. It handles
// kAsioResetRequest as common hosts do: it answers 1 when asked whether it
// supports it, and when told, its main thread stops, disposes of the buffers
// and releases the driver, then creates the driver again and calls init until
// it succeeds (a bounded number of tries), and streams again.
//
// Each case needs a process of its own: the card is set up once, when the
// driver first looks for it in the process (CTest runs one case per process).
#include "tests/wine/process_counts.h"
#include "tests/wine/simcard/com_host.h"
#include "tests/wine/simcard/machine_lateness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using korvex::simcard::StatusView;
using korvex::wine_test::CountsNow;
using korvex::wine_test::Describe;
using korvex::wine_test::MachineLateness;
using korvex::wine_test::MonotonicNs;
using korvex::wine_test::ProcessCounts;
using korvex::wine_test::SettleTo;

constexpr const wchar_t* kDll = L"KorvexASIO-simcard.dll";
constexpr const char* kRemoveAt = "2";
constexpr const char* kReturnAt = "4";
// The host tries to open the driver again this often, this many times.
constexpr DWORD kReopenIntervalMs = 100;
constexpr int kReopenTries = 100;

double MsBetween(uint64_t fromNs, uint64_t toNs) { return (static_cast<double>(toNs) - static_cast<double>(fromNs)) / 1e6; }

// Under qemu's emulation of i386 real time does not hold: the bounds are not judged there.
bool RealTimeHolds() {
    char mode[16] = {};
    const DWORD n = GetEnvironmentVariableA("KORVEX_I386_MODE", mode, sizeof mode);
    return !(n > 0 && std::strcmp(mode, "qemu") == 0);
}

// What the host's callbacks see (ASIO callbacks are plain functions).
struct HostState {
    std::atomic<IASIO*> driver{nullptr};
    std::atomic<uint64_t> callbacks{0};
    std::atomic<uint64_t> lastCallbackNs{0};
    std::atomic<uint64_t> firstCallbackNs{0};  // of the stream, once reset to 0 before its start
    std::atomic<bool> resetRequested{false};
    std::atomic<int> resetRequests{0};
    std::atomic<uint64_t> resetNs{0};
    std::atomic<uint64_t> lastCallbackBeforeResetNs{0};
};
HostState host;

void OnBufferSwitch(int32_t, ASIOBool) {
    const uint64_t now = MonotonicNs();
    host.lastCallbackNs.store(now);
    uint64_t none = 0;
    host.firstCallbackNs.compare_exchange_strong(none, now);
    if (IASIO* driver = host.driver.load()) driver->outputReady();
    host.callbacks.fetch_add(1);
}
void OnRateChange(ASIOSampleRate) {}
int32_t OnMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
        case kAsioSelectorSupported:
            return value == kAsioResetRequest ? 1 : 0;
        case kAsioResetRequest:
            // Only noted here: the host's main thread does the work.
            if (!host.resetRequested.exchange(true)) {
                host.lastCallbackBeforeResetNs.store(host.lastCallbackNs.load());
                host.resetNs.store(MonotonicNs());
            }
            host.resetRequests.fetch_add(1);
            return 1;
        default:
            return 0;
    }
}
ASIOTime* OnTimeInfo(ASIOTime* params, int32_t index, ASIOBool direct) {
    OnBufferSwitch(index, direct);
    return params;
}
ASIOCallbacks callbacks{&OnBufferSwitch, &OnRateChange, &OnMessage, &OnTimeInfo};

// Buffers for every channel at the preferred size.
ASIOError CreateAllBuffers(IASIO* driver, std::vector<ASIOBufferInfo>* infos) {
    int32_t inputs = 0, outputs = 0, minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    if (driver->getChannels(&inputs, &outputs) != ASE_OK) return ASE_NotPresent;
    if (driver->getBufferSize(&minimum, &maximum, &preferred, &granularity) != ASE_OK) return ASE_NotPresent;
    infos->clear();
    for (int32_t i = 0; i < inputs; ++i) infos->push_back({ASIOTrue, i, {nullptr, nullptr}});
    for (int32_t o = 0; o < outputs; ++o) infos->push_back({ASIOFalse, o, {nullptr, nullptr}});
    return driver->createBuffers(infos->data(), static_cast<int32_t>(infos->size()), preferred, &callbacks);
}

bool WaitFor(const std::atomic<uint64_t>& value, uint64_t atLeast, DWORD ms) {
    const uint64_t until = MonotonicNs() + ms * 1'000'000ull;
    while (value.load() < atLeast) {
        if (MonotonicNs() > until) return false;
        Sleep(1);
    }
    return true;
}

// A file beside the test's executable (in the build directory).
std::string BesideExecutable(const std::string& name) {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string text(path, length);
    const size_t slash = text.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : text.substr(0, slash + 1)) + name;
}

// The simulated machine's events file, read back: its lines, each with its
// time in ms (before the first start since the card was made, from there on
// since the first start).
struct EventLine {
    double ms = 0;
    std::string text;
};
std::vector<EventLine> ReadEvents(const std::string& path, std::string* whole) {
    std::ifstream file(path);
    std::stringstream all;
    all << file.rdbuf();
    *whole = all.str();
    std::vector<EventLine> lines;
    std::istringstream in(*whole);
    for (std::string line; std::getline(in, line);) {
        char* end = nullptr;
        const double ms = std::strtod(line.c_str(), &end);
        if (end == line.c_str()) continue;
        lines.push_back({ms, std::string(end + std::strspn(end, " "))});
    }
    return lines;
}

// The host's work runs on a thread of its own, with its own apartment, that
// ends before the process's handles are counted: what a thread library
// keeps for a thread that has waited on one of its threads (a copy of the
// thread's handle and its own objects) goes when that thread ends, and is not
// the driver's.
DWORD WINAPI HostThread(LPVOID work) {
    if (FAILED(CoInitialize(nullptr))) return 1;
    (*static_cast<const std::function<void()>*>(work))();
    CoUninitialize();
    return 0;
}

void RunOnHostThread(const std::function<void()>& work) {
    HANDLE thread = CreateThread(nullptr, 0, &HostThread, const_cast<std::function<void()>*>(&work), 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 0u) << "CoInitialize failed on the host's thread";
}

// The process's open handles by the type of their object.
std::map<std::wstring, int> OpenHandlesByType() {
    using QueryObject = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    struct TypeName {
        USHORT length, maximum;
        PWSTR buffer;
    };
    std::map<std::wstring, int> byType;
    DWORD flags = 0;
    for (uintptr_t value = 4; value < 0x8000; value += 4) {
        if (!GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) continue;
        alignas(8) unsigned char answer[1024] = {};
        ULONG size = 0;
        std::wstring type = L"?";
        if (query != nullptr && query(reinterpret_cast<HANDLE>(value), 2 /* type */, answer, sizeof answer, &size) == 0) {
            const auto* name = reinterpret_cast<const TypeName*>(answer);
            type.assign(name->buffer, name->length / sizeof(WCHAR));
        }
        ++byType[type];
    }
    return byType;
}

// Back to the baseline, but for the events the thread library makes for the
// simulated machine's own locks, which live as long as the process (its
// cards' included, the one that came back too): such a lock gets its event
// the first time two threads meet on it, which may happen after the
// baseline. At most two, and nothing else may differ. (The simulated
// machine on Linux, where no lock has a handle, counts every handle exactly.)
::testing::AssertionResult BackToBaselineButTheMachinesLocks(const std::map<std::wstring, int>& before) {
    std::map<std::wstring, int> after;
    for (int tries = 0; tries < 200; ++tries) {
        after = OpenHandlesByType();
        if (after == before) return ::testing::AssertionSuccess();
        Sleep(10);
    }
    std::string differences;
    int otherThanEvents = 0, events = 0;
    std::map<std::wstring, int> delta = after;
    for (const auto& [type, count] : before) delta[type] -= count;
    for (const auto& [type, count] : delta) {
        if (count == 0) continue;
        differences += " " + std::string(type.begin(), type.end()) + (count > 0 ? " +" : " ") + std::to_string(count);
        if (type == L"Event") {
            events = count;
        } else {
            ++otherThanEvents;
        }
    }
    if (otherThanEvents == 0 && events > 0 && events <= 2) {
        printf("open handles by type against the baseline:%s (the machine's locks' events)\n", differences.c_str());
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not back to the baseline:" << differences;
}

struct RemovalCase {
    const char* name;
    const char* removal;  // KORVEX_SIMCARD_REMOVAL
    korvex::simcard::RemovalOutcome outcome;
    double resetBoundMs;  // from the last half (surprise) or the query
};

class SimcardRemoval : public ::testing::TestWithParam<RemovalCase> {
protected:
    void TearDown() override {
        if (IASIO* driver = host.driver.exchange(nullptr)) {
            driver->stop();
            driver->disposeBuffers();
            driver->Release();
        }
        if (comReady_) CoUninitialize();
    }

    bool comReady_ = false;
};

TEST_P(SimcardRemoval, TheHostIsToldToResetLetsGoAtOnceAndStreamsAgainWhenTheCardIsBack) {
    const RemovalCase& test = GetParam();
    if (GetModuleHandleW(kDll) != nullptr) {
        GTEST_SKIP() << "the driver is already loaded in this process: each case needs a process of its own";
    }
    const bool judgeTime = RealTimeHolds();
    if (!judgeTime) {
        printf("the time bounds are not judged: real time does not hold under qemu's emulation of i386\n");
    }
    // All the host knows of the card.
    SetEnvironmentVariableA("KORVEX_SIMCARD_REMOVE_AT", kRemoveAt);
    SetEnvironmentVariableA("KORVEX_SIMCARD_RETURN_AT", kReturnAt);
    SetEnvironmentVariableA("KORVEX_SIMCARD_REMOVAL", test.removal);
    const std::string eventsPath = BesideExecutable(std::string("simcard-removal-") + test.name + "-events.txt");
    SetEnvironmentVariableA("KORVEX_SIMCARD_EVENTS", eventsPath.c_str());

    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    comReady_ = true;
    CLSID clsid{};
    ASSERT_TRUE(korvex::simcard::FindDriverClass(korvex::simcard::kDriverKeyName, &clsid))
        << "HKLM\\SOFTWARE\\ASIO\\... not registered (the simcard_register fixture)";
    std::vector<ASIOBufferInfo> infos;

    // The host tries the driver once before it streams (a short test
    // stream); the card, its status and the DLL are there from then on, and
    // what the first stream made once for the process. The removal is timed
    // from this first start.
    // COM unloads the DLL when the host thread's apartment ends; the process
    // keeps it, as a host with other threads in COM would, so that the card
    // it simulates lives on.
    const HMODULE pinned = LoadLibraryW(kDll);
    ASSERT_NE(pinned, nullptr);
    RunOnHostThread([&] {
        IASIO* driver = korvex::simcard::CreateDriver(clsid, nullptr);
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        ASSERT_EQ(CreateAllBuffers(driver, &infos), ASE_OK);
        host.driver = driver;
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(WaitFor(host.callbacks, 3, 2000)) << "no stream";
        ASSERT_EQ(driver->stop(), ASE_OK);
        host.driver = nullptr;
        ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
        ASSERT_EQ(driver->Release(), 0u);
    });
    if (HasFatalFailure()) return;
    StatusView status;
    ASSERT_TRUE(status.Open()) << "the card published no status";
    // The simulated machine's thread that removes and returns the card is
    // there until the return; it is not the driver's.
    ASSERT_EQ(status->removalNs, 0u) << "the card went before the host streamed (raise the removal time)";
    ProcessCounts baseline = CountsNow();
    baseline.threads -= 1;
    const std::map<std::wstring, int> baselineByType = OpenHandlesByType();

    RunOnHostThread([&] {
        // Streaming when the card goes.
        MachineLateness lateness;
        host.driver = korvex::simcard::CreateDriver(clsid, nullptr);
        ASSERT_NE(host.driver.load(), nullptr);
        ASSERT_EQ(host.driver.load()->init(nullptr), ASIOTrue);
        ASSERT_EQ(CreateAllBuffers(host.driver.load(), &infos), ASE_OK);
        ASSERT_EQ(host.driver.load()->start(), ASE_OK);
        ASSERT_TRUE(WaitFor(host.callbacks, host.callbacks.load() + 10, 2000)) << "no stream before the removal";

        // Up to 4 s from the removal (which is due within seconds).
        const uint64_t latest = MonotonicNs() + 10'000'000'000ull;
        for (uint64_t now = MonotonicNs(); !host.resetRequested.load() && now < latest; now = MonotonicNs()) {
            if (status->removalNs != 0 && now > status->removalNs + 4'000'000'000ull) break;
            Sleep(1);
        }
        ASSERT_TRUE(host.resetRequested.load())
            << "no kAsioResetRequest within 4 s of the removal; the card's removal: outcome " << status->removalOutcome
            << ", files open at the query " << status->handlesOpenAtQuery;
        const uint64_t callbacksAtReset = host.callbacks.load();

        // What a host does on the request, from its main thread.
        IASIO* lost = host.driver.load();
        uint64_t at = MonotonicNs();
        EXPECT_EQ(lost->stop(), ASE_OK);
        const double stopMs = MsBetween(at, MonotonicNs());
        at = MonotonicNs();
        EXPECT_EQ(lost->disposeBuffers(), ASE_OK);
        const double disposeMs = MsBetween(at, MonotonicNs());
        host.driver = nullptr;
        at = MonotonicNs();
        EXPECT_EQ(lost->Release(), 0u);
        const double releaseMs = MsBetween(at, MonotonicNs());

        EXPECT_EQ(status->removalOutcome, static_cast<uint32_t>(test.outcome));
        EXPECT_NE(status->removalNs, 0u);
        double resetMs = 0;
        if (test.outcome == korvex::simcard::kQueryCompleted) {
            EXPECT_EQ(status->handlesOpenAtQuery, 0u) << "the driver kept its file open through the query";
            EXPECT_GE(status->queryAnsweredNs, status->removalNs);
            resetMs = MsBetween(status->removalNs, host.resetNs.load());
            printf("query to kAsioResetRequest %.1f ms; query answered after %.1f ms\n", resetMs,
                   MsBetween(status->removalNs, status->queryAnsweredNs));
        } else {
            resetMs = MsBetween(host.lastCallbackBeforeResetNs.load(), host.resetNs.load());
            printf("last half to kAsioResetRequest %.1f ms (the card removed %.1f ms after it)\n", resetMs,
                   MsBetween(host.lastCallbackBeforeResetNs.load(), status->removalNs));
        }
        printf("after the request: stop %.2f ms, disposeBuffers %.2f ms, Release %.2f ms\n", stopMs, disposeMs, releaseMs);

        // Open again until the card is back.
        IASIO* driver = nullptr;
        int tries = 0;
        std::string refusal;
        for (; tries < kReopenTries && driver == nullptr; ++tries) {
            driver = korvex::simcard::CreateDriver(clsid, nullptr);
            ASSERT_NE(driver, nullptr);
            if (driver->init(nullptr) == ASIOTrue) break;
            char message[128] = {};
            driver->getErrorMessage(message);
            refusal = message;
            EXPECT_EQ(driver->Release(), 0u);
            driver = nullptr;
            Sleep(kReopenIntervalMs);
        }
        ASSERT_NE(driver, nullptr) << "init failed " << kReopenTries << " times, the last with \"" << refusal << "\"";
        const uint64_t openedNs = MonotonicNs();
        host.driver = driver;
        EXPECT_EQ(status->cardGeneration, 1u);
        EXPECT_NE(status->returnNs, 0u);
        ASSERT_EQ(CreateAllBuffers(driver, &infos), ASE_OK);
        const uint64_t before = host.callbacks.load();
        host.firstCallbackNs = 0;
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(WaitFor(host.callbacks, before + 10, 2000)) << "no stream on the card that came back";
        const double againMs = MsBetween(status->returnNs, host.firstCallbackNs.load());
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        host.driver = nullptr;
        EXPECT_EQ(driver->Release(), 0u);
        const double lateMs = lateness.StopMs();
        printf("reopened on try %d (the last refusal \"%s\"), %.1f ms after the card was back; its first half %.1f ms "
               "after it; %llu callbacks before the request; the machine ran %.0f ms late meanwhile\n",
               tries + 1, refusal.c_str(), MsBetween(status->returnNs, openedNs), againMs,
               static_cast<unsigned long long>(callbacksAtReset), lateMs);
        EXPECT_EQ(host.resetRequests.load(), 1) << "the host was told more than once";
        EXPECT_FALSE(refusal.empty()) << "init succeeded on the first try: the card was never away";

        if (judgeTime) {
            EXPECT_LT(resetMs, test.resetBoundMs + lateMs);
            EXPECT_LT(stopMs, 50.0 + lateMs);
            EXPECT_LT(disposeMs, 50.0 + lateMs);
            EXPECT_LT(releaseMs, 50.0 + lateMs);
            // The host tries every 100 ms; the first half comes one half after the start.
            EXPECT_LT(againMs, 500.0 + lateMs);
        }
    });

    // Everything the driver held is back, and the DLL may go.
    const ProcessCounts now = SettleTo(baseline);
    printf("%s (baseline %s)\n", Describe(now).c_str(), Describe(baseline).c_str());
    EXPECT_EQ(now.threads, baseline.threads) << "a thread left running";
    EXPECT_TRUE(BackToBaselineButTheMachinesLocks(baselineByType));
    using CanUnload = HRESULT(STDAPICALLTYPE*)();
    auto canUnload = reinterpret_cast<CanUnload>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(kDll), "DllCanUnloadNow")));
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(canUnload(), S_OK);
    FreeLibrary(pinned);

    // What a person testing this host would read in the events file: the
    // removal, the driver letting go, the card back, the driver on it again,
    // its first half, and the summary, in that order and in time.
    std::string whole;
    const std::vector<EventLine> events = ReadEvents(eventsPath, &whole);
    printf("%s:\n%s", eventsPath.c_str(), whole.c_str());
    std::vector<const char*> expected;
    if (test.outcome == korvex::simcard::kQueryCompleted) {
        expected = {"first start of a stream", "removal: query-remove sent", "the driver closed its file on the card",
                    "every registration answered the query", "removed:"};
    } else {
        expected = {"first start of a stream", "removal: the card pulled without asking", "removed:",
                    "the driver closed its file on the card"};
    }
    for (const char* line : {"the driver looks for cards and finds none", "card back in the enumeration",
                             "the driver opened a file on the card that came back",
                             "the driver claimed the card that came back", "start on the card that came back",
                             "first half on the card that came back", "summary: "}) {
        expected.push_back(line);
    }
    size_t next = 0;
    size_t firstStart = events.size();
    for (size_t i = 0; i < events.size() && next < expected.size(); ++i) {
        if (events[i].text.rfind(expected[next], 0) != 0) continue;
        if (next == 0) firstStart = i;
        ++next;
    }
    EXPECT_EQ(next, expected.size()) << "not in the events file in order: \"" << expected[std::min(next, expected.size() - 1)]
                                     << "\"";
    for (size_t i = 1; i < events.size(); ++i) {
        if (i == firstStart) continue;  // the times count from the first start on
        EXPECT_GE(events[i].ms, events[i - 1].ms) << "the time went back at \"" << events[i].text << "\"";
    }
    size_t summaries = 0;
    for (const EventLine& line : events) summaries += line.text.rfind("summary: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(summaries, 1u);
    if (!events.empty()) {
        EXPECT_NE(events.back().text.find(test.outcome == korvex::simcard::kQueryCompleted ? "summary: query-remove; "
                                                                                           : "summary: surprise removal; "),
                  std::string::npos);
        EXPECT_NE(events.back().text.find("streaming again (first half)"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Removal, SimcardRemoval,
    ::testing::Values(RemovalCase{"Surprise", "surprise", korvex::simcard::kSurpriseRemoved, 500.0},
                      RemovalCase{"Query", "query", korvex::simcard::kQueryCompleted, 1000.0}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

}  // namespace
