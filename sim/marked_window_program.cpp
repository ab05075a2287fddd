/*
 * Runs each program on its own thread. The constructor starts Body and blocks until the card is
 * opened and the window put up. The destructor wakes the thread by kind, either releasing a Silent
 * one's promise or posting quit to the others' message loop, then joins it. Body, the window
 * procedure and HoldsCard share the card handle as an atomic; whichever side exchanges it out
 * first closes it, so it is closed once.
 */
#include "sim/marked_window_program.h"

#include "platform/posix/machine/kernel_sessions.h"

namespace sim {
namespace {

// The window's own property that leads its procedure back to the program.
constexpr wchar_t kProgramProperty[] = L"MarkedWindowProgram";

}  // namespace

MarkedWindowProgram::MarkedWindowProgram(Kind kind, DWORD sessionId, const std::wstring& instanceId,
                                         const std::wstring& cardPath)
    : kind_(kind) {
    auto up = ready_.get_future();
    thread_ = std::thread([this, sessionId, instanceId, cardPath] { Body(sessionId, instanceId, cardPath); });
    // Blocking here ensures threadId_, window_ and card_ are set before the constructor returns,
    // so the destructor's PostQuit has a thread to reach.
    up.wait();
}

MarkedWindowProgram::~MarkedWindowProgram() {
    if (kind_ == Silent) {
        released_.set_value();
    } else {
        kwin::PostQuit(threadId_);
    }
    thread_.join();
}

void MarkedWindowProgram::Body(DWORD sessionId, const std::wstring& instanceId, const std::wstring& cardPath) {
    threadId_ = GetCurrentThreadId();
    if (kind_ != Decoy) {
        card_ = CreateFileW(cardPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    }
    window_ = kwin::CreateTestWindow(sessionId, L"WinSta0\\Default", kind_ == Slow ? &Procedure : nullptr);
    if (window_) {
        // The first property lets the static Procedure find its object; the second, named by the
        // instance ID with value 1, is the mark.
        SetPropW(window_, kProgramProperty, reinterpret_cast<HANDLE>(this));
        SetPropW(window_, instanceId.c_str(), reinterpret_cast<HANDLE>(1));
    }
    auto released = released_.get_future();
    ready_.set_value();
    if (kind_ == Silent) {
        released.wait();
    } else {
        kwin::RunMessageLoop();
    }
    if (window_) kwin::DestroyTestWindow(window_);
    const HANDLE card = card_.exchange(INVALID_HANDLE_VALUE);
    if (card != INVALID_HANDLE_VALUE) CloseHandle(card);
}

LRESULT MarkedWindowProgram::Procedure(HWND window, UINT message, WPARAM, LPARAM) {
    // Only a Slow program gets this procedure, and it ignores every other message.
    if (message != RegisterWindowMessageW(L"ForceClose")) return 0;
    auto* program = reinterpret_cast<MarkedWindowProgram*>(GetPropW(window, kProgramProperty));
    if (program == nullptr) return 0;
    Sleep(kSlowAnswerMs);
    const HANDLE card = program->card_.exchange(INVALID_HANDLE_VALUE);
    if (card != INVALID_HANDLE_VALUE) CloseHandle(card);
    return 0;
}

int MarkedWindowProgram::Asked() const {
    int asked = 0;
    // Counts entries in kwin's whole delivered-message log that were addressed to this window.
    for (const auto& message : kwin::DeliveredMessages()) asked += message.window == window_;
    return asked;
}

}  // namespace sim
