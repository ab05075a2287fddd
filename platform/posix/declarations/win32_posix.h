// The stand-in's declarations of the Win32 names that the product uses, for
// the Linux build. Types keep Windows' sizes where the product depends on them
// (DWORD, LONG and BOOL are 32-bit, handles are pointers); WCHAR is the host
// wchar_t, so L"..." literals work unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

#if defined(KWIN_BUILDING)
// Gives the exported names default ELF visibility while the library itself is built; for other
// code that includes this header the macro expands to nothing.
#define KWINAPI_EXPORT __attribute__((visibility("default")))
#else
#define KWINAPI_EXPORT
#endif

#define WINAPI
#define CALLBACK
#define STDMETHODCALLTYPE
// Expands the COM export form into a C-linkage declaration that returns HRESULT. The
// calling-convention macros above expand to nothing.
#define STDAPI extern "C" HRESULT
#define APIENTRY
#define DECLSPEC_NOTHROW

// BOOL is a signed 32-bit integer, and any nonzero value counts as true. Code tests it against
// FALSE, as WaitForMultipleObjects does, rather than against TRUE. BOOLEAN is one byte.
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint8_t BOOLEAN;
typedef uint16_t WORD;
typedef uint32_t DWORD;
// LONG and ULONG are fixed at 32 bits, unlike Linux's 64-bit long, so structures and interlocked
// operands keep Windows' sizes.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t INT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
// The _PTR types are as wide as a pointer: 8 bytes on a 64-bit build.
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef size_t SIZE_T;
typedef char CHAR;
// wchar_t is 4 bytes on Linux, so any size computed as characters times sizeof(WCHAR) is twice the
// Windows figure.
typedef wchar_t WCHAR;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef ULONG* PULONG;
typedef BOOL* PBOOL;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef int32_t HRESULT;
typedef UINT MMRESULT;

// Handles are opaque pointers; the values the handle table gives out are compared by identity
// only.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// The incomplete tag structs make HMODULE and HWND distinct types that do not convert into each
// other, while HDEVINFO is a plain void*.
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct HWND__;
typedef HWND__* HWND;
typedef void* HDEVINFO;
// Callers cast a FARPROC to the function's real signature before calling it.
typedef intptr_t(WINAPI* FARPROC)();

#define TRUE 1
#define FALSE 0
// INFINITE and WAIT_FAILED share the all-ones value. One is a timeout argument and the other a
// return value, so they never meet in the same place.
#define INFINITE 0xFFFFFFFFu
// The wait code sizes its fixed arrays of nodes and references with this bound and refuses larger
// counts.
#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
// This all-ones pointer is distinct from null. Whether a call reports failure with it or with null
// depends on the call.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// Equal in value to ERROR_NO_MORE_ITEMS; only the call that returns the number tells the two
// apart.
#define STILL_ACTIVE 259u

#define CREATE_SUSPENDED 0x00000004u
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
// GetThreadPriority's failure value, outside the range of priorities -2 to 15.
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_INVALID_DATA 13u
#define ERROR_NO_SYSTEM_RESOURCES 1450u

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

// SUCCEEDED and FAILED test only the sign. S_FALSE, which is 1, counts as success, and the E_
// codes have the top bit set, so they are negative as int32_t.
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001u)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_FAIL ((HRESULT)0x80004005u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111u)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define TIMERR_NOERROR 0u
#define TIMERR_NOCANDO 97u

#define DIGCF_DEFAULT 0x00000001u
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u
#define DIGCF_PROFILE 0x00000008u
#define DIGCF_DEVICEINTERFACE 0x00000010u
#define SPDRP_DEVICEDESC 0x00000000u
#define SPDRP_HARDWAREID 0x00000001u
// The registry data type of SPDRP_HARDWAREID: a run of null-terminated strings ending with one
// more null.
#define REG_MULTI_SZ 7u

