// The stand-in's GetModuleHandleExW by address and FreeLibraryAndExitThread:
// a reference on a real shared object keeps it mapped after its loader has
// closed it, and a thread can give that reference back as it ends.
#include "platform/posix/machine/kernel.h"
#include "platform/win32.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

// Part of the C library, and loaded by nothing else in this program.
constexpr const char* kLibrary = "libBrokenLocale.so.1";

// RTLD_NOLOAD only looks the library up without loading it; a found handle adds a reference, so it
// is closed at once to leave the count as it was.
bool Mapped() {
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// Loads the library as a host would and returns an address inside it.
void* LoadAndFindCode(void** host) {
    *host = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    // Null if either the open or the symbol lookup fails; otherwise an address inside the
    // library's mapping.
    return *host ? dlsym(*host, "__ctype_get_mb_cur_max") : nullptr;
}

// A function of the program itself, whose address lies in the main executable and in no shared
// object.
DWORD WINAPI ProgramCode(LPVOID) { return 0; }

TEST(StandInModuleReference, AReferenceByAddressKeepsASharedObjectMappedUntilFreeLibrary) {
    struct Row {
        const char* what;
        DWORD flags;
        bool mappedAfterHostCloses;
    };
    // With a counted reference the library outlives the host's dlclose; with an unchanged count
    // the host's close unmaps it.
    const Row rows[] = {
        {"counted", GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, true},
        {"unchanged count", GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
         false},
    };
    // The library must start unmapped, otherwise the test could not see a reference keep it
    // mapped.
    ASSERT_FALSE(Mapped());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        void* host = nullptr;
        void* code = LoadAndFindCode(&host);
        ASSERT_NE(code, nullptr) << dlerror();
        // Only the counted row is expected to raise this count.
        const int held = kwin::ModuleReferenceCounts().sharedObjectsHeld;
        HMODULE module = nullptr;
        ASSERT_TRUE(GetModuleHandleExW(row.flags, static_cast<LPCWSTR>(code), &module));
        // The module handle compares equal to the host's dlopen handle.
        EXPECT_EQ(module, static_cast<HMODULE>(host)) << "the handle of the object the address lies in";
        EXPECT_NE(module, GetModuleHandleW(nullptr));

        // The host's open is the only other reference, so whether the library stays mapped depends
        // on the row's flags.
        dlclose(host);
        EXPECT_EQ(Mapped(), row.mappedAfterHostCloses);
        if (row.mappedAfterHostCloses) {
            EXPECT_EQ(kwin::ModuleReferenceCounts().sharedObjectsHeld, held + 1);
            // Freeing the counted reference drops the last hold and unmaps the library.
            EXPECT_TRUE(FreeLibrary(module));
            EXPECT_FALSE(Mapped());
        }
        EXPECT_EQ(kwin::ModuleReferenceCounts().sharedObjectsHeld, held);
        // Nothing more is held on it: the handle is not closed a second time.
        SetLastError(0);
        EXPECT_FALSE(FreeLibrary(module));
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
}

TEST(StandInModuleReference, AnAddressInTheProgramGivesTheProcessModuleAndACountedReference) {
    const kwin::ModuleReferenceCalls before = kwin::ModuleReferenceCounts();
    HMODULE module = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(&ProgramCode), &module));
    EXPECT_EQ(module, GetModuleHandleW(nullptr));
    // Taking a reference on the process module is counted here, and giving it back is counted by
    // the FreeLibrary below.
    EXPECT_EQ(kwin::ModuleReferenceCounts().processTaken, before.processTaken + 1);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(kwin::ModuleReferenceCounts().processReleased, before.processReleased + 1);
    // Without a reference taken, the process module is not freed.
    EXPECT_FALSE(FreeLibrary(module));
    // The refused free is not counted as a release.
    EXPECT_EQ(kwin::ModuleReferenceCounts().processReleased, before.processReleased + 1);
}

TEST(StandInModuleReference, BadRequestsFailWithoutAModule) {
    int onTheStack = 0;
    struct Row {
        const char* what;
        DWORD flags;
        const void* address;
        DWORD error;
    };
    // Zero flags ask for a lookup by name, which is refused, and an extra bit beside FROM_ADDRESS
    // is refused in the same way.
    const Row rows[] = {
        {"by name", 0, reinterpret_cast<const void*>(&ProgramCode), ERROR_INVALID_PARAMETER},
        {"unknown flag", GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | 0x1, reinterpret_cast<const void*>(&ProgramCode),
         ERROR_INVALID_PARAMETER},
        {"null address", GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, nullptr, ERROR_MOD_NOT_FOUND},
        {"address in no module", GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, &onTheStack, ERROR_MOD_NOT_FOUND},
    };
    const kwin::ModuleReferenceCalls before = kwin::ModuleReferenceCounts();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Starts non-null, so the check below shows that a failed call writes null to the output.
        HMODULE module = reinterpret_cast<HMODULE>(&onTheStack);
        SetLastError(0);
        EXPECT_FALSE(GetModuleHandleExW(row.flags, static_cast<LPCWSTR>(row.address), &module));
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(GetLastError(), row.error);
    }
    const kwin::ModuleReferenceCalls after = kwin::ModuleReferenceCounts();
    // Failed calls take no reference of either kind.
    EXPECT_EQ(after.processTaken, before.processTaken);
    EXPECT_EQ(after.sharedObjectsHeld, before.sharedObjectsHeld);
}

// Shared with the thread: the module to release, and two flags that show whether its frame was
// unwound or its code went on past the call.
struct ExitingThread {
    HMODULE module = nullptr;
    bool unwound = false;
    bool ranOn = false;
};

DWORD WINAPI FreeAndExit(LPVOID parameter) {
    auto* state = static_cast<ExitingThread*>(parameter);
    // Its destructor sets unwound, which happens only if the frame is left by a normal return or
    // by stack unwinding.
    struct Unwind {
        bool* flag;
        ~Unwind() { *flag = true; }
    } unwind{&state->unwound};
    FreeLibraryAndExitThread(state->module, 42);
    // Reached only if FreeLibraryAndExitThread returned, in which case the exit code would be 7
    // instead of 42.
    state->ranOn = true;
    return 7;
}

TEST(StandInModuleReference, FreeLibraryAndExitThreadGivesTheReferenceBackAndEndsWithItsCode) {
    void* host = nullptr;
    void* code = LoadAndFindCode(&host);
    ASSERT_NE(code, nullptr) << dlerror();
    ExitingThread state;
    ASSERT_TRUE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(code), &state.module));
    // After the host's close, the reference handed to the thread is the only thing keeping the
    // library mapped.
    dlclose(host);
    ASSERT_TRUE(Mapped()) << "the thread's reference keeps it";

    // The thread gets state by address; the test reads it only after the wait shows the thread has
    // ended.
    HANDLE thread = CreateThread(nullptr, 0, &FreeAndExit, &state, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &exitCode));
    EXPECT_EQ(exitCode, 42u);
    EXPECT_FALSE(state.unwound) << "ExitThread unwound the frames of the code it was told to leave";
    EXPECT_FALSE(state.ranOn);
    // The thread's exit gave the reference back, so the library is now unmapped.
    EXPECT_FALSE(Mapped());
    CloseHandle(thread);
}

}  // namespace
