/*
 * Runs a scenario once in a child process with no failure injected, reads back which kernel calls
 * it made and how often, then reruns it in a fresh child once for each counted call with just that
 * call failed. A child runs RunScenario, which brackets the scenario's body between Run::Begin and
 * Run::End and writes a line-based text report. The parent turns that report into a RunResult with
 * Parse. Sweep gathers one PointResult per injected call, and SummaryLine condenses them. Release
 * calls are counted but never failed.
 */
#include "tests/sweep/fault_sweep.h"

#include "platform/posix/machine/kernel.h"
#include "sim/child_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace sweep {
namespace {

// Win32 and SetupAPI error codes used in PlausibleError's table, given by value.
constexpr DWORD kErrorNoSystemResources = 1450;
constexpr DWORD kErrorNoSuchDevinst = 0xE000020B;
constexpr DWORD kErrorInvalidTaskName = 1550;

// Keeps each problem or detail on one line, since Parse reads the report line by line and a
// newline would split an entry.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// The child's side: runs the scenario and says what it found.
std::string RunScenario(const Scenario& scenario, const Point* point) {
    Run run(point);
    scenario.body(run);
    run.End();  // in case the scenario returned early
    // The report has one "fired 0|1" line, one "problem TEXT" line per failed Check, and one "call
    // NAME COUNT" line per counted function, in the order CountedCalls gives them.
    std::ostringstream result;
    result << "fired " << (run.fired() ? 1 : 0) << '\n';
    for (const std::string& problem : run.problems()) result << "problem " << OneLine(problem) << '\n';
    for (const kwin::CallCount& count : kwin::CountedCalls()) {
        result << "call " << count.function << ' ' << count.calls << '\n';
    }
    return result.str();
}

void Parse(const std::string& text, RunResult* result) {
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> problems;
    while (std::getline(lines, line)) {
        if (line.rfind("fired ", 0) == 0) {
            // Any fired line other than exactly "fired 1" leaves fired false.
            result->fired = line == "fired 1";
        } else if (line.rfind("problem ", 0) == 0) {
            problems.push_back(line.substr(8));
        } else if (line.rfind("call ", 0) == 0) {
            // Function names may hold spaces, so the count is taken after the last space: "call
            // operator new 4" gives the name "operator new" (from index 5, 12 characters) and the
            // count 4.
            const size_t space = line.rfind(' ');
            result->calls.emplace_back(line.substr(5, space - 5), std::atoi(line.c_str() + space + 1));
        }
    }
    // Problems are joined with "; ", so a detail such as "a; b" comes from two failed checks.
    for (size_t i = 0; i < problems.size(); ++i) result->detail += (i ? "; " : "") + problems[i];
    // Parse runs after the outcome is set to Survived, so any recorded problem demotes a finished
    // run to Broken.
    if (!problems.empty()) result->outcome = Outcome::Broken;
}

// Small codes in decimal, as Windows documents them; the SetupAPI ones in hex.
std::string ErrorText(DWORD error) {
    char text[16];
    // Codes above 0xFFFF print as eight hex digits, so 0xE000020B prints as "0xE000020B" and 1450
    // prints as "1450".
    std::snprintf(text, sizeof text, error > 0xFFFF ? "0x%08lX" : "%lu", static_cast<unsigned long>(error));
    return text;
}

// Whether the child lived to say what it saw (and so whether its point came).
bool Reported(const RunResult& result) {
    // A crashed, hung or sanitizer-stopped child wrote no report, so its fired flag stays false
    // without meaning the point was missed.
    return result.outcome == Outcome::Survived || result.outcome == Outcome::Broken;
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Survived: return "survived";
        case Outcome::Broken: return "invariant broken";
        case Outcome::Crashed: return "crashed";
        case Outcome::Sanitizer: return "sanitizer report";
        case Outcome::Hung: return "hung";
    }
    return "?";
}

// A second call does nothing. The first call clears leftover injections and starts counting, then
// arms the failure of the point's call-th call of its function.
void Run::Begin() {
    if (began_) return;
    began_ = true;
    kwin::ClearInjectedFailures();
    kwin::StartCountingCalls();
    if (point_ != nullptr) kwin::FailCall(point_->function, point_->call, point_->error);
}

