/*
 * Runs one storm on a fresh simulated machine and checks the service after every step. Run builds
 * the machine, the sessions and a control panel, starts the service and records its baseline
 * handles. It then applies each step, waits for the panels to settle and calls Check. After that
 * it stops the service and, once the service is destroyed, looks for processes and handles left
 * behind. Apply and Remove update the shared Figures. Answers keeps a cursor so that each service
 * control is timed only once across Check and Stop.
 */
#include "tools/korvex-sim/testing/storm_run.h"

#include "platform/posix/machine/kernel_pnp.h"
#include "platform/posix/machine/kernel_sessions.h"
#include "sim/control_panel.h"
#include "sim/machine.h"
#include "sim/marked_window_program.h"
#include "sim/pnp.h"
#include "sim/service_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace korvex::storm {
namespace {

// Bounds of seconds pass in a twenty-fifth of that: a stop with a silent
// window costs a fifth of a second, and what the simulation itself costs (a
// process's image loaded, a thread scheduled late) stays far from any bound.
constexpr DWORD kTimeScale = 25;
// An Arrive step with this many cards present does nothing and is not counted among the ops.
constexpr size_t kMaxCards = 5;
// A SlowHolder, SilentHolder or Decoy step does nothing once three programs of its kind are alive.
constexpr size_t kMaxProgramsOfAKind = 3;

// Indexed by choice % 5 in the same order as the model names in storm_steps.cpp, so Describe names
// the model that Apply creates.
const sim::CardModel kModels[] = {sim::CardModel::Pico, sim::CardModel::Six, sim::CardModel::Duo0,
                                  sim::CardModel::Duo, sim::CardModel::Eight};

// Keeps ASCII characters as they are and turns every other wide character into '?'. For example,
// L"é1" becomes "?1".
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

class StormRun {
public:
    // settings is held by reference, so the caller's Settings must outlive this object.
    StormRun(const Settings& settings, Figures* figures) : settings_(settings), figures_(figures) {}

    std::optional<Failure> Run(const std::vector<Step>& steps) {
        sim::Machine machine;
        machine_ = &machine;
        machine.InstallService(settings_.serviceImage);
        kwin::SetTimeScale(kTimeScale);
        kwin::SetSessions({{0, L"Services", WTSDisconnected},
                           {1, L"Console", WTSActive, L"alice"},
                           {2, L"RDP-Tcp#0", WTSActive, L"bob"},
                           {3, L"RDP-Tcp#1", WTSActive, L"carol"}},
                          1);
        panels_ = std::make_unique<sim::ControlPanelProgram>();
        // Taken before the service starts, so Leftovers compares the machine against a state with
        // no service handles at all.
        const kwin::HandleCounts before = kwin::OpenHandles();
        std::optional<Failure> failure;
        {
            // The service lives in this inner scope. It is destroyed, and service_ cleared, before
            // the programs and panels go and before Leftovers looks for leaks.
            sim::ServiceProcess service;
            service_ = &service;
            if (!service.started() || !service.WaitForState(SERVICE_RUNNING, 10000)) {
                // Charged to step 0 although no step ran.
                failure = Failure{0, "the service did not reach RUNNING"};
            } else {
                // The baseline of other handles is taken before the fault is armed, so any handle
                // that a failing call leaves behind shows up as a difference.
                serviceOtherHandles_ = OtherHandles();
                ArmFault();
                for (size_t i = 0; i < steps.size() && !failure; ++i) {
                    if (settings_.verbose) std::printf("  %zu: %s\n", i + 1, Describe(steps[i]).c_str());
                    std::string problem = Apply(steps[i]);
                    // The programs the step started put their windows up
                    // before anything else happens, as a user's would.
                    if (problem.empty() && !panels_->WaitSettled()) problem = "a control panel did not come up";
                    if (problem.empty()) problem = Check();
                    if (!problem.empty()) failure = Failure{i, problem};
                }
                // Injected failures are cleared first, so the stop control itself runs without
                // them.
                kwin::ClearInjectedFailures();
                failure = Stop(steps.size(), std::move(failure));
            }
            service_ = nullptr;
        }
        programs_.clear();
        panels_.reset();
        // Leftovers runs only when no earlier failure was found. By then every program object has
        // been destroyed, so their processes can end.
        if (!failure) failure = Leftovers(steps.size(), before);
        machine_ = nullptr;
        return failure;
    }

private:
    void ArmFault() {
        if (settings_.failEvery.empty()) return;
        kwin::CountCallsOfImage(sim::ServiceImagePath());
        kwin::FailEveryCall(settings_.failEvery, ERROR_GEN_FAILURE);
    }

