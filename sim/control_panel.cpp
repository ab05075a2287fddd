/*
 * Runs the control panel's program on the simulated machine and keeps a record of each panel for
 * the test side. Each panel process runs PanelMain on its own thread and registers a Panel in the
 * shared Registry before doing anything else. Then it opens the card, puts up its window and runs
 * its message loop. The test side reads snapshots of the records and waits on the registry's
 * condition variable, which every change to a record notifies. CloseAll sets the registry's
 * closing flag and posts quit to each panel's thread. The panel then closes its handle and window
 * and marks itself ended.
 */
#include "sim/control_panel.h"

#include "platform/win32.h"
#include "sim/service_process.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <cwctype>

namespace sim {
namespace {

// The Panel is shared between the registry and the panel's own thread. Its record is read and
// written under the registry's mutex.
struct Panel {
    ControlPanelRecord record;
    HANDLE card = INVALID_HANDLE_VALUE;  // touched only by the panel's own thread
    UINT forceCloseMessage = 0;
    bool quitPosted = false;  // guarded by the registry's mutex
};

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Panel>> panels;
    bool closing = false;
};
Registry& ThePanels() {
    static auto* registry = new Registry;  // never destroyed: panel threads may outlive main
    return *registry;
}

// A shared_ptr is returned so the panel stays valid after the lock is released.
std::shared_ptr<Panel> FindByWindow(HWND window) {
    Registry& registry = ThePanels();
    std::lock_guard lock(registry.mutex);
    for (const auto& panel : registry.panels) {
        if (panel->record.window == window) return panel;
    }
    return nullptr;
}

// The card's first present KSCATEGORY_AUDIO interface, found by its instance ID.
HANDLE OpenCard(const WCHAR* instanceId) {
    HANDLE file = INVALID_HANDLE_VALUE;
    // Filtering by instance ID together with DIGCF_PRESENT leaves out the disabled stale
    // interfaces, so index 0 is the card's first present one.
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, instanceId, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return file;
    SP_DEVICE_INTERFACE_DATA interfaceData;
    std::memset(&interfaceData, 0, sizeof(interfaceData));
    interfaceData.cbSize = sizeof(interfaceData);
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &interfaceData)) {
        DWORD detailBytes = 0;
        // This first call only learns the size and is expected to fail.
        SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &detailBytes, nullptr);
        if (detailBytes > offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) {
            // The extra zeroed WCHAR from calloc terminates DevicePath even if the reported size
            // leaves no room for it.
            auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::calloc(1, detailBytes + sizeof(WCHAR)));
            if (detail) {
                // cbSize must be the fixed size of the structure, not the size of the allocation.
                detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
                if (SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, detailBytes, nullptr, nullptr)) {
                    file = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
                }
                std::free(detail);
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return file;
}

// Other messages are dropped, returning 0 without default handling. The handle is closed before
// the record is updated and before the procedure returns, so whoever sent ForceClose gets its
// answer with the handle already closed. The card handle needs no lock because only this thread
// touches it.
LRESULT PanelProcedure(HWND window, UINT message, WPARAM, LPARAM) {
    auto panel = FindByWindow(window);
    if (!panel || message != panel->forceCloseMessage) return 0;
    const bool hadCard = panel->card != INVALID_HANDLE_VALUE;
    if (hadCard) {
        CloseHandle(panel->card);
        panel->card = INVALID_HANDLE_VALUE;
    }
    Registry& registry = ThePanels();
    std::lock_guard lock(registry.mutex);
    ++panel->record.forceCloseMessages;
    if (hadCard) panel->record.cardClosedOnForceClose = true;
    registry.changed.notify_all();
    return 0;
}

// The comparison is case-insensitive, one character at a time, so a path of any other length never
// matches.
bool IsControlPanelImage(const std::wstring& path) {
    const std::wstring expected = ControlPanelImagePath();
    if (path.size() != expected.size()) return false;
    for (size_t i = 0; i < path.size(); ++i) {
        if (std::towlower(path[i]) != std::towlower(expected[i])) return false;
    }
    return true;
}

// A process the kernel does not know yields a default record.
kwin::ProcessRecord OwnRecord() { return kwin::ProcessRecordOf(GetCurrentProcessId()).value_or(kwin::ProcessRecord{}); }