void Run::End() {
    // This runs only once and only after Begin, so the fallback call in RunScenario is harmless
    // when the scenario already ended the run.
    if (!began_ || ended_) return;
    ended_ = true;
    // The point counts as reached when its armed failure was used up; a run without a point never
    // fires.
    fired_ = point_ != nullptr && kwin::PendingInjectedFailures() == 0;
    kwin::ClearInjectedFailures();
    kwin::StopCountingCalls();
}

// Returns the condition so callers can skip checks that depend on it, as in `if (!run.Check(...))
// return;`.
bool Run::Check(bool holds, const std::string& what) {
    if (!holds) problems_.push_back(what);
    return holds;
}

DWORD PlausibleError(const std::string& function) {
    static const std::map<std::string, DWORD> kErrors = {
        // Creating kernel objects: the system is out of them.
        {"CreateEventW", kErrorNoSystemResources},
        {"CreateThread", ERROR_NOT_ENOUGH_MEMORY},
        // Calls on a handle fail only for a handle that is not (or no longer) valid.
        {"SetEvent", ERROR_INVALID_HANDLE},
        {"ResetEvent", ERROR_INVALID_HANDLE},
        {"WaitForSingleObject", ERROR_INVALID_HANDLE},
        {"WaitForMultipleObjects", ERROR_INVALID_HANDLE},
        {"ResumeThread", ERROR_INVALID_HANDLE},
        {"GetExitCodeThread", ERROR_INVALID_HANDLE},
        {"SetThreadPriority", ERROR_ACCESS_DENIED},
        {"TerminateThread", ERROR_ACCESS_DENIED},
        // Device enumeration: the device went away in between.
        {"SetupDiGetClassDevsW", ERROR_NOT_ENOUGH_MEMORY},
        {"SetupDiEnumDeviceInfo", ERROR_NO_MORE_ITEMS},
        {"SetupDiEnumDeviceInterfaces", ERROR_NO_MORE_ITEMS},
        {"SetupDiGetDeviceRegistryPropertyW", kErrorNoSuchDevinst},
        {"SetupDiGetDeviceInstanceIdW", kErrorNoSuchDevinst},
        {"SetupDiGetDeviceInterfaceDetailW", kErrorNoSuchDevinst},
        // The card: held by another program, or not answering.
        {"CreateFileW", ERROR_ACCESS_DENIED},
        {"DeviceIoControl", ERROR_GEN_FAILURE},
        // Modules.
        {"LoadLibraryW", ERROR_MOD_NOT_FOUND},
        {"GetModuleHandleW", ERROR_MOD_NOT_FOUND},
        {"GetModuleHandleExW", ERROR_MOD_NOT_FOUND},
        {"GetProcAddress", ERROR_PROC_NOT_FOUND},
        {"AvSetMmThreadCharacteristicsW", kErrorInvalidTaskName},
        // The heap is exhausted: a null result, no error code.
        {"operator new", 0},
    };
    const auto found = kErrors.find(function);
    // Functions not listed fail with ERROR_NOT_ENOUGH_MEMORY; "operator new" gets 0 because its
    // failure is a null result.
    return found != kErrors.end() ? found->second : ERROR_NOT_ENOUGH_MEMORY;
}

// Release calls are counted but never failed; Sweep lists them in the report's skipped entries
// instead.
bool IsReleaseCall(const std::string& function) {
    static const char* const kReleases[] = {
        "CloseHandle",         "FreeLibrary",           "timeEndPeriod",          "AvRevertMmThreadCharacteristics",
        "SetupDiDestroyDeviceInfoList", "DeregisterEventSource", "UnregisterDeviceNotification",
        "CloseWindowStation",  "CloseDesktop",
    };
    for (const char* release : kReleases) {
        if (function == release) return true;
    }
    return false;
}

RunResult RunIsolated(const Scenario& scenario, const Point* point, const Options& options) {
    // The child is given options.runTimeoutMs before it counts as hung.
    const sim::ChildRun child = sim::RunInChild([&] { return RunScenario(scenario, point); }, options.runTimeoutMs);
    RunResult result;
    result.milliseconds = child.milliseconds;
    switch (child.ending) {
        // Only a finished child has a report to parse; the other endings keep the child's own
        // one-line detail.
        case sim::ChildEnding::Finished:
            result.outcome = Outcome::Survived;
            Parse(child.report, &result);
            break;
        case sim::ChildEnding::Hung: result.outcome = Outcome::Hung; break;
        case sim::ChildEnding::Sanitizer: result.outcome = Outcome::Sanitizer; break;
        case sim::ChildEnding::Crashed: result.outcome = Outcome::Crashed; break;
    }
    if (child.ending != sim::ChildEnding::Finished) result.detail = OneLine(child.detail);
    return result;
}