    std::optional<Failure> Stop(size_t end, std::optional<Failure> failure) {
        service_->Control(SERVICE_CONTROL_STOP);
        // An earlier failure takes precedence over a service that did not exit. When there is one,
        // the stop's statuses and late answers are not checked.
        if (!service_->WaitForExit(60000)) return failure ? failure : Failure{end, "the service did not stop"};
        if (failure) return failure;
        const auto statuses = service_->Statuses();
        if (statuses.empty() || statuses.back().dwCurrentState != SERVICE_STOPPED ||
            statuses.back().dwWin32ExitCode != NO_ERROR) {
            return Failure{end, "the stop did not end in SERVICE_STOPPED, exit code 0"};
        }
        // Also times the stop control and any control answered since the last Check.
        const std::string late = Answers();
        if (!late.empty()) return Failure{end, late};
        return std::nullopt;
    }

    std::optional<Failure> Leftovers(size_t end, const kwin::HandleCounts& before) const {
        // Waits up to 20000 ms for every simulated process to end.
        if (!kwin::WaitAllProcessesEnded(20000)) return Failure{end, "a process still runs"};
        for (const auto& record : kwin::ProcessHistory()) {
            if (record.invalidCloses != 0) {
                return Failure{end, Narrow(record.imagePath) + " closed " + std::to_string(record.invalidCloses) +
                                        " handles that were not open"};
            }
            // A process that was terminated is not blamed for handles it still held at exit.
            if (!record.terminated && record.handlesLeftAtExit != 0) {
                return Failure{end, Narrow(record.imagePath) + " left " + std::to_string(record.handlesLeftAtExit) +
                                        " handles open"};
            }
        }
        // Compares against the counts taken before the service started, so any handle still open
        // from the run counts as leaked.
        if (!(kwin::OpenHandles() == before)) return Failure{end, "handles leaked"};
        if (!kwin::DeviceNotificationRegistrations().empty()) return Failure{end, "device notifications left registered"};
        return std::nullopt;
    }

    sim::Card* Pick(unsigned choice) const {
        const auto cards = machine_->Cards();
        // Resolves a choice against the cards present now. For example, with 3 cards, choice 7
        // picks index 7 % 3 = 1. Returns nullptr when there are no cards.
        return cards.empty() ? nullptr : cards[choice % cards.size()];
    }

    void Control(DWORD control, DWORD eventType = 0) { service_->Control(control, eventType); }

