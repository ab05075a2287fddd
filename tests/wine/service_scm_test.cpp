// KorvexS.exe in the service control manager: started by hand from a console
// it ends with exit code 0; installed as an own-process service it starts,
// answers interrogation, stops on request and is removed again.
//
//   service_scm_test [path\to\KorvexS.exe]   (default: beside the program)
#include "service/launch.h"
#include "tests/wine/module_path.h"
#include "tests/wine/installed_service.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using korvex::wine_test::Handle;
using korvex::wine_test::InstalledServiceTest;
using korvex::wine_test::Narrow;
using korvex::wine_test::WaitForState;

std::wstring exePath;

// Not "KorvexS": an installed product in the same prefix may own that name.
// The program serves whichever own-process service it is started as.
constexpr wchar_t kServiceName[] = L"KorvexSTest";

constexpr DWORD kAcceptStopAndSessionChange = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE;

TEST(ServiceProgram, StartedFromAConsoleEndsWithExitCodeZero) {
    std::wstring commandLine = L"\"" + exePath + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(exePath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process))
        << Narrow(exePath) << ": error " << GetLastError();
    Handle processHandle(process.hProcess);
    Handle threadHandle(process.hThread);

    // The dispatcher call fails only after some seconds under Wine.
    DWORD waited = WaitForSingleObject(process.hProcess, 90000);
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, 5000);
        FAIL() << "still running after 90 s";
    }
    DWORD exitCode = 1234;
    ASSERT_TRUE(GetExitCodeProcess(process.hProcess, &exitCode));
    EXPECT_EQ(exitCode, 0u);
}

class InstalledService : public InstalledServiceTest {
protected:
    InstalledService() : InstalledServiceTest(kServiceName, exePath) {}
};

TEST_F(InstalledService, StartsAnswersInterrogationStopsAndIsDeleted) {
    ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << "StartServiceW: error " << GetLastError();

    SERVICE_STATUS status = {};
    ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING, 30000, status))
        << "state " << status.dwCurrentState << ", exit code " << status.dwWin32ExitCode;
    EXPECT_EQ(status.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(status.dwControlsAccepted, kAcceptStopAndSessionChange);
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
    EXPECT_EQ(status.dwCheckPoint, 0u);
    EXPECT_EQ(status.dwWaitHint, 0u);

    SERVICE_STATUS_PROCESS processStatus = {};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                     reinterpret_cast<BYTE*>(&processStatus), sizeof(processStatus), &needed));
    Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processStatus.dwProcessId));
    EXPECT_NE(process.get(), nullptr) << "OpenProcess " << processStatus.dwProcessId << ": error " << GetLastError();

    // The handler answers and re-reports the running state.
    SERVICE_STATUS answered = {};
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &answered))
        << "interrogate: error " << GetLastError();
    EXPECT_EQ(answered.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(answered.dwControlsAccepted, kAcceptStopAndSessionChange);
    ASSERT_TRUE(QueryServiceStatus(service.get(), &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status.dwCheckPoint, 0u);
    EXPECT_EQ(status.dwWaitHint, 0u);

    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answered)) << "stop: error " << GetLastError();
    EXPECT_TRUE(answered.dwCurrentState == SERVICE_STOP_PENDING || answered.dwCurrentState == SERVICE_STOPPED)
        << "state " << answered.dwCurrentState;
    ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED, 30000, status)) << "state " << status.dwCurrentState;
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));

    // The dispatcher returns and the process ends with 0.
    if (process.get()) {
        ASSERT_EQ(WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0) << "the service process did not end";
        DWORD exitCode = 1234;
        ASSERT_TRUE(GetExitCodeProcess(process.get(), &exitCode));
        EXPECT_EQ(exitCode, 0u);
    }

    ASSERT_TRUE(DeleteService(service.get())) << "DeleteService: error " << GetLastError();
    service.Reset();
    // The manager removes a deleted service once no handle refers to it.
    DWORD error = NO_ERROR;
    DWORD start = GetTickCount();
    for (;;) {
        SC_HANDLE reopened = OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS);
        error = GetLastError();
        if (!reopened) break;
        CloseServiceHandle(reopened);
        if (GetTickCount() - start > 10000) break;
        Sleep(50);
    }
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

// Every status a poller saw, in order, with when it was first seen.
struct SeenStatus {
    SERVICE_STATUS status;
    DWORD atMs;  // since the stop was asked
};

// A stop asked of a running service: answered at once with STOP_PENDING and
// a wait hint long enough for a force-close pass held up by windows that
// never answer, every pending report keeping a wait hint and a check point
// that does not go back, and STOPPED reached within the bound.
//
// Under Wine the shut-down runs no force-close pass: there is no card (no
// Plug and Play device, no device event) and no session to start an
// instance in (the session list is empty). So the stop shows one pending
// report here; the pass's own bound is shown by force-close mode directly.
TEST_F(InstalledService, StopIsPendingWithAWaitHintAndEndsWithinTheBound) {
    ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << "StartServiceW: error " << GetLastError();
    SERVICE_STATUS status = {};
    ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING, 30000, status)) << "state " << status.dwCurrentState;

    const ULONGLONG asked = GetTickCount64();
    SERVICE_STATUS answered = {};
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &answered)) << "stop: error " << GetLastError();
    const DWORD answeredMs = static_cast<DWORD>(GetTickCount64() - asked);
    std::vector<SeenStatus> seen;
    for (;;) {
        SERVICE_STATUS now = {};
        ASSERT_TRUE(QueryServiceStatus(service.get(), &now)) << "error " << GetLastError();
        const DWORD at = static_cast<DWORD>(GetTickCount64() - asked);
        if (seen.empty() || memcmp(&seen.back().status, &now, sizeof(now)) != 0) seen.push_back({now, at});
        if (now.dwCurrentState == SERVICE_STOPPED || at > 60000) break;
        Sleep(5);
    }
    const DWORD stoppedMs = seen.back().atMs;
    printf("stop answered in %lu ms, STOPPED after %lu ms, %zu status changes seen\n", answeredMs, stoppedMs,
           seen.size());

    EXPECT_LT(answeredMs, kForceClosePassBoundMs) << "the handler answers a stop at once";
    // The status read back with the answer is the latest one: a service with
    // no card to release may already have reported STOPPED by then.
    if (answered.dwCurrentState != SERVICE_STOPPED) {
        EXPECT_EQ(answered.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
        EXPECT_GE(answered.dwWaitHint, kForceClosePassBoundMs) << "the hint covers a held-up force-close pass";
        EXPECT_GT(answered.dwCheckPoint, 0u);
        EXPECT_EQ(answered.dwControlsAccepted, 0u) << "no control is accepted while stopping";
    }

    DWORD lastCheckPoint = answered.dwCheckPoint;
    for (const SeenStatus& s : seen) {
        if (s.status.dwCurrentState != SERVICE_STOP_PENDING) continue;
        EXPECT_GT(s.status.dwWaitHint, 0u) << "at " << s.atMs << " ms";
        EXPECT_GE(s.status.dwCheckPoint, lastCheckPoint) << "at " << s.atMs << " ms";
        lastCheckPoint = s.status.dwCheckPoint;
    }
    ASSERT_EQ(seen.back().status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_LT(stoppedMs, kForceClosePassBoundMs + 5000) << "STOPPED within the bound of the stop";
    EXPECT_EQ(seen.back().status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(seen.back().status.dwCheckPoint, 0u);
    EXPECT_EQ(seen.back().status.dwWaitHint, 0u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    exePath = korvex::wine_test::TargetPath(argc, argv, L"KorvexS.exe");
    return RUN_ALL_TESTS();
}