int ScenarioReport::survived() const {
    int count = 0;
    // Each bool adds 0 or 1.
    for (const PointResult& point : points) count += point.result.outcome == Outcome::Survived;
    return count;
}

int ScenarioReport::fired() const {
    int count = 0;
    for (const PointResult& point : points) count += point.result.fired;
    return count;
}

bool ScenarioReport::ok() const {
    // A report with no points is still ok when the clean run survived.
    return clean.outcome == Outcome::Survived && survived() == static_cast<int>(points.size());
}

ScenarioReport Sweep(const Scenario& scenario, const Options& options, FILE* log) {
    ScenarioReport report;
    report.name = scenario.name;
    report.clean = RunIsolated(scenario, nullptr, options);
    // Without a surviving clean run there are no call counts to sweep, so the report returns with
    // no points.
    if (report.clean.outcome != Outcome::Survived) {
        if (log) {
            std::fprintf(log, "  %s: the run without failures did not survive: %s: %s\n", scenario.name.c_str(),
                         OutcomeName(report.clean.outcome), report.clean.detail.c_str());
        }
        return report;
    }
    // Points follow the clean run's counts, so CreateEventW×3 yields CreateEventW calls 1, 2 and
    // 3, each in its own child.
    for (const auto& [function, calls] : report.clean.calls) {
        if (IsReleaseCall(function)) {
            report.skipped.emplace_back(function, calls);
            continue;
        }
        // With a non-empty only list, any function not on it is neither injected nor listed as
        // skipped.
        if (!options.only.empty() && std::find(options.only.begin(), options.only.end(), function) == options.only.end()) {
            continue;
        }
        for (int n = 1; n <= calls; ++n) {
            PointResult point{{function, n, PlausibleError(function)}, {}};
            point.result = RunIsolated(scenario, &point.point, options);
            report.points.push_back(point);
            const bool survived = point.result.outcome == Outcome::Survived;
            // Only points that did not survive are logged unless verbose. ", not reached" marks a
            // child that reported but never consumed its failure.
            if (log && (!survived || options.verbose)) {
                std::fprintf(log, "  %s: %s call %d (error %s)%s: %s%s%s (%.0f ms)\n", scenario.name.c_str(),
                             function.c_str(), n, ErrorText(point.point.error).c_str(),
                             Reported(point.result) && !point.result.fired ? ", not reached" : "",
                             OutcomeName(point.result.outcome),
                             point.result.detail.empty() ? "" : ": ", point.result.detail.c_str(),
                             point.result.milliseconds);
                // Flushing keeps the log current while later children run, possibly for as long as
                // the timeout.
                std::fflush(log);
            }
        }
    }
    return report;
}

std::string SummaryLine(const ScenarioReport& report) {
    std::string line = report.name + ": ";
    if (report.clean.outcome != Outcome::Survived) {
        return line + "the run without failures did not survive (" + OutcomeName(report.clean.outcome) + ": " +
               report.clean.detail + ")";
    }
    std::map<std::string, int> perFunction;
    std::vector<std::string> order;
    for (const PointResult& point : report.points) {
        // The map counts points per function while order keeps first appearance, giving
        // "CreateEventW×3 SetEvent×2" rather than alphabetical order.
        if (perFunction[point.point.function]++ == 0) order.push_back(point.point.function);
    }
    line += std::to_string(report.points.size()) + " failure points injected (" + std::to_string(report.fired()) +
            " reached), " + std::to_string(report.survived()) + " survived; " + std::to_string(order.size()) +
            " functions:";
    for (const std::string& function : order) line += " " + function + "×" + std::to_string(perFunction[function]);
    if (!report.skipped.empty()) {
        line += "; release calls counted, not injected:";
        for (const auto& [function, calls] : report.skipped) line += " " + function + "×" + std::to_string(calls);
    }
    char cost[64];
    std::snprintf(cost, sizeof cost, "; clean run %.0f ms", report.clean.milliseconds);
    return line + cost;
}

}  // namespace sweep