    // Does the step; returns a broken rule seen while doing it.
    std::string Apply(const Step& step) {
        // Computed for every op, but only the session ops use it. For example, a = 4 gives session
        // 2, whose user becomes "user2" on logon.
        const DWORD session = SessionOf(step.a);
        switch (step.op) {
            case Op::Arrive:
            case Op::ArriveSlow: {
                if (machine_->Cards().size() >= kMaxCards) return {};
                const sim::CardConfig config{.model = kModels[step.a % 5], .streamingInterfaces = true};
                const sim::Card& card = step.op == Op::Arrive ? sim::ArriveCard(*machine_, config)
                                                              : sim::ArriveCardInterfaceByInterface(*machine_, config);
                // Recorded for good, so Check keeps verifying that the service holds nothing on a
                // card after it is gone.
                seen_.push_back(card.InstanceId());
                break;
            }
            case Op::Remove:
            case Op::Refuse:
            case Op::Surprise: {
                sim::Card* card = Pick(step.a);
                // With no card present the step does nothing and is not counted in the ops.
                if (card == nullptr) return {};
                const std::string problem = Remove(step.op, *card);
                if (!problem.empty()) return problem;
                break;
            }
            case Op::Logon:
                kwin::SetSessionUser(session, L"user" + std::to_wstring(session));
                Control(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGON);
                break;
            case Op::Logoff:
                kwin::SetSessionUser(session, L"");
                Control(SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGOFF);
                break;
            case Op::Connect:
                kwin::SetConsoleSession(session);
                Control(SERVICE_CONTROL_SESSIONCHANGE, WTS_CONSOLE_CONNECT);
                break;
            case Op::SlowHolder:
            case Op::SilentHolder:
            case Op::Decoy: {
                sim::Card* card = Pick(step.a);
                const auto kind = step.op == Op::SlowHolder     ? sim::MarkedWindowProgram::Slow
                                  : step.op == Op::SilentHolder ? sim::MarkedWindowProgram::Silent
                                                                : sim::MarkedWindowProgram::Decoy;
                size_t ofKind = 0;
                for (const auto& program : programs_) ofKind += program.program->kind() == kind;
                if (card == nullptr || ofKind >= kMaxProgramsOfAKind) return {};
                // The program marks a window in the session named by b and points at the card's
                // first interface. It is kept with the card's id so the program can be ended when
                // the card goes.
                programs_.push_back({std::make_unique<sim::MarkedWindowProgram>(kind, SessionOf(step.b),
                                                                                card->InstanceId(),
                                                                                card->InterfacePath(0)),
                                     card->InstanceId()});
                break;
            }
            case Op::Interrogate:
                Control(SERVICE_CONTROL_INTERROGATE);
                break;
            case Op::ClosePanels:
                // Resetting first ends the old panel program before its replacement starts.
                panels_.reset();
                panels_ = std::make_unique<sim::ControlPanelProgram>();
                break;
        }
        // Only steps that did something reach this line; every early return skips the count.
        ++figures_->ops[OpName(step.op)];
        return {};
    }

    std::string Remove(Op op, sim::Card& card) {
        const std::wstring id = card.InstanceId();
        // Counts the silent programs on this card that still hold it. These are the only holders a
        // removal may leave behind.
        int excused = 0;
        for (const auto& program : programs_) {
            excused += program.cardId == id && program.program->kind() == sim::MarkedWindowProgram::Silent &&
                       program.program->HoldsCard();
        }
        if (op == Op::Surprise) {
            sim::SurpriseRemoval(*machine_, card);
            ++figures_->surprises;
            // A card that vanished without warning takes its holding programs with it, as nothing
            // asked them to let go.
            EndProgramsOf(id);
            return {};
        }
        const kwin::RemovalResult result = sim::RequestRemoval(*machine_, card, op == Op::Refuse);
        if (op == Op::Refuse) {
            ++figures_->refused;
            return result.removed ? "a refused removal removed the card" : "";
        }
        ++figures_->granted;
        if (!result.removed) {
            // Windows refuses to remove a card that a program still holds
            // once everyone asked has answered: here only a program whose
            // window never answers may keep it.
            if (result.handlesOpenAtQuery > 0 && result.handlesOpenAtQuery <= excused && !result.vetoedByRecipient) {
                figures_->excusedHandles += result.handlesOpenAtQuery;
                return {};
            }
            return "a granted removal did not remove the card";
        }
        // For example, 2 handles still open with 1 silent holder fails. With 1 open it passes and
        // adds 1 to excusedHandles.
        if (result.handlesStillOpen > excused) {
            return "card " + Narrow(id) + " removed with " + std::to_string(result.handlesStillOpen) +
                   " handles open, " + std::to_string(excused) + " of them a program's whose window never answers";
        }
        figures_->excusedHandles += result.handlesStillOpen;
        EndProgramsOf(id);
        return {};
    }

    // The user closes the programs that marked a window for a card gone, so
    // that later steps can start others.
    void EndProgramsOf(const std::wstring& id) {
        // Destroying each MarkedWindow's unique_ptr ends its program.
        std::erase_if(programs_, [&](const MarkedWindow& program) { return program.cardId == id; });
    }

    // Handles of the service besides its cards' files and registrations.
    int OtherHandles() const {
        int other = 0;
        for (const auto& handle : kwin::OpenHandlesOf(service_->processId())) {
            // Counts every handle of the service's process except device files and device
            // notifications, which Check verifies per card.
            other += handle.type != "device file" && handle.type != "device notification";
        }
        return other;
    }