#define FILE_DEVICE_KS 0x0000002Fu
// Its upper 16 bits equal FILE_DEVICE_KS.
#define IOCTL_KS_PROPERTY 0x002F0003u
#define KSPROPERTY_TYPE_GET 0x00000001u
#define KSPROPERTY_TYPE_SET 0x00000002u

// 4 + 2 + 2 + 8 bytes with no padding, 16 in all, matching the Windows layout.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// Compares the fields one by one. The global operator== below lets GUIDs be compared with ==.
inline bool IsEqualGUID(REFGUID a, REFGUID b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && a.Data4[0] == b.Data4[0] &&
           a.Data4[1] == b.Data4[1] && a.Data4[2] == b.Data4[2] && a.Data4[3] == b.Data4[3] &&
           a.Data4[4] == b.Data4[4] && a.Data4[5] == b.Data4[5] && a.Data4[6] == b.Data4[6] &&
           a.Data4[7] == b.Data4[7];
}
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

// Inline constexpr variables, so every translation unit shares one definition.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// COM's base interfaces: exactly the published table entries, no destructor.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

// Its two methods follow IUnknown's three in the table, so their order is part of the binary
// interface.
struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};

// The caller sets nLength to sizeof(SECURITY_ATTRIBUTES).
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Offset and OffsetHigh hold the low and high halves of a 64-bit position.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

// The caller sets cbSize to sizeof(SP_DEVINFO_DATA) before the call. On a 64-bit build that is 4 +
// 16 + 4 bytes, then an 8-byte ULONG_PTR at offset 24, for 32 in all.
struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
typedef SP_DEVICE_INTERFACE_DATA* PSP_DEVICE_INTERFACE_DATA;

// DevicePath runs past its declared single element into a larger allocation, while cbSize still
// gives the size of the struct itself, not of the allocation.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
typedef SP_DEVICE_INTERFACE_DETAIL_DATA_W* PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

// 16 + 4 + 4 bytes. The assertion keeps the header that opens every property request's input
// buffer at the size drivers expect.
struct KSPROPERTY {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
typedef KSPROPERTY* PKSPROPERTY;
static_assert(sizeof(KSPROPERTY) == 24, "KSPROPERTY is 24 bytes");

extern "C" {

// The process heap. HeapAlloc reports a failure with a null result and
// leaves the last error alone, as Windows does without HEAP_GENERATE_EXCEPTIONS.
#define HEAP_ZERO_MEMORY 0x00000008
KWINAPI_EXPORT HANDLE WINAPI GetProcessHeap(void);
KWINAPI_EXPORT LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
KWINAPI_EXPORT BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

// Handles, events, waits. Marked functions are safe for the real-time path:
// they take no allocation (the stand-in's locks are its kernel's business).
KWINAPI_EXPORT BOOL WINAPI CloseHandle(HANDLE hObject);
KWINAPI_EXPORT HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                          LPCWSTR name);
// Marked real-time safe: no allocation.
KWINAPI_EXPORT BOOL WINAPI SetEvent(HANDLE hEvent);    // real-time safe
KWINAPI_EXPORT BOOL WINAPI ResetEvent(HANDLE hEvent);  // real-time safe
// INFINITE blocks without a bound and 0 only polls; any other time is measured on the machine's
// clock and turned into real time rounded up.
KWINAPI_EXPORT DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD milliseconds);  // real-time safe
KWINAPI_EXPORT DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                   DWORD milliseconds);  // real-time safe
KWINAPI_EXPORT DWORD WINAPI GetLastError(void);
KWINAPI_EXPORT void WINAPI SetLastError(DWORD errorCode);

// Threads.
KWINAPI_EXPORT HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                          LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                                          LPDWORD threadId);
KWINAPI_EXPORT DWORD WINAPI ResumeThread(HANDLE hThread);
KWINAPI_EXPORT BOOL WINAPI SetThreadPriority(HANDLE hThread, int priority);
KWINAPI_EXPORT int WINAPI GetThreadPriority(HANDLE hThread);
KWINAPI_EXPORT BOOL WINAPI TerminateThread(HANDLE hThread, DWORD exitCode);
KWINAPI_EXPORT BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD exitCode);
KWINAPI_EXPORT HANDLE WINAPI GetCurrentThread(void);
// The cfgmgr32 code compares this ID against the threads running callbacks to catch an unregister
// from inside one.
KWINAPI_EXPORT DWORD WINAPI GetCurrentThreadId(void);
KWINAPI_EXPORT void WINAPI Sleep(DWORD milliseconds);