int PanelMain(int argc, WCHAR** argv) {
    auto panel = std::make_shared<Panel>();
    const kwin::ProcessRecord self = OwnRecord();
    panel->record.processId = self.processId;
    panel->record.threadId = GetCurrentThreadId();
    panel->record.commandLine = argc > 0 ? argv[0] : L"";
    panel->record.sessionId = self.sessionId;
    panel->record.desktop = self.desktop;
    panel->record.user = self.user;
    panel->record.privileges = self.privileges;
    for (const auto& variable : self.environment) {
        // The prefix "USERNAME=" is 9 characters long, and if there are several such variables,
        // the last one wins.
        if (variable.rfind(L"USERNAME=", 0) == 0) panel->record.userName = variable.substr(9);
    }
    Registry& registry = ThePanels();
    {
        std::lock_guard lock(registry.mutex);
        // The panel registers before anything else, so that CloseAll can see it. If closing has
        // already begun, it ends at once without opening the card or making a window.
        registry.panels.push_back(panel);
        if (registry.closing) {
            panel->record.ended = true;
            registry.changed.notify_all();
            return 0;
        }
    }
    const std::wstring& instanceId = panel->record.commandLine;
    panel->forceCloseMessage = RegisterWindowMessageW(L"ForceClose");
    panel->card = OpenCard(instanceId.c_str());
    HWND window = kwin::CreateTestWindow(self.sessionId, self.desktop, PanelProcedure);
    if (window) SetPropW(window, instanceId.c_str(), reinterpret_cast<HANDLE>(1));
    {
        std::lock_guard lock(registry.mutex);
        // cardOpened and the window are published together, so a waiter that sees the window also
        // sees whether the card was opened.
        panel->record.cardOpened = panel->card != INVALID_HANDLE_VALUE;
        panel->record.window = window;
        registry.changed.notify_all();
    }
    kwin::RunMessageLoop();
    // The window and the handle are released before the panel is marked ended, so an ended panel
    // holds neither.
    if (window) {
        RemovePropW(window, instanceId.c_str());
        kwin::DestroyTestWindow(window);
    }
    if (panel->card != INVALID_HANDLE_VALUE) CloseHandle(panel->card);
    panel->card = INVALID_HANDLE_VALUE;
    std::lock_guard lock(registry.mutex);
    panel->record.ended = true;
    registry.changed.notify_all();
    return 0;
}

}  // namespace

// Records of an earlier installation are dropped, and closing is cleared so that new panels run.
ControlPanelProgram::ControlPanelProgram() {
    {
        Registry& registry = ThePanels();
        std::lock_guard lock(registry.mutex);
        registry.panels.clear();
        registry.closing = false;
    }
    kwin::RegisterProgram(ControlPanelImagePath(), [] { return kwin::ProcessEntry(PanelMain); });
}

ControlPanelProgram::~ControlPanelProgram() { CloseAll(); }

// A panel process with no record yet, started but not registered, keeps the machine unsettled. The
// check is polled every millisecond.
bool ControlPanelProgram::WaitSettled(DWORD milliseconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        bool settled = true;
        const std::vector<ControlPanelRecord> panels = Panels();
        for (const auto& process : kwin::RunningProcesses()) {
            if (!IsControlPanelImage(process.imagePath)) continue;
            bool up = false;
            for (const auto& panel : panels) {
                up = up || (panel.processId == process.processId && (panel.window != nullptr || panel.ended));
            }
            settled = settled && up;
        }
        if (settled) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<ControlPanelRecord> ControlPanelProgram::Panels() const {
    Registry& registry = ThePanels();
    std::lock_guard lock(registry.mutex);
    std::vector<ControlPanelRecord> records;
    for (const auto& panel : registry.panels) records.push_back(panel->record);
    return records;
}

bool ControlPanelProgram::WaitForWindows(size_t count, DWORD milliseconds) const {
    Registry& registry = ThePanels();
    std::unique_lock lock(registry.mutex);
    return registry.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        size_t up = 0;
        // A window stays in the record after its panel ends, so panels that have already ended
        // still count.
        for (const auto& panel : registry.panels) up += panel->record.window != nullptr;
        return up >= count;
    });
}

bool ControlPanelProgram::CloseAll(DWORD milliseconds) {
    Registry& registry = ThePanels();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    {
        std::lock_guard lock(registry.mutex);
        // Closing is set first, so a panel that registers later ends by itself.
        registry.closing = true;
    }
    // A panel may still be on its way: started, but not yet registered.
    for (;;) {
        {
            std::lock_guard lock(registry.mutex);
            for (const auto& panel : registry.panels) {
                if (panel->record.ended || panel->quitPosted) continue;
                // Quit is posted only once per panel. Success is judged by whether any process
                // with the panel's image is still running, not by the ended flags.
                kwin::PostQuit(panel->record.threadId);
                panel->quitPosted = true;
            }
        }
        bool running = false;
        for (const auto& process : kwin::RunningProcesses()) running = running || IsControlPanelImage(process.imagePath);
        if (!running) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace sim