    // The controls answered since the last look; a broken bound.
    std::string Answers() {
        const auto controls = kwin::ServiceControls(service_->processId());
        // answersChecked_ persists between calls, so each control is counted and timed only once.
        for (; answersChecked_ < controls.size(); ++answersChecked_) {
            const auto& control = controls[answersChecked_];
            ++figures_->controls;
            // An answeredAt of zero means the control has no answer recorded.
            if (control.answeredAt == 0) return "control " + std::to_string(control.control) + " never answered";
            const ULONGLONG took = control.answeredAt - control.sentAt;
            // Measured in machine milliseconds, from when the control was sent to when it was
            // answered.
            figures_->longestAnswer = std::max(figures_->longestAnswer, took);
            if (control.timedOut) {
                return "control " + std::to_string(control.control) + " (event 0x" + std::to_string(control.eventType) +
                       ") answered in " + std::to_string(took) + " ms";
            }
        }
        return {};
    }

    // What must hold between steps.
    std::string Check() {
        std::string late = Answers();
        if (!late.empty()) return late;
        const DWORD pid = service_->processId();
        // The files and handle registrations of the service's process, keyed by device instance
        // id. operator[] yields 0 for a card with none.
        std::map<std::wstring, int> files, watches;
        for (const auto& handle : kwin::OpenHandlesOf(pid)) {
            if (handle.type == "device file") ++files[handle.deviceInstanceId];
        }
        int interfaceRegistrations = 0;
        for (const auto& registration : kwin::DeviceNotificationRegistrations()) {
            if (registration.processId != pid) continue;
            if (registration.deviceType == DBT_DEVTYP_HANDLE) ++watches[registration.instanceId];
            interfaceRegistrations += registration.deviceType == DBT_DEVTYP_DEVICEINTERFACE;
        }
        // The service must hold exactly one interface registration at every check: 0 fails, and so
        // does 2.
        if (interfaceRegistrations != 1) {
            return "the service has " + std::to_string(interfaceRegistrations) + " interface registrations";
        }
        std::vector<std::wstring> present;
        for (const sim::Card* card : machine_->Cards()) present.push_back(card->InstanceId());
        for (const auto& id : seen_) {
            const bool here = std::find(present.begin(), present.end(), id) != present.end();
            // Each card ever seen must have exactly one file and one handle registration while
            // present, and zero of each once gone.
            const int expected = here ? 1 : 0;
            if (files[id] != expected || watches[id] != expected) {
                return "card " + Narrow(id) + (here ? " present" : " gone") + ": the service holds " +
                       std::to_string(files[id]) + " files and " + std::to_string(watches[id]) +
                       " registrations on it";
            }
        }
        // The pass for a card gone without warning runs after the event was
        // answered: what it holds goes when it ends (within its bound).
        int other = OtherHandles();
        // Polls every millisecond for up to 20 real seconds, waiting for the pass that follows a
        // surprise removal to release its handles.
        const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (other != serviceOtherHandles_ && std::chrono::steady_clock::now() < settled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            other = OtherHandles();
        }
        if (other != serviceOtherHandles_) {
            return "the service holds " + std::to_string(other) + " other handles, " +
                   std::to_string(serviceOtherHandles_) + " after its start";
        }
        const auto statuses = service_->Statuses();
        // The last status reported must be RUNNING; a service that never reported any status fails
        // too.
        if (statuses.empty() || statuses.back().dwCurrentState != SERVICE_RUNNING) return "the service is not running";
        return {};
    }

    struct MarkedWindow {
        std::unique_ptr<sim::MarkedWindowProgram> program;
        std::wstring cardId;
    };

    const Settings& settings_;
    Figures* figures_;
    // machine_ and service_ point at locals of Run and are valid only while it runs.
    sim::Machine* machine_ = nullptr;
    sim::ServiceProcess* service_ = nullptr;
    std::unique_ptr<sim::ControlPanelProgram> panels_;
    std::vector<MarkedWindow> programs_;
    std::vector<std::wstring> seen_;
    // The service's other handles once running, before any step or injected fault.
    int serviceOtherHandles_ = 0;
    // The index of the next control in the service's control list that Answers has not yet looked
    // at.
    size_t answersChecked_ = 0;
};

}  // namespace

std::optional<Failure> Run(const std::vector<Step>& steps, const Settings& settings, Figures* figures) {
    // Each call builds a fresh StormRun, so no state carries over from one run to the next.
    StormRun run(settings, figures);
    return run.Run(steps);
}

}  // namespace korvex::storm