// Interlocked operations on 32-bit values.
KWINAPI_EXPORT LONG WINAPI InterlockedIncrement(LONG volatile* addend);
// InterlockedIncrement and InterlockedDecrement return the new value, while InterlockedExchange
// and InterlockedCompareExchange return the value held before.
KWINAPI_EXPORT LONG WINAPI InterlockedDecrement(LONG volatile* addend);
KWINAPI_EXPORT LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value);
KWINAPI_EXPORT LONG WINAPI InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand);

// winmm.
KWINAPI_EXPORT MMRESULT WINAPI timeBeginPeriod(UINT period);
KWINAPI_EXPORT MMRESULT WINAPI timeEndPeriod(UINT period);
// Keeps to real time even while a test speeds up the machine's clock.
KWINAPI_EXPORT DWORD WINAPI timeGetTime(void);  // real-time safe
KWINAPI_EXPORT ULONGLONG WINAPI GetTickCount64(void);  // on the machine's clock (kwin::SetTimeScale)

// Modules.
KWINAPI_EXPORT HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);
KWINAPI_EXPORT HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);
KWINAPI_EXPORT FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
KWINAPI_EXPORT BOOL WINAPI FreeLibrary(HMODULE module);
KWINAPI_EXPORT BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u
// Only FROM_ADDRESS is supported: `moduleName` is an address inside the
// module. A shared object gets a reference unless UNCHANGED_REFCOUNT is given.
KWINAPI_EXPORT BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);
// Ends a thread CreateThread made; on another thread it ends the pthread.
[[noreturn]] KWINAPI_EXPORT void WINAPI ExitThread(DWORD exitCode);
// Drops one reference to the module, then ends the calling thread; it never returns.
[[noreturn]] KWINAPI_EXPORT void WINAPI FreeLibraryAndExitThread(HMODULE module, DWORD exitCode);

// SetupAPI.
KWINAPI_EXPORT HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent,
                                                    DWORD flags);
KWINAPI_EXPORT BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO deviceInfoSet, DWORD memberIndex,
                                                 PSP_DEVINFO_DATA deviceInfoData);
KWINAPI_EXPORT BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData,
                                                             DWORD property, PDWORD propertyRegDataType,
                                                             PBYTE propertyBuffer, DWORD propertyBufferSize,
                                                             PDWORD requiredSize);
KWINAPI_EXPORT BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData,
                                                       PWSTR deviceInstanceId, DWORD deviceInstanceIdSize,
                                                       PDWORD requiredSize);
KWINAPI_EXPORT BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData,
                                                       const GUID* interfaceClassGuid, DWORD memberIndex,
                                                       PSP_DEVICE_INTERFACE_DATA deviceInterfaceData);
KWINAPI_EXPORT BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO deviceInfoSet,
                                                            PSP_DEVICE_INTERFACE_DATA deviceInterfaceData,
                                                            PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                            DWORD detailSize, PDWORD requiredSize,
                                                            PSP_DEVINFO_DATA deviceInfoData);
KWINAPI_EXPORT BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet);

// Device files.
KWINAPI_EXPORT HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                         LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                                         DWORD flagsAndAttributes, HANDLE templateFile);
// With IOCTL_KS_PROPERTY, the input buffer begins with a KSPROPERTY whose Flags holds
// KSPROPERTY_TYPE_GET or KSPROPERTY_TYPE_SET.
KWINAPI_EXPORT BOOL WINAPI DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                                           LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                                           LPOVERLAPPED overlapped);

}  // extern "C"
